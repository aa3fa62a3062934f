#include "engine/audio/FileMicrophone.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"

#include <strings.h>

#include <system_error>

FileMicrophone::~FileMicrophone()
{
    const bool wasStreaming = streaming_.exchange(false);
    if (loader_.joinable()) {
        // The loader holds a reference while it runs, so it is here only once its own release
        // came: it ends right after, touching nothing.
        loader_.detach();
    }
    if (wasStreaming)
        notify(IAudioEntityNotification::neStopped);
    resource_.clear();
}

void FileMicrophone::setUri(const std::string& uri)
{
    static constexpr char prefix[] = "file://";
    constexpr size_t prefixLength = sizeof(prefix) - 1;
    if (uri.size() >= prefixLength && strncasecmp(uri.c_str(), prefix, prefixLength) == 0)
        fileName_ = uri.substr(prefixLength);
    else
        fileName_ = uri;
}

void FileMicrophone::setRepeatCount(std::int32_t repeatCount)
{
    infinite_ = repeatCount < 0;
    repeatCount_ = infinite_ ? 0 : repeatCount;
    repeatsLeft_ = repeatCount_;
}

bool FileMicrophone::start()
{
    if (streaming_.load())
        return true;
    if (!AudioInput::start()) {
        notify(IAudioEntityNotification::neStartFailed);
        return false;
    }
    // A stream that played to its end left its timer registration: a new pass starts clean, with
    // no tick reading the resource while it is loaded again.
    if (engine_ != nullptr)
        engine_->unregisterHighResTimerNotification(this, tickPeriodNs);

    std::int32_t intervalMs = 60;
    if (engine_ != nullptr) {
        const auto& internals = engine_->getPolicy().internals;
        if (internals.uriStreamingIntervalMs < tickMs)
            getLogger()->w(logTag, "uriStreamingIntervalMs %d is below %d, streaming '%s' every %d ms",
                           internals.uriStreamingIntervalMs, tickMs, fileName_.c_str(), tickMs);
        intervalMs = internals.effectiveUriStreamingIntervalMs();
    }
    std::uint64_t generation = 0;
    {
        // An earlier loader still running is stale from here on, and touches none of this.
        std::lock_guard<std::mutex> lock(stateLock_);
        ticksPerBlock_ = intervalMs / tickMs;
        samplesPerBlock_ =
            ticksPerBlock_ * (static_cast<std::int64_t>(getInternalChannels()) * getInternalRate() / 1000) * 10;
        repeatsLeft_ = repeatCount_;
        loaded_ = false;
        streaming_ = true;
        generation = ++generation_;
    }
    AudioInput::addRef(); // the loader's, given back as its last act
    std::thread previous = std::move(loader_);
    try {
        loader_ = std::thread([this, generation, earlier = std::move(previous)]() mutable {
            // The resource is one: the earlier loader is done with it before this one loads.
            if (earlier.joinable())
                earlier.join();
            loader(generation);
        });
    } catch (const std::system_error& error) {
        getLogger()->e(logTag, "cannot start the loader for '%s': %s", fileName_.c_str(), error.what());
        streaming_ = false;
        AudioInput::release();
        notify(IAudioEntityNotification::neStartFailed);
        return false;
    }
    return true;
}

void FileMicrophone::loader(std::uint64_t generation)
{
    platformSetThreadName("fileMicrophone");
    finishLoader(generation);
    getLogger()->d(logTag, "ended loading file '%s'", fileName_.c_str());
    platformForgetThreadName();
    AudioInput::release();
}

void FileMicrophone::finishLoader(std::uint64_t generation)
{
    const char* name = fileName_.c_str();
    // Only a file that is no recording is played as raw samples: a recording that cannot be read
    // would otherwise play its header and chunks as noise.
    const bool riff = CachedAudioResource::isRiffWave(fileName_);
    const bool loaded =
        riff ? resource_.loadRiff(fileName_) : resource_.loadRaw(fileName_, getInternalRate(), getInternalChannels());
    if (!isCurrent(generation))
        return;
    if (!loaded) {
        if (riff)
            getLogger()->e(logTag, "cannot read recording file '%s'", name);
        notify(IAudioEntityNotification::neStartFailed);
        return;
    }
    if (!resource_.convertTo(getInternalRate(), getInternalChannels(),
                             [this, generation] { return isCurrent(generation); })) {
        if (!isCurrent(generation))
            return;
        getLogger()->e(logTag, "unsupported format for '%s'", name);
        notify(IAudioEntityNotification::neStartFailed);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(stateLock_);
        if (!isCurrent(generation))
            return;
        position_ = 0;
        tickCountdown_ = ticksPerBlock_;
        loaded_ = true;
    }
    notify(IAudioEntityNotification::neStarted);
    std::lock_guard<std::mutex> lock(stateLock_);
    // Checked again under the lock: a stop that came meanwhile unregisters once it has made this
    // loader stale, and a registration after that would hold the microphone for ever.
    if (isCurrent(generation) && engine_ != nullptr)
        engine_->registerHighResTimerNotification(this, tickPeriodNs);
}

void FileMicrophone::stop()
{
    {
        // A loader still running sees the stop at its next look and ends without registering.
        std::lock_guard<std::mutex> lock(stateLock_);
        streaming_ = false;
        ++generation_;
    }
    if (engine_ != nullptr)
        engine_->unregisterHighResTimerNotification(this, tickPeriodNs);
    AudioInput::stop();
    getLogger()->d(logTag, "ended streaming file '%s'", fileName_.c_str());
    notify(IAudioEntityNotification::neStopped);
}

void FileMicrophone::onTick(std::uint64_t, std::uint64_t)
{
    if (!streaming_.load() || !loaded_.load())
        return;
    if (tickCountdown_ > 1) {
        --tickCountdown_;
        return;
    }
    tickCountdown_ = ticksPerBlock_;
    const auto block = static_cast<std::size_t>(samplesPerBlock_);
    const std::size_t count = resource_.sampleCount();
    if (block == 0)
        return;
    if (position_ + block > count) {
        const char* name = fileName_.c_str();
        if (infinite_) {
            getLogger()->d(logTag, "restarting infinite streaming on '%s'", name);
        } else if (repeatsLeft_ == 0) {
            streaming_ = false;
            getLogger()->d(logTag, "end of file on '%s'", name);
            notify(IAudioEntityNotification::nePlaybackCompleted);
            return;
        } else {
            --repeatsLeft_;
            getLogger()->d(logTag, "restarting looped streaming on '%s', %d repeats left", name, repeatsLeft_);
        }
        position_ = 0;
        // A file shorter than one block has no whole block to send; its passes still count.
        if (block > count)
            return;
    }
    notifyTargets(resource_.samples() + position_, block);
    position_ += block;
}
