#include "engine/core/ReceivedBlobFilter.hpp"

#include "shared/descriptors/RtpDescriptors.hpp"
#include "shared/text/Uuid.hpp"

ReceivedBlobFilter::Verdict ReceivedBlobFilter::check(const std::string& blobInfoJson, const uint8_t* ownNodeId)
{
    ConfigurationObjects::BlobInfo info;
    if (!info.deserialize(blobInfoJson))
        return Verdict::unreadable;
    uint8_t target[Utils::uuidSize];
    // A text with a NUL inside is no UUID text, whatever its first 38 characters say.
    if (info.target.empty() || info.target.find('\0') != std::string::npos
        || !Utils::uuidFromString(info.target.c_str(), target) || Utils::uuidIsNull(target))
        return Verdict::pass;
    return Utils::uuidEquals(target, ownNodeId) == 0 ? Verdict::pass : Verdict::otherNode;
}
