// The step a received blob takes before it reaches the host: its description (network bytes) is
// read as a blob info and its target compared with the node's own id. Whatever the bytes, the
// verdict must come back without a crash, and a description naming the own node must pass.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/core/ReceivedBlobFilter.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Uuid.hpp"

namespace {

constexpr const char* ownNodeText = "{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static uint8_t ownNode[Utils::uuidSize];
    static bool ready = [] {
        getLogger()->disable();
        return Utils::uuidFromString(ownNodeText, ownNode);
    }();
    if (!ready)
        std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const ReceivedBlobFilter::Verdict verdict = ReceivedBlobFilter::check(text, ownNode);
    if (verdict != ReceivedBlobFilter::Verdict::pass && verdict != ReceivedBlobFilter::Verdict::unreadable
        && verdict != ReceivedBlobFilter::Verdict::otherNode)
        std::abort();
    // The same bytes as the target of a well-formed description: only another node's id is dropped.
    std::string target;
    for (std::uint8_t c : text) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\')
            target.push_back(static_cast<char>(c));
    }
    const std::string description = std::string("{\"target\":\"") + target + "\"}";
    const ReceivedBlobFilter::Verdict wrapped = ReceivedBlobFilter::check(description, ownNode);
    uint8_t parsed[Utils::uuidSize];
    const bool otherNode = Utils::uuidFromString(target.c_str(), parsed) && !Utils::uuidIsNull(parsed)
                           && Utils::uuidEquals(parsed, ownNode) != 0;
    if (wrapped != (otherNode ? ReceivedBlobFilter::Verdict::otherNode : ReceivedBlobFilter::Verdict::pass))
        std::abort();
    return 0;
}
