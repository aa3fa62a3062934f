// The CNAMEs a group has learnt from RTCP, by SSRC: they become the aliases of talkers that send no
// alias of their own. Keys come from the network, so the table is capped: once full, new SSRCs are
// refused (with a throttled warning) until housekeeping expires old entries; known ones still
// refresh. Lives on "engineMainQ" with its group, whose tables share one throttle for the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shared/logging/LogThrottle.hpp"

class RtcpCnameTable {
public:
    static constexpr std::size_t kDefaultCapacity = 1024;
    static constexpr std::size_t kCnameLength = 16;
    static constexpr std::uint64_t kWarningIntervalMs = 10000;

    struct Entry {
        std::uint32_t ssrc = 0;
        std::uint64_t lastSeenMs = 0;
        char cname[kCnameLength] = {}; // zero-padded, not terminated when 16 long

        std::string text() const;
    };

    enum class Update { refreshed, changed, refused };

    // owner: the group, for the "{%p}" of the warning. sharedLines: the throttle of the warning,
    // shared by the tables of many groups (the table's own when null).
    explicit RtcpCnameTable(const void* owner = nullptr, std::size_t capacity = kDefaultCapacity,
                            LogThrottle* sharedLines = nullptr)
        : owner(owner), capacity(capacity), fullLines(sharedLines != nullptr ? sharedLines : &ownLines)
    {
    }
    RtcpCnameTable(const RtcpCnameTable&) = delete;
    RtcpCnameTable& operator=(const RtcpCnameTable&) = delete;

    // Records that ssrc was described with (the first 16 bytes of) cname at nowMs: changed for a new
    // SSRC or another name, refreshed when the stored name is the same, refused when the table is full.
    Update record(std::uint32_t ssrc, const std::string& cname, std::uint64_t nowMs);
    const Entry* find(std::uint32_t ssrc) const;
    // Removes, in SSRC order, every entry not seen for at least timeoutMs and lists their SSRCs.
    void expire(std::uint64_t nowMs, std::int32_t timeoutMs, std::vector<std::uint32_t>& removed);

    std::size_t size() const { return entries.size(); }
    std::uint64_t refusedCount() const { return refused; }

private:
    const void* owner;
    std::size_t capacity;
    std::map<std::uint32_t, Entry> entries;
    std::uint64_t refused = 0;
    // The line carries this table's running total of refusals, and the note the lines held back
    // over every table that shares the throttle.
    LogThrottle ownLines{static_cast<std::int64_t>(kWarningIntervalMs)};
    LogThrottle* fullLines;
};
