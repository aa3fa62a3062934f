// A module whose entry point refuses to start.
#include "HostRecord.h"

extern "C" __attribute__((visibility("default"))) int64_t OstrelLM_XVT(TestModuleHost*, unsigned char*, uint32_t)
{
    return 1;
}
