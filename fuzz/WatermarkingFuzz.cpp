// Arbitrary sample blocks, of arbitrary sizes, through one reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/codecs/Watermarking.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Watermarking reader;
    size_t at = 0;
    while (at + 2 <= size) {
        const size_t count = std::min<size_t>((data[at] | (data[at + 1] << 8)) % 9000, (size - at - 2) / 2);
        at += 2;
        // An empty block has no buffer, which the reader refuses by throwing.
        if (count == 0)
            break;
        std::vector<int16_t> samples(count);
        std::memcpy(samples.data(), data + at, count * 2);
        at += count * 2;
        reader.extractEnterpriseId(samples.data(), samples.size());
    }
    return 0;
}
