// A loaded external codec module as the engine uses it: the library with its function table, the
// codec descriptor it gave, and typed access to the table's entries. Reference counted: the engine
// holds one reference while it runs, and every external encoder or decoder one of its own, so a
// codec that outlives the engine's stop never calls into a library already unloaded. The module's
// shut-down entry runs once, when the last reference goes, just before the library is unloaded;
// nothing calls the module after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/system/LoadableModule.hpp"

class ExternalCodecModule : public LoadableModule, public ReferenceCountedObject {
public:
    using Handle = intptr_t;
    // The table's entries: offset 4 + 8k holds the address of entry k (k from 0), unaligned.
    using InitializeFn = int (*)(const char* configurationJson);
    using ShutDownFn = void (*)();
    using DescriptorFn = const char* (*)();
    using CreateFn = Handle (*)(const char* json);
    using DestroyFn = void (*)(Handle);
    using StartFn = int (*)(Handle);
    using ResetFn = void (*)(Handle);
    using SetFramingFn = void (*)(Handle, std::uint16_t ms);
    using PushFn = void (*)(Handle, const std::int16_t* samples, std::size_t count, int voiceState);
    using EncodeFn = std::int64_t (*)(Handle, unsigned char* destination, std::size_t* samplesOut);
    using DecodeFn = std::int64_t (*)(Handle, const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                      std::size_t capacity);

    static constexpr std::size_t offInitialize = 4;
    static constexpr std::size_t offShutDown = 12;
    static constexpr std::size_t offDescriptor = 20;
    static constexpr std::size_t offCreate = 28;
    static constexpr std::size_t offDestroy = 36;
    static constexpr std::size_t offStart = 52;
    static constexpr std::size_t offReset = 84;
    static constexpr std::size_t offSetFraming = 92;
    static constexpr std::size_t offPush = 100;
    static constexpr std::size_t offEncode = 108;
    static constexpr std::size_t offDecode = 116;

    explicit ExternalCodecModule(const ConfigurationObjects::ExternalModule& entry);

    // Loads the library, initialises it with the entry's configuration and reads its descriptor.
    // False after logging the failure (fatal); the library is then unloaded again.
    bool open();

    const std::string& name() const { return configuration.name; }
    const ConfigurationObjects::ExternalCodecDescriptor& descriptor() const { return codecDescriptorValue; }

    // The entry at the offset, null when the module left it empty.
    template <class Fn> Fn entry(std::size_t offset) const { return reinterpret_cast<Fn>(entryAddress(offset)); }

protected:
    ~ExternalCodecModule() override;

private:
    void* entryAddress(std::size_t offset) const;

    ConfigurationObjects::ExternalCodecDescriptor codecDescriptorValue;
    bool initialized = false;
};
