/*
 * Queues captured samples in the engine's internal format and hands them out in codec-format
 * pieces of one framing each. pushSamples() fills pending_; an encode() that cuts by framing calls
 * takeCodecSamples(), encodes what it gets and then removes the used samples itself, so a failed
 * encode can leave them queued. framingMs_ ties the parts together: it decides the cut size, the
 * pending limit and the size of the converter's output, which is why setFramingMs() rebuilds an
 * existing converter.
 */
#include "engine/codecs/IEncoder.hpp"

#include "shared/logging/Logger.hpp"

#include <algorithm>

IEncoder::IEncoder(const char* logTag) : tag_(logTag)
{
    // The factory overwrites both formats with the engine's; until then the entity defaults hold.
    setInternalFormat(getSamplingRate(), getChannels());
    // The member initializers have already run, so this is the 20 ms default; a derived class that
    // stores another framing directly has to set the duration again itself.
    setBufferMs(framingMs_);
    pending_.reserve(kReservedPendingSamples);
}

IEncoder::~IEncoder() = default;

void IEncoder::pushSamples(const short* samples, std::size_t count, int voiceState)
{
    (void)voiceState;
    // While the buffer is locked the whole call is discarded, uncounted, including requests to
    // reserve or free.
    if (pending_.isLocked()) {
        return;
    }
    // One payload plus one second: at 8000 Hz mono and 20 ms that is 160 + 8000 = 8160 samples.
    // With a framing of 0 the second alone is the limit.
    const std::size_t limit = internalSamplesPerPayload()
                              + static_cast<std::size_t>(std::max(0, getInternalRate()))
                                    * static_cast<std::size_t>(std::max(1, getInternalChannels()));
    if (samples == nullptr) {
        if (count == 0) {
            pending_.freeStorage();
        } else {
            // Room only, never at the cost of what is pending, and never beyond what may be held.
            pending_.reserve(std::min(count, limit));
        }
        return;
    }
    // A single push above the limit keeps only its newest samples: 10000 against 8160 skips the
    // first 1840. From here on count is at most limit, so the excess below can never be more than
    // what is pending.
    if (count > limit) {
        overflowedSamples_ += count - limit;
        samples += count - limit;
        count = limit;
    }
    if (pending_.length() + count > limit) {
        const std::size_t excess = pending_.length() + count - limit;
        // A count still at 0 marks the first overflow, so a steady overflow does not log on each
        // push.
        if (overflowedSamples_ == 0) {
            getLogger()->w(tag_, "{%p} more than a second of audio pending, dropping the oldest",
                           static_cast<void*>(this));
        }
        overflowedSamples_ += pending_.removeFront(excess);
    }
    pending_.append(samples, count);
}

void IEncoder::setFramingMs(std::uint16_t ms)
{
    std::uint16_t adjusted = adjustFramingMs(ms);
    if (payloadBytesFor(adjusted) > kMaxPayloadBytes) {
        getLogger()->w(tag_, "framing of %ums gives payloads over %zu bytes - selected %ums",
                       static_cast<unsigned>(adjusted), kMaxPayloadBytes, static_cast<unsigned>(kDefaultFramingMs));
        // Goes through the family's rule again, since a family may have to record the framing it
        // ends up with, as the Opus encoder does.
        adjusted = adjustFramingMs(kDefaultFramingMs);
    }
    // Must be taken before the assignment, or a changed framing would never rebuild the converter.
    const bool changed = adjusted != framingMs_;
    framingMs_ = adjusted;
    setBufferMs(framingMs_);
    // The converter's output area is sized from the framing; a later change needs a new one.
    if (changed && resampler() != nullptr) {
        const int fromRate = resampler()->sourceRate();
        const int fromChannels = resampler()->sourceChannels();
        const int toRate = resampler()->targetRate();
        const int toChannels = resampler()->targetChannels();
        setResampler(fromRate, fromChannels, toRate, toChannels);
    }
}

std::uint16_t IEncoder::getFramingMs()
{
    return framingMs_;
}
void IEncoder::setBlockCount(std::uint16_t count)
{
    blockCount_ = count;
}
std::uint16_t IEncoder::getBlockCount()
{
    return blockCount_;
}
void IEncoder::setRtpTsMultiplier(std::uint16_t multiplier)
{
    rtpTsMultiplier_ = multiplier;
}
std::uint16_t IEncoder::getRtpTsMultiplier()
{
    return rtpTsMultiplier_;
}

void IEncoder::dropSamples(std::size_t count)
{
    pending_.removeFront(count);
}

double IEncoder::getSmoothingTxMs()
{
    return framingMs_;
}

// The framing and overflowedSamples_ survive, so a reset neither restarts the overflow count nor
// brings its warning back.
void IEncoder::reset()
{
    pending_.clear();
}

std::size_t IEncoder::internalSamplesPerPayload()
{
    return internalSamplesFor(framingMs_);
}

std::size_t IEncoder::codecSamplesPerPayload()
{
    return codecSamplesFor(framingMs_);
}

// Divides before multiplying, so framings count in whole tens of milliseconds and rates in whole
// hundreds: 48000 Hz stereo at 20 ms gives 480 x 2 x 2 = 1920, 25 ms gives the same, and below 10
// ms the result is 0.
std::size_t IEncoder::internalSamplesFor(std::uint16_t ms)
{
    const int rate = getSamplingRate();
    const int channels = getChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    return static_cast<std::size_t>(rate / 100) * static_cast<std::size_t>(channels)
           * static_cast<std::size_t>(ms / 10);
}

std::size_t IEncoder::codecSamplesFor(std::uint16_t ms)
{
    const int rate = getCodecSamplingRate();
    const int channels = getCodecChannels();
    if (rate <= 0 || channels <= 0) {
        return 0;
    }
    return static_cast<std::size_t>(ms / 10) * static_cast<std::size_t>(rate / 100)
           * static_cast<std::size_t>(channels);
}

// On success the samples stay in pending_, and the returned pointer may lead straight into it, so
// the caller must finish encoding before it removes the n samples. From 48000 Hz stereo to 8000 Hz
// mono at 20 ms, n is 1920 and the converter has to give 160.
const short* IEncoder::takeCodecSamples(ShortConversion rule, std::size_t* n)
{
    const std::size_t needed = internalSamplesPerPayload();
    *n = needed;
    // A framing of 0 (block-counted codecs) never cuts a payload.
    if (needed == 0 || pending_.length() < needed) {
        return nullptr;
    }
    AudioUtils::Resampler* converter = resampler();
    if (converter == nullptr) {
        return pending_.data();
    }
    const std::size_t expected = codecSamplesPerPayload();
    const std::size_t obtained = converter->process(pending_.data(), needed, resamplerOutput(), resamplerOutputSize());
    const bool accepted = rule == ShortConversion::keepWhenAtLeast ? obtained >= expected : obtained == expected;
    // Without a valid codec format expected is 0, and keepWhenAtLeast would accept even an empty
    // conversion.
    if (accepted && expected != 0) {
        return resamplerOutput();
    }
    if (rule == ShortConversion::dropUnlessExact || rule == ShortConversion::logUnlessExact) {
        getLogger()->d(tag_, "abandoned %zu samples due to resampling", obtained);
    }
    if (rule == ShortConversion::dropUnlessExact) {
        pending_.removeFront(needed);
    }
    return nullptr;
}

void IEncoder::setUpResampler()
{
    if (resampler() != nullptr) {
        return;
    }
    const int codecRate = getCodecSamplingRate();
    const int codecChannels = getCodecChannels();
    if (codecRate != getInternalRate() || codecChannels != getInternalChannels()) {
        setResampler(getInternalRate(), getInternalChannels(), codecRate, codecChannels);
    }
}
