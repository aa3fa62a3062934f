#include "recorder/OrlGroupsConfiguration.hpp"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <thread>

#include "recorder/OrlCreationText.hpp"
#include "shared/config/GroupIdCheck.hpp"

namespace {

// Below this many groups per thread a list is read on the calling thread alone.
constexpr size_t groupsPerReadingThread = 256;
constexpr size_t maxReadingThreads = 4;

bool fail(std::string* reason, const std::string& why)
{
    if (reason != nullptr)
        *reason = why;
    return false;
}

// Empty when the engine will take the group as the recorder hands it over (its compact text, read
// by the engine's own reader); otherwise why not. The recorder deletes a running group before it
// creates it again, so a group the engine would refuse must be caught here, before anything runs.
std::string engineRefusal(const ConfigurationObjects::Group& group)
{
    // Timelines are always on in the recorder: the id names the group's folder of recordings.
    if (const char* problem = ConfigurationObjects::groupIdProblem(group.id))
        return std::string("id ") + problem;
    // The short text the group is created from is proven to read back as the group; a group that
    // has none is created from its whole text.
    if (!OrlCreationText::shortText(group).empty())
        return std::string();
    ConfigurationObjects::Group readBack;
    if (!readBack.deserialize(group.serialize()))
        return "it cannot be written as a text the engine reads";
    return std::string();
}

struct ReadOutcome {
    std::string unreadable; // why the element does not read as a group
    std::string refusal; // why the engine would refuse the group it reads as
};

// Reads one element of "groups" into group.
ReadOutcome readGroup(const nlohmann::json& element, size_t index, ConfigurationObjects::Group& group)
{
    const std::string which = "group " + std::to_string(index);
    ReadOutcome outcome;
    try {
        if (!element.is_object()) {
            outcome.unreadable = which + " is not an object";
            return outcome;
        }
        from_json(element, group);
        const std::string refusal = engineRefusal(group);
        if (!refusal.empty())
            outcome.refusal = which + " ('" + group.id + "') would be refused by the engine: " + refusal;
    } catch (const std::exception& e) {
        outcome.unreadable = which + " cannot be read: " + e.what();
    }
    return outcome;
}

} // namespace

bool OrlGroupsConfiguration::deserialize(const std::string& text, std::string* reason)
{
    groups.clear();
    refusals.clear();
    if (text.empty())
        return fail(reason, "empty text");
    if (text.find('\0') != std::string::npos)
        return fail(reason, "holds a NUL byte");
    // The depth limit of every configuration text: reading, comparing and writing a group recurse
    // once per level, and a file nested thousands of levels deep would overflow a thread's stack.
    nlohmann::json j;
    if (!ConfigurationObjects::parseJson(text.c_str(), j))
        return fail(reason, "not valid JSON, or nested more than " + std::to_string(ConfigurationObjects::kMaxJsonDepth)
                                + " levels deep");
    if (!j.is_object())
        return fail(reason, "not a JSON object");
    auto it = j.find("groups");
    if (it == j.end())
        return fail(reason, "no \"groups\"");
    if (!it->is_array())
        return fail(reason, "\"groups\" is not an array");
    const nlohmann::json& elements = *it;
    const size_t count = elements.size();
    std::vector<ConfigurationObjects::Group> read(count);
    std::vector<ReadOutcome> outcomes(count);
    const auto readRange = [&](size_t begin, size_t end) {
        for (size_t index = begin; index < end; ++index)
            outcomes[index] = readGroup(elements[index], index, read[index]);
    };
    // Each group is read and checked on its own, and the check writes and reads the group again:
    // at thousands of groups this took a few hundred milliseconds before the first group could be
    // created, so large lists are read by a few threads. The reason told is still the first
    // unreadable group's.
    const size_t threads =
        count < groupsPerReadingThread ? 1 : std::min(maxReadingThreads, count / groupsPerReadingThread);
    const size_t share = (count + threads - 1) / threads;
    std::vector<std::thread> helpers;
    for (size_t begin = share; begin < count; begin += share) {
        const size_t end = std::min(count, begin + share);
        try {
            helpers.reserve(threads);
            helpers.emplace_back(readRange, begin, end);
        } catch (const std::exception&) {
            readRange(begin, end); // no thread to be had: read here
        }
    }
    readRange(0, std::min(count, share));
    for (std::thread& helper : helpers)
        helper.join();
    for (const ReadOutcome& outcome : outcomes)
        if (!outcome.unreadable.empty())
            return fail(reason, outcome.unreadable);
    groups = std::move(read);
    refusals.reserve(count);
    for (ReadOutcome& outcome : outcomes)
        refusals.push_back(std::move(outcome.refusal));
    return true;
}
