// The Engine's shared microphones and speakers: made from the audio registry and the policy, one
// object per device that every group using the device shares, closed when the last user lets go.
#include "engine/core/Engine.hpp"

#include "engine/audio/AbstractedSpeaker.hpp"
#include "engine/audio/ApplicationMicrophone.hpp"
#include "engine/audio/ApplicationSpeaker.hpp"
#include "engine/audio/AudioInput.hpp"
#include "engine/audio/AudioOutput.hpp"
#include "engine/audio/FileMicrophone.hpp"
#include "engine/audio/NullSpeaker.hpp"
#include "engine/audio/WindowsMicrophone.hpp"
#include "engine/audio/WindowsSpeaker.hpp"
#include "engine/codecs/IEncoder.hpp"
#include "engine/dsp/Vad.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/system/FileUtils.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/TextUtils.hpp"

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace {

constexpr const char* logTag = "Engine";

using ConfigurationObjects::AudioDeviceDescriptor;

// What the registry gives a new device object, the texts of its direction, and the PCM dump.
struct DeviceChoice {
    bool found = false;
    AudioDeviceDescriptor descriptor;
    Engine::DeviceCtlFunc deviceCtlFunc = nullptr;
    RefPtr<CallGate> gate;
};

void configureEntity(AudioEntity& entity, int32_t deviceId, const ConfigurationObjects::EnginePolicyAudio& audio,
                     const AudioDeviceDescriptor& descriptor, bool denoise)
{
    entity.setDeviceId(deviceId);
    entity.setInternalFormat(audio.internalRate, audio.internalChannels);
    entity.setHardwareId(descriptor.hardwareId.c_str());
    entity.setSamplingRate(descriptor.samplingRate);
    entity.setChannels(descriptor.channels);
    entity.setBoostPercentage(descriptor.boostPercentage);
    entity.setBufferCount(0);
    entity.setBufferMs(0);
    entity.setDenoise(denoise);
    entity.setDenoiserOptions(audio.denoiser.mix, audio.denoiser.model.c_str(), audio.denoiser.vadGate);
}

void configureAgc(AudioEntity& entity, const ConfigurationObjects::EnginePolicyAudio& audio,
                  const ConfigurationObjects::Agc& agc)
{
    entity.setAgc(audio.internalRate, audio.internalChannels, 2, agc.minLevel, agc.maxLevel, agc.compressionGainDb,
                  agc.enableLimiter, agc.targetLevelDb);
}

// The path of a raw PCM dump below the data directory; empty when the folder cannot be made.
std::string pcmDumpPath(const std::string& dataDirectory, const char* folder, const char* variable)
{
    // No data directory (it could not be made): no dump anywhere else.
    if (dataDirectory.empty())
        return std::string();
    std::string directory = dataDirectory + folder;
    Utils::resolveDirectory(directory, "");
    if (directory.empty())
        return std::string();
    const char* named = std::getenv(variable);
    std::string name;
    if (named != nullptr && *named != '\0')
        name = named;
    else
        name = std::to_string(static_cast<unsigned long long>(Utils::getEpochMs())) + ".pcm";
    // A name from the environment stays inside the folder.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return std::string();
    return directory + "/" + name;
}

} // namespace

namespace {

// Chooses the registry entry for a device id and a direction (1 input, 2 output), logging as it
// goes: 0 takes the default device of the direction; an id that names no device of that direction
// gets none, never the default (a group naming a host's microphone would otherwise transmit from
// the machine's own). Caller holds the registry lock.
template <class Registry>
DeviceChoice chooseDeviceLocked(const void* engine, const Registry& devices, int32_t deviceId, int32_t direction,
                                const char* operation)
{
    DeviceChoice choice;
    const bool input = direction == AudioDeviceDescriptor::directionInput;
    if (deviceId != 0) {
        const auto found =
            deviceId > 0 && deviceId < 65536 ? devices.find(static_cast<uint16_t>(deviceId)) : devices.end();
        if (found == devices.end()) {
            getLogger()->e(logTag, "{%p} %s could not find device id of %d in the registry", engine, operation,
                           deviceId);
        } else if (found->second->descriptor.direction != direction) {
            getLogger()->e(logTag, "{%p} deviceId %d passed to %s is not an %s device", engine, deviceId, operation,
                           input ? "input" : "output");
        } else {
            getLogger()->d(logTag, "{%p} %s using requested device id %d", engine, operation, deviceId);
            choice.found = true;
            choice.descriptor = found->second->descriptor;
            choice.deviceCtlFunc = found->second->deviceCtlFunc;
            choice.gate = found->second->gate;
        }
        return choice;
    }
    for (const auto& entry : devices) {
        const AudioDeviceDescriptor& descriptor = entry.second->descriptor;
        if (descriptor.direction == direction && descriptor.isDefault) {
            choice.found = true;
            choice.descriptor = descriptor;
            choice.deviceCtlFunc = entry.second->deviceCtlFunc;
            choice.gate = entry.second->gate;
            getLogger()->d(logTag, "{%p} %s defaulting to device id %d", engine, operation,
                           static_cast<int>(descriptor.deviceId));
            break;
        }
    }
    return choice;
}

// Asks the host's device for a new instance: its id, or 0 when there is none (no function, the
// device unregistered meanwhile, or the host made none).
int32_t createInstance(const DeviceChoice& choice, int32_t deviceId)
{
    if (choice.deviceCtlFunc == nullptr)
        return 0;
    std::optional<CallGate::Pass> pass;
    if (choice.gate) {
        pass.emplace(*choice.gate);
        if (!*pass)
            return 0;
    }
    return choice.deviceCtlFunc(static_cast<int16_t>(deviceId), 0, 1, 0);
}

// The device-choice step of a create: the entry under the registry lock, and the line that says
// which device the new object stands for (or that there is none).
template <class Registry>
DeviceChoice chooseDevice(const void* engine, std::recursive_mutex& registryLock, const Registry& devices,
                          int32_t deviceId, int32_t direction, const char* operation)
{
    DeviceChoice choice;
    {
        std::lock_guard<std::recursive_mutex> lock(registryLock);
        choice = chooseDeviceLocked(engine, devices, deviceId, direction, operation);
    }
    if (!choice.found) {
        getLogger()->e(logTag, "{%p} %s could not find a device id of %d in the registry", engine, operation, deviceId);
        return choice;
    }
    getLogger()->d(logTag, "{%p} %s using device id %d, h/w=\"%s\"", engine, operation,
                   static_cast<int>(choice.descriptor.deviceId), choice.descriptor.hardwareId.c_str());
    return choice;
}

// Enters a new microphone, with one use, under its key in the engine's map (which takes a
// reference); one that held the key before is let go.
void enterMicrophone(std::map<uint64_t, RefPtr<ReferenceCountedObject>>& microphones, AudioInput* microphone)
{
    microphone->addUse();
    const uint64_t key = static_cast<uint64_t>(microphone->getKey());
    microphones[key] = RefPtr<ReferenceCountedObject>(microphone);
}

// Starts the raw dump of a new microphone's input when the policy asks for one.
void saveInputPcm(const void* engine, AudioInput& microphone, const ConfigurationObjects::EnginePolicy& policy,
                  const std::string& device)
{
    if (!policy.audio.saveInputPcm)
        return;
    const std::string path = pcmDumpPath(policy.dataDirectory, "/audio/input", "OSTREL_SAVEINPUTPCM_FILE");
    if (!path.empty() && microphone.openSaveFile(path.c_str()))
        getLogger()->w(logTag, "{%p} createAudioInput is saving input audio for device id %s to '%s'", engine,
                       device.c_str(), path.c_str());
    else
        getLogger()->e(logTag, "{%p} createAudioInput could not create input file '%s' for device id %s", engine,
                       path.c_str(), device.c_str());
}

} // namespace

AudioInput* Engine::createAudioInput(int32_t deviceId)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = policy.audio;
    if (!audio.enabled)
        return nullptr;
    void* self = static_cast<void*>(this);
    // File microphones have device id 0: a request for the default device never gets one.
    const auto shared = [&](int32_t id) -> AudioInput* {
        for (const auto& entry : microphones) {
            auto* microphone = dynamic_cast<AudioInput*>(entry.second.get());
            if (microphone != nullptr && microphone->getKeyBase() == 0 && microphone->getDeviceId() == id) {
                microphone->addUse();
                getLogger()->d(logTag, "{%p} using already-created microphone for device id %d", self, id);
                return microphone;
            }
        }
        return nullptr;
    };
    if (deviceId != 0) {
        if (AudioInput* microphone = shared(deviceId))
            return microphone;
    }

    const DeviceChoice choice = chooseDevice(self, deviceRegistryLock, audioDevices, deviceId,
                                             AudioDeviceDescriptor::directionInput, "createAudioInput");
    if (!choice.found)
        return nullptr;
    // The default device is the device it names: opened, shared and fed by the host under its own
    // id, whether asked for by that id or as the default.
    const int32_t chosenId = choice.descriptor.deviceId;
    if (chosenId != deviceId) {
        if (AudioInput* microphone = shared(chosenId))
            return microphone;
    }
    deviceId = chosenId;

    RefPtr<AudioInput> microphone;
    if (choice.descriptor.isAdad) {
        RefPtr<ApplicationMicrophone> application(new ApplicationMicrophone());
        const int32_t instanceId = createInstance(choice, deviceId);
        if (instanceId < 1 || instanceId > 0xFFFF) {
            getLogger()->e(logTag, "{%p} createAudioInput using device id %d could not create an instance", self,
                           static_cast<int>(choice.descriptor.deviceId));
            return nullptr;
        }
        application->setInstanceId(instanceId);
        application->setDeviceCtlFunc(choice.deviceCtlFunc, choice.gate);
        microphone = RefPtr<AudioInput>(application.get());
    } else {
        microphone = RefPtr<AudioInput>(new WindowsMicrophone());
    }

    microphone->setEngine(this);
    configureEntity(*microphone, deviceId, audio, choice.descriptor, audio.denoiseInput);
    if (audio.vad.enabled) {
        getLogger()->d(logTag, "{%p} createAudioInput using VAD for device id %d mode=%d", self, deviceId,
                       audio.vad.mode);
        RefPtr<AudioUtils::Vad> vad(new AudioUtils::Vad());
        vad->configure(audio.internalRate, audio.vad.mode);
        microphone->setVad(vad.get());
    } else {
        getLogger()->d(logTag, "{%p} createAudioInput not using VAD for device id %d", self, deviceId);
    }
    if (audio.inputAgc.enabled) {
        getLogger()->d(logTag, "{%p} createAudioInput using AGC for device id %d", self, deviceId);
        configureAgc(*microphone, audio, audio.inputAgc);
    } else {
        getLogger()->d(logTag, "{%p} createAudioInput not using AGC for device id %d", self, deviceId);
    }
    saveInputPcm(self, *microphone, policy, std::to_string(deviceId));
    enterMicrophone(microphones, microphone.get());
    return microphone.get();
}

AudioOutput* Engine::createAudioOutput(int32_t deviceId)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = policy.audio;
    if (!audio.enabled)
        return nullptr;
    void* self = static_cast<void*>(this);
    const auto shared = [&](int32_t id) -> AudioOutput* {
        for (const auto& entry : speakers) {
            auto* speaker = dynamic_cast<AudioOutput*>(entry.second.get());
            if (speaker != nullptr && speaker->getDeviceId() == id) {
                speaker->addUse();
                getLogger()->d(logTag, "{%p} using already-created speaker for device id %d", self, id);
                return speaker;
            }
        }
        return nullptr;
    };
    if (deviceId != 0) {
        if (AudioOutput* speaker = shared(deviceId))
            return speaker;
    }

    const DeviceChoice choice = chooseDevice(self, deviceRegistryLock, audioDevices, deviceId,
                                             AudioDeviceDescriptor::directionOutput, "createAudioOutput");
    if (!choice.found)
        return nullptr;
    // As for a microphone: the default speaker is the device it names, under its own id.
    const int32_t chosenId = choice.descriptor.deviceId;
    if (chosenId != deviceId) {
        if (AudioOutput* speaker = shared(chosenId))
            return speaker;
    }
    deviceId = chosenId;

    RefPtr<AudioOutput> device;
    bool wrapped = true;
    if (choice.descriptor.name == virtualOutputDeviceId) {
        device = RefPtr<AudioOutput>(new NullSpeaker());
    } else if (choice.descriptor.isAdad) {
        RefPtr<ApplicationSpeaker> application(new ApplicationSpeaker());
        const int32_t instanceId = createInstance(choice, deviceId);
        if (instanceId < 1 || instanceId > 0xFFFF) {
            getLogger()->e(logTag, "{%p} createAudioOutput registered device id %d could not create an instance", self,
                           static_cast<int>(choice.descriptor.deviceId));
            return nullptr;
        }
        application->setInstanceId(instanceId);
        application->setDeviceCtlFunc(choice.deviceCtlFunc, choice.gate);
        device = RefPtr<AudioOutput>(application.get());
        wrapped = false;
    } else {
        device = RefPtr<AudioOutput>(new WindowsSpeaker());
    }

    device->setEngine(this);
    configureEntity(*device, deviceId, audio, choice.descriptor, audio.denoiseOutput);
    if (audio.outputAgc.enabled) {
        getLogger()->d(logTag, "{%p} createAudioOutput using AGC for device id %d", self, deviceId);
        configureAgc(*device, audio, audio.outputAgc);
    } else {
        getLogger()->d(logTag, "{%p} createAudioOutput not using AGC for device id %d", self, deviceId);
    }

    RefPtr<AudioOutput> speaker = device;
    if (wrapped) {
        // The card's thread plays what the facade mixed on "engineMainQ" and never waits for it.
        RefPtr<AbstractedSpeaker> facade(new AbstractedSpeaker());
        facade->setEngine(this);
        configureEntity(*facade, deviceId, audio, choice.descriptor, audio.denoiseOutput);
        device->setPullFromBuffer(true);
        facade->setDeviceSpeaker(device.get());
        speaker = RefPtr<AudioOutput>(facade.get());
    }
    if (audio.saveOutputPcm) {
        const std::string path = pcmDumpPath(policy.dataDirectory, "/audio/output", "OSTREL_SAVEOUTPUTPCM_FILE");
        if (!path.empty() && speaker->openSaveFile(path.c_str()))
            getLogger()->w(logTag, "{%p} createAudioOutput is saving output audio for device id %d to '%s'", self,
                           deviceId, path.c_str());
        else
            getLogger()->e(logTag, "{%p} createAudioOutput could not create output file '%s' for device id %d", self,
                           path.c_str(), deviceId);
    }

    speaker->addUse();
    const uint64_t key = static_cast<uint64_t>(speaker->getKey());
    // Released outside the lock, which host reads take.
    RefPtr<ReferenceCountedObject> replaced(speaker.get());
    {
        std::lock_guard<std::mutex> lock(speakerMapLock);
        std::swap(speakers[key], replaced);
    }
    return speaker.get();
}

AudioInput* Engine::createFileAudioInput(const char* uri, int32_t repeatCount)
{
    void* self = static_cast<void*>(this);
    RefPtr<FileMicrophone> microphone(new FileMicrophone());
    microphone->setUri(uri == nullptr ? "" : uri);
    if (microphone->getFileName().empty()) {
        getLogger()->e(logTag, "{%p} createFileAudioInput: no file named in '%s'", self,
                       Utils::logExcerpt(uri).c_str());
        return nullptr;
    }
    const ConfigurationObjects::EnginePolicyAudio& audio = policy.audio;
    microphone->setEngine(this);
    // Device keys fill the low 32 bits ((device id << 16) | instance id): a key base above them
    // never takes a device's entry.
    microphone->setKeyBase(static_cast<int64_t>(++fileMicrophoneCounter << 32));
    microphone->setInternalFormat(audio.internalRate, audio.internalChannels);
    microphone->setSamplingRate(audio.internalRate);
    microphone->setChannels(audio.internalChannels);
    microphone->setBufferCount(0);
    microphone->setBufferMs(0);
    microphone->setRepeatCount(repeatCount);
    microphone->setDenoise(audio.denoiseInput);
    microphone->setDenoiserOptions(audio.denoiser.mix, audio.denoiser.model.c_str(), audio.denoiser.vadGate);
    saveInputPcm(self, *microphone, policy, "'" + std::string(uri) + "'");
    enterMicrophone(microphones, microphone.get());
    return microphone.get();
}

void Engine::releaseAudioInput(AudioInput* microphone)
{
    if (microphone == nullptr)
        return;
    microphone->releaseUse();
    if (microphone->useCount() > 0)
        return;
    RefPtr<AudioInput> held(microphone);
    microphone->stop();
    microphone->setVad(nullptr);
    for (auto it = delayedInputs.begin(); it != delayedInputs.end(); ++it) {
        if (it->first.get() == microphone) {
            delayedInputs.erase(it);
            break;
        }
    }
    // Only this object's own entry: another one may have taken its key meanwhile.
    const auto found = microphones.find(static_cast<uint64_t>(microphone->getKey()));
    if (found != microphones.end() && found->second.get() == microphone)
        microphones.erase(found);
}

void Engine::releaseAudioOutput(AudioOutput* speaker)
{
    if (speaker == nullptr)
        return;
    speaker->releaseUse();
    if (speaker->useCount() > 0)
        return;
    RefPtr<AudioOutput> held(speaker);
    speaker->stop();
    // Released outside the lock; a host read still holding the speaker keeps it alive until its
    // read returns.
    RefPtr<ReferenceCountedObject> removed;
    {
        std::lock_guard<std::mutex> lock(speakerMapLock);
        const auto found = speakers.find(static_cast<uint64_t>(speaker->getKey()));
        if (found != speakers.end() && found->second.get() == speaker) {
            removed = std::move(found->second);
            speakers.erase(found);
        }
    }
}

std::unique_ptr<ICaptureEncoder> Engine::createCaptureEncoder(int codecKey, bool dtx)
{
    if (!payloadManager)
        return nullptr;
    return payloadManager->createEncoder(codecKey, dtx);
}

int Engine::codecKeyForType(int codecType)
{
    return payloadManager ? payloadManager->keyForCodecType(codecType) : 0;
}

bool Engine::subscribeToAudioInput(AudioInput* microphone, IAudioCapturedNotification* target)
{
    if (microphone == nullptr || target == nullptr)
        return false;
    if (target->getCaptureCodecType() == 0) {
        getLogger()->e(logTag, "subscribeToAudioInput: encoder type for target is invalid");
        return false;
    }
    bool added = false;
    bool failed = false;
    const int64_t count = microphone->registerNotificationTarget(target, &added, &failed);
    if (failed) {
        getLogger()->e(logTag, "registerNotificationTarget failed - input subscription abandoned");
        return false;
    }
    if (!added || count > 1)
        return true;
    // A microphone whose closure was only delayed still runs: it is taken back, not restarted.
    for (auto it = delayedInputs.begin(); it != delayedInputs.end(); ++it) {
        if (it->first.get() == microphone) {
            delayedInputs.erase(it);
            return true;
        }
    }
    if (microphone->start())
        return true;
    bool removed = false;
    microphone->unregisterNotificationTarget(target, &removed);
    getLogger()->e(logTag, "subscribeToAudioInput: failed to start input, subscription rolled back");
    return false;
}

void Engine::unsubscribeFromAudioInput(AudioInput* microphone, IAudioCapturedNotification* target)
{
    if (microphone == nullptr || target == nullptr)
        return;
    bool removed = false;
    if (microphone->unregisterNotificationTarget(target, &removed) > 0 || !removed)
        return;
    const int32_t delaySecs = policy.internals.delayedMicrophoneClosureSecs;
    // A file has no device to keep open: a parked file microphone would only go on playing.
    if (delaySecs <= 0 || microphone->getKeyBase() != 0) {
        getLogger()->d(logTag, "unsubscribeFromAudioInput closing microphone");
        microphone->stop();
        return;
    }
    const int64_t closingMs = monotonicNowMs() + int64_t(delaySecs) * 1000;
    for (auto& entry : delayedInputs) {
        if (entry.first.get() == microphone) {
            getLogger()->d(logTag, "%s delaying microphone closure of %p for %d seconds (already previously delayed)",
                           "unsubscribeFromAudioInput", static_cast<void*>(microphone), delaySecs);
            entry.second = closingMs;
            return;
        }
    }
    getLogger()->d(logTag, "%s delaying microphone closure of %p for %d seconds", "unsubscribeFromAudioInput",
                   static_cast<void*>(microphone), delaySecs);
    delayedInputs.emplace_back(RefPtr<ReferenceCountedObject>(microphone), closingMs);
}
