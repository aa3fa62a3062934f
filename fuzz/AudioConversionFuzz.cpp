// Drives the resampler and the denoiser with arbitrary formats, block sizes, capacities and
// samples, in place and not, the way codecs and devices with odd descriptors would. Output buffers
// are exactly the capacity handed in, so any write beyond it shows up under ASan; in place, guard
// values behind both the block and the capacity must survive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/dsp/Denoiser.hpp"
#include "engine/dsp/Resampler.hpp"
#include "shared/logging/Logger.hpp"

namespace {

constexpr int rates[] = {8000, 16000, 22050, 44100, 48000, 32000, 0,      -1,
                         1,    96000, 11025, 24000, 12000, 7,     200000, 16001};
constexpr short guard = 0x7A7A;

int pickRate(std::uint8_t b)
{
    return rates[b % (sizeof(rates) / sizeof(rates[0]))];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static bool quiet = [] {
        getLogger()->disable();
        return true;
    }();
    (void)quiet;
    if (size < 8) {
        return 0;
    }
    const int fromRate = pickRate(data[0]);
    const int fromChannels = data[1] % 4;
    const int toRate = pickRate(data[2]);
    const int toChannels = data[3] % 4;
    const std::size_t capacity = static_cast<std::size_t>(data[4] | (data[5] & 0x0F) << 8);
    const bool inPlace = (data[6] & 1) != 0;
    const bool denoise = (data[6] & 2) != 0;
    const int rounds = 1 + data[7] % 4;
    const float gate = static_cast<float>(data[6] >> 2 & 3) / 2.0f;
    data += 8;
    size -= 8;
    const std::size_t count = size / 2;
    std::vector<short> samples(count);
    if (count != 0) {
        std::memcpy(samples.data(), data, count * 2);
    }

    if (denoise) {
        AudioUtils::Denoiser d(fromRate, fromChannels, 1.0f, nullptr, gate);
        std::vector<short> block;
        for (int r = 0; r < rounds; ++r) {
            block = samples;
            const std::size_t n = d.process(block.data(), block.size());
            if (n != 0 && n != count) {
                std::abort();
            }
        }
        return 0;
    }

    AudioUtils::Resampler resampler(fromRate, fromChannels, toRate, toChannels);
    for (int r = 0; r < rounds; ++r) {
        std::size_t n = 0;
        if (inPlace) {
            const std::size_t length = std::max(count, capacity);
            std::vector<short> buffer(length + 8, guard);
            std::copy(samples.begin(), samples.end(), buffer.begin());
            n = resampler.process(buffer.data(), count, buffer.data(), capacity);
            for (std::size_t i = length; i < buffer.size(); ++i) {
                if (buffer[i] != guard) {
                    std::abort();
                }
            }
        } else {
            std::vector<short> out(capacity);
            n = resampler.process(samples.data(), count, out.data(), capacity);
        }
        if (n > capacity || (resampler.isValid() && n % static_cast<std::size_t>(toChannels) != 0)) {
            std::abort();
        }
    }
    return 0;
}
