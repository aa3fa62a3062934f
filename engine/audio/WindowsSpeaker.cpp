/*
 * Plays sound by polling for one period at a time and writing it to a PCM device. startDevice()
 * opens the device, fills it with silence on the caller's thread and then launches deviceThread.
 * That thread waits for room, asks for audio with pollIntoV2 and sleeps on pollDone_ until
 * onAudioPolled signals that the buffer is ready to write. A failure while running sets the device
 * fault time, which ends the loop but leaves started_ true, so stopDevice() must run before the
 * device can be opened again.
 */
#include "engine/audio/WindowsSpeaker.hpp"

#include "engine/audio/WaveDevices.hpp"
#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/text/Clock.hpp"

#include <cerrno>

WindowsSpeaker::~WindowsSpeaker()
{
    if (started_)
        WindowsSpeaker::stopDevice();
}

bool WindowsSpeaker::startDevice()
{
    if (started_)
        return true;
    start();
    const int count = getBufferCount() > 0 ? getBufferCount() : defaultBufferCount();
    const int ms = getBufferMs() > 0 ? getBufferMs() : defaultBufferMs();
    const int channels = getChannels() > 0 ? getChannels() : 1;
    samplesPerBuffer_ = AudioUtils::msToSamples(getSamplingRate(), channels, ms);
    periodFrames_ = samplesPerBuffer_ / static_cast<std::size_t>(channels);
    // closeDevice() notifies even when no poll is pending. Such a leftover signal would let the
    // first wait of this opening return before its poll is done.
    pollDone_.reset();

    getLogger()->i(logTag, "opening: count=%d, ms=%d, lag=%d", count, ms, count * ms);
    bufferMemory_.assign(static_cast<std::size_t>(count) * samplesPerBuffer_, 0);
    const std::string hardwareId = getHardwareId();
    if (!hardwareId.empty())
        getLogger()->i(logTag, "using specified hardware id '%s'", hardwareId.c_str());
    const std::string name = hardwareId.empty()
                                 ? "default"
                                 : AudioUtils::pcmNameForHardwareId(hardwareId, AudioUtils::listWaveDevices(true));

    pcm_ = factory_ ? factory_() : PcmDevice::create();
    PcmDevice::Settings settings;
    settings.name = name;
    settings.capture = false;
    settings.rate = static_cast<unsigned>(getSamplingRate());
    settings.channels = static_cast<unsigned>(channels);
    settings.periodFrames = periodFrames_;
    settings.periods = static_cast<unsigned>(count);
    // The zero test comes first because writePeriod divides by periodFrames_.
    bool opened = periodFrames_ > 0 && !name.empty() && pcm_ != nullptr && pcm_->open(settings) == 0;
    if (!opened) {
        getLogger()->e(logTag, "waveOutOpen failed");
    } else {
        // Every period starts as silence: the card plays it while the first polls are mixed.
        for (int i = 0; i < count && opened; ++i) {
            if (!writePeriod(bufferMemory_.data() + static_cast<std::size_t>(i) * samplesPerBuffer_)) {
                getLogger()->e(logTag, "waveOutWrite failed");
                opened = false;
            }
        }
    }
    if (!opened) {
        // stopDevice() would return at once here, since started_ is not yet set, so the cleanup is
        // called directly.
        closeDevice();
        AudioOutput::stop();
        setDeviceFaultTime(static_cast<std::uint64_t>(Utils::getMonotonicMs()));
        return false;
    }
    // Must be true before the thread runs, or its loop would end at the first test.
    started_ = true;
    thread_ = std::thread([this] { deviceThread(); });
    getLogger()->d(logTag, "opened speaker {%p}", static_cast<void*>(this));
    setStarting(false);
    return true;
}

bool WindowsSpeaker::writePeriod(const std::int16_t* samples)
{
    const std::size_t channels = samplesPerBuffer_ / periodFrames_;
    std::size_t done = 0;
    while (done < periodFrames_) {
        long n = pcm_->write(samples + done * channels, periodFrames_ - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || n == -EAGAIN) {
            // No room yet: wait for the device, or for a stop.
            n = pcm_->wait(-1);
            if (n >= 0) {
                // True here means stopped, not written in full: the rest of the period is dropped
                // without being reported as a device failure.
                if (pcm_->stopRequested())
                    return true;
                continue;
            }
        }
        // n holds the error of either the write or the wait. Only an underrun (EPIPE) or a
        // suspended device (ESTRPIPE) can be recovered, after which writing resumes at done.
        if (n != -EPIPE && n != -ESTRPIPE)
            return false;
        getLogger()->d(logTag, "recovering from %s", PcmDevice::errorText(static_cast<int>(n)).c_str());
        if (pcm_->recover(static_cast<int>(n)) < 0)
            return false;
    }
    return true;
}

void WindowsSpeaker::fault()
{
    setDeviceFaultTime(static_cast<std::uint64_t>(Utils::getMonotonicMs()));
}

void WindowsSpeaker::deviceThread()
{
    Utils::setThreadTimeCritical();
    // startDevice() sized bufferMemory_ as count periods, so the division gives back exactly the
    // count that was opened.
    const int count = static_cast<int>(bufferMemory_.size() / samplesPerBuffer_);
    const int ms = getBufferMs() > 0 ? getBufferMs() : defaultBufferMs();
    const std::int64_t rate = getSamplingRate();
    const std::int64_t startNs = Utils::getMonotonicNs();
    // The primed periods count as written.
    std::int64_t framesWritten = static_cast<std::int64_t>(periodFrames_) * count;
    std::size_t index = 0;
    while (started_ && getDeviceFaultTime() == 0 && !pcm_->stopRequested()) {
        // A device that keeps no time (null, file) would take periods as fast as they are mixed.
        const std::int64_t aheadMs = framesWritten * 1000 / rate - (Utils::getMonotonicNs() - startNs) / 1000000;
        // With 4 periods of 20 ms the primed silence is 80 ms, which is not above the limit, so
        // the first poll is not held back. After one more period and 5 ms of playing, the lead is
        // 95 ms and the thread pauses for 15.
        if (aheadMs > static_cast<std::int64_t>(count) * ms) {
            pcm_->pause(static_cast<int>(aheadMs - static_cast<std::int64_t>(count) * ms));
            continue;
        }
        // Waiting for room before the poll, not after it, keeps the audio from being mixed earlier
        // than the device can take it.
        const int ready = pcm_->wait(-1);
        if (ready == 0)
            continue;
        if (ready < 0) {
            if ((ready == -EPIPE || ready == -ESTRPIPE) && pcm_->recover(ready) == 0) {
                getLogger()->d(logTag, "recovering from %s", PcmDevice::errorText(ready).c_str());
                continue;
            }
            getLogger()->e(logTag, "waveOutUnprepareHeader failed");
            fault();
            break;
        }
        if (!started_ || getDeviceFaultTime() != 0)
            break;
        std::int16_t* buffer = bufferMemory_.data() + index * samplesPerBuffer_;
        pollIntoV2(buffer, samplesPerBuffer_);
        // The buffer belongs to the poll until this returns. The signal comes from onAudioPolled,
        // or from closeDevice() so that a stop cannot leave the thread asleep here.
        pollDone_.wait();
        // The wake-up may have come from closeDevice() with the buffer unfinished, so the state is
        // tested again before writing.
        if (!started_ || getDeviceFaultTime() != 0)
            break;
        if (resampler() != nullptr)
            getLogger()->e(logTag, "should be resampling");
        if (!writePeriod(buffer)) {
            getLogger()->e(logTag, "waveOutWrite failed");
            fault();
            break;
        }
        framesWritten += static_cast<std::int64_t>(periodFrames_);
        index = (index + 1) % static_cast<std::size_t>(count);
    }
}

void WindowsSpeaker::onAudioPolled(std::size_t, std::uint64_t, std::uint64_t)
{
    pollDone_.notify();
}

// Also serves a failed startDevice(), where pcm_ may be null and no thread exists. The stop
// request and the notify must precede the join, as the thread may be blocked in either wait;
// closing and freeing must follow it, as the thread uses both until it ends.
void WindowsSpeaker::closeDevice()
{
    if (pcm_ != nullptr)
        pcm_->requestStop();
    pollDone_.notify();
    if (thread_.joinable())
        thread_.join();
    if (pcm_ != nullptr)
        pcm_->close();
    pcm_.reset();
    bufferMemory_.clear();
    bufferMemory_.shrink_to_fit();
}

void WindowsSpeaker::stopDevice()
{
    if (!started_)
        return;
    // Cleared before closeDevice() wakes the thread, which then sees the stop and does not write.
    started_ = false;
    // Polls of this opening end here: none writes into the buffers freed below.
    endPollGeneration();
    closeDevice();
    cancelQueuedPolls();
    getLogger()->d(logTag, "closed speaker {%p}", static_cast<void*>(this));
}
