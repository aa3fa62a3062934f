/*
 * Captures sound from a PCM device and passes it on one period at a time. start() sizes the
 * periods, opens and starts the device and launches deviceThread, which fills the slots of
 * bufferMemory_ in turn through readPeriod and hands each to notifyTargets. To end that loop,
 * stop() clears started_ and requests a stop on the device, then joins the thread before it closes
 * the device and frees the memory.
 */
#include "engine/audio/WindowsMicrophone.hpp"

#include "engine/audio/WaveDevices.hpp"
#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/system/SystemInfo.hpp"
#include "shared/text/Clock.hpp"

#include <algorithm>
#include <cerrno>

WindowsMicrophone::~WindowsMicrophone()
{
    // A thread still joinable when thread_ is destroyed would terminate the process, so a running
    // microphone is stopped first.
    if (started_)
        WindowsMicrophone::stop();
}

bool WindowsMicrophone::start()
{
    if (started_)
        return true;
    if (!AudioInput::start())
        return false;
    bufferCount_ = getBufferCount() > 0 ? getBufferCount() : defaultBufferCount();
    bufferMsInUse_ = getBufferMs() > 0 ? getBufferMs() : defaultBufferMs();
    const int channels = getChannels() > 0 ? getChannels() : 1;
    samplesPerBuffer_ = AudioUtils::msToSamples(getSamplingRate(), channels, bufferMsInUse_);
    // samplesPerBuffer_ counts the samples of all channels together, so 960 stereo samples make
    // 480 frames.
    periodFrames_ = samplesPerBuffer_ / static_cast<std::size_t>(channels);
    // Set before the device is opened because the failure paths below clean up through stop(),
    // which returns at once while started_ is false.
    started_ = true;

    getLogger()->i(logTag, "opening: count=%d, ms=%d, lag=%d", bufferCount_, bufferMsInUse_,
                   bufferCount_ * bufferMsInUse_);
    bufferMemory_.assign(static_cast<std::size_t>(bufferCount_) * samplesPerBuffer_, 0);
    const std::string hardwareId = getHardwareId();
    if (!hardwareId.empty())
        getLogger()->i(logTag, "using specified hardware id '%s'", hardwareId.c_str());
    const std::string name = hardwareId.empty()
                                 ? "default"
                                 : AudioUtils::pcmNameForHardwareId(hardwareId, AudioUtils::listWaveDevices(false));

    pcm_ = factory_ ? factory_() : PcmDevice::create();
    PcmDevice::Settings settings;
    settings.name = name;
    settings.capture = true;
    settings.rate = static_cast<unsigned>(getSamplingRate());
    settings.channels = static_cast<unsigned>(channels);
    settings.periodFrames = periodFrames_;
    settings.periods = static_cast<unsigned>(bufferCount_);
    if (periodFrames_ == 0 || name.empty() || pcm_ == nullptr || pcm_->open(settings) != 0) {
        getLogger()->e(logTag, "waveInOpen failed");
        stop();
        return false;
    }
    if (pcm_->start() != 0) {
        getLogger()->e(logTag, "waveInStart failed");
        stop();
        return false;
    }
    // Launched last: the thread reads pcm_, bufferMemory_ and the sizes without a lock, so they
    // must be final by now.
    thread_ = std::thread([this] { deviceThread(); });
    getLogger()->d(logTag, "opened windows microphone");
    return true;
}

bool WindowsMicrophone::readPeriod(std::int16_t* buffer, std::size_t index)
{
    // Past their input the null and file devices leave the buffer as it was.
    std::fill(buffer, buffer + samplesPerBuffer_, std::int16_t(0));
    const std::size_t channels = samplesPerBuffer_ / periodFrames_;
    std::size_t done = 0;
    // A read may give fewer frames than asked, so done advances until the period is full. A stop
    // also ends the loop, and the result is then still true although the period is incomplete.
    while (done < periodFrames_ && started_) {
        long n = pcm_->read(buffer + done * channels, periodFrames_ - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0 || n == -EAGAIN) {
            // The wait's result replaces n, so an error from it goes through the same recovery
            // test as a read error.
            n = pcm_->wait(-1);
            if (n >= 0)
                continue;
        }
        if ((n == -EPIPE || n == -ESTRPIPE) && pcm_->recover(static_cast<int>(n)) == 0) {
            getLogger()->d(logTag, "recovering from %s", PcmDevice::errorText(static_cast<int>(n)).c_str());
            continue;
        }
        getLogger()->e(logTag, "waveInUnprepareHeader failed, currentIndex=%zu, mmrc=%u", index,
                       static_cast<unsigned>(-n));
        // started_ stays true after this, so start() does nothing until stop() has been called.
        return false;
    }
    return true;
}

void WindowsMicrophone::deviceThread()
{
    Utils::setThreadTimeCritical();
    const std::int64_t rate = getSamplingRate();
    const std::int64_t startNs = Utils::getMonotonicNs();
    const std::int64_t leadMs = static_cast<std::int64_t>(bufferCount_) * bufferMsInUse_;
    std::int64_t framesRead = 0;
    std::size_t index = 0;
    while (started_ && !pcm_->stopRequested()) {
        // A device that keeps no time (null, file) would deliver its input as fast as it is read.
        const std::int64_t aheadMs = framesRead * 1000 / rate - (Utils::getMonotonicNs() - startNs) / 1000000;
        // With 4 buffers of 20 ms, leadMs is 80. At 8000 Hz, 8000 frames read within 900 ms are
        // 100 ms ahead, so the thread pauses for 20 ms.
        if (aheadMs > leadMs) {
            pcm_->pause(static_cast<int>(aheadMs - leadMs));
            continue;
        }
        std::int16_t* buffer = bufferMemory_.data() + index * samplesPerBuffer_;
        if (!readPeriod(buffer, index))
            break;
        // Keeps a period that a stop cut short from reaching the targets.
        if (!started_ || pcm_->stopRequested())
            break;
        notifyTargets(buffer, samplesPerBuffer_);
        framesRead += static_cast<std::int64_t>(periodFrames_);
        index = (index + 1) % static_cast<std::size_t>(bufferCount_);
    }
}

// Must not run on the device thread, because it joins that thread.
void WindowsMicrophone::stop()
{
    if (!started_)
        return;
    started_ = false;
    if (pcm_ != nullptr)
        pcm_->requestStop();
    if (thread_.joinable())
        thread_.join();
    if (pcm_ != nullptr)
        pcm_->close();
    pcm_.reset();
    bufferMemory_.clear();
    bufferMemory_.shrink_to_fit();
    AudioInput::stop();
    getLogger()->d(logTag, "closed microphone {%p}", static_cast<void*>(this));
}
