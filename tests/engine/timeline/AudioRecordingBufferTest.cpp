#include "engine/timeline/AudioRecordingBuffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <span>
#include <thread>
#include <vector>

#include "engine/timeline/RecordingChunkPool.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace AudioRecordingBufferTests {

namespace {

const char* const bufferTag = "AudioRecordingBuffer";

// A quota of a fixed number of bytes that records every request. While onAllocate is set it is
// called inside allocateQuotaBytes (to act on the buffer while the buffer's lock should be free).
class FakeQuota : public IQuotaManager {
public:
    explicit FakeQuota(uint64_t limitBytes) : limit(limitBytes) {}
    uint64_t allocateQuotaBytes(uint64_t bytes) override
    {
        requests.push_back(bytes);
        if (onAllocate)
            onAllocate();
        const uint64_t granted = std::min(bytes, limit - inUse);
        inUse += granted;
        return granted;
    }
    void releaseQuotaBytes(uint64_t bytes) override
    {
        EXPECT_LE(bytes, inUse) << "more bytes given back than were granted";
        inUse -= std::min(bytes, inUse);
    }
    uint64_t limit;
    uint64_t inUse = 0;
    std::vector<uint64_t> requests;
    std::function<void()> onAllocate;
};

std::vector<int16_t> counting(size_t count, int start)
{
    std::vector<int16_t> v(count);
    for (size_t i = 0; i < count; ++i)
        v[i] = int16_t(start + int(i));
    return v;
}

// The samples in order, read as one array; the pieces the file writer reads must agree with it.
std::vector<int16_t> held(AudioRecordingBuffer& buffer)
{
    auto lock = buffer.lock();
    const int16_t* s = buffer.samplesLocked();
    std::vector<int16_t> whole(s, s + buffer.sampleCountLocked());
    std::vector<std::span<const int16_t>> pieces;
    buffer.samplePiecesLocked(pieces);
    std::vector<int16_t> joined;
    for (const std::span<const int16_t>& piece : pieces) {
        EXPECT_FALSE(piece.empty());
        joined.insert(joined.end(), piece.begin(), piece.end());
    }
    EXPECT_EQ(joined, whole);
    return whole;
}

// A buffer owned the way timeline events own theirs: created, configured, released at the end.
RefPtr<AudioRecordingBuffer> makeBuffer(IQuotaManager* quota, int rate, int channels, uint64_t limitBytes = 0)
{
    RefPtr<AudioRecordingBuffer> buffer(new AudioRecordingBuffer());
    buffer->setQuotaManager(quota);
    buffer->setEventLimitBytes(limitBytes);
    buffer->setSamplingRate(rate);
    buffer->setChannels(channels);
    return buffer;
}

} // namespace

// Nothing is allocated for the wanted time up front: the buffer grows as audio comes, by an eighth
// of a second first and then in steps of a second or half its size, to what the quota grants of
// the wanted time.
TEST(AudioRecordingBufferFixed, GrowsAsAudioComesToWhatTheQuotaGrantsOfTheWantedTime)
{
    struct Case {
        int rate, channels;
        int64_t ms;
        uint64_t quotaBytes;
        uint64_t limit, capacity;
        std::vector<uint64_t> requests;
    };
    const Case cases[] = {
        {16000,
         1,
         30000,
         10000000,
         480000,
         480000,
         {4000, 32000, 32000, 34000, 51000, 76500, 114750, 172124, 258186, 185440}},
        {16000, 1, 30000, 500000, 480000, 250000, {4000, 32000, 32000, 34000, 51000, 76500, 114750, 172124}},
        // an odd granted byte goes back
        {16000, 1, 30000, 500001, 480000, 250000, {4000, 32000, 32000, 34000, 51000, 76500, 114750, 172124}},
        {44100, 2, 1000, 10000000, 88000, 88000, {22050, 153950}}, // 44 values per ms and channel
        {8000, 1, 0, 10000000, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << " Hz " << c.ms << " ms quota " << c.quotaBytes);
        ScopedCapturingLogger log;
        FakeQuota quota(c.quotaBytes);
        {
            auto buffer = makeBuffer(&quota, c.rate, c.channels);
            buffer->makeFixedSize(c.ms);
            EXPECT_TRUE(buffer->isFixedSize());
            EXPECT_EQ(buffer->capacityLimit(), c.limit);
            EXPECT_EQ(buffer->allocatedCount(), 0u);
            EXPECT_EQ(quota.inUse, 0u);
            const std::vector<int16_t> block = counting(320, 0);
            for (uint64_t written = 0; written < c.limit + 20000; written += block.size())
                buffer->write(block.data(), block.size());
            EXPECT_EQ(buffer->allocatedCount(), c.capacity);
            EXPECT_EQ(quota.inUse, c.capacity * 2);
            // Each refusal is followed by one more request per quarter second of audio at most.
            const std::vector<uint64_t> first(
                quota.requests.begin(), quota.requests.begin() + std::min(quota.requests.size(), c.requests.size()));
            EXPECT_EQ(first, c.requests);
            EXPECT_LE(quota.requests.size(), c.requests.size() + (c.limit + 20000) / uint64_t(c.rate / 4) + 1);
        }
        EXPECT_EQ(quota.inUse, 0u);
    }
}

TEST(AudioRecordingBufferFixed, RingKeepsTheNewestAudio)
{
    ScopedCapturingLogger log;
    FakeQuota quota(1 << 20);
    auto buffer = makeBuffer(&quota, 16000, 1);
    buffer->makeFixedSize(100); // 1600 values
    ASSERT_EQ(buffer->capacityLimit(), 1600u);

    const std::vector<int16_t> first = counting(1600, 0);
    buffer->write(first.data(), first.size());
    ASSERT_EQ(buffer->allocatedCount(), 1600u);
    EXPECT_FALSE(buffer->hasOverflowed());
    const std::vector<int16_t> more = counting(320, 1600);
    buffer->write(more.data(), more.size());
    EXPECT_TRUE(buffer->hasOverflowed());
    EXPECT_EQ(held(*buffer), counting(1600, 320));

    // A full ring makes room for a write up to its whole capacity; the rest of the audio moves forward.
    const std::vector<int16_t> big = counting(1000, 5000);
    buffer->write(big.data(), big.size());
    std::vector<int16_t> expected = counting(600, 1320);
    expected.insert(expected.end(), big.begin(), big.end());
    EXPECT_EQ(held(*buffer), expected);

    // More than twice the capacity cannot be made room for: dropped with a warning.
    const std::vector<int16_t> huge = counting(4000, -10000);
    buffer->write(huge.data(), huge.size());
    EXPECT_EQ(held(*buffer), expected);
    EXPECT_EQ(
        log.logger.texts(ILogger::levelWarning, bufferTag),
        std::vector<std::string>{"buffer too small for write - abandoning, _allocatedCount=1600, _usedCount=1600, "
                                 "samplesToThrowAway=4000"});
}

// Uneven chunks (some longer than the free room, some longer than the whole capacity) wrap the
// ring at every possible offset; reads in between put it back in order and writing goes on from
// there. After every write the buffer holds exactly the newest samples of a simple model.
TEST(AudioRecordingBufferFixed, UnevenWritesPastTheCapacityKeepTheNewestInOrder)
{
    ScopedCapturingLogger log;
    FakeQuota quota(1 << 20);
    auto buffer = makeBuffer(&quota, 16000, 1);
    buffer->makeFixedSize(100); // 1600 values
    ASSERT_EQ(buffer->capacityLimit(), 1600u);

    const size_t sizes[] = {1, 7, 333, 160, 1599, 2, 1600, 45, 1601, 999, 3, 1200, 17, 640, 2500, 11, 800, 1598};
    std::deque<int16_t> model;
    int next = 0;
    size_t dropped = 0;
    for (int round = 0; round < 6; ++round) {
        for (size_t i = 0; i < std::size(sizes); ++i) {
            const size_t count = sizes[(i + size_t(round) * 5) % std::size(sizes)];
            const std::vector<int16_t> chunk = counting(count, next);
            next += int(count);
            buffer->write(chunk.data(), chunk.size());
            // More than the free room plus the whole capacity is dropped.
            if (count > 1600 + (1600 - model.size())) {
                ++dropped;
            } else {
                model.insert(model.end(), chunk.begin(), chunk.end());
                while (model.size() > 1600)
                    model.pop_front();
            }
            ASSERT_EQ(buffer->sampleCount(), model.size()) << "round " << round << " chunk " << i;
            // A read in the middle of some rounds only; the others wrap the ring further.
            if (round % 2 == 1 && i % 4 == 3) {
                ASSERT_EQ(held(*buffer), std::vector<int16_t>(model.begin(), model.end()))
                    << "round " << round << " chunk " << i;
            }
        }
        ASSERT_EQ(held(*buffer), std::vector<int16_t>(model.begin(), model.end())) << "round " << round;
        // Reading twice without a write in between sees the same samples.
        ASSERT_EQ(held(*buffer), std::vector<int16_t>(model.begin(), model.end())) << "round " << round;
    }
    EXPECT_TRUE(buffer->hasOverflowed());
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, bufferTag).size(), dropped);
    buffer.reset();
    EXPECT_EQ(quota.inUse, 0u);
}

TEST(AudioRecordingBufferFixed, EmptyRingTakesTheTailOfAnOversizedWrite)
{
    ScopedCapturingLogger log;
    auto buffer = makeBuffer(nullptr, 16000, 1);
    buffer->makeFixedSize(100);
    const std::vector<int16_t> big = counting(2000, 0);
    buffer->write(big.data(), big.size());
    EXPECT_EQ(held(*buffer), counting(1600, 400));

    auto empty = makeBuffer(nullptr, 16000, 1);
    empty->makeFixedSize(100);
    const std::vector<int16_t> huge = counting(4000, 0);
    empty->write(huge.data(), huge.size());
    EXPECT_EQ(empty->sampleCount(), 0u);
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, bufferTag,
                               "buffer too small for write - abandoning, _allocatedCount=1600, _usedCount=0, "
                               "samplesToThrowAway=2400"),
              1);
}

TEST(AudioRecordingBufferFixed, WithoutRoomWarnsOnceAndHoldsNothing)
{
    ScopedCapturingLogger log;
    FakeQuota quota(1000000);
    auto noSize = makeBuffer(&quota, 16000, 1);
    noSize->makeFixedSize(0);
    const std::vector<int16_t> block = counting(320, 0);
    for (int i = 0; i < 3; ++i)
        noSize->write(block.data(), block.size());
    EXPECT_EQ(noSize->sampleCount(), 0u);
    EXPECT_EQ(log.logger.texts(ILogger::levelWarning, bufferTag),
              std::vector<std::string>{"fixed-size buffer has no size - not saving recording"});

    // No memory: one warning and one quota request for several packets, and the loss counted.
    log.logger.clear();
    FakeQuota none(0);
    auto starved = makeBuffer(&none, 16000, 1);
    starved->makeFixedSize(1000);
    for (int i = 0; i < 3; ++i)
        starved->write(block.data(), block.size());
    EXPECT_EQ(starved->sampleCount(), 0u);
    EXPECT_EQ(starved->lostSamples(), 960u);
    EXPECT_EQ(none.requests.size(), 1u);
    const std::vector<std::string> warnings = log.logger.texts(ILogger::levelWarning, bufferTag);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("alloc=0 - cannot grow because quota manager disallowed it"), std::string::npos);
}

TEST(AudioRecordingBufferFixed, MakingFixedGivesBackTheBytesOfAudioAlreadyHeld)
{
    FakeQuota quota(10000000);
    auto buffer = makeBuffer(&quota, 8000, 1);
    const std::vector<int16_t> block = counting(160, 0);
    buffer->write(block.data(), block.size()); // grows by an eighth of a second: 1000 values
    ASSERT_EQ(quota.inUse, 2000u);
    buffer->makeFixedSize(500); // 4000 values
    EXPECT_EQ(buffer->sampleCount(), 0u);
    EXPECT_EQ(quota.inUse, 0u);
    buffer->write(block.data(), block.size()); // starts again with an eighth of a second
    EXPECT_EQ(quota.inUse, 2000u);
    buffer.reset();
    EXPECT_EQ(quota.inUse, 0u);
}

TEST(AudioRecordingBufferGrowing, GrowsInStepsUpToTheEventLimitThenRings)
{
    ScopedCapturingLogger log;
    FakeQuota quota(100000000);
    auto buffer = makeBuffer(&quota, 16000, 1, 1000000);
    std::vector<uint64_t> capacities;
    const std::vector<int16_t> block = counting(3200, 0);
    int16_t next = 0;
    std::vector<int16_t> last;
    for (int i = 0; i < 200; ++i) { // 640000 values in all
        std::vector<int16_t> b = counting(block.size(), next);
        next = int16_t(next + int16_t(block.size()));
        buffer->write(b.data(), b.size());
        if (capacities.empty() || capacities.back() != buffer->allocatedCount())
            capacities.push_back(buffer->allocatedCount());
    }
    EXPECT_EQ(capacities,
              (std::vector<uint64_t>{3200, 19200, 35200, 52800, 79200, 118800, 178200, 267300, 400950, 500000}));
    EXPECT_EQ(quota.inUse, 1000000u);
    EXPECT_TRUE(buffer->hasOverflowed());
    // The newest 500000 values: the last of 640000 written.
    std::vector<int16_t> expected(500000);
    for (size_t i = 0; i < expected.size(); ++i)
        expected[i] = int16_t(140000 + i);
    EXPECT_EQ(held(*buffer), expected);

    const std::vector<std::string> warnings = log.logger.texts(ILogger::levelWarning, bufferTag);
    size_t resized = 0, limited = 0;
    for (const std::string& w : warnings) {
        resized += w.find("alloc=400950 - toGrow resized") != std::string::npos;
        limited += w.find("alloc=500000 - cannot grow because of event-level limit") != std::string::npos;
    }
    EXPECT_EQ(resized, 1u);
    EXPECT_EQ(limited, 1u) << "once per recording, not per packet";
    buffer.reset();
    EXPECT_EQ(quota.inUse, 0u);
}

TEST(AudioRecordingBufferGrowing, AWriteLongerThanAStepIsKeptWhole)
{
    ScopedCapturingLogger log;
    FakeQuota quota(100000000);
    auto buffer = makeBuffer(&quota, 8000, 1);
    const std::vector<int16_t> threeSeconds = counting(24000, 0);
    buffer->write(threeSeconds.data(), threeSeconds.size());
    EXPECT_FALSE(buffer->hasOverflowed());
    EXPECT_EQ(held(*buffer), threeSeconds);
    EXPECT_EQ(quota.requests, std::vector<uint64_t>{48000});
}

TEST(AudioRecordingBufferGrowing, QuotaRefusalAndMissingRateStopGrowth)
{
    ScopedCapturingLogger log;
    const std::vector<int16_t> block = counting(320, 0);

    FakeQuota small(30000); // one partial step of 15000 values, then nothing
    auto limited = makeBuffer(&small, 16000, 1);
    for (int i = 0; i < 60; ++i)
        limited->write(block.data(), block.size());
    EXPECT_EQ(limited->allocatedCount(), 15000u);
    EXPECT_EQ(limited->sampleCount(), 15000u);
    EXPECT_TRUE(limited->hasOverflowed());
    EXPECT_EQ(limited->lostSamples(), 60u * 320u - 15000u);
    bool disallowed = false;
    for (const std::string& w : log.logger.texts(ILogger::levelWarning, bufferTag))
        disallowed |= w.find("alloc=15000 - cannot grow because quota manager disallowed it") != std::string::npos;
    EXPECT_TRUE(disallowed);

    log.logger.clear();
    FakeQuota quota(1000000);
    auto noRate = makeBuffer(&quota, 0, 1);
    noRate->write(block.data(), block.size());
    noRate->write(block.data(), block.size());
    EXPECT_EQ(noRate->sampleCount(), 0u);
    EXPECT_TRUE(quota.requests.empty());
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, bufferTag,
                               "buffer too small for write - abandoning, _allocatedCount=0, _usedCount=0, "
                               "samplesToThrowAway=320"),
              2);
    limited.reset();
    EXPECT_EQ(small.inUse, 0u);
}

// A growing buffer that the quota holds full keeps the newest audio in a wrapped ring; when the
// quota frees up again it grows and the audio it keeps stays in time order.
TEST(AudioRecordingBufferGrowing, GrowthAfterAWrappedRingKeepsTheOrder)
{
    ScopedCapturingLogger log;
    FakeQuota quota(30000); // 15000 values until the limit is raised
    auto buffer = makeBuffer(&quota, 16000, 1);
    std::deque<int16_t> model;
    int next = 0;
    auto write = [&](size_t count) {
        const std::vector<int16_t> chunk = counting(count, next);
        next += int(count);
        buffer->write(chunk.data(), chunk.size());
    };
    for (int i = 0; i < 60; ++i)
        write(i % 2 == 0 ? 320 : 457); // 23310 values into 15000: wrapped, not read
    ASSERT_EQ(buffer->allocatedCount(), 15000u);
    ASSERT_TRUE(buffer->hasOverflowed());

    quota.limit = 1000000;
    const int grownFrom = next - 15000;
    write(4000); // a quarter second: the quota is asked again
    EXPECT_EQ(buffer->allocatedCount(), 31000u);
    EXPECT_EQ(held(*buffer), counting(19000, grownFrom));
    buffer.reset();
    EXPECT_EQ(quota.inUse, 0u);
}

TEST(AudioRecordingBufferLifecycle, ReleaseKeepsTheCountAndEndsTheBuffer)
{
    ScopedCapturingLogger log;
    FakeQuota quota(10000000);
    auto buffer = makeBuffer(&quota, 16000, 1);
    const std::vector<int16_t> block = counting(480, 0);
    buffer->write(block.data(), block.size());
    buffer->finalize();
    buffer->write(block.data(), block.size());
    buffer->write(block.data(), block.size());
    EXPECT_EQ(
        log.logger.count(ILogger::levelWarning, bufferTag, "attempt to write to an already-finalized audio recording"),
        2);
    EXPECT_EQ(buffer->sampleCount(), 480u);

    buffer->releaseMemory();
    EXPECT_FALSE(buffer->hasMemory());
    EXPECT_EQ(quota.inUse, 0u);
    EXPECT_EQ(buffer->sampleCount(), 480u);
    buffer->write(block.data(), block.size());
    buffer->makeFixedSize(1000);
    EXPECT_EQ(buffer->sampleCount(), 480u);
    EXPECT_EQ(buffer->allocatedCount(), 0u);
    EXPECT_EQ(quota.inUse, 0u);
}

// Recordings hold their audio in the pool's chunks: a released recording's chunks serve the next
// one, so a steady stream of recordings takes no new memory, and writes across chunk edges read
// back whole.
TEST(AudioRecordingBufferLifecycle, ReleasedChunksServeTheNextRecording)
{
    ScopedCapturingLogger log;
    FakeQuota quota(10000000);
    RecordingChunkPool& pool = RecordingChunkPool::instance();
    const std::vector<int16_t> audio = counting(17000, -8500);
    size_t totalAfterFirst = 0;
    for (int round = 0; round < 3; ++round) {
        auto buffer = makeBuffer(&quota, 8000, 1);
        for (size_t at = 0; at < audio.size(); at += 160)
            buffer->write(audio.data() + at, std::min<size_t>(160, audio.size() - at));
        EXPECT_EQ(held(*buffer), audio);
        buffer->releaseMemory();
        if (round == 0)
            totalAfterFirst = pool.totalChunks();
        else
            EXPECT_EQ(pool.totalChunks(), totalAfterFirst) << "round " << round;
    }
    EXPECT_EQ(quota.inUse, 0u);
}

TEST(AudioRecordingBufferLifecycle, PendingSaveKeepsTheMemoryUntilDestruction)
{
    FakeQuota quota(10000000);
    auto buffer = makeBuffer(&quota, 8000, 1);
    const std::vector<int16_t> block = counting(160, 0);
    buffer->write(block.data(), block.size());
    buffer->finalize();
    buffer->setSavePending(true);
    buffer->releaseMemory();
    EXPECT_TRUE(buffer->hasMemory());
    EXPECT_EQ(held(*buffer), block);
    EXPECT_EQ(quota.inUse, 2000u);
    buffer.reset();
    EXPECT_EQ(quota.inUse, 0u);
}

TEST(AudioRecordingBufferLifecycle, FinalizedRecordingKeepsItsSamplesWhenMadeFixedSize)
{
    FakeQuota quota(10000000);
    auto buffer = makeBuffer(&quota, 8000, 1);
    const std::vector<int16_t> block = counting(160, 0);
    buffer->write(block.data(), block.size());
    buffer->finalize();
    buffer->setSavePending(true);
    buffer->makeFixedSize(1000);
    EXPECT_FALSE(buffer->isFixedSize());
    EXPECT_EQ(held(*buffer), block);
    EXPECT_EQ(buffer->sampleCount(), 160u);
}

TEST(AudioRecordingBufferLifecycle, QuotaCallsRunWithoutTheBufferLock)
{
    FakeQuota quota(10000000);
    auto buffer = makeBuffer(&quota, 8000, 1);
    bool lockWasFree = true;
    // Another thread reads the buffer from inside the quota call, as the manager's grooming may;
    // with the lock still held it would wait forever.
    quota.onAllocate = [&] {
        auto reader = std::async(std::launch::async, [&] { return buffer->sampleCount(); });
        if (reader.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            lockWasFree = false;
            std::abort(); // the reader can never finish; do not hang the run
        }
    };
    const std::vector<int16_t> block = counting(160, 0);
    buffer->write(block.data(), block.size());
    buffer->makeFixedSize(100);
    buffer->write(block.data(), block.size());
    EXPECT_TRUE(lockWasFree);
    EXPECT_EQ(quota.requests.size(), 2u);
    quota.onAllocate = nullptr;
    buffer.reset();
    EXPECT_EQ(quota.inUse, 0u);
}

} // namespace AudioRecordingBufferTests
