// One external codec module: a shared library named in the engine policy's external codec list.
// Loading it calls its one export, OstrelLM_XVT, which fills the module's function table (laid out
// and used by the engine core) and receives a host record with the function the module logs
// through.
#pragma once

#include "shared/config/EnginePolicy.hpp"
#include "shared/memory/SmartBuffer.hpp"

#include <cstdint>

namespace ConfigurationObjects {
class ExternalCodecDescriptor;
}

// The record handed to the module; its layout is shared with module libraries (12 bytes, packed).
#pragma pack(push, 1)
struct ModuleHostInterface {
    uint32_t size; // 12
    int (*log)(int32_t type, const char* tag, const char* format, ...);
};
#pragma pack(pop)
static_assert(sizeof(ModuleHostInterface) == 12, "host record layout is shared with module libraries");

// The module's entry point: (host record, function table area, its size in bytes) -> 0 on success.
typedef int64_t (*ModuleEntryPoint)(ModuleHostInterface* host, unsigned char* functionTable, uint32_t size);

// Writes a module's message to the system log under the module's tag: type 2 and 4 at debug,
// 3 at information, anything else at error. Any thread; calls are serialised; text past 32767
// characters is cut. Always 0.
int moduleLog(int32_t type, const char* tag, const char* format, ...) __attribute__((format(printf, 3, 4)));

class LoadableModule {
public:
    static constexpr const char* kEntryPointName = "OstrelLM_XVT";
    static constexpr uint32_t kFunctionTableSize = 512;

    LoadableModule() = default;
    // Unloads first.
    virtual ~LoadableModule();

    LoadableModule(const LoadableModule&) = delete;
    LoadableModule& operator=(const LoadableModule&) = delete;

    // Loads configuration.file, calls its entry point and returns true when it returned 0. Every
    // failure is logged at fatal level under "Lm" and leaves the module unloaded.
    virtual bool load();
    // Frees the library and clears codecDescriptor (which is not deleted: the owner holds it).
    virtual void unload();

    bool isLoaded() const { return library != nullptr; }

    // A copy of the policy's external codec entry ("name", "file": the library's path,
    // "configuration"), filled in by the owner before load().
    ConfigurationObjects::ExternalModule configuration;
    // Filled by the entry point: room for kFunctionTableSize bytes (capacity 513), all of which the
    // module is told it may use. Its layout belongs to the engine core.
    SmartBuffer<unsigned char> functionTable;
    ModuleHostInterface hostInterface{};
    ConfigurationObjects::ExternalCodecDescriptor* codecDescriptor = nullptr;

private:
    void* library = nullptr;
};
