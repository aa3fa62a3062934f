// The 16-bit PCM of one recording, held in memory until it is written to disk. It starts empty,
// takes an eighth of a second of audio at its first write (a one-packet event stays small) and then
// grows as audio comes, by one second of audio or half of what it holds, whichever is more (so a
// two-second transmission holds about two seconds, and the copies of growth cost a constant per
// sample), up to its limit: the per-event byte limit, or the capacity a fixed-size buffer was
// given. Once it cannot make room (limit reached, or the quota manager grants nothing) it keeps
// the newest audio and discards the oldest. Counts are 16-bit values across all channels, not
// frames.
//
// The values live in chunks of the recording chunk pool, so growth takes more chunks and copies
// nothing. Once full the chunks are used as a ring so that a write costs only the samples written,
// not the whole buffer. The file writer reads the chunks as they are (samplePiecesLocked); a read
// of the samples as one array is served from the single chunk of a short recording, else from a
// copy in time order made on the reader's thread and kept until the memory is released.
// After a refusal the quota is asked again only once a quarter of a second more audio came, so a
// recording that memory cannot hold costs no quota call per packet; what it lost for want of
// memory is counted (lostSamples) for its owner to report.
//
// With a quota manager the array's bytes are exactly the bytes granted to this buffer and not yet
// given back. The lock is released around every quota call so the manager's own lock is never
// taken while this one is held. Log tag "AudioRecordingBuffer".
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "engine/timeline/IQuotaManager.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

class AudioRecordingBuffer : public ReferenceCountedObject {
public:
    AudioRecordingBuffer() = default;
    ~AudioRecordingBuffer() override;

    // Set by the owner before the first write. The quota manager is not owned and must outlive
    // the buffer; limitBytes 0 means no per-event limit.
    void setQuotaManager(IQuotaManager* quotaManager);
    void setEventLimitBytes(uint64_t limitBytes);
    void setSamplingRate(int samplingRate);
    void setChannels(int channels);

    // Appends audio; refusals are logged, never reported.
    void write(const int16_t* samples, size_t count);
    // Limits the buffer to this much audio (it still grows only as audio comes, as far as the quota
    // grants); samples held before are dropped and their bytes given back. Does nothing once
    // finalized.
    void makeFixedSize(int64_t milliseconds);
    // Refuses every later write.
    void finalize();
    // Frees the samples and gives their bytes back; the sample count stays known. Does nothing
    // while a save is pending (the destructor then releases).
    void releaseMemory();
    void setSavePending(bool pending);

    // Each takes the lock for the one read.
    size_t sampleCount() const;
    int samplingRate() const;
    int channels() const;
    bool isFinalized() const;
    bool hasOverflowed() const;
    bool hasMemory() const;
    bool isFixedSize() const;
    bool isSavePending() const;
    uint64_t allocatedCount() const;
    // The most the buffer may grow to (values): the fixed capacity or the per-event limit.
    uint64_t capacityLimit() const;
    // Values not kept because the quota manager refused the memory.
    uint64_t lostSamples() const;
    // Bytes it holds beyond the capacity the quota granted: the unused end of its last chunk (the
    // pool hands out whole chunks), its list of chunks and itself. What a recording adds outside
    // the quota while its save waits.
    uint64_t heldBeyondCapacityBytes() const;

    // For a reader that needs samples and count to agree (the file writer): hold the returned lock
    // while calling the *Locked reads.
    std::unique_lock<std::mutex> lock() const { return std::unique_lock<std::mutex>(mutex_); }
    // The samples as one array in time order; may make a copy (see above), kept until the
    // memory's release.
    const int16_t* samplesLocked() const;
    // The samples in time order as the pieces of the chunks they lie in, appended to pieces: no
    // copy. Valid while the samples are neither written nor released (a finalized buffer whose
    // save is pending).
    void samplePiecesLocked(std::vector<std::span<const int16_t>>& pieces) const;
    size_t sampleCountLocked() const { return size_t(hasMemory_ ? used_ : kept_); }
    int samplingRateLocked() const { return samplingRate_; }
    int channelsLocked() const { return channels_; }
    bool isFinalizedLocked() const { return finalized_; }

private:
    // One growth step, of at least the needed values, for a write that does not fit; may
    // release and retake the lock.
    void grow(std::unique_lock<std::mutex>& lock, uint64_t needed);
    uint64_t limitLocked() const;
    // Gives bytes back with the lock released around the call.
    void giveBack(std::unique_lock<std::mutex>& lock, IQuotaManager* quota, uint64_t bytes);
    void releaseLocked(std::unique_lock<std::mutex>& lock);
    // Copies the held samples, oldest first, to the target of at least used_ samples.
    void copyInOrderLocked(int16_t* target) const;
    // Values [at, at + count) of the array the chunks make up; never past allocated_.
    void copyIn(uint64_t at, const int16_t* source, uint64_t count);
    void copyOut(uint64_t at, int16_t* target, uint64_t count) const;
    // Gives the chunks back to the pool and drops the read copy.
    void dropSamplesLocked();

    mutable std::mutex mutex_;
    // Everything below is guarded by mutex_.
    std::vector<int16_t*> chunks_; // enough chunks for allocated_ values
    // The samples in time order as one array, for readers; valid while flatValid_.
    mutable std::unique_ptr<int16_t[]> flat_;
    mutable bool flatValid_ = false;
    uint64_t allocated_ = 0;
    uint64_t used_ = 0;
    // Index of the oldest sample. Non-zero only while the buffer is full (used_ == allocated_):
    // the samples then run from here to the end and on from the start.
    uint64_t oldest_ = 0;
    uint64_t eventLimitBytes_ = 0;
    int samplingRate_ = 0;
    int channels_ = 0;
    bool fixedSize_ = false;
    uint64_t fixedLimit_ = 0;
    uint64_t offered_ = 0; // values ever offered to write
    uint64_t retryGrowthAt_ = 0; // after a quota refusal: offered_ at which to ask again
    bool quotaRefused_ = false;
    bool quotaWarned_ = false;
    bool limitWarned_ = false;
    uint64_t lost_ = 0;
    IQuotaManager* quotaManager_ = nullptr;
    bool noSizeWarned_ = false;
    bool finalized_ = false;
    bool hasMemory_ = true;
    uint64_t kept_ = 0;
    bool savePending_ = false;
    bool overflowed_ = false;
};
