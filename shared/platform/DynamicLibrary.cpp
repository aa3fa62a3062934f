/*
 * Thin wrappers over dlopen, dlsym and dlclose that turn a failure into a null result and an
 * optional error record. The caller keeps the handle until platformFreeLibrary and must not use
 * symbols from it afterwards.
 */
#include "shared/platform/DynamicLibrary.hpp"

#include <cerrno>
#include <dlfcn.h>

namespace {

void fillError(DynamicLibraryError* error, int code)
{
    if (error == nullptr) {
        return;
    }
    // dlerror() is per thread and cleared by reading it.
    const char* text = ::dlerror();
    error->code = static_cast<unsigned>(code);
    // A std::string must not be assigned a null pointer, so a missing message becomes an empty
    // one.
    error->text = text != nullptr ? text : "";
}

} // namespace

void* platformLoadLibrary(const char* path, DynamicLibraryError* error)
{
    if (path == nullptr) {
        if (error != nullptr) {
            error->code = EINVAL;
            error->text = "no library path";
        }
        return nullptr;
    }
    // Cleared so that a value left by some earlier call is not reported as this one's.
    errno = 0;
    void* library = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        fillError(error, errno);
    }
    return library;
}

void* platformGetLibrarySymbol(void* library, const char* name, DynamicLibraryError* error)
{
    if (library == nullptr || name == nullptr) {
        if (error != nullptr) {
            error->code = EINVAL;
            error->text = "no library or symbol name";
        }
        return nullptr;
    }
    ::dlerror();
    // With the old loader message read away and errno zeroed, fillError reports only what this
    // lookup left.
    errno = 0;
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        fillError(error, errno);
    }
    return symbol;
}

void platformFreeLibrary(void* library)
{
    if (library != nullptr) {
        ::dlclose(library);
    }
}
