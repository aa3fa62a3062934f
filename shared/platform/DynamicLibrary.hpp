// Loading a shared library and looking up its exports (external codec modules).
#pragma once

#include <string>

struct DynamicLibraryError {
    unsigned code = 0; // errno as left by the failing call (0 when the loader gave none)
    std::string text; // the loader's own description
};

// Loads the library with every symbol resolved now and none made global, so that one module's
// symbols never satisfy another's. Null on failure, with error filled when given.
void* platformLoadLibrary(const char* path, DynamicLibraryError* error);
// The address of an exported symbol, or null (error filled when given).
void* platformGetLibrarySymbol(void* library, const char* name, DynamicLibraryError* error);
// Null is ignored.
void platformFreeLibrary(void* library);
