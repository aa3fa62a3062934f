// A module whose entry point fills its table and succeeds.
#include "HostRecord.h"

#include <string.h>

extern "C" __attribute__((visibility("default"))) int64_t OstrelLM_XVT(TestModuleHost* host, unsigned char* table,
                                                                       uint32_t size)
{
    if (host == nullptr || host->size != 12 || host->log == nullptr || table == nullptr || size < 512) {
        return 2;
    }
    // Table layout: a 32-bit field at offset 0, then function addresses; the test reads the field.
    const uint32_t marker = 0x4F4B4D44;
    memcpy(table, &marker, sizeof(marker));
    host->log(3, "OkModule", "table area of %u bytes", size);
    return 0;
}
