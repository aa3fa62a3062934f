// The two RTP header extensions of talk-group packets and the small byte-level helpers the send and
// receive paths share:
//  - the talker header (profile 0x0778): flags, priority, extension flags, then alias, node id,
//    sub-channel tag and transmission id as the extension flags say;
//  - the blob routing header (profile 0x0779): version 1, blob payload type, source and target ids.
// Every parser here takes the datagram length and never reads past it, whatever a header announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace HeaderExtensions {

// Talker flags.
constexpr std::uint16_t flagEmergency = 0x0001;
constexpr std::uint16_t flagEnd = 0x0002;
constexpr std::uint16_t flagAuto = 0x0004;
constexpr std::uint16_t flagStickyTid = 0x0008;
constexpr std::uint16_t flagTidInvalidated = 0x0010;
constexpr std::uint16_t flagRxMuteSpc = 0x0020;
constexpr std::uint16_t flagStart = 0x0040;

// Extension flags: which optional fields follow the first word.
constexpr std::uint8_t hasAlias = 0x01;
constexpr std::uint8_t hasNodeId = 0x02;
constexpr std::uint8_t hasSubChannelTag = 0x04;
constexpr std::uint8_t hasTxId = 0x08;

constexpr std::size_t aliasLength = 16;
constexpr std::size_t nodeIdLength = 16;
// The largest talker header body (all four optional fields) is 42 bytes; builders write into at
// least this many zero-filled bytes.
constexpr std::size_t maxTalkerHeaderLength = 44;
constexpr std::size_t blobRoutingBodyLength = 35;
constexpr std::uint8_t blobRoutingVersion = 1;

struct TalkerHeader {
    bool valid = false;
    std::uint16_t flags = 0;
    std::uint8_t priority = 0;
    std::uint8_t extensionFlags = 0;
    char alias[aliasLength] = {}; // blank-padded, no terminator
    bool hasSpecializer = false;
    std::uint16_t specializer = 0;
    unsigned char nodeId[nodeIdLength] = {};
    std::uint16_t subChannelTag = 0;
    std::uint32_t txId = 0;

    std::string aliasText() const { return std::string(alias, aliasLength); }
};

struct BlobRoutingHeader {
    bool valid = false;
    std::uint8_t reserved = 0;
    std::uint8_t payloadType = 0;
    unsigned char sourceId[nodeIdLength] = {};
    unsigned char targetId[nodeIdLength] = {};
};

// Prepares the 16 alias bytes the transmit path hands to buildEngineHeaderExtension: the text
// blank-padded to 16 bytes; with a specializer at most 13 bytes of text, a zero byte, the
// specializer in network byte order, then blanks.
void prepareAlias(const char* text, bool withSpecializer, std::uint16_t specializer, unsigned char out[aliasLength]);

// Writes a talker header body into out (zero-filled by the caller, at least maxTalkerHeaderLength
// bytes) and returns its length in bytes (4 to 42). alias (16 prepared bytes) and nodeId (16 bytes)
// are read only when their extension flag is set; a null pointer then writes zero bytes.
std::size_t buildEngineHeaderExtension(std::uint16_t flags, std::uint8_t priority, std::uint8_t extensionFlags,
                                       unsigned char* out, const unsigned char* alias, const unsigned char* nodeId,
                                       std::uint16_t subChannelTag, std::uint32_t txId);

// 1 when the RTP packet carries a talker header that fits the datagram and its own announced
// length, 0 otherwise (out.valid says the same).
int parseEngineHeaderExtension(const unsigned char* packet, std::size_t length, TalkerHeader& out);

// 2 when the packet carries a blob routing header (version 1, 9 words), 0 otherwise.
int parseBlobHeaderExtension(const unsigned char* packet, std::size_t length, BlobRoutingHeader& out);

// Writes the 35-byte blob routing body; ids may be null (zero bytes: every node).
void buildBlobRoutingBody(std::uint8_t payloadType, const unsigned char* sourceId, const unsigned char* targetId,
                          unsigned char out[blobRoutingBodyLength]);

// Some senders wrap a talker header in a blob packet (blob payload type '*'): a version-1 wrapper
// of 11 to 56 bytes is SSRC, payload type and a talker header body, and is rebuilt into the
// header-only RTP packet that carries that talker header.
enum class WrappedTalkerHeader {
    notWrapped, // not a wrapper, or a wrapper of another version: process the packet as it is
    rebuilt, // out holds the rebuilt packet; it replaces the received one from here on
    refused, // a version-1 wrapper of a size that cannot be rebuilt: ignore the packet
};
constexpr std::size_t maxRebuiltWrapperLength = 12 + 4 + 48;
WrappedTalkerHeader unwrapTalkerHeader(const unsigned char* packet, std::size_t length, std::uint8_t blobPayloadType,
                                       unsigned char out[maxRebuiltWrapperLength], std::size_t& outLength);

// RTP version 2 whose fixed header, contributing sources and extension fit in length bytes.
bool isValidRtpPacket(const unsigned char* packet, std::size_t length);
// Offset of the payload of a valid RTP packet (fixed header, contributing sources, extension).
std::size_t rtpHeaderLength(const unsigned char* packet, std::size_t length);
// True when the talker header body holds at least 4 bytes and its flags carry the end flag.
bool talkerHeaderHasEnd(const unsigned char* body, std::size_t length);
// '0'..'9', '*', '#', 'A'..'D' for RFC 4733 event codes 0..15, '?' otherwise.
char telephoneEventCharacter(std::uint8_t code);

// The traffic log line(s) of one datagram, at debug level; nothing is formatted unless debug is on.
void logPacket(const void* group, const char* groupId, const char* direction, const unsigned char* packet,
               std::size_t length);

// What one compound RTCP datagram said about the source it describes.
struct RtcpScan {
    std::uint32_t ssrc = 0; // the first chunk's SSRC of the last source description (else the start value)
    bool valid = true; // false when a source description's item does not fit its packet
    bool cnameRead = false; // a CNAME item was read into the caller's CNAME
};

// Walks a compound RTCP packet: false (nothing read beyond the well-formed part, cname unchanged
// from the packet that broke) when a packet's version is not 2 or its length does not fit the
// datagram. A source description sets scan.ssrc to its first chunk's SSRC and, when that chunk's
// first item is a CNAME that fits the packet, lastCname to its text.
bool scanRtcp(const unsigned char* datagram, std::size_t length, std::uint32_t startSsrc, std::string& lastCname,
              RtcpScan& scan);

} // namespace HeaderExtensions
