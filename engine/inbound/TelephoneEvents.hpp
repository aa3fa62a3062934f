// RFC 4733 telephone events as the receive path hands them to the host: a blob of payload type 6
// whose bytes are the JSON array of the packet's events.
#pragma once

#include <cstddef>
#include <string>

#include "shared/descriptors/RtpDescriptors.hpp"

namespace TelephoneEvents {

constexpr std::int32_t kBlobPayloadType = 6;

// Reads the 4-byte events after the RTP header of a valid packet (bytes beyond the last whole
// event are ignored) into eventsJson and describes them in info. False, with nothing changed, when
// the packet is not RTP or fewer than 4 bytes follow its header. Each event is logged at debug
// level, and so is the array.
bool decode(const unsigned char* packet, std::size_t length, std::string& eventsJson,
            ConfigurationObjects::BlobInfo& info);

} // namespace TelephoneEvents
