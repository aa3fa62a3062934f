/*
 * Turns the payload of one RTP packet into a JSON array of telephone events plus a blob
 * description for the host. decode() checks the header first, then walks the payload in 4-byte
 * steps, and writes its two outputs only after the whole array is built. That order keeps both
 * untouched when the packet is refused.
 */
#include "engine/inbound/TelephoneEvents.hpp"

#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/packets/RtpPacket.hpp"

namespace TelephoneEvents {

bool decode(const unsigned char* packet, std::size_t length, std::string& eventsJson,
            ConfigurationObjects::BlobInfo& info)
{
    RtpHeaderInfo header;
    // The subtraction is unsigned, so it depends on a header that fits within length;
    // parseHeader() therefore has to succeed first.
    if (!RtpPacket::parseHeader(packet, length, header) || header.version != 2 || length - header.headerLength < 4) {
        return false;
    }
    ILogger* logger = getLogger();
    const bool debug = logger->isLevelEnabled(ILogger::levelDebug);
    // Whole-number division drops a partial event: 11 payload bytes give 2 events.
    const std::size_t count = (length - header.headerLength) / 4;
    nlohmann::json events = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char* e = packet + header.headerLength + 4 * i;
        ConfigurationObjects::Rfc4733Event event;
        event.id = e[0];
        // The second byte packs three fields: 0x8A reads as end set, reserved 0 and volume 10.
        event.end = (e[1] & 0x80) != 0;
        event.reserved = (e[1] & 0x40) ? 1 : 0;
        event.volume = e[1] & 0x3f;
        event.duration = Utils::readBigEndian16(e + 2);
        if (debug) {
            logger->d("Group",
                      "RFC4733: ssrc=%u, ts=%u, eventId:%u ('%c'), endOfEventFlag:%u, reserved:%u, volume:%u, "
                      "duration=%u",
                      header.ssrc, header.timestamp, static_cast<unsigned>(event.id),
                      HeaderExtensions::telephoneEventCharacter(e[0]), event.end ? 1u : 0u,
                      static_cast<unsigned>(event.reserved), static_cast<unsigned>(event.volume),
                      static_cast<unsigned>(event.duration));
        }
        nlohmann::json item;
        to_json(item, event);
        events.push_back(std::move(item));
    }
    eventsJson = events.dump();
    // Hosts read the events from the blob event; the line is for whoever debugs the traffic.
    if (debug) {
        logger->d("Group", "rfc4733EventsJson: %s", eventsJson.c_str());
    }
    // Starting from a fresh value keeps fields of a reused info from carrying over.
    info = ConfigurationObjects::BlobInfo{};
    info.payloadType = kBlobPayloadType;
    // Counts the bytes of the JSON text, not those of the RTP payload.
    info.size = eventsJson.size();
    info.rtpHeader.pt = header.payloadType;
    info.rtpHeader.marker = header.marker;
    info.rtpHeader.seq = header.sequence;
    info.rtpHeader.ssrc = header.ssrc;
    info.rtpHeader.ts = header.timestamp;
    return true;
}

} // namespace TelephoneEvents
