/*
 * Stores an entity's format, ids and buffering values, and owns the optional stages that other
 * code runs. The setters mostly just store, so a value counts only when a later step reads it:
 * setResampler reads the buffer duration and setDenoiser the denoiser options. Each stage setter
 * removes the old stage before it tries the new one, so a failed replacement leaves none rather
 * than the previous one. The save file follows the same pattern and closes itself on a write
 * error.
 */
#include "engine/audio/AudioEntity.hpp"

#include "engine/dsp/AudioUtils.hpp"
#include "shared/logging/Logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <new>

namespace {

constexpr const char* tag = "AudioEntity";

} // namespace

AudioEntity::AudioEntity()
{
    // The descriptor class defaults to 0; an entity starts in the engine's default format.
    descriptor_.samplingRate = defaultSamplingRate;
    descriptor_.channels = defaultChannels;
}

AudioEntity::~AudioEntity()
{
    closeSaveFile();
}

void AudioEntity::addUse()
{
    ++useCount_;
}

// Only counts: reaching 0 triggers nothing here, and the counter is a plain integer, so uses must
// be added and released on one thread.
void AudioEntity::releaseUse()
{
    --useCount_;
}

int AudioEntity::useCount()
{
    return useCount_;
}

void AudioEntity::reset() {}

void AudioEntity::recapture() {}

int AudioEntity::defaultBufferCount()
{
    return 3;
}

int AudioEntity::defaultBufferMs()
{
    return 50;
}

void AudioEntity::setBoostPercentage(int percent)
{
    descriptor_.boostPercentage = percent;
}

int AudioEntity::getBoostPercentage()
{
    return descriptor_.boostPercentage;
}

void AudioEntity::setChannels(int channels)
{
    descriptor_.channels = channels;
}

int AudioEntity::getChannels()
{
    return descriptor_.channels;
}

void AudioEntity::setSamplingRate(int rate)
{
    descriptor_.samplingRate = rate;
}

int AudioEntity::getSamplingRate()
{
    return descriptor_.samplingRate;
}

void AudioEntity::setBufferMs(int ms)
{
    // The default comes from a virtual call, so a subclass that overrides defaultBufferMs gets its
    // own value here. Until this setter runs, bufferMs_ is 0, and readers of getBufferMs must
    // expect that.
    bufferMs_ = ms > 0 ? ms : defaultBufferMs();
}

int AudioEntity::getBufferMs()
{
    return static_cast<int>(bufferMs_);
}

void AudioEntity::setBufferCount(int count)
{
    bufferCount_ = count > 0 ? count : defaultBufferCount();
}

int AudioEntity::getBufferCount()
{
    return static_cast<int>(bufferCount_);
}

void AudioEntity::setDirection(int direction)
{
    descriptor_.direction = direction;
}

int AudioEntity::getDirection()
{
    return descriptor_.direction;
}

void AudioEntity::setKeyBase(std::int64_t keyBase)
{
    keyBase_ = keyBase;
}

std::int64_t AudioEntity::getKeyBase()
{
    return keyBase_;
}

void AudioEntity::setDeviceId(int deviceId)
{
    descriptor_.deviceId = deviceId;
}

int AudioEntity::getDeviceId()
{
    return descriptor_.deviceId;
}

void AudioEntity::setInstanceId(int instanceId)
{
    instanceId_ = instanceId;
}

int AudioEntity::getInstanceId()
{
    return instanceId_;
}

void AudioEntity::setHardwareId(const char* hardwareId)
{
    descriptor_.hardwareId = hardwareId != nullptr ? hardwareId : "";
}

// The pointer refers to the descriptor's own string and is good only until the next setHardwareId
// or the end of the entity.
const char* AudioEntity::getHardwareId()
{
    return descriptor_.hardwareId.c_str();
}

// Stores the wish only; no suppressor exists until setDenoiser is called, which AudioInput::start
// does when this flag is set.
void AudioEntity::setDenoise(bool denoise)
{
    denoise_ = denoise;
}

bool AudioEntity::getDenoise()
{
    return denoise_;
}

void AudioEntity::setDenoiserOptions(float mix, const char* modelFile, float voiceGate)
{
    denoiserMix_ = mix;
    denoiserModelFile_ = modelFile != nullptr ? modelFile : "";
    denoiserVoiceGate_ = voiceGate;
}

// Builds the converter in a local and installs it last, so an early return leaves neither
// converter nor output capacity behind.
void AudioEntity::setResampler(int fromRate, int fromChannels, int toRate, int toChannels)
{
    removeResampler();
    auto resampler = std::unique_ptr<AudioUtils::Resampler>(
        new (std::nothrow) AudioUtils::Resampler(fromRate, fromChannels, toRate, toChannels));
    if (!resampler || !resampler->isValid()) {
        getLogger()->w(tag, "{%p} setResampler: cannot convert %d Hz x %d to %d Hz x %d; no resampler", this, fromRate,
                       fromChannels, toRate, toChannels);
        return;
    }
    const std::size_t capacity = AudioUtils::msToSamples(toRate, toChannels, bufferMs_);
    if (capacity != 0) {
        // The array is twice the stored capacity: a capacity of 1600 samples gives room for 3200,
        // which is what resamplerOutputSize() reports. Change the factor in both places together,
        // or process will be told a wrong limit.
        resamplerOutput_.reset(new (std::nothrow) short[capacity * 2]);
        if (!resamplerOutput_) {
            return;
        }
    }
    resamplerOutputCapacity_ = capacity;
    resampler_ = std::move(resampler);
}

void AudioEntity::removeResampler()
{
    resampler_.reset();
    resamplerOutput_.reset();
    resamplerOutputCapacity_ = 0;
}

void AudioEntity::setDenoiser(int rate, int channels)
{
    removeDenoiser();
    if (rate <= 0) {
        getLogger()->w(tag, "{%p} setDenoiser: unusable rate %d; no denoiser", this, rate);
        return;
    }
    // An empty model file name is passed as null, which selects the built-in model. The options
    // are read now, so changing them later does not touch a suppressor that already exists.
    auto denoiser = std::unique_ptr<AudioUtils::Denoiser>(new (std::nothrow) AudioUtils::Denoiser(
        rate, channels, denoiserMix_, denoiserModelFile_.empty() ? nullptr : denoiserModelFile_.c_str(),
        denoiserVoiceGate_));
    if (!denoiser || !denoiser->isValid()) {
        getLogger()->w(tag, "{%p} setDenoiser: cannot suppress noise at %d Hz x %d; no denoiser", this, rate, channels);
        return;
    }
    denoiser_ = std::move(denoiser);
}

void AudioEntity::removeDenoiser()
{
    denoiser_.reset();
}

void AudioEntity::setAgc(int rate, int channels, int mode, int minLevel, int maxLevel, int compressionGainDb,
                         bool limiter, int targetLevelDb)
{
    removeAgc();
    agc_.reset(new (std::nothrow) AudioUtils::Agc());
    // The stage is installed before it is configured, so a failed configuration has to take it out
    // again; the null test covers a failed allocation.
    if (agc_ && !agc_->configure(rate, channels, mode, minLevel, maxLevel, compressionGainDb, limiter, targetLevelDb)) {
        removeAgc();
    }
}

void AudioEntity::removeAgc()
{
    agc_.reset();
}

bool AudioEntity::openSaveFile(const char* path)
{
    // Any earlier file is closed first, even when the new path is null or empty, so a failed call
    // also ends the previous recording.
    closeSaveFile();
    if (path == nullptr || path[0] == '\0') {
        return false;
    }
    // Non-blocking open: a FIFO without a reader fails instead of stalling the engine's thread.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0) {
        return false;
    }
    saveFd_ = fd;
    return true;
}

void AudioEntity::closeSaveFile()
{
    if (saveFd_ >= 0) {
        ::close(saveFd_);
        saveFd_ = -1;
    }
}

void AudioEntity::writeToSaveFile(const short* samples, std::size_t count)
{
    if (saveFd_ < 0 || samples == nullptr || count == 0) {
        return;
    }
    static_assert(std::endian::native == std::endian::little,
                  "save files are little-endian: swap here on a big-endian host");
    const char* bytes = reinterpret_cast<const char*>(samples);
    // write may take only part of the data: for 960 samples (1920 bytes), a first write of 1000
    // leaves 920 for the next round. An interrupted call is repeated from the same position.
    std::size_t left = count * sizeof(short);
    while (left != 0) {
        const ssize_t n = ::write(saveFd_, bytes, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The descriptor stays non-blocking after the open, so a FIFO whose pipe is full fails
        // here as well instead of holding up the caller.
        if (n <= 0) {
            // A full disk or a vanished reader: stop copying rather than fail every block.
            getLogger()->e(tag, "{%p} save file write failed (errno %d); closing it", this, errno);
            // Closed after the log line, because close may change errno. Later calls then return
            // at the first check.
            closeSaveFile();
            return;
        }
        bytes += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Device 1 and instance 2 on key base 0x100000000 give 0x100010002. The masks stop a negative id
// from spreading its sign bits over the key base: -1 becomes 0xFFFF, the same as 65535. The cast
// precedes the shift because 0xFFFF << 16 does not fit an int. The low 32 bits of the key base
// should be clear, or they merge with the ids.
std::int64_t AudioEntity::makeKey(std::int64_t keyBase, int deviceId, int instanceId)
{
    return keyBase | (static_cast<std::int64_t>(deviceId & 0xFFFF) << 16)
           | static_cast<std::int64_t>(instanceId & 0xFFFF);
}

// Computed from the current ids on each call, so an entity filed under its key must not have its
// key base or ids changed while it is filed.
std::int64_t AudioEntity::getKey() const
{
    return makeKey(keyBase_, descriptor_.deviceId, instanceId_);
}

// Only stores the values; a converter or suppressor made earlier keeps its old format, so this
// belongs before start().
void AudioEntity::setInternalFormat(int rate, int channels)
{
    internalRate_ = rate;
    internalChannels_ = channels;
}

void AudioEntity::notify(int code)
{
    // The sink is loaded once, so the pointer tested is the pointer called even if another thread
    // replaces it in between. The callback runs on the caller's thread.
    if (IAudioEntityNotification* sink = notificationSink_.load()) {
        sink->onAudioEntityNotification(this, code);
    }
}
