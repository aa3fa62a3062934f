#pragma once

#include <cstddef>

namespace Crypto {

// A cipher in one direction (encrypting or decrypting, as it was made), used on whole packets.
class ITransformer {
public:
    virtual ~ITransformer() = default;
    // Transforms length bytes of input into output, which must hold length + 32 bytes (IV and
    // padding); the first clearPrefixLength bytes are passed through untouched. Returns the output
    // length, or 0 on failure (the output then holds nothing usable).
    virtual std::size_t process(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                                unsigned char* output) = 0;
};

} // namespace Crypto
