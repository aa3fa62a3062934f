/*
 * Fills device buffers with the mix of the registered sources. A device thread enters through
 * pollIntoV2 and gets either samples that bufferPolledAudio stored earlier or a queued task that
 * runPollTask passes to pollAndMix; a completed fill ends in onAudioPolled. A generation counter,
 * odd between start and stop, decides whether a queued task may still touch the buffer it was
 * given, and pollGate_ makes a stop wait for a mix in progress. start has to precede the first
 * addSource, which opens the device, because polls posted in an even generation do nothing.
 */
#include "engine/audio/AudioOutput.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/Clock.hpp"

#include <algorithm>
#include <cstring>

AudioOutput::AudioOutput()
{
    setDirection(ConfigurationObjects::AudioDeviceDescriptor::directionOutput);
    setChannels(2);
}

AudioOutput::~AudioOutput() = default;

std::uint64_t AudioOutput::nowMs() const
{
    return static_cast<std::uint64_t>(clock_->nowMs());
}

const ConfigurationObjects::EnginePolicyAudio& AudioOutput::getAudioPolicy() const
{
    // One default policy serves outputs without an engine; being static, it outlives the call that
    // returns a reference to it.
    static const ConfigurationObjects::EnginePolicyAudio defaults;
    return engine_ != nullptr ? engine_->getPolicy().audio : defaults;
}

bool AudioOutput::start()
{
    OSTREL_TRACK_OPERATION();
    {
        std::lock_guard<std::mutex> lock(bufferedLock_);
        buffered_.clear();
        // Half a second in the internal format: 48000 Hz with 2 channels gives 48000 samples. The
        // lower bound of 0 keeps a negative product from becoming a huge unsigned size.
        bufferedCapacity_ = static_cast<std::size_t>(std::max<std::int64_t>(0, internalRate_ * internalChannels_ / 2));
        buffered_.reserve(bufferedCapacity_);
    }
    {
        std::lock_guard<std::mutex> gate(pollGate_);
        // The result is odd from either state: 2 becomes 3, and 3, a restart without a stop,
        // becomes 5. The step of 2 is what makes polls of the previous opening stale.
        generation_ += generation_.load() % 2 == 0 ? 1 : 2;
    }
    setDeviceFaultTime(0);
    setStarting(true);
    return true;
}

void AudioOutput::stop()
{
    OSTREL_TRACK_OPERATION();
    if (!sources_.empty())
        getLogger()->w(logTag, "stopping an audio output device that has registered sources");
    internalStop();
}

void AudioOutput::internalStop()
{
    OSTREL_TRACK_OPERATION();
    // The order matters: this waits for a running mix and disables later ones, so no mix is
    // writing when stopDevice closes the device.
    endPollGeneration();
    cancelQueuedPolls();
    stopDevice();
    // A device thread may have posted a poll while the device was closing.
    cancelQueuedPolls();
    // Zero means that no removal is pending, so the next checkInactivity returns at once.
    lastSourceRemoved_ = 0;
    std::lock_guard<std::mutex> lock(bufferedLock_);
    buffered_.clear();
}

void AudioOutput::endPollGeneration()
{
    std::lock_guard<std::mutex> gate(pollGate_);
    // Only an odd value moves, so a second stop leaves 2 at 2; another increment would make it odd
    // and let polls run again.
    if (generation_.load() % 2 == 1)
        ++generation_;
}

void AudioOutput::cancelQueuedPolls()
{
    // The tag is the same pointer pollIntoV2 passes to submit, so other outputs' tasks on the
    // shared queue stay.
    if (engine_ != nullptr && engine_->getMainQueue() != nullptr)
        engine_->getMainQueue()->cancelTasksWithTag(this);
}

void AudioOutput::restartDevice()
{
    stopDevice();
    startDevice();
}

void AudioOutput::addSource(IAudioSource* source)
{
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end())
        return;
    sources_.push_back(source);
    // Duplicates were turned away above, so a size of 1 means the list has just stopped being
    // empty.
    if (sources_.size() != 1)
        return;
    // The processing stages are set up before startDevice, because the device may ask for audio as
    // soon as it is open. Sources deliver the internal format; the resampler leads from there to
    // the device's own.
    if (getInternalRate() != getSamplingRate() || getInternalChannels() != getChannels())
        setResampler(getInternalRate(), getInternalChannels(), getSamplingRate(), getChannels());
    if (getDenoise()) {
        setDenoiser(getInternalRate(), getInternalChannels());
        getLogger()->i(logTag, "denoising enabled for: %s", descriptor_.describe().c_str());
    }
    startDevice();
}

void AudioOutput::removeSource(IAudioSource* source)
{
    const auto found = std::find(sources_.begin(), sources_.end(), source);
    if (found == sources_.end())
        return;
    // Stamped on every successful removal; checkInactivity ignores it while sources remain, so in
    // effect the last one counts.
    lastSourceRemoved_ = nowMs();
    sources_.erase(found);
}

void AudioOutput::removeAllSources()
{
    // Returning early keeps the earlier removal time, so repeated calls cannot postpone the
    // inactivity close.
    if (sources_.empty())
        return;
    sources_.clear();
    lastSourceRemoved_ = nowMs();
}

void AudioOutput::checkInactivity()
{
    OSTREL_TRACK_OPERATION();
    if (lastSourceRemoved_ == 0 || !sources_.empty())
        return;
    const std::uint64_t now = nowMs();
    // The first test protects the unsigned subtraction from wrapping if the clock reads earlier.
    // With a removal at 10000, the device stays open at 15000 and closes from 15001.
    if (now < lastSourceRemoved_ || now - lastSourceRemoved_ <= inactivityLimitMs)
        return;
    getLogger()->d(logTag, "stopping audio output device %d due to inactivity", getDeviceId());
    internalStop();
}

void AudioOutput::onAudioPolled(std::size_t, std::uint64_t, std::uint64_t)
{
    getLogger()->f(logTag, "override onAudioPolled!");
}

std::uint64_t AudioOutput::pollIntoV2(std::int16_t* destination, std::size_t count, std::uint64_t value1,
                                      std::uint64_t value2)
{
    OSTREL_TRACK_OPERATION();
    if (pullFromBuffer_) {
        std::size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(bufferedLock_);
            n = std::min(count, buffered_.size());
            if (n > 0) {
                std::memcpy(destination, buffered_.data(), n * sizeof(std::int16_t));
                buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(n));
            }
        }
        std::fill(destination + n, destination + count, std::int16_t(0));
        // With 480 samples wanted and 300 buffered, the device gets 180 zeros behind them and is
        // told 300. An empty buffer is reported as a full 480 of silence.
        onAudioPolled(n > 0 ? n : count, value1, value2);
        return 0;
    }

    TaskExecutor* queue = engine_ != nullptr ? engine_->getMainQueue() : nullptr;
    const std::uint64_t generation = generation_.load();
    // The task carries this reference, so the output outlives its last owner's release while a
    // poll is queued.
    RefPtr<AudioOutput> self(this);
    const bool queued = queue != nullptr
                        && queue->submit(
                            "pollIntoV2",
                            [self = std::move(self), destination, count, value1, value2, generation] {
                                self->runPollTask(destination, count, value1, value2, generation);
                            },
                            0, this);
    if (!queued) {
        getLogger()->e(logTag, "pollIntoV2 submission failure");
        // Without a task nobody else would answer the device, so silence is delivered here, on the
        // calling thread.
        std::fill(destination, destination + count, std::int16_t(0));
        onAudioPolled(count, value1, value2);
        return 0;
    }
    return generation;
}

void AudioOutput::runPollTask(std::int16_t* destination, std::size_t count, std::uint64_t value1, std::uint64_t value2,
                              std::uint64_t generation)
{
    // Held through the whole mix, including onAudioPolled. The mutex is not recursive, so nothing
    // called from there may start or stop this output.
    std::lock_guard<std::mutex> gate(pollGate_);
    // Posted before a stop or restart: the buffer it names may be gone and nobody waits for it.
    if (generation != generation_.load() || generation % 2 == 0)
        return;
    pollAndMix(destination, count, value1, value2);
}

std::size_t AudioOutput::pollAndMix(std::int16_t* destination, std::size_t count, std::uint64_t value1,
                                    std::uint64_t value2)
{
    OSTREL_TRACK_OPERATION();
    std::fill(destination, destination + count, std::int16_t(0));
    std::size_t longest = 0;
    bool first = true;
    for (IAudioSource* source : sources_) {
        bool muted = false;
        std::int32_t left = 0;
        std::int32_t right = 0;
        std::int32_t gain = 0;
        source->getSourceState(&muted, &left, &right, &gain);
        std::size_t n = 0;
        // At neutral settings the source writes straight into destination; its last argument asks
        // it to add to what earlier sources left there.
        if (!muted && left == 100 && right == 100 && gain == 0) {
            n = std::min(count, source->pollSourceAudio(destination, count, !first));
        } else {
            if (mixScratch_.size() < 2 * count + 1)
                mixScratch_.assign(2 * count + 1, 0);
            std::int16_t* scratch = mixScratch_.data();
            // A muted source is still polled and its length still counts towards longest, but its
            // samples are not mixed. The scratch buffer keeps gain and volume from touching the
            // other sources' audio.
            n = std::min(count, source->pollSourceAudio(scratch, count, false));
            if (n > 0 && !muted) {
                if (gain != 0)
                    AudioUtils::applyGain(scratch, n, 1, gain);
                // False only when both sides are 100; a right of 80 beside a left of 100 still
                // needs scaling. Stereo passes frames, n / 2, while mono passes samples.
                if (left != 100 || left != right) {
                    if (getInternalChannels() == 2)
                        AudioUtils::applyVolume(scratch, n / 2, 2, left, right);
                    else
                        AudioUtils::applyVolume(scratch, n, 1, left, right);
                }
                if (first)
                    std::memcpy(destination, scratch, n * sizeof(std::int16_t));
                else
                    AudioUtils::mixSaturated(scratch, destination, n);
            }
        }
        longest = std::max(longest, n);
        // The first source may have written beyond the length it reported; later sources would
        // otherwise be added to that residue.
        if (first && n < count)
            std::fill(destination + n, destination + count, std::int16_t(0));
        first = false;
    }
    // The save file receives the mix before noise suppression and gain control.
    writeToSaveFile(destination, count);
    std::fill(destination + longest, destination + count, std::int16_t(0));
    if (denoiser() != nullptr)
        denoiser()->process(destination, count);
    if (agc() != nullptr) {
        // Gain control takes the block in and may hand back a different count, which is then the
        // one reported and returned.
        agc()->push(destination, count);
        count = agc()->pull(destination, count);
    }
    onAudioPolled(count, value1, value2);
    return count;
}

void AudioOutput::bufferPolledAudio(const std::int16_t* samples, std::size_t count)
{
    OSTREL_TRACK_OPERATION();
    std::lock_guard<std::mutex> lock(bufferedLock_);
    // A block that fills the buffer alone replaces it with its newest part: for a capacity of 4
    // and 6 samples, the last 4 stay. Before start the capacity is 0 and nothing is kept.
    if (count >= bufferedCapacity_) {
        buffered_.assign(samples + (count - bufferedCapacity_), samples + count);
        return;
    }
    const std::size_t held = buffered_.size();
    if (held + count > bufferedCapacity_) {
        // With 40000 held, 10000 new and room for 48000, the oldest 2000 go.
        const std::size_t drop = held + count - bufferedCapacity_;
        buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(drop));
    }
    buffered_.insert(buffered_.end(), samples, samples + count);
}

std::size_t AudioOutput::bufferedSamples()
{
    std::lock_guard<std::mutex> lock(bufferedLock_);
    return buffered_.size();
}
