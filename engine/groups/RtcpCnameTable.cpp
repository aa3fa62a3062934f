/*
 * Keeps a capped map from SSRC to a 16-byte name and the time it was last heard. record adds
 * entries and renews their time, and expire alone removes them, so an SSRC described again within
 * the timeout keeps its place. A full table turns away only new SSRCs until expire has made room.
 */
#include "engine/groups/RtcpCnameTable.hpp"

#include <cstring>

#include "shared/logging/Logger.hpp"

std::string RtcpCnameTable::Entry::text() const
{
    return std::string(cname, strnlen(cname, kCnameLength));
}

RtcpCnameTable::Update RtcpCnameTable::record(std::uint32_t ssrc, const std::string& cname, std::uint64_t nowMs)
{
    const std::size_t n = cname.size() < kCnameLength ? cname.size() : kCnameLength;
    auto it = entries.find(ssrc);
    if (it == entries.end()) {
        if (entries.size() >= capacity) {
            ++refused;
            if (const char* note = fullLines->admit(static_cast<std::int64_t>(nowMs))) {
                getLogger()->w("Group", "{%p} rtcp cname table full (%zu entries), ignoring ssrc %u (%llu refused)%s",
                               owner, entries.size(), ssrc, static_cast<unsigned long long>(refused), note);
            }
            return Update::refused;
        }
        Entry entry;
        entry.ssrc = ssrc;
        entry.lastSeenMs = nowMs;
        std::memcpy(entry.cname, cname.data(), n);
        entries.emplace(ssrc, entry);
        return Update::changed;
    }
    Entry& entry = it->second;
    entry.lastSeenMs = nowMs;
    if (std::memcmp(entry.cname, cname.data(), n) == 0) {
        return Update::refreshed;
    }
    // Clearing first keeps the tail of a longer old name out of the new one: "xy" over "abcdef"
    // must not read "xycdef".
    std::memset(entry.cname, 0, kCnameLength);
    std::memcpy(entry.cname, cname.data(), n);
    return Update::changed;
}

const RtcpCnameTable::Entry* RtcpCnameTable::find(std::uint32_t ssrc) const
{
    auto it = entries.find(ssrc);
    return it == entries.end() ? nullptr : &it->second;
}

void RtcpCnameTable::expire(std::uint64_t nowMs, std::int32_t timeoutMs, std::vector<std::uint32_t>& removed)
{
    removed.clear();
    for (auto it = entries.begin(); it != entries.end();) {
        // The unsigned difference is read as signed, so an entry stamped slightly after nowMs gets
        // a small negative age (1000 - 1005 gives -5) and stays, instead of looking immensely old.
        const auto age = static_cast<std::int64_t>(nowMs - it->second.lastSeenMs);
        if (age >= static_cast<std::int64_t>(timeoutMs)) {
            removed.push_back(it->first);
            it = entries.erase(it);
        } else {
            ++it;
        }
    }
}
