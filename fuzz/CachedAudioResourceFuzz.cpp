// Feeds arbitrary bytes to the cached audio resource as a file on disk, the way a file microphone
// reads whatever file a transmission names: as a recording and as raw samples, each converted to
// 8000 Hz mono and to 16000 Hz stereo.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "engine/audio/CachedAudioResource.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"

namespace {

// Touches every held sample, so a count larger than what was filled shows up under ASan.
unsigned sum(const CachedAudioResource& resource)
{
    unsigned total = 0;
    for (size_t i = 0; i < resource.sampleCount(); ++i)
        total += static_cast<uint16_t>(resource.samples()[i]);
    return total;
}

void convertBoth(CachedAudioResource& resource)
{
    resource.convertTo(8000, 1);
    sum(resource);
    resource.convertTo(16000, 2);
    sum(resource);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input writes no file worth reading; long ones only slow the converter down.
    if (data == nullptr || size == 0 || size > 4096)
        return 0;
    static NullLogger logger;
    static const std::string path = [] {
        setLogger(&logger);
        return "/tmp/cached-audio-fuzz-" + std::to_string(getpid()) + ".bin";
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    CachedAudioResource::isRiffWave(path);
    {
        CachedAudioResource resource;
        if (resource.loadRiff(path))
            convertBoth(resource);
    }
    for (const int channels : {1, 2}) {
        CachedAudioResource resource;
        if (resource.loadRaw(path, channels == 1 ? 8000 : 16000, channels))
            convertBoth(resource);
    }
    std::remove(path.c_str());
    return 0;
}
