/*
 * Hands the host the library's version text, with no set-up needed.
 */
#include "ostrel.h"

extern "C" OSTREL_API const char* ostrelGetVersion(void)
{
    return OSTREL_VERSION_TEXT;
}
