// The inactivity time after which the engine ends a silent source of a group, as the engine takes it
// from the configuration a test gives it: the group's own "rtpProfile" when it brings one, the
// policy's ("networking" "rtpProfile") otherwise, whose inbound time the engine raises to 250 ms at
// the least. A talker that sends the talker header is given the signalled time (by default four
// times the inbound one). The engine ends the source once its silence is longer than this.
#pragma once

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "shared/config/EnginePolicyNetworking.hpp"

// Json: nlohmann's json or ordered_json. group: null when the group brings no configuration of its
// own to look at.
template <class Json> int64_t rtpInactivityMs(const Json& policy, const Json& group, bool talkerHeader = true)
{
    const bool own = group.is_object() && group.contains("rtpProfile");
    const typename Json::json_pointer policyProfile("/networking/rtpProfile");
    const Json profile =
        own ? group["rtpProfile"] : (policy.contains(policyProfile) ? policy.at(policyProfile) : Json());
    ConfigurationObjects::RtpProfile read;
    if (profile.is_object())
        read.deserialize(profile.dump());
    if (!own)
        read.inboundProcessorInactivityMs = std::max(read.inboundProcessorInactivityMs, 250);
    return talkerHeader ? read.signalledInboundProcessorInactivityMs : read.inboundProcessorInactivityMs;
}
