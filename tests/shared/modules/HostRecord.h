// The host record as a module library sees it: its own copy of the layout, as an outside module
// would have, so the tests also check that both sides agree on it.
#pragma once

#include <stdint.h>

#pragma pack(push, 1)
struct TestModuleHost {
    uint32_t size;
    int (*log)(int32_t type, const char* tag, const char* format, ...);
};
#pragma pack(pop)
