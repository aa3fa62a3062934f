#pragma once

// Common base of everything that produces or consumes PCM: microphones, speakers and codecs. It
// holds the entity's own format (in its device descriptor), the engine's internal format, a use
// count, the buffering parameters and the optional processing stages a creator attaches (format
// converter, noise suppressor, gain control, raw save file). It does no audio work itself; the
// capture chain, the output mixing and the codecs use its stages.
//
// No lock: the creator configures an entity on its own thread before any device thread exists, and
// the stages are then used only by the thread that runs the owning chain. Only the device fault
// time is written by a device thread.

#include "engine/audio/IAudioEntityNotification.hpp"
#include "engine/dsp/Agc.hpp"
#include "engine/dsp/Denoiser.hpp"
#include "engine/dsp/Resampler.hpp"
#include "shared/descriptors/DeviceDescriptors.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class AudioEntity {
public:
    static constexpr int defaultSamplingRate = 16000;
    static constexpr int defaultChannels = 2;

    AudioEntity();
    virtual ~AudioEntity();
    AudioEntity(const AudioEntity&) = delete;
    AudioEntity& operator=(const AudioEntity&) = delete;

    virtual void addUse();
    virtual void releaseUse();
    virtual int useCount();
    virtual bool start() = 0;
    virtual void stop() = 0;
    // Drops audio waiting in the entity.
    virtual void reset();
    // The host took its audio devices back; nothing to do for any entity here.
    virtual void recapture();
    virtual int defaultBufferCount();
    virtual int defaultBufferMs();
    virtual void setBoostPercentage(int percent);
    virtual int getBoostPercentage();
    virtual void setChannels(int channels);
    virtual int getChannels();
    virtual void setSamplingRate(int rate);
    virtual int getSamplingRate();
    // 0 or below stores defaultBufferMs.
    virtual void setBufferMs(int ms);
    virtual int getBufferMs();
    // 0 or below stores defaultBufferCount.
    virtual void setBufferCount(int count);
    virtual int getBufferCount();
    virtual void setDirection(int direction);
    virtual int getDirection();
    virtual void setKeyBase(std::int64_t keyBase);
    virtual std::int64_t getKeyBase();
    virtual void setDeviceId(int deviceId);
    virtual int getDeviceId();
    virtual void setInstanceId(int instanceId);
    virtual int getInstanceId();
    // A null text stores the empty text.
    virtual void setHardwareId(const char* hardwareId);
    virtual const char* getHardwareId();
    virtual void setDenoise(bool denoise);
    virtual bool getDenoise();
    // Take effect at the next setDenoiser; a null model file stores the empty text (built-in model).
    virtual void setDenoiserOptions(float mix, const char* modelFile, float voiceGate);
    // Replaces the converter; its output capacity is msToSamples(to rate, to channels, buffer
    // duration in force now), so the buffer duration must be set first. Formats the converter cannot
    // serve leave the entity without one (with a warning).
    virtual void setResampler(int fromRate, int fromChannels, int toRate, int toChannels);
    virtual void removeResampler();
    // Replaces the noise suppressor, made with the stored options; a rate of 0 or below leaves the
    // entity without one (with a warning).
    virtual void setDenoiser(int rate, int channels);
    virtual void removeDenoiser();
    // Replaces the gain control; when its configuration fails the entity works without one.
    virtual void setAgc(int rate, int channels, int mode, int minLevel, int maxLevel, int compressionGainDb,
                        bool limiter, int targetLevelDb);
    virtual void removeAgc();
    // Raw little-endian 16-bit samples, no header; the file is truncated. False when it cannot be
    // opened (no file kept then).
    virtual bool openSaveFile(const char* path);
    virtual void closeSaveFile();

    // --- Beyond the configuration operations: what the chains, codecs and engine use. ---

    // The engine's map key: key base | (device id & 0xFFFF) << 16 | (instance id & 0xFFFF).
    static std::int64_t makeKey(std::int64_t keyBase, int deviceId, int instanceId);
    std::int64_t getKey() const;

    void setInternalFormat(int rate, int channels);
    int getInternalRate() const { return static_cast<int>(internalRate_); }
    int getInternalChannels() const { return static_cast<int>(internalChannels_); }

    const ConfigurationObjects::AudioDeviceDescriptor& descriptor() const { return descriptor_; }

    // Stages: null when absent. The resampler output holds twice the capacity, so a conversion may
    // produce up to two nominal blocks (mono to stereo, or a rate conversion running ahead).
    AudioUtils::Resampler* resampler() const { return resampler_.get(); }
    short* resamplerOutput() const { return resamplerOutput_.get(); }
    std::size_t resamplerOutputCapacity() const { return resamplerOutputCapacity_; }
    // Samples the output array holds (twice the capacity): the limit to pass to Resampler::process.
    std::size_t resamplerOutputSize() const { return resamplerOutputCapacity_ * 2; }
    AudioUtils::Denoiser* denoiser() const { return denoiser_.get(); }
    AudioUtils::Agc* agc() const { return agc_.get(); }

    float getDenoiserMix() const { return denoiserMix_; }
    const std::string& getDenoiserModelFile() const { return denoiserModelFile_; }
    float getDenoiserVoiceGate() const { return denoiserVoiceGate_; }

    // Atomic: a file microphone reports from its loader thread while its group may set the sink.
    void setNotificationSink(IAudioEntityNotification* sink) { notificationSink_.store(sink); }
    IAudioEntityNotification* getNotificationSink() const { return notificationSink_.load(); }
    // Calls the sink, when one is set, with this entity and the code.
    void notify(int code);

    bool hasSaveFile() const { return saveFd_ >= 0; }
    // Appends count samples to the save file, when one is open; a write error closes it.
    void writeToSaveFile(const short* samples, std::size_t count);

    void setStarting(bool starting) { starting_ = starting; }
    bool isStarting() const { return starting_; }

    // Monotonic ms of a device failure, 0 for none; written by device threads.
    void setDeviceFaultTime(std::uint64_t ms) { deviceFaultTime_.store(ms); }
    std::uint64_t getDeviceFaultTime() const { return deviceFaultTime_.load(); }

protected:
    ConfigurationObjects::AudioDeviceDescriptor descriptor_;
    std::int32_t instanceId_ = 0;
    std::unique_ptr<AudioUtils::Resampler> resampler_;
    std::unique_ptr<short[]> resamplerOutput_;
    std::size_t resamplerOutputCapacity_ = 0;
    std::int64_t bufferMs_ = 0;
    std::int64_t bufferCount_ = 0;
    std::int64_t internalRate_ = 0;
    std::int64_t internalChannels_ = 0;
    std::int32_t useCount_ = 0;
    std::unique_ptr<AudioUtils::Denoiser> denoiser_;
    std::unique_ptr<AudioUtils::Agc> agc_;
    bool denoise_ = false;
    float denoiserMix_ = 1.0f;
    std::string denoiserModelFile_;
    float denoiserVoiceGate_ = 0.0f;
    std::int64_t keyBase_ = 0;
    std::atomic<IAudioEntityNotification*> notificationSink_{nullptr};
    int saveFd_ = -1;
    bool starting_ = false;
    std::atomic<std::uint64_t> deviceFaultTime_{0};
};
