// The Engine's audio and network device registries.
#include "engine/core/Engine.hpp"

#include "engine/audio/ApplicationSpeaker.hpp"
#include "engine/audio/AudioEntity.hpp"
#include "engine/audio/AudioOutput.hpp"
#include "engine/audio/IHostAudioInput.hpp"
#include "engine/transport/HostNetworkDevice.hpp"

#include <memory>

#include "shared/logging/Logger.hpp"
#include "shared/text/Clock.hpp"

namespace {

constexpr const char* logTag = "Engine";
// One more than the highest id, so valid ids fit the registries' 16-bit keys. Code taking an id
// from a caller compares it with this before narrowing it to uint16_t.
constexpr int32_t deviceIdCount = 65536;

// How long an unregister waits for the device's calls under way on other threads before it leaves
// them to return on their own (host code that may never return): a network read returns once the
// device's stop wakes it or its half-second time-out ends, a write or an audio device's operation
// in milliseconds. On "engineMainQ" it does not wait at all: such a call may be waiting for that
// very queue (a device may ask for the audio devices), and the closed gate already refuses the
// device's later calls.
int unregisterWaitMs(const TaskExecutor* mainQueue)
{
    return mainQueue != nullptr && TaskExecutor::current() == mainQueue ? 0 : 1000;
}

using ConfigurationObjects::AudioDeviceDescriptor;
using ConfigurationObjects::AudioDeviceInfo;

// Brings a device listed in the policy into the form the wave device enumeration fills, so that
// mergeAudioDevices can treat configured and enumerated devices alike.
AudioDeviceInfo fromRegistryDevice(const ConfigurationObjects::AudioRegistryDevice& device)
{
    AudioDeviceInfo info;
    info.hardwareId = device.hardwareId;
    info.name = device.name;
    info.manufacturer = device.manufacturer;
    info.model = device.model;
    info.serialNumber = device.serialNumber;
    info.isDefault = device.isDefault;
    info.type = device.type;
    info.extra = device.extra;
    return info;
}

// The same for a named device of the policy, whose id takes the place of the hardware id.
AudioDeviceInfo fromNamedDevice(const ConfigurationObjects::NamedAudioDevice& device)
{
    AudioDeviceInfo info;
    info.hardwareId = device.id;
    info.name = device.name;
    info.manufacturer = device.manufacturer;
    info.model = device.model;
    info.serialNumber = device.serialNumber;
    info.isDefault = device.isDefault;
    info.type = device.type;
    info.extra = device.extra;
    return info;
}

// Decides whether a device found now is one the registry already holds. isDefault is left out, so
// a device that becomes or stops being the default still matches its entry and keeps its id.
// Direction is not compared here; the caller does that.
bool sameTexts(const AudioDeviceDescriptor& entry, const AudioDeviceInfo& device)
{
    return entry.name == device.name && entry.manufacturer == device.manufacturer && entry.model == device.model
           && entry.hardwareId == device.hardwareId && entry.serialNumber == device.serialNumber
           && entry.type == device.type && entry.extra == device.extra;
}

} // namespace

// Finds the next unused id after the last one handed out, so a released id comes back only once
// the counter has gone round. It reserves nothing: the caller must hold deviceRegistryLock from
// this call until its entry is in the map. Gives -1 when ids 1 to 65535 are all in use.
template <class Map> int32_t Engine::takeDeviceId(int32_t& counter, const Map& registry)
{
    // Id 0 means "no device" to callers, so it is never handed out; with every other id in use
    // the search ends instead of going round for ever.
    for (int32_t tries = 0; tries < deviceIdCount - 1; ++tries) {
        ++counter;
        // Wraps past the end and skips 0: a counter of 65535 is raised to 65536 above and becomes
        // 1.
        if (counter <= 0 || counter >= deviceIdCount)
            counter = 1;
        // The counter is within 1 to 65535 here, so the narrowing loses nothing.
        const uint16_t id = static_cast<uint16_t>(counter & 0xFFFF);
        if (registry.find(id) == registry.end())
            return id;
    }
    return -1;
}

// Validates the host's descriptor, then enters it under a fresh id. Gives that id, or -2 with the
// reason logged; a refused descriptor leaves the registry and the id counter untouched.
int32_t Engine::audioDeviceRegister(const char* descriptorJson, DeviceCtlFunc deviceCtlFunc)
{
    RefPtr<RegistryAudioDevice> entry(new RegistryAudioDevice());
    entry->deviceCtlFunc = deviceCtlFunc;
    AudioDeviceDescriptor& descriptor = entry->descriptor;
    const char* problem = nullptr;
    // The order matters: the null test guards the parse, and the later tests read fields that mean
    // something only after a successful parse. The first problem found is the one logged.
    if (descriptorJson == nullptr || !descriptor.deserialize(descriptorJson))
        problem = "cannot parse audio device descriptor JSON configuration";
    else if (descriptor.samplingRate != 8000 && descriptor.samplingRate != 16000)
        problem = "audio device descriptor has an invalid sampling rate";
    else if (descriptor.channels != 1 && descriptor.channels != 2)
        problem = "audio device descriptor has an invalid channel count";
    else if (descriptor.direction != AudioDeviceDescriptor::directionInput
             && descriptor.direction != AudioDeviceDescriptor::directionOutput)
        problem = "audio device descriptor has an invalid direction";
    if (problem != nullptr) {
        getLogger()->e(logTag, "%s", problem);
        return -2;
    }

    // Held from the choice of the id to the insertion, or two registrations at once could be given
    // the same id.
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    const int32_t id = takeDeviceId(lastAudioDeviceId, audioDevices);
    if (id < 0) {
        getLogger()->e(logTag, "audioDeviceRegister found no free device id");
        return -2;
    }
    descriptor.deviceId = id;
    // Marks the entry as one that audioDeviceUnregister may remove; it refuses entries without
    // this mark.
    descriptor.isAdad = true;
    // Set before the entry goes into the map, so that no other thread can find a registered device
    // that has no gate to close.
    entry->gate = RefPtr<CallGate>(new CallGate());
    getLogger()->d(logTag, "audioDeviceRegister returning an id of %d", id);
    audioDevices[static_cast<uint16_t>(id)] = std::move(entry);
    return id;
}

// Takes the device out of the registry first, so that nobody new finds it, then closes its gate
// and waits a bounded time for calls already inside. The result is 0 in every case, also for an
// unknown id or a device that may not be unregistered; only the log tells them apart.
int32_t Engine::audioDeviceUnregister(int32_t deviceId)
{
    // A reference of its own, because erasing the entry may destroy it while the gate is still
    // needed below.
    RefPtr<CallGate> gate;
    {
        std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
        // Must come before the cast: 65537 would narrow to 1 and remove another device.
        if (deviceId < 0 || deviceId >= deviceIdCount)
            return 0;
        auto found = audioDevices.find(static_cast<uint16_t>(deviceId));
        if (found == audioDevices.end())
            return 0;
        if (!found->second->descriptor.isAdad) {
            getLogger()->e(logTag, "audioDeviceUnregister attempted to unregister a non-adad device %d", deviceId);
            return 0;
        }
        gate = found->second->gate;
        audioDevices.erase(found);
    }
    // Outside the lock: a call under way that this waits for may register a device itself. The
    // microphones and speakers built on the device stay with their groups, silent from now on.
    if (gate) {
        // The registry's entry is gone by now and this function holds one reference, so a higher
        // count means something else still uses the gate. Read before the wait, during which such
        // a holder could let go and the warning be lost.
        const bool used = gate->count() > 1;
        // Refusing comes before waiting; otherwise new calls could keep entering and the wait
        // might not end before its limit.
        gate->refuse();
        if (!gate->waitForCallsUnderWay(std::chrono::milliseconds(unregisterWaitMs(mainQueue.get()))))
            getLogger()->w(logTag,
                           "audio device %d unregistered during a call of the host's on another thread: left "
                           "to return on its own",
                           deviceId);
        if (used)
            getLogger()->w(logTag, "audio device %d unregistered while in use: its instances are silent from now on",
                           deviceId);
    }
    return 0;
}

// Defined here, where HostNetworkDevice.hpp is included: destroying the entry releases its
// reference to the device, which needs the complete type.
Engine::RegistryNetworkDevice::~RegistryNetworkDevice() = default;

// Gives the new id, or -2 with the reason logged. Network devices have their own map and counter,
// so the same number may name an audio device and a network device at once.
int32_t Engine::networkDeviceRegister(const char* descriptorJson, DeviceCtlFunc deviceCtlFunc)
{
    RefPtr<RegistryNetworkDevice> entry(new RegistryNetworkDevice());
    if (descriptorJson == nullptr || !entry->descriptor.deserialize(descriptorJson)) {
        getLogger()->e(logTag, "cannot parse network device descriptor JSON configuration");
        return -2;
    }
    // Groups find their device by its name: one without a name could never be used.
    if (entry->descriptor.name.empty()) {
        getLogger()->e(logTag, "network device descriptor has no name");
        return -2;
    }
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    const int32_t id = takeDeviceId(lastNetworkDeviceId, networkDevices);
    if (id < 0) {
        getLogger()->e(logTag, "networkDeviceRegister found no free device id");
        return -2;
    }
    // The id has to be chosen before the device object is built, since both the descriptor and the
    // HostNetworkDevice carry it.
    entry->descriptor.deviceId = id;
    // The registry keeps every host callback under one type; a network device's is the host's own.
    const auto callback = reinterpret_cast<NetworkDeviceCallback>(reinterpret_cast<void (*)()>(deviceCtlFunc));
    entry->device = RefPtr<HostNetworkDevice>(new HostNetworkDevice(static_cast<uint16_t>(id), callback));
    getLogger()->d(logTag, "networkDeviceRegister returning an id of %d", id);
    networkDevices[static_cast<uint16_t>(id)] = std::move(entry);
    return id;
}

// Follows the same order as audioDeviceUnregister: out of the registry under the lock, then
// withdrawn outside it. Gives 0 whether or not the id was known.
int32_t Engine::networkDeviceUnregister(int32_t deviceId)
{
    RefPtr<HostNetworkDevice> device;
    {
        std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
        if (deviceId < 0 || deviceId >= deviceIdCount)
            return 0;
        auto found = networkDevices.find(static_cast<uint16_t>(deviceId));
        if (found == networkDevices.end())
            return 0;
        // Keeps the device alive past the erase, so that withdraw has an object to work on even
        // when the registry held the last reference.
        device = found->second->device;
        networkDevices.erase(found);
    }
    // Outside the lock: the calls under way that this waits for may register devices themselves.
    // The transports on the device find it withdrawn and tell their groups they are disconnected.
    if (device && !device->withdraw(unregisterWaitMs(mainQueue.get())))
        getLogger()->w(logTag,
                       "network device %d unregistered during a call of the host's on another thread: left "
                       "to return on its own",
                       deviceId);
    return 0;
}

// Gives -1 when called on the main queue, -5 when no application speaker has this device and
// instance, 0 when there is nothing to fill, and otherwise whatever the speaker's readBuffer
// returns.
int32_t Engine::audioDeviceReadBuffer(int16_t deviceId, int16_t instanceId, int16_t* samples, int32_t count)
{
    // The block waited for is mixed by a task of "engineMainQ": a read from that queue (a timer or
    // device callback of the host's) would wait for itself until the watchdog ends the process.
    if (mainQueue && TaskExecutor::current() == mainQueue.get()) {
        // admit may answer null, which leaves out the log line only; the read is refused either
        // way. The text it gives is appended to the message.
        if (const char* note = mainQueueReadLines.admit(Utils::getMonotonicMs()))
            getLogger()->e(logTag,
                           "ostrelAudioDeviceReadBuffer cannot be called on \"engineMainQ\" (from a timer or device "
                           "callback): it waits for that queue to mix the block%s",
                           note);
        return -1;
    }
    // Device id in the upper bits, instance in the lower 16: device 3, instance 2 gives 0x30002.
    // The casts to uint16_t come first because ids above 32767 arrive as negative int16_t values,
    // whose sign would otherwise spread over the whole key.
    const uint64_t key = (uint64_t(uint16_t(deviceId)) << 16) | uint16_t(instanceId);
    RefPtr<ApplicationSpeaker> speaker;
    {
        // "engineMainQ" may release the speaker meanwhile: the read holds it until it returns.
        std::lock_guard<std::mutex> lock(speakerMapLock);
        // A speaker of another type under this key makes the cast below give null, and the read
        // ends as if there were none.
        const auto found = speakers.find(key);
        if (found != speakers.end())
            speaker = RefPtr<ApplicationSpeaker>(dynamic_cast<ApplicationSpeaker*>(found->second.get()));
    }
    // Tested before the arguments, so a caller passing no samples still learns that the speaker
    // does not exist.
    if (!speaker)
        return -5;
    if (samples == nullptr || count <= 0)
        return 0;
    // Called with speakerMapLock released: the read may wait for a block to be mixed, and holding
    // the lock meanwhile would block everyone else who needs the map.
    return speaker->readBuffer(samples, static_cast<size_t>(count));
}

// Hands the block to the main queue and returns without waiting. 0 therefore does not mean that a
// microphone took it, only that it was neither too long nor without a buffer; those two cases give
// -1.
int32_t Engine::audioDeviceWriteBuffer(int16_t deviceId, int16_t instanceId, const int16_t* samples, size_t count)
{
    // Tested before the allocation, so an absurd count from the host costs no memory.
    if (count > maxHostMicrophoneBlockSamples) {
        // Host threads may write at the same time, and the line limiter's state is shared between
        // them.
        std::lock_guard<std::mutex> lock(oversizedBlockLinesLock);
        if (const char* note = oversizedBlockLines.admit(Utils::getMonotonicMs()))
            getLogger()->e(logTag,
                           "ostrelAudioDeviceWriteBuffer: block of %zu samples for audio device %d is over the limit "
                           "of %zu - dropped%s",
                           count, int(uint16_t(deviceId)), maxHostMicrophoneBlockSamples, note);
        return -1;
    }
    // A null pointer is treated as an empty block whatever the count says, so nothing is read
    // through it.
    if (samples == nullptr)
        count = 0;
    ReferencedBuffer* buffer = allocateAudioBuffer(samples, count);
    if (buffer == nullptr)
        return -1;
    // The task owns the buffer's reference, also when the queue refuses or drops it unrun.
    RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(buffer);
    if (mainQueue) {
        // The lookup is left to the task because findHostMicrophone walks the microphones without
        // a lock. The buffer's size is in bytes and a sample takes two, so 320 bytes are passed on
        // as 160 samples. The task uses the engine through a plain pointer, so the engine must
        // outlive it.
        mainQueue->submit("audioDeviceWriteBuffer", [this, held = std::move(held), deviceId, instanceId] {
            // Without a host-fed microphone for the device the block is dropped.
            if (auto* input = dynamic_cast<IHostAudioInput*>(findHostMicrophone(deviceId, instanceId)))
                input->writeBuffer(reinterpret_cast<const int16_t*>(held->data()), held->size() / 2);
        });
    }
    return 0;
}

// Tries the exact device and instance, then any microphone of the same device. The pointer carries
// no reference and the map is read without a lock, so it is to be used at once, on the queue where
// audioDeviceWriteBuffer calls it.
ReferenceCountedObject* Engine::findHostMicrophone(int16_t deviceId, int16_t instanceId) const
{
    // The same layout as the speakers' key in audioDeviceReadBuffer; the two must stay alike.
    const uint64_t key = (uint64_t(uint16_t(deviceId)) << 16) | uint16_t(instanceId);
    const auto exact = microphones.find(key);
    if (exact != microphones.end())
        return exact->second.get();
    // Id 0 means no device, so there are no other instances of it to fall back on; only an exact
    // entry counts.
    if (deviceId == 0)
        return nullptr;
    // A write for another instance of the device goes to its first microphone.
    for (const auto& entry : microphones) {
        // Entries that are not an AudioEntity have no device id to compare and are passed over.
        AudioEntity* entity = dynamic_cast<AudioEntity*>(entry.second.get());
        if (entity != nullptr && entity->getDeviceId() == deviceId)
            return entry.second.get();
    }
    return nullptr;
}

// Replaces the microphone under the key, or with null just removes it.
void Engine::setMicrophoneForTesting(uint64_t key, ReferenceCountedObject* microphone)
{
    // Taken before the erase: if the caller passes the very object already in the map, erasing it
    // first could destroy it.
    RefPtr<ReferenceCountedObject> held(microphone);
    const auto taken = microphones.find(key);
    if (taken != microphones.end())
        microphones.erase(taken);
    // emplace leaves an existing entry as it is, which is why the old one had to be erased above.
    if (held)
        microphones.emplace(key, std::move(held));
}

// Builds the list on the main queue and waits for it, so it comes after any refresh queued
// earlier. json is left empty when there is no queue or the task could not be run.
void Engine::getAudioDevicesJson(std::string& json)
{
    getLogger()->d(logTag, "{%p} getAudioDevicesJson", static_cast<void*>(this));
    json.clear();
    // The task writes here, and json gets the text only after submitAndWait reports success.
    // Capturing a local by reference relies on that call waiting for the task.
    std::string built;
    if (mainQueue && mainQueue->submitAndWait("getAudioDevicesJson", [this, &built] {
            std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
            buildAudioDevicesJson(built);
        }))
        json = built;
}

// True means only that the refresh was queued. Its outcome reaches the host later through
// onEngineAudioDevicesRefreshed.
bool Engine::refreshAudioDevices()
{
    return mainQueue && mainQueue->submit("refreshAudioDevices", [this] {
        getLogger()->d(logTag, "refreshAudioDevices");
        // false keeps the present entries, so devices that are still there keep their ids and
        // those that have gone stay listed as not present.
        rebuildAudioRegistry(false);
        std::string json;
        {
            std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
            buildAudioDevicesJson(json);
        }
        // Through the event relay, outside the lock: the host's handler may call back in.
        onEngineAudioDevicesRefreshed(json.c_str());
    });
}

// A snapshot in ascending id order, including devices no longer present. The descriptors are
// copies, so the caller may use them without the lock, but later changes do not reach them.
std::vector<ConfigurationObjects::AudioDeviceDescriptor> Engine::getAudioDeviceDescriptors()
{
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    std::vector<AudioDeviceDescriptor> out;
    for (const auto& entry : audioDevices)
        out.push_back(entry.second->descriptor);
    return out;
}

// Copies in the same way; only the descriptors leave the registry, not the device objects the
// entries hold.
std::vector<ConfigurationObjects::NetworkDeviceDescriptor> Engine::getNetworkDeviceDescriptors()
{
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    std::vector<ConfigurationObjects::NetworkDeviceDescriptor> out;
    for (const auto& entry : networkDevices)
        out.push_back(entry.second->descriptor);
    return out;
}

// An empty function brings back the system's own list. Either way the change shows only at the
// next rebuildAudioRegistry.
void Engine::setWaveDeviceSourceForTesting(std::function<std::vector<AudioUtils::WaveDevice>(bool output)> source)
{
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    waveDeviceSource = std::move(source);
}

// Gathers the devices without the lock, then merges them under it. For each direction the policy's
// list wins and the system is asked only when that list is empty: two configured inputs and no
// outputs give those two inputs and the enumerated outputs. With audio disabled the registry is
// left as it was.
void Engine::rebuildAudioRegistry(bool clearFirst)
{
    const ConfigurationObjects::EnginePolicyAudio& audio = policy.audio;
    if (!audio.enabled)
        return;
    std::vector<AudioDeviceInfo> inputs;
    std::vector<AudioDeviceInfo> outputs;
    if (audio.hardwareEnabled) {
        // Copied under the lock but called outside it, so a slow enumeration does not hold up
        // registrations, and a replacement of the source meanwhile does no harm.
        std::function<std::vector<AudioUtils::WaveDevice>(bool)> source;
        {
            std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
            source = waveDeviceSource;
        }
        const auto enumerate = [&source](bool output, std::vector<AudioDeviceInfo>& list) {
            AudioUtils::enumerateWaveDevices(source ? source(output) : AudioUtils::listWaveDevices(output), list);
        };
        for (const auto& device : audio.registry.inputs)
            inputs.push_back(fromRegistryDevice(device));
        if (inputs.empty())
            enumerate(false, inputs);
        for (const auto& device : audio.registry.outputs)
            outputs.push_back(fromRegistryDevice(device));
        if (outputs.empty())
            enumerate(true, outputs);
    } else {
        getLogger()->i(logTag, "hardware audio disabled");
    }
    // Added even when hardware audio is disabled, so there is at least one output. Its texts are
    // the same at every rebuild, so it matches its earlier entry and keeps its id.
    AudioDeviceInfo virtualOutput;
    virtualOutput.hardwareId = virtualOutputDeviceId;
    virtualOutput.name = virtualOutputDeviceId;
    virtualOutput.manufacturer = "Vellumar";
    outputs.push_back(virtualOutput);

    // Held over both the clearing and the merge, so that other threads never see a half-filled
    // registry. mergeAudioDevices locks again, which only a recursive mutex allows.
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    if (clearFirst) {
        // Swapped out rather than cleared in place: the registry is already empty when the old
        // entries are released at the end of this block. The id counter is not reset, so new
        // entries continue after the old numbers.
        std::map<uint16_t, RefPtr<RegistryAudioDevice>> taken;
        taken.swap(audioDevices);
    }
    mergeAudioDevices(inputs, outputs);
}

// Marks everything absent, then marks as present what the lists contain and adds what is new.
// Entries are never removed here, so an id a caller remembers keeps naming the same device while
// it is unplugged.
void Engine::mergeAudioDevices(const std::vector<AudioDeviceInfo>& inputs, const std::vector<AudioDeviceInfo>& outputs)
{
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    for (auto& entry : audioDevices)
        entry.second->descriptor.isPresent = false;

    std::vector<AudioDeviceInfo> namedInputs;
    std::vector<AudioDeviceInfo> namedOutputs;
    for (const auto& device : policy.namedAudioDevices.inputs)
        namedInputs.push_back(fromNamedDevice(device));
    for (const auto& device : policy.namedAudioDevices.outputs)
        namedOutputs.push_back(fromNamedDevice(device));

    // The order fixes the ids of new devices. Starting from a counter of 0, two inputs, one named
    // input and one output become 1, 2, 3 and 4. A named device with the same texts as a listed
    // one of its direction finds that entry and gets no second one.
    const std::pair<const std::vector<AudioDeviceInfo>*, int32_t> passes[] = {
        {&inputs, AudioDeviceDescriptor::directionInput},
        {&namedInputs, AudioDeviceDescriptor::directionInput},
        {&outputs, AudioDeviceDescriptor::directionOutput},
        {&namedOutputs, AudioDeviceDescriptor::directionOutput},
    };
    for (const auto& pass : passes) {
        for (const AudioDeviceInfo& device : *pass.first) {
            bool matched = false;
            for (auto& entry : audioDevices) {
                AudioDeviceDescriptor& descriptor = entry.second->descriptor;
                // Direction belongs to the identity: a headset reported with equal texts as input
                // and output gets two entries with two ids.
                if (descriptor.direction == pass.second && sameTexts(descriptor, device)) {
                    descriptor.isPresent = true;
                    matched = true;
                    break;
                }
            }
            if (matched)
                continue;
            const int32_t id = takeDeviceId(lastAudioDeviceId, audioDevices);
            if (id < 0) {
                getLogger()->e(logTag, "audio registry found no free device id for '%s'", device.name.c_str());
                // With no id left the merge ends here; entries added before this one stay.
                return;
            }
            RefPtr<RegistryAudioDevice> entry(new RegistryAudioDevice());
            AudioDeviceDescriptor& descriptor = entry->descriptor;
            descriptor.deviceId = id;
            descriptor.direction = pass.second;
            descriptor.name = device.name;
            descriptor.manufacturer = device.manufacturer;
            descriptor.model = device.model;
            descriptor.hardwareId = device.hardwareId;
            descriptor.serialNumber = device.serialNumber;
            descriptor.type = device.type;
            descriptor.extra = device.extra;
            descriptor.isDefault = device.isDefault;
            descriptor.isPresent = true;
            // The format comes from the policy's internal rate and channels, not from the device,
            // which reports none in AudioDeviceInfo.
            descriptor.samplingRate = policy.audio.internalRate;
            descriptor.channels = policy.audio.internalChannels;
            // Inserted at once, so the next takeDeviceId sees the id as used and a repeat of the
            // device later in the lists matches this entry.
            audioDevices[static_cast<uint16_t>(id)] = std::move(entry);
        }
    }
}

// Lists present and absent devices alike. The lock is taken again although the callers here hold
// it, which the recursive mutex permits.
void Engine::buildAudioDevicesJson(std::string& json)
{
    std::lock_guard<std::recursive_mutex> lock(deviceRegistryLock);
    ConfigurationObjects::ListOfAudioDeviceDescriptor list;
    for (const auto& entry : audioDevices)
        list.list.push_back(entry.second->descriptor);
    // A failed serialization is not passed on, as this runs inside queue tasks; it ends as the
    // same "{}" that an empty text does, so callers always get a JSON object.
    try {
        json = list.serialize();
    } catch (...) {
        json.clear();
    }
    if (json.empty())
        json = "{}";
}

// Stops the audio entities, speakers before microphones, but leaves them in their maps. Both maps
// are walked without a lock here, so nothing may add or remove entries meanwhile.
void Engine::audioSystemShutdown()
{
    if (!policy.audio.enabled) {
        // The only microphones then are file microphones, whose loaders must still end.
        for (const auto& microphone : microphones) {
            if (auto* device = dynamic_cast<AudioEntity*>(microphone.second.get()))
                device->stop();
        }
        return;
    }
    getLogger()->d(logTag, "audioSystemShutdown starting");
    getLogger()->d(logTag, "shutting down speakers ..........");
    for (const auto& speaker : speakers) {
        // Shifting the key right by 16 takes the device id back out of it: 0x30002 gives 3.
        getLogger()->d(logTag, "{%p} shutting down speaker device %d", static_cast<void*>(this),
                       static_cast<int>((speaker.first >> 16) & 0xFFFF));
        if (auto* device = dynamic_cast<AudioEntity*>(speaker.second.get()))
            device->stop();
    }
    getLogger()->d(logTag, "shutting down microphones ..........");
    for (const auto& microphone : microphones) {
        getLogger()->d(logTag, "{%p} shutting down microphone device %d", static_cast<void*>(this),
                       static_cast<int>((microphone.first >> 16) & 0xFFFF));
        // Entries that are not an AudioEntity are logged but have nothing to stop.
        if (auto* device = dynamic_cast<AudioEntity*>(microphone.second.get()))
            device->stop();
    }
    getLogger()->d(logTag, "audioSystemShutdown done");
}
