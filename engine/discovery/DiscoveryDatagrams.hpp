// Readers of the datagrams discovery listens for besides SAP: the SSDP NOTIFYs of Mirolan devices
// and the gv1 announcements of Cistech gateways. Each is a pure function of the datagram's bytes
// and its sender (the socket address the connection stored with the datagram) that gives a record
// for the manager to apply, so that tests and fuzzing need no socket. None logs, keeps state or
// reads past the bytes it is given; the texts of a record are views into the datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace DiscoveryDatagrams {

// The sender as dotted IPv4 text. The connection stores a 128-byte socket address; its IPv4
// address lies at bytes 4 to 7.
enum class Sender { ipv4, missing, notIpv4 };
constexpr std::size_t senderTextBytes = 16;
Sender senderIpv4(const unsigned char* address, std::size_t length, char (&text)[senderTextBytes]);

struct SsdpNotify {
    enum Outcome {
        notNotify, // not a NOTIFY, or no line end after its first line
        incomplete, // no device id, no location or a configuration version not above 0
        fieldTooLong, // the device id or the location over its limit: dropped, never cut
        foreignLocation, // the location is not http(s) on the sender's own numeric address
        accepted,
    };
    // What a device's row may keep of what it picks.
    static constexpr std::size_t maxDeviceIdLength = 256;
    static constexpr std::size_t maxLocationLength = 1024;

    Outcome outcome = notNotify;
    std::string_view deviceId;
    std::string_view location;
    int64_t configurationVersion = 0; // leading decimal number, saturated
    int64_t maxAgeSecs = -1; // -1: no max-age given
    int64_t validitySecs = 900; // max-age when it is 1 or more
};

// The headers are read as their parser delivers them, also when it stops at a malformed line; a
// header given twice counts with its later value. A device is fetched only from its own address:
// the location must be an http or https URL whose host is the sender's numeric IPv4 address (with
// at most a valid port), so that a datagram can never point the engine at another host.
SsdpNotify readSsdpNotify(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                          std::size_t senderLength);

struct CistechAnnouncement {
    enum Outcome {
        noSignature, // shorter than 34 bytes, or not the gv1._roip._tcp.local name
        fieldTooLong, // a field over maxFieldLength: the datagram is dropped, never cut
        noSender, // the stored sender address is 16 bytes or fewer
        senderNotIpv4, // the sender cannot be written as dotted IPv4
        accepted,
    };
    static constexpr std::size_t maxFieldLength = 63;

    Outcome outcome = noSignature;
    std::string_view name;
    std::string_view address;
    int port = 0; // the port field when it is a number of at most 65535, else 0
    char sender[senderTextBytes] = {};
    // MD5 of name "|" address "|" port "@" sender, the port in decimal (0 when invalid); the id of
    // the asset, of its group and its key in the assets table.
    std::string assetId;
};

CistechAnnouncement readCistechAnnouncement(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                                            std::size_t senderLength);

} // namespace DiscoveryDatagrams
