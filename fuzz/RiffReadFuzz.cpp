// Feeds arbitrary bytes to the recording reader as a file on disk, asking for every output, with
// and without a verifier and with made-up metadata, the way the rebuild, the descriptor and the
// verification exports read whatever lies in the storage tree.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "engine/timeline/RiffUtils.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"

namespace {

// Accepts any non-empty certificate and any signature whose first byte equals the low byte of the
// number of bytes fed, so both the accepting and the refusing paths are reachable.
class CountingVerifier : public IVerifier {
public:
    bool begin(const char* certificatePem) override { return certificatePem != nullptr && *certificatePem != '\0'; }
    void reset() override { fed = 0; }
    void update(const uint8_t* bytes, size_t length) override
    {
        for (size_t i = 0; i < length; ++i)
            sum += bytes[i]; // touches every byte handed over
        fed += length;
    }
    bool verify(const uint8_t* signature, size_t length) override
    {
        failed = failed || length == 0 || signature[0] != uint8_t(fed);
        return !failed;
    }
    bool hasFailed() const override { return failed; }

private:
    size_t fed = 0;
    unsigned sum = 0;
    bool failed = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullLogger logger;
    static const std::string path = [] {
        setLogger(&logger);
        return "/tmp/riff-read-fuzz-" + std::to_string(getpid()) + ".wav";
    }();
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr)
        return 0;
    std::fwrite(data, 1, size, file);
    std::fclose(file);

    int channels = 0, rate = 0;
    std::vector<int16_t> samples;
    size_t count = 0;
    std::string metadata, certificate, signature;
    RiffUtils::readRiff(path, {.channels = &channels,
                               .samplingRate = &rate,
                               .samples = &samples,
                               .sampleCount = &count,
                               .metadata = &metadata,
                               .synthesizeMetadata = true,
                               .certificate = &certificate,
                               .signature = &signature});
    CountingVerifier verifier;
    RiffUtils::readRiff(path, {.channels = &channels,
                               .samplingRate = &rate,
                               .samples = &samples,
                               .sampleCount = &count,
                               .metadata = &metadata,
                               .verifier = &verifier,
                               .synthesizeMetadata = true,
                               .certificate = &certificate,
                               .signature = &signature});
    // The rebuild's read: no samples, so data chunks are skipped rather than read.
    RiffUtils::readRiff(path, {.channels = &channels,
                               .samplingRate = &rate,
                               .sampleCount = &count,
                               .metadata = &metadata,
                               .synthesizeMetadata = true});
    std::remove(path.c_str());
    return 0;
}
