/*
 * Loads one shared library, calls its entry point with a host record and a zeroed function table,
 * and gives the module a way to write to the system log. The load runs in a fixed order: drop any
 * earlier library, open the file, look up the export, prepare both records, call it. A failure at
 * any of these steps goes through unload(), so a library handle is kept only after the entry point
 * has returned 0.
 */
#include "shared/system/LoadableModule.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/platform/DynamicLibrary.hpp"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

const char* const kTag = "Lm";

std::mutex& moduleLogMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

int moduleLog(int32_t type, const char* tag, const char* format, ...)
{
    if (format == nullptr) {
        return 0;
    }
    const int level = (type == 2 || type == 4) ? ILogger::levelDebug
                      : type == 3              ? ILogger::levelInformation
                                               : ILogger::levelError;
    ILogger* logger = getLogger();
    // Tested before the lock is taken, so messages of a disabled level neither wait for other
    // threads nor get formatted.
    if (!logger->isLevelEnabled(level)) {
        return 0;
    }
    const char* lineTag = tag != nullptr ? tag : "";

    std::lock_guard<std::mutex> lock(moduleLogMutex());
    // One buffer for every module, guarded by the mutex above.
    static char buffer[32768];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);

    switch (level) {
    case ILogger::levelDebug:
        // The finished text goes through "%s" because a percent sign left in it would otherwise be
        // read as a format again.
        logger->d(lineTag, "%s", buffer);
        break;
    case ILogger::levelInformation:
        logger->i(lineTag, "%s", buffer);
        break;
    default:
        logger->e(lineTag, "%s", buffer);
        break;
    }
    return 0;
}

LoadableModule::~LoadableModule()
{
    // A destructor does not reach overrides in derived classes, so a subclass with its own
    // unload() must do its extra cleanup in its own destructor.
    LoadableModule::unload();
}

bool LoadableModule::load()
{
    // Without this a second load() would overwrite the handle of the first library. It also clears
    // codecDescriptor, so a value set before load() is lost.
    unload();

    DynamicLibraryError error;
    if (configuration.file.empty()) {
        // dlopen("") hands back the main program, whose exports would then pass for the module's.
        error.code = ENOENT;
        error.text = "no module file given";
    } else {
        library = platformLoadLibrary(configuration.file.c_str(), &error);
    }
    if (library == nullptr) {
        getLogger()->f(kTag, "LoadLibrary('%s') failed, errno=%u: %s", configuration.file.c_str(), error.code,
                       error.text.c_str());
        unload();
        return false;
    }

    auto entryPoint = reinterpret_cast<ModuleEntryPoint>(platformGetLibrarySymbol(library, kEntryPointName, &error));
    if (entryPoint == nullptr) {
        getLogger()->f(kTag, "cannot load symbol '%s', errno=%u: %s", kEntryPointName, error.code, error.text.c_str());
        unload();
        return false;
    }

    // Both records are members, so the pointers handed to the module stay valid after load()
    // returns.
    hostInterface.size = sizeof(ModuleHostInterface);
    hostInterface.log = &moduleLog;

    functionTable.ensureCapacity(kFunctionTableSize);
    if (functionTable.data() != nullptr) {
        // Entries the module leaves out read as null rather than as stale heap bytes.
        std::memset(functionTable.data(), 0, functionTable.capacity());
    }

    const int64_t status =
        entryPoint(&hostInterface, functionTable.data(), static_cast<uint32_t>(functionTable.capacity()));
    if (status != 0) {
        getLogger()->f(kTag, "%s() failed in '%s'", kEntryPointName, configuration.file.c_str());
        unload();
        return false;
    }
    return true;
}

void LoadableModule::unload()
{
    platformFreeLibrary(library);
    library = nullptr;
    codecDescriptor = nullptr;
}
