// What orld kept of the transmissions a test sent in real time, judged by their senders' own send
// times (Talker::judgeSplits): each is one recording, or several only where its sender itself paused
// for the group's inactivity time, together exactly the samples sent; every row is of a
// transmission sent, in its group. A sender thread without CPU on a loaded machine does pause; a
// split anywhere else is orld's own misjudged silence, and fails the test with the sender's gaps.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/recorder/support/OrldHarness.hpp"
#include "tests/shared/support/RtpInactivity.hpp"
#include "tools/talker/SplitJudge.hpp"

namespace OrldHarness {

// A transmission a test sent, the group it went to, and its sender's times.
struct SentTalk {
    std::string groupId;
    Talker::SentAudio audio;
};
// By transmission id, as the index writes it.
using SentTalks = std::map<std::string, SentTalk>;

// The inactivity time after which orld's engine ends a silent source of the group
// (rtpInactivityMs), read from the files the test gave orld: the engine policy of its service
// configuration, and its groups file.
inline int64_t inactivityMsOf(const TemporaryDirectory& dir, const std::string& groupId, bool talkerHeader = true)
{
    const Json service = readJson(dir.path("orld_conf.json"));
    const Json groups = field(readJson(service.value("groupsConfigurationFileName", "")), "/groups");
    Json group;
    if (groups.is_array())
        for (const Json& g : groups)
            if (g.value("id", "") == groupId)
                group = g;
    return rtpInactivityMs(field(service, "/enginePolicy"), group, talkerHeader);
}

// The rows judged (those `where` picks, when given), oldest first, and their columns.
inline std::string keptTalksQuery(const std::string& where = "")
{
    return "SELECT event_id, in_progress, group_id, tx_id, ts_started, ts_ended, file_uri, metadata FROM "
           "timeline_events "
           + (where.empty() ? std::string() : "WHERE " + where + " ") + "ORDER BY ts_started, event_id";
}
enum KeptColumn {
    keptEventId,
    keptInProgress,
    keptGroupId,
    keptTxId,
    keptStarted,
    keptEnded,
    keptFileUri,
    keptMetadata
};

// The samples a row's metadata counts; 0 without.
inline uint64_t samplesOf(const std::vector<std::string>& row)
{
    const Json samples = field(Json::parse(row[keptMetadata], nullptr, false), "/ostrelEvent/audio/samples");
    return samples.is_number_unsigned() ? samples.get<uint64_t>() : 0;
}

// Whether the rows hold, for every transmission sent, at least the samples it sent: once a split
// talk's later part is saved too, not before.
inline bool talksComplete(const std::vector<std::vector<std::string>>& rows, const SentTalks& sent)
{
    std::map<std::string, uint64_t> kept;
    for (const std::vector<std::string>& row : rows)
        kept[row[keptTxId]] += samplesOf(row);
    return std::all_of(sent.begin(), sent.end(),
                       [&](const auto& talk) { return kept[talk.first] >= talk.second.audio.samples.size(); });
}

// Waits until the rows (those `where` picks) of every transmission sent hold its samples and none
// is in progress, then stops orld cleanly. rows holds the rows (keptTalksQuery) as they were last.
inline void keptTalksThenStop(ChildProcess& orld, const std::string& databasePath, const SentTalks& sent,
                              std::vector<std::vector<std::string>>& rows,
                              std::chrono::milliseconds limit = eventuallyDefaultLimit, const std::string& where = "")
{
    const bool finished = finishedRows(
        databasePath, keptTalksQuery(where), rows,
        [&](const std::vector<std::vector<std::string>>& r) { return talksComplete(r, sent); }, keptInProgress, limit);
    EXPECT_TRUE(finished) << rows.size() << " rows; not every transmission's samples were kept";
    stopCleanly(orld);
}

// A recording orld kept: its event, group and transmission, its times (orld's milliseconds) and
// its audio (the data chunk's 16-bit samples).
struct KeptFile {
    std::string eventId;
    std::string groupId;
    std::string txId;
    int64_t startedMs = 0;
    int64_t endedMs = 0;
    std::vector<int16_t> audio;
};

// The audio of a recording's file; empty without.
inline std::vector<int16_t> audioOfFile(const std::string& file)
{
    std::vector<int16_t> audio;
    for (const Chunk& c : chunksOf(file)) {
        if (c.id != "data" || c.bodyAt + c.length > file.size())
            continue;
        audio.resize(c.length / 2);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = static_cast<int16_t>(static_cast<uint8_t>(file[c.bodyAt + 2 * i])
                                            | static_cast<uint8_t>(file[c.bodyAt + 2 * i + 1]) << 8);
    }
    return audio;
}

// The recordings of the rows (keptTalksQuery), each with its file's audio.
inline std::vector<KeptFile> keptOfRows(const std::vector<std::vector<std::string>>& rows)
{
    std::vector<KeptFile> kept;
    for (const std::vector<std::string>& row : rows) {
        const std::string& uri = row[keptFileUri];
        kept.push_back({row[keptEventId], row[keptGroupId], row[keptTxId],
                        std::strtoll(row[keptStarted].c_str(), nullptr, 10),
                        std::strtoll(row[keptEnded].c_str(), nullptr, 10),
                        audioOfFile(readFile(uri.rfind("file://", 0) == 0 ? uri.substr(7) : uri))});
    }
    return kept;
}

// The recordings stored under the folder (and its sub-folders), by what each file says of itself
// (its "json" chunk): what orld kept whether or not the index has its rows. Oldest first.
inline std::vector<KeptFile> keptInFiles(const std::string& folder)
{
    std::vector<KeptFile> kept;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->path().extension() != ".wav")
            continue;
        const std::string file = readFile(it->path().string());
        const std::vector<Chunk> chunks = chunksOf(file);
        if (chunks.empty() || chunks[0].id != "json" || chunks[0].bodyAt + chunks[0].length > file.size())
            continue;
        const std::string text = file.substr(chunks[0].bodyAt, chunks[0].length);
        const Json event = field(Json::parse(text.substr(0, text.find('\0')), nullptr, false), "/ostrelEvent");
        if (!event.is_object())
            continue;
        kept.push_back({event.value("id", ""), event.value("groupId", ""), std::to_string(event.value("txId", 0u)),
                        event.value("started", int64_t{0}), event.value("ended", int64_t{0}), audioOfFile(file)});
    }
    std::sort(kept.begin(), kept.end(), [](const KeptFile& a, const KeptFile& b) {
        return a.startedMs != b.startedMs ? a.startedMs < b.startedMs : a.eventId < b.eventId;
    });
    return kept;
}

// Whether the recordings hold, for every transmission sent, at least the samples it sent.
inline bool talksComplete(const std::vector<KeptFile>& kept, const SentTalks& sent)
{
    std::map<std::string, uint64_t> samples;
    for (const KeptFile& k : kept)
        samples[k.txId] += k.audio.size();
    return std::all_of(sent.begin(), sent.end(),
                       [&](const auto& talk) { return samples[talk.first] >= talk.second.audio.samples.size(); });
}

// The judge's verdict on every transmission sent, from its recordings (oldest first): each
// accepted; every recording of a transmission sent, in the group it went to.
inline void expectKeptAsSent(const SentTalks& sent, const std::vector<KeptFile>& kept, int64_t inactivityMs)
{
    std::map<std::string, std::vector<Talker::KeptRecording>> byTalk;
    for (const KeptFile& k : kept) {
        const auto talk = sent.find(k.txId);
        if (talk == sent.end()) {
            ADD_FAILURE() << "a recording of no transmission sent: " << k.groupId << " tx " << k.txId << " ("
                          << k.eventId << ")";
            continue;
        }
        EXPECT_EQ(talk->second.groupId, k.groupId) << "tx " << k.txId;
        byTalk[k.txId].push_back(Talker::KeptRecording::withAudio(k.eventId, k.audio, k.startedMs, k.endedMs));
    }
    for (const auto& [txId, talk] : sent) {
        const Talker::SplitVerdict verdict = Talker::judgeSplits(talk.audio, byTalk[txId], inactivityMs);
        EXPECT_TRUE(verdict.accepted) << talk.groupId << " tx " << txId << ": " << verdict.explanation;
        if (verdict.accepted && !verdict.splitsBefore.empty())
            std::printf("%s tx %s: %s\n", talk.groupId.c_str(), txId.c_str(), verdict.explanation.c_str());
    }
}

// The same from the rows (keptTalksQuery) and their files.
inline void expectKeptAsSent(const SentTalks& sent, const std::vector<std::vector<std::string>>& rows,
                             int64_t inactivityMs)
{
    expectKeptAsSent(sent, keptOfRows(rows), inactivityMs);
}

// The largest gap between two sends of any of the talks' senders, in milliseconds: what the run's
// load did to them, for its figures.
inline double largestSendGapMs(const SentTalks& sent)
{
    int64_t largest = 0;
    for (const auto& talk : sent) {
        const Talker::SendTimes& times = talk.second.audio.times;
        for (size_t k = 1; k < times.size(); ++k)
            largest = std::max(largest, times.at(k) - times.at(k - 1));
    }
    return static_cast<double>(largest) / 1e6;
}

// Sends count talks one after another in real time to the address, each kept in sent (as the
// group's) with its send times.
inline void transmitTalks(SentTalks& sent, const std::string& groupId, const std::string& address, uint16_t port,
                          int count, std::mt19937& random)
{
    Talker::Sender sender("127.0.0.1");
    ASSERT_TRUE(sender.ok());
    for (int i = 0; i < count; ++i) {
        const Talker::Transmission t = Talker::randomTransmission(random);
        Talker::SendTimes times;
        ASSERT_TRUE(sender.transmit(Talker::Sender::destination(address.c_str(), port), t, &times));
        sent[std::to_string(t.txId)] = {groupId, Talker::SentAudio(t, std::move(times))};
    }
}

// At most how many recordings the talks may have been kept as: Talker::mostRecordings of each. For
// a count of recordings a test cannot judge one by one (grooming took some).
inline size_t mostRecordings(const SentTalks& sent, int64_t inactivityMs)
{
    size_t most = 0;
    for (const auto& talk : sent)
        most += Talker::mostRecordings(talk.second.audio.times, inactivityMs);
    return most;
}

} // namespace OrldHarness
