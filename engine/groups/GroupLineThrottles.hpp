// The lines a received datagram can cause on any group it reaches: a blob without bytes, a full
// table of presence nodes or RTCP names, a late packet, an empty datagram, ... A sender reaches as
// many groups as it likes, so each kind of line is held to one an interval for the whole process,
// and the next one written says how many were held back over all groups. The engine holds one and
// shares it with its groups.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "engine/inbound/IInboundRtpProcessorHost.hpp"
#include "shared/logging/LogThrottle.hpp"

class GroupLineThrottles {
public:
    // The group's own lines a received packet can cause (a source's processor has its own kinds).
    enum class PacketLine : std::uint8_t {
        emptyBlob,
        blobSourceInvalid,
        blobTargetInvalid,
        specializerMissing,
        specializerMute,
        presenceTableFull,
        count
    };
    using ReceiveLine = IInboundRtpProcessorHost::ReceiveLine;

    // The note to append to a line of this kind written at nowMs, or null when it is held back.
    // "engineMainQ" only.
    const char* admit(PacketLine kind, std::int64_t nowMs);
    const char* admit(ReceiveLine kind, std::int64_t nowMs);
    // The RTCP name tables' line, which they write themselves ("engineMainQ" only).
    LogThrottle& rtcpCnameTableFull() { return rtcpCnameLines; }
    // At a stop, which no pass follows to say what the probation line holds back: its next line is
    // due at once, whatever its interval ("engineMainQ" only).
    void endProbationDropInterval() { probationDropLines = LogThrottle(); }
    // Empty datagrams are seen on the reader threads, without a lock between them: true when the
    // line is to be written now, with its note in note. Any thread.
    bool admitEmptyDatagram(std::int64_t nowMs, char (&note)[LogThrottle::noteCapacity]);
    // Datagrams kept on probation and lost before their source was let in, from every group, with
    // the group that lost the last of them ("engineMainQ" only), and whether their line is due at
    // nowMs: at most once an interval, and only with drops not yet said; since and all are what it
    // says, lastProbationDropGroup() the group it names.
    void noteProbationDrops(std::uint64_t count, const std::string& group);
    bool probationDropsDue(std::int64_t nowMs, std::uint64_t& since, std::uint64_t& all);
    const char* lastProbationDropGroup() const { return probationDropGroup.c_str(); }

private:
    LogThrottle packetLines[static_cast<std::size_t>(PacketLine::count)];
    LogThrottle receiveLines[static_cast<std::size_t>(ReceiveLine::count)];
    LogThrottle rtcpCnameLines;
    // When the next empty-datagram line is due; the reader that moves it on writes the line.
    std::atomic<std::int64_t> emptyDatagramDueMs{std::numeric_limits<std::int64_t>::min()};
    std::atomic<std::uint64_t> emptyDatagramsHeldBack{0};
    std::uint64_t probationDrops = 0;
    std::uint64_t probationDropsSaid = 0;
    std::string probationDropGroup;
    LogThrottle probationDropLines;
};
