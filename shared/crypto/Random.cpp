/*
 * Draws from OpenSSL's generator, either as an integer assembled by drawInteger or as bytes that
 * randomBytes writes into the caller's buffer.
 */
#include "shared/crypto/Random.hpp"

#include <climits>

#include <openssl/rand.h>

#include "shared/logging/Logger.hpp"

namespace Crypto {
namespace {

template <typename T> T drawInteger()
{
    unsigned char bytes[sizeof(T)] = {};
    if (RAND_bytes(bytes, static_cast<int>(sizeof bytes)) != 1) {
        getLogger()->e("Crypto", "random generator failed to produce %zu bytes", sizeof bytes);
    }
    T value = 0;
    for (size_t i = 0; i < sizeof bytes; i++) {
        // The first byte is the lowest, so 0x34, 0x12 gives 0x1234 on any host.
        value |= static_cast<T>(bytes[i]) << (8 * i);
    }
    return value;
}

} // namespace

uint16_t randomUint16()
{
    return drawInteger<uint16_t>();
}
uint32_t randomUint32()
{
    return drawInteger<uint32_t>();
}
uint64_t randomUint64()
{
    return drawInteger<uint64_t>();
}

int randomBytes(void* buffer, size_t n)
{
    unsigned char* out = static_cast<unsigned char*>(buffer);
    // RAND_bytes takes an int count; larger requests go in slices.
    while (n > 0) {
        const size_t slice = n > static_cast<size_t>(INT_MAX) ? static_cast<size_t>(INT_MAX) : n;
        // A failure in a later slice leaves the earlier ones written, so only the result tells
        // whether the buffer is usable. With n = 0 the loop is skipped and the result is 1.
        if (RAND_bytes(out, static_cast<int>(slice)) != 1)
            return 0;
        out += slice;
        n -= slice;
    }
    return 1;
}

} // namespace Crypto
