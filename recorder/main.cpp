#include <cstdio>
#include <cstring>

#include "ostrel.h"

// The recorder is not built yet: this entry point only proves that orld links the engine's
// shared library and reaches it through the C interface.
int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("%s\n", ostrelGetVersion());
        return 0;
    }
    std::printf("orld %s: the recorder service is not implemented yet\n", ostrelGetVersion());
    return 0;
}
