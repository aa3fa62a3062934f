// Whether the recordings a receiver kept of one real-time transmission are what was sent, judged by
// the sender's own send times. A talk is kept as one recording; it may be kept as several only where
// its sender itself fell silent for the receiver's inactivity time (a thread without CPU on a loaded
// machine is such a sender: its datagrams really did stop). So several recordings are accepted only
// when they follow one another, hold together exactly the samples sent (nothing lost, nothing twice),
// and every split lies where the sender's gap between two sends reached the inactivity time. Any
// other split is the receiver's own misjudged silence, and the verdict names it with the sender's
// gaps around it.
//
// The receiver ends a source once nothing of it arrived for more than its inactivity time, by when
// its datagrams arrived: on loopback, when they were sent. The sender's stamps bound the silence
// between two datagrams from above (SendTimes::widestGapBefore), so a split is explained when that
// bound reaches the inactivity time, less splitSlackMs for the receiver's whole milliseconds and its
// reading of the kernel's receive times on the wall clock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/talker/SendTimes.hpp"
#include "tools/talker/Talker.hpp"

namespace Talker {

constexpr int64_t splitSlackMs = 10;

// One transmission as the sender sent it: the samples its audio datagrams decode to (the first
// `frames` datagrams, frameSamples each; trailers follow them) and when each datagram went out.
struct SentAudio {
    std::vector<int16_t> samples;
    size_t frames = 0;
    size_t frameSamples = 0;
    SendTimes times;

    SentAudio() = default;
    // The whole transmission, or its first `delivered` frames when fewer reached the receiver.
    SentAudio(const Transmission& t, SendTimes sendTimes, size_t delivered = SIZE_MAX)
        : samples(expectedSamples(t)), frames(std::min(delivered, static_cast<size_t>(t.frames))),
          frameSamples(static_cast<size_t>(t.frameBytes)), times(std::move(sendTimes))
    {
        samples.resize(frames * frameSamples);
    }
};

// One recording of it, in the order the receiver began them.
struct KeptRecording {
    std::string name; // for the verdict: an event id, a file
    uint64_t samples = 0;
    // Its audio, when the test can read it; without, only the count of samples is judged.
    std::vector<int16_t> audio;
    bool hasAudio = false;
    // When the receiver says it began and ended (its own milliseconds); 0 when not known.
    int64_t startedMs = 0;
    int64_t endedMs = 0;

    static KeptRecording withAudio(std::string name, std::vector<int16_t> audio, int64_t startedMs = 0,
                                   int64_t endedMs = 0)
    {
        KeptRecording r;
        r.name = std::move(name);
        r.samples = audio.size();
        r.audio = std::move(audio);
        r.hasAudio = true;
        r.startedMs = startedMs;
        r.endedMs = endedMs;
        return r;
    }
    static KeptRecording ofSamples(std::string name, uint64_t samples, int64_t startedMs = 0, int64_t endedMs = 0)
    {
        KeptRecording r;
        r.name = std::move(name);
        r.samples = samples;
        r.startedMs = startedMs;
        r.endedMs = endedMs;
        return r;
    }
};

struct SplitVerdict {
    bool accepted = false;
    // Why not, or (accepted) how the transmission was kept.
    std::string explanation;
    // For each split: the datagram the later recording begins with.
    std::vector<size_t> splitsBefore;
};

namespace detail {

inline std::string millis(int64_t ns)
{
    const int64_t tenths = ns / 100000;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " ms";
}

inline std::string recordingName(const std::vector<KeptRecording>& recordings, size_t i)
{
    return "recording " + std::to_string(i + 1) + " of " + std::to_string(recordings.size())
           + (recordings[i].name.empty() ? std::string() : " (" + recordings[i].name + ")");
}

// The sender's largest gap between two sends within `reach` datagrams of datagram k, as text.
inline std::string largestGapAround(const SendTimes& times, size_t k, size_t reach = 25)
{
    int64_t largest = -1;
    size_t before = 0;
    const size_t from = k > reach ? k - reach : 1;
    const size_t to = std::min(times.size(), k + reach + 1);
    for (size_t j = std::max<size_t>(from, 1); j < to; ++j) {
        if (times.at(j) - times.at(j - 1) > largest) {
            largest = times.at(j) - times.at(j - 1);
            before = j;
        }
    }
    if (largest < 0)
        return "no gaps known around it";
    return "its largest gap within " + std::to_string(reach) + " datagrams of it was " + millis(largest)
           + " (before datagram " + std::to_string(before) + ")";
}

} // namespace detail

// The verdict on the recordings (in the order the receiver began them) of one transmission whose
// receiver ends a silent source after inactivityMs.
inline SplitVerdict judgeSplits(const SentAudio& sent, const std::vector<KeptRecording>& recordings,
                                int64_t inactivityMs)
{
    SplitVerdict verdict;
    const std::string limit = std::to_string(inactivityMs) + " ms";
    if (recordings.empty()) {
        verdict.explanation = "no recording of the transmission";
        return verdict;
    }
    if (sent.times.overflowed() || sent.times.size() < sent.frames || sent.frameSamples == 0) {
        verdict.explanation = "the sender's times are incomplete: " + std::to_string(sent.times.size()) + " stamps for "
                              + std::to_string(sent.frames) + " frames";
        return verdict;
    }
    const uint64_t total = sent.samples.size();
    uint64_t offset = 0;
    std::string splits;
    for (size_t i = 0; i < recordings.size(); ++i) {
        const KeptRecording& r = recordings[i];
        const uint64_t samples = r.hasAudio ? r.audio.size() : r.samples;
        const std::string name = detail::recordingName(recordings, i);
        if (offset + samples > total) {
            verdict.explanation = name + " holds " + std::to_string(samples) + " samples from sample "
                                  + std::to_string(offset) + " on, " + std::to_string(offset + samples - total)
                                  + " more than were sent: audio kept twice";
            return verdict;
        }
        if (r.hasAudio) {
            const auto at = std::mismatch(r.audio.begin(), r.audio.end(), sent.samples.begin() + int64_t(offset));
            if (at.first != r.audio.end()) {
                const uint64_t where = offset + static_cast<uint64_t>(at.first - r.audio.begin());
                verdict.explanation = name + " differs from what was sent at sample " + std::to_string(where)
                                      + " (frame " + std::to_string(where / sent.frameSamples)
                                      + "): audio lost, kept twice or out of order";
                return verdict;
            }
        }
        if (i > 0) {
            if (offset % sent.frameSamples != 0) {
                verdict.explanation = name + " begins inside frame " + std::to_string(offset / sent.frameSamples)
                                      + " (sample " + std::to_string(offset) + ")";
                return verdict;
            }
            // The later recording begins with this datagram (past the last frame: the first trailer).
            const size_t k = static_cast<size_t>(offset / sent.frameSamples);
            const std::string where = "split between datagrams " + std::to_string(k == 0 ? 0 : k - 1) + " and "
                                      + std::to_string(k) + " (after sample " + std::to_string(offset) + " of "
                                      + std::to_string(total) + ", " + name + ")";
            if (k == 0 || k >= sent.times.size()) {
                verdict.explanation = where + ": no send of the sender lies there";
                return verdict;
            }
            const int64_t gap = sent.times.widestGapBefore(k);
            if (gap < (inactivityMs - splitSlackMs) * 1000000) {
                verdict.explanation = where + " where the sender paused at most " + detail::millis(gap)
                                      + ", short of the inactivity time of " + limit + "; "
                                      + detail::largestGapAround(sent.times, k);
                return verdict;
            }
            const KeptRecording& previous = recordings[i - 1];
            if (r.startedMs != 0 && previous.endedMs != 0 && r.startedMs < previous.endedMs - splitSlackMs) {
                verdict.explanation = where + ": it began at " + std::to_string(r.startedMs) + ", before "
                                      + detail::recordingName(recordings, i - 1) + " ended at "
                                      + std::to_string(previous.endedMs) + ": they are not consecutive";
                return verdict;
            }
            verdict.splitsBefore.push_back(k);
            splits += (splits.empty() ? "" : ", ") + std::string("before datagram ") + std::to_string(k)
                      + " where the sender paused up to " + detail::millis(gap);
        }
        offset += samples;
    }
    if (offset < total) {
        verdict.explanation = "the recordings hold " + std::to_string(offset) + " of the " + std::to_string(total)
                              + " samples sent: " + std::to_string((total - offset) / sent.frameSamples)
                              + " frames lost from frame " + std::to_string(offset / sent.frameSamples) + " on";
        return verdict;
    }
    verdict.accepted = true;
    verdict.explanation = std::to_string(recordings.size()) + " recording(s) of " + std::to_string(total) + " samples"
                          + (splits.empty() ? std::string() : ", split " + splits);
    return verdict;
}

// At most how many recordings the transmission may have been kept as: one, and one more for each
// pause of the sender that reached the inactivity time. For a test that cannot look at the
// recordings themselves (a groomed one, a file count); one that can asks judgeSplits.
inline size_t mostRecordings(const SendTimes& times, int64_t inactivityMs)
{
    size_t most = 1;
    bool inPause = false;
    for (size_t k = 1; k < times.size(); ++k) {
        // One pause widens the bound of the two datagrams around it: counted once.
        const bool reached = times.widestGapBefore(k) >= (inactivityMs - splitSlackMs) * 1000000;
        most += reached && !inPause ? 1 : 0;
        inPause = reached;
    }
    return most;
}

} // namespace Talker
