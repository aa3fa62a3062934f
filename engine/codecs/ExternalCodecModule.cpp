/*
 * Brings an external codec library into use and takes it out again. open() loads it, runs its
 * initialize entry with the configuration as JSON text, then parses the descriptor text it
 * returns; a failure at a later step undoes the earlier ones. The initialized flag records whether
 * a shut-down call is owed, which the destructor settles before unloading.
 */
#include "engine/codecs/ExternalCodecModule.hpp"

#include <cstring>

#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Engine";
} // namespace

ExternalCodecModule::ExternalCodecModule(const ConfigurationObjects::ExternalModule& entry)
{
    configuration = entry;
}

ExternalCodecModule::~ExternalCodecModule()
{
    // A module whose open() failed has the flag clear and gets no shut-down call here.
    if (initialized && isLoaded()) {
        if (const auto shutDown = entry<ShutDownFn>(offShutDown))
            shutDown();
    }
    codecDescriptor = nullptr;
    unload();
}

void* ExternalCodecModule::entryAddress(std::size_t offset) const
{
    if (!isLoaded() || offset + sizeof(void*) > kFunctionTableSize || functionTable.data() == nullptr
        || functionTable.capacity() < offset + sizeof(void*))
        return nullptr;
    void* address = nullptr;
    // Entry offsets such as 4 and 12 are not multiples of 8, so the address is copied bytewise
    // instead of read through a pointer.
    std::memcpy(&address, functionTable.data() + offset, sizeof address);
    return address;
}

bool ExternalCodecModule::open()
{
    const char* file = configuration.file.c_str();
    if (!load()) {
        getLogger()->f(logTag, "cannot load module '%s'", file);
        return false;
    }
    const auto initialize = entry<InitializeFn>(offInitialize);
    const std::string configurationText = configuration.configuration.dump();
    if (initialize == nullptr || initialize(configurationText.c_str()) != 0) {
        getLogger()->f(logTag, "initializeModule() failed for module '%s'", file);
        unload();
        return false;
    }
    initialized = true;
    const auto describe = entry<DescriptorFn>(offDescriptor);
    const char* text = describe == nullptr ? nullptr : describe();
    if (text == nullptr || !codecDescriptorValue.deserialize(text)) {
        getLogger()->f(logTag, "getModuleDescriptor() failed for module '%s'", file);
        // Initialization already succeeded, so it must be paired with a shut-down while the code
        // is still loaded.
        if (const auto shutDown = entry<ShutDownFn>(offShutDown))
            shutDown();
        initialized = false;
        unload();
        return false;
    }
    codecDescriptor = &codecDescriptorValue;
    return true;
}
