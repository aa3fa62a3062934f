// What the timeline benches share: where they make their files, and a quota that grants all.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/timeline/IQuotaManager.hpp"

namespace TimelineBenchSupport {

// OSTREL_BENCH_DIR, so that a bench can measure the disk it names; /tmp otherwise.
inline std::string benchDirectory()
{
    const char* directory = std::getenv("OSTREL_BENCH_DIR");
    return directory != nullptr && directory[0] != '\0' ? directory : "/tmp";
}

class Unlimited : public IQuotaManager {
public:
    uint64_t allocateQuotaBytes(uint64_t bytes) override { return bytes; }
    void releaseQuotaBytes(uint64_t) override {}
};

} // namespace TimelineBenchSupport
