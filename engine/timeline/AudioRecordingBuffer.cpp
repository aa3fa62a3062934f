/*
 * Holds the samples of one recording in pooled chunks that act as a ring. write appends and calls
 * grow when space runs short; grow is bounded by the recording's limit and by what the quota
 * manager grants, and when neither allows more, the oldest samples are overwritten. allocated_,
 * used_ and oldest_ count samples, while quota and event limits are in bytes, two per sample.
 * mutex_ guards all state but is let go around calls to the quota manager, so code after such a
 * call must look at the state afresh. finalize ends writing, and releasing returns chunks and
 * quota unless a save is pending.
 */
#include "engine/timeline/AudioRecordingBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/timeline/RecordingChunkPool.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr const char* TAG = "AudioRecordingBuffer";
// No recording can be written larger than a recording file, so no capacity needs to be either.
constexpr uint64_t maxCapacity = RiffUtils::maxFileSize / 2;

} // namespace

AudioRecordingBuffer::~AudioRecordingBuffer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // releaseLocked does nothing while a save is pending, which would keep the chunks from the
    // pool and the bytes from the quota for good.
    savePending_ = false;
    releaseLocked(lock);
}

void AudioRecordingBuffer::setQuotaManager(IQuotaManager* quotaManager)
{
    std::lock_guard<std::mutex> lock(mutex_);
    quotaManager_ = quotaManager;
}

void AudioRecordingBuffer::setEventLimitBytes(uint64_t limitBytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    eventLimitBytes_ = limitBytes;
}

void AudioRecordingBuffer::setSamplingRate(int samplingRate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    samplingRate_ = samplingRate;
}

void AudioRecordingBuffer::setChannels(int channels)
{
    std::lock_guard<std::mutex> lock(mutex_);
    channels_ = channels;
}

// Calls the quota manager with the lock let go, so other threads may change the buffer before this
// returns. Callers either do this last, with the state already consistent, or check the state
// again afterwards.
void AudioRecordingBuffer::giveBack(std::unique_lock<std::mutex>& lock, IQuotaManager* quota, uint64_t bytes)
{
    if (quota == nullptr || bytes == 0)
        return;
    lock.unlock();
    quota->releaseQuotaBytes(bytes);
    lock.lock();
}

// The limit in samples. A fixed size goes before the event limit; an event limit of 0 means none,
// and one of 1000000 bytes allows 500000 samples unless maxCapacity is lower.
uint64_t AudioRecordingBuffer::limitLocked() const
{
    if (fixedSize_)
        return fixedLimit_;
    if (eventLimitBytes_ > 0)
        return std::min(maxCapacity, eventLimitBytes_ / 2);
    return maxCapacity;
}

// Tries to raise allocated_ by at least needed samples, but may raise it by less or not at all. It
// returns no result: the caller reads allocated_ again and handles what does not fit.
void AudioRecordingBuffer::grow(std::unique_lock<std::mutex>& lock, uint64_t needed)
{
    const uint64_t allocatedBefore = allocated_;
    const uint64_t second = samplingRate_ > 0 ? uint64_t(samplingRate_) * uint64_t(std::max(1, channels_)) : 0;
    // Without a sampling rate there is no step to grow by, so nothing is allocated.
    if (second == 0)
        return;
    if (quotaRefused_ && offered_ < retryGrowthAt_)
        return;
    const uint64_t limit = limitLocked();
    if (allocated_ >= limit) {
        if (!fixedSize_ && !limitWarned_) {
            limitWarned_ = true;
            getLogger()->w(TAG, "{%p} %s/%d alloc=%zu - cannot grow because of event-level limit",
                           static_cast<void*>(this), "write", __LINE__, size_t(allocatedBefore));
        }
        return;
    }
    // The first step is an eighth of a second: most events of a flood hold one packet, and a second
    // for each of them was most of the memory a flooded recorder held. A write longer than a step
    // still fits whole when the limit lets it.
    const uint64_t firstStep = std::max<uint64_t>(second / 8, 1);
    // At 16000 Hz mono with writes of 320 samples the capacity goes 2000, 18000, 34000, then
    // 51000: from two seconds on, half of what is held exceeds a second and sets the step, which
    // keeps the number of growths low for long recordings.
    uint64_t step = std::max({allocated_ == 0 ? firstStep : second, allocated_ / 2, needed});
    if (allocated_ + step > limit) {
        step = limit - allocated_;
        if (!fixedSize_)
            getLogger()->w(TAG, "{%p} %s/%d alloc=%zu - toGrow resized", static_cast<void*>(this), "write", __LINE__,
                           size_t(allocatedBefore));
    }

    // Copied because setQuotaManager may replace the member while the lock is let go; bytes have
    // to go back to the manager that granted them.
    IQuotaManager* quota = quotaManager_;
    uint64_t grantedBytes = 0;
    if (quota != nullptr) {
        lock.unlock();
        grantedBytes = quota->allocateQuotaBytes(step * 2);
        lock.lock();
        // An odd byte cannot hold a sample: it goes straight back.
        if (grantedBytes > step * 2 || (grantedBytes & 1) != 0) {
            // If 4000 bytes were asked for and 3001 granted, 3000 are usable and 1 goes back; the
            // step shrinks to 1500 samples.
            const uint64_t usable = std::min(grantedBytes, step * 2) & ~uint64_t(1);
            giveBack(lock, quota, grantedBytes - usable);
            grantedBytes = usable;
        }
        // The buffer may have been finalised, released or made fixed while the lock was let go.
        if (!hasMemory_ || finalized_ || allocated_ != allocatedBefore || allocated_ + step > limitLocked()) {
            giveBack(lock, quota, grantedBytes);
            return;
        }
        // A partial grant counts as refused too, though its bytes are used. Only a later grant in
        // full clears the flag.
        quotaRefused_ = grantedBytes < step * 2;
        if (quotaRefused_)
            retryGrowthAt_ = offered_ + second / 4;
        if (grantedBytes == 0) {
            if (!quotaWarned_) {
                quotaWarned_ = true;
                getLogger()->w(TAG, "{%p} %s/%d alloc=%zu - cannot grow because quota manager disallowed it",
                               static_cast<void*>(this), "write", __LINE__, size_t(allocatedBefore));
            }
            return;
        }
        step = grantedBytes / 2;
    }

    const uint64_t capacity = allocated_ + step;
    constexpr uint64_t chunk = RecordingChunkPool::chunkSamples;
    // Rounded up, since the capacity need not fill its last chunk. A growth that fits in that
    // chunk needs no further one, and the difference below is 0.
    const size_t chunksNeeded = size_t((capacity + chunk - 1) / chunk);
    RecordingChunkPool& pool = RecordingChunkPool::instance();
    if (oldest_ == 0) {
        if (!pool.take(chunksNeeded - chunks_.size(), chunks_)) {
            getLogger()->e(TAG, "failed to grow buffer by %zu samples", size_t(step));
            giveBack(lock, quota, grantedBytes);
            return;
        }
    } else {
        // A buffer that was full may have wrapped before the quota let it grow again: its samples
        // go to fresh chunks in time order.
        std::unique_ptr<int16_t[]> ordered(new (std::nothrow) int16_t[size_t(used_)]);
        std::vector<int16_t*> fresh;
        // Both allocations come before anything is changed, so a failure leaves the recording as
        // it was and only the grant goes back.
        if (!ordered || !pool.take(chunksNeeded, fresh)) {
            getLogger()->e(TAG, "failed to grow buffer by %zu samples", size_t(step));
            giveBack(lock, quota, grantedBytes);
            return;
        }
        copyInOrderLocked(ordered.get());
        chunks_.swap(fresh);
        // After the swap fresh holds the old chunks; their samples are already in ordered, so they
        // can return to the pool.
        pool.give(fresh);
        copyIn(0, ordered.get(), used_);
    }
    allocated_ = capacity;
    // Free space now lies behind the newest sample again, which write relies on when it appends at
    // used_.
    oldest_ = 0;
}

// Copies to ring position at, split at chunk borders: with chunks of 100 samples, 25 samples at 90
// go as 10 into the first chunk and 15 into the second. It does not wrap, so callers split a run
// at the end of the ring themselves. Every change of samples passes through here or
// dropSamplesLocked, which is what keeps flatValid_ truthful.
void AudioRecordingBuffer::copyIn(uint64_t at, const int16_t* source, uint64_t count)
{
    flatValid_ = false;
    constexpr uint64_t chunk = RecordingChunkPool::chunkSamples;
    while (count > 0) {
        const uint64_t offset = at % chunk;
        const uint64_t length = std::min(count, chunk - offset);
        std::memcpy(chunks_[size_t(at / chunk)] + offset, source, size_t(length) * sizeof(int16_t));
        at += length;
        source += length;
        count -= length;
    }
}

void AudioRecordingBuffer::copyOut(uint64_t at, int16_t* target, uint64_t count) const
{
    constexpr uint64_t chunk = RecordingChunkPool::chunkSamples;
    while (count > 0) {
        const uint64_t offset = at % chunk;
        const uint64_t length = std::min(count, chunk - offset);
        std::memcpy(target, chunks_[size_t(at / chunk)] + offset, size_t(length) * sizeof(int16_t));
        at += length;
        target += length;
        count -= length;
    }
}

// Gives the samples in time order without copying them. The spans point into the chunks, so they
// hold only until samples are overwritten or dropped.
void AudioRecordingBuffer::samplePiecesLocked(std::vector<std::span<const int16_t>>& pieces) const
{
    if (chunks_.empty())
        return;
    constexpr uint64_t chunk = RecordingChunkPool::chunkSamples;
    // Oldest first: from oldest_ to the end of what is used, then (a full ring) from the start.
    const uint64_t runs[2][2] = {{oldest_, used_}, {0, oldest_}};
    for (const auto& run : runs) {
        for (uint64_t at = run[0]; at < run[1];) {
            const uint64_t offset = at % chunk;
            const uint64_t length = std::min(run[1] - at, chunk - offset);
            pieces.emplace_back(chunks_[size_t(at / chunk)] + offset, size_t(length));
            at += length;
        }
    }
}

// With used_ 5, oldest_ 2 and the ring 6 7 3 4 5, tail is 3: first 3 4 5 are copied, then 6 7
// behind them.
void AudioRecordingBuffer::copyInOrderLocked(int16_t* target) const
{
    if (used_ == 0)
        return;
    const uint64_t tail = used_ - oldest_;
    copyOut(oldest_, target, tail);
    copyOut(0, target + tail, oldest_);
}

// Leaves the counts and the quota alone: callers set allocated_, used_ and oldest_ to 0 and return
// the bytes themselves.
void AudioRecordingBuffer::dropSamplesLocked()
{
    RecordingChunkPool::instance().give(chunks_);
    flat_.reset();
    flatValid_ = false;
}

// Samples in time order as one array: the first chunk itself when they all lie there unwrapped,
// otherwise a copy kept until the samples next change. Null means either no samples or no memory
// for the copy.
const int16_t* AudioRecordingBuffer::samplesLocked() const
{
    if (used_ == 0 || chunks_.empty())
        return nullptr;
    if (oldest_ == 0 && used_ <= RecordingChunkPool::chunkSamples)
        return chunks_[0];
    if (!flatValid_) {
        flat_.reset(new (std::nothrow) int16_t[size_t(used_)]);
        if (!flat_) {
            getLogger()->e(TAG, "no memory to read %zu samples in order", size_t(used_));
            return nullptr;
        }
        copyInOrderLocked(flat_.get());
        flatValid_ = true;
    }
    return flat_.get();
}

void AudioRecordingBuffer::write(const int16_t* source, size_t count)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hasMemory_)
        return;
    if (finalized_) {
        getLogger()->w(TAG, "attempt to write to an already-finalized audio recording");
        return;
    }
    if (fixedSize_ && fixedLimit_ == 0) {
        if (!noSizeWarned_) {
            noSizeWarned_ = true;
            getLogger()->w(TAG, "fixed-size buffer has no size - not saving recording");
        }
        return;
    }
    if (source == nullptr || count == 0)
        return;
    // Counts samples that are later discarded as well: grow measures its waiting time in offered
    // samples, and these must go on rising while nothing can be stored.
    offered_ += count;

    if (count > allocated_ - used_) {
        grow(lock, count - (allocated_ - used_));
        // grow may have let the lock go, so the recording can have been finalised or released
        // meanwhile. For the same reason the free space is worked out anew below.
        if (!hasMemory_ || finalized_)
            return;
    }
    // Short of its limit only because the quota refused: what is discarded is lost for want of
    // memory, not by the recording's own limit.
    const bool starved = quotaRefused_ && allocated_ < limitLocked();

    uint64_t freeSpace = allocated_ - used_;
    if (count > freeSpace) {
        // With 2000 allocated and 500 used, 1500 are free. A write of 1800 needs 300 and
        // overwrites the 300 oldest; one of 2500 needs 1000 and leaves only its own newest 2000;
        // one of 4000 needs 2500, more than the whole ring, and is dropped while the held samples
        // stay.
        const uint64_t need = count - freeSpace;
        if (allocated_ == 0 && starved) {
            lost_ += count;
            return;
        }
        if (need > allocated_) {
            getLogger()->w(TAG,
                           "buffer too small for write - abandoning, _allocatedCount=%zu, _usedCount=%zu, "
                           "samplesToThrowAway=%zu",
                           size_t(allocated_), size_t(used_), size_t(need));
            if (starved)
                lost_ += count;
            return;
        }
        overflowed_ = true;
        if (starved)
            lost_ += need;
        if (count >= allocated_) {
            // Only the newest allocated_ samples of this write survive: they replace everything.
            copyIn(0, source + (count - allocated_), allocated_);
            used_ = allocated_;
            oldest_ = 0;
            return;
        }
        // Fill what is free (only ever at the end: a buffer with free space has not wrapped),
        // then overwrite the oldest samples in place, wrapping at the end of the array.
        if (freeSpace > 0) {
            copyIn(used_, source, freeSpace);
            source += freeSpace;
            used_ = allocated_;
        }
        const uint64_t rest = need;
        // count is below allocated_ here, so rest is too and the write cannot overtake itself.
        // With 2000 allocated and full, oldest_ 1900 and 300 to write, 100 go to 1900, 200 to the
        // start, and oldest_ becomes 2200 % 2000 = 200.
        const uint64_t first = std::min(rest, allocated_ - oldest_);
        copyIn(oldest_, source, first);
        if (rest > first)
            copyIn(0, source + first, rest - first);
        oldest_ = (oldest_ + rest) % allocated_;
        return;
    }
    copyIn(used_, source, count);
    used_ += count;
}

// Sets only the limit and allocates nothing; later writes grow up to it. It is worked out from the
// rate and channels known now, so both must be set before, and a limit of 0 makes write refuse
// samples.
void AudioRecordingBuffer::makeFixedSize(int64_t milliseconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A finalized recording's samples are final: its save reads them without the lock.
    if (!hasMemory_ || finalized_)
        return;
    fixedSize_ = true;
    IQuotaManager* quota = quotaManager_;
    // Samples held so far are dropped; their bytes go back to the quota with them.
    const uint64_t heldBytes = quota != nullptr ? allocated_ * 2 : 0;
    dropSamplesLocked();
    allocated_ = 0;
    used_ = 0;
    oldest_ = 0;
    overflowed_ = false;
    quotaRefused_ = false;

    uint64_t capacity = 0;
    if (samplingRate_ > 0 && channels_ > 0 && milliseconds > 0) {
        // At 16000 Hz stereo this is 16 * 2 = 32 samples, so 500 ms give 16000. A product too
        // large for 64 bits becomes maxCapacity.
        const uint64_t perMs = uint64_t(samplingRate_ / 1000) * uint64_t(channels_);
        if (perMs != 0 && __builtin_mul_overflow(perMs, uint64_t(milliseconds), &capacity))
            capacity = maxCapacity;
        capacity = std::min(capacity, maxCapacity);
    }
    fixedLimit_ = capacity;
    // Comes last because it lets the lock go: another thread then finds the new limit and an empty
    // buffer.
    giveBack(lock, quota, heldBytes);
}

void AudioRecordingBuffer::finalize()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (hasMemory_)
        finalized_ = true;
}

void AudioRecordingBuffer::releaseLocked(std::unique_lock<std::mutex>& lock)
{
    if (savePending_ || !hasMemory_)
        return;
    // Cleared first and never set again here, so a second release returns early and cannot give
    // the same bytes back twice.
    hasMemory_ = false;
    dropSamplesLocked();
    // The count outlives the samples: used_ is about to be zeroed.
    kept_ = used_;
    const uint64_t bytes = allocated_ * 2;
    allocated_ = 0;
    used_ = 0;
    oldest_ = 0;
    overflowed_ = false;
    giveBack(lock, quotaManager_, bytes);
}

void AudioRecordingBuffer::releaseMemory()
{
    std::unique_lock<std::mutex> lock(mutex_);
    releaseLocked(lock);
}

// Clearing the flag does not make up for a release that was declined while it was set;
// releaseMemory has to be called again.
void AudioRecordingBuffer::setSavePending(bool pending)
{
    std::lock_guard<std::mutex> lock(mutex_);
    savePending_ = pending;
}

// The getters lock for themselves, so two calls may see different states, and code already holding
// mutex_ must use the Locked variants: a std::mutex cannot be locked twice by one thread.
size_t AudioRecordingBuffer::sampleCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sampleCountLocked();
}

int AudioRecordingBuffer::samplingRate() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return samplingRate_;
}

int AudioRecordingBuffer::channels() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return channels_;
}

bool AudioRecordingBuffer::isFinalized() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finalized_;
}

bool AudioRecordingBuffer::hasOverflowed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return overflowed_;
}

bool AudioRecordingBuffer::hasMemory() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hasMemory_;
}

bool AudioRecordingBuffer::isFixedSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fixedSize_;
}

bool AudioRecordingBuffer::isSavePending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return savePending_;
}

uint64_t AudioRecordingBuffer::allocatedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return allocated_;
}

uint64_t AudioRecordingBuffer::capacityLimit() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return limitLocked();
}

uint64_t AudioRecordingBuffer::lostSamples() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

// Memory the quota does not see: the unused end of the last chunk, the list of chunk pointers and
// the object itself. With chunks of 4096 bytes, 2500 samples take two of them, 8192 bytes for
// 5000, so 3192 count here.
uint64_t AudioRecordingBuffer::heldBeyondCapacityBytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t chunkBytes = uint64_t(chunks_.size()) * RecordingChunkPool::chunkBytes;
    const uint64_t capacityBytes = allocated_ * sizeof(int16_t);
    return (chunkBytes > capacityBytes ? chunkBytes - capacityBytes : 0)
           + uint64_t(chunks_.capacity()) * sizeof(int16_t*) + sizeof(*this);
}
