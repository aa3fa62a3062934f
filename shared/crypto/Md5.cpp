/*
 * Computes MD5 digests with no library help and renders them as hexadecimal text. update gathers
 * input in a 64-byte block and runs transform whenever it fills, folding the block into four state
 * words; finish sends its padding through the same path and then writes the state out. An Md5
 * object serves one message, because finish changes the state and nothing resets it. md5Hex
 * therefore builds a fresh object per call, and calls share no mutable state.
 */
#include "shared/crypto/Md5.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace Crypto {

namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321, section 3.4.
constexpr uint32_t kShifts[64] = {
    7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
    14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
    4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
};

constexpr uint32_t kSines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// n must be 1 to 31, since a shift by 32 is undefined for a 32-bit value; the entries of kShifts
// run from 4 to 23.
inline uint32_t rotateLeft(uint32_t x, uint32_t n)
{
    return (x << n) | (x >> (32 - n));
}

class Md5 {
public:
    void update(const unsigned char* data, size_t length)
    {
        totalBytes += length;
        while (length > 0) {
            // Takes no more than the block still has room for: 100 bytes into an empty block go in
            // as 64, which triggers transform, and then 36, which wait for more input.
            const size_t take = std::min(length, sizeof(block) - blockUsed);
            std::memcpy(block + blockUsed, data, take);
            blockUsed += take;
            data += take;
            length -= take;
            if (blockUsed == sizeof(block)) {
                transform(block);
                blockUsed = 0;
            }
        }
    }

    // Pads (0x80, zeros, the message length in bits as 64-bit little-endian) and writes the
    // 16-byte digest: the four state words, each little-endian.
    void finish(unsigned char digest[16])
    {
        // Read before padding, because update counts the padding bytes into totalBytes too.
        const uint64_t bitLength = totalBytes * 8u;
        static const unsigned char padding[64] = {0x80};
        // Fills the block up to byte 56, leaving eight bytes for the length, and adds at least the
        // 0x80 byte. With 3 bytes used it adds 53; with 60 used it adds 60, running into a further
        // block. The largest case, 56 used, needs 64, exactly the size of padding.
        const size_t padLength = blockUsed < 56 ? 56 - blockUsed : 120 - blockUsed;
        update(padding, padLength);
        unsigned char lengthBytes[8];
        for (int i = 0; i < 8; ++i) {
            lengthBytes[i] = static_cast<unsigned char>(bitLength >> (8 * i));
        }
        // These eight bytes complete the block, so update runs the last transform here and state
        // is final below.
        update(lengthBytes, sizeof(lengthBytes));
        for (int i = 0; i < 4; ++i) {
            for (int b = 0; b < 4; ++b) {
                digest[i * 4 + b] = static_cast<unsigned char>(state[i] >> (8 * b));
            }
        }
    }

private:
    void transform(const unsigned char* chunk)
    {
        uint32_t words[16];
        for (int i = 0; i < 16; ++i) {
            // The casts come before the shifts because a byte promotes to signed int, where a
            // value of 0x80 or more shifted by 24 would reach the sign bit.
            words[i] = static_cast<uint32_t>(chunk[i * 4]) | (static_cast<uint32_t>(chunk[i * 4 + 1]) << 8)
                       | (static_cast<uint32_t>(chunk[i * 4 + 2]) << 16)
                       | (static_cast<uint32_t>(chunk[i * 4 + 3]) << 24);
        }
        uint32_t a = state[0];
        uint32_t b = state[1];
        uint32_t c = state[2];
        uint32_t d = state[3];
        for (uint32_t i = 0; i < 64; ++i) {
            uint32_t f = 0;
            uint32_t g = 0;
            if (i < 16) {
                f = (b & c) | (~b & d);
                g = i;
            } else if (i < 32) {
                f = (d & b) | (~d & c);
                // Picks the message word for the step: i = 16 gives 81 % 16 = 1, i = 17 gives 6.
                // Each group of 16 steps visits all 16 words once, in its own order.
                g = (5 * i + 1) % 16;
            } else if (i < 48) {
                f = b ^ c ^ d;
                g = (3 * i + 5) % 16;
            } else {
                f = c ^ (b | ~d);
                g = (7 * i) % 16;
            }
            const uint32_t rotated = rotateLeft(a + f + kSines[i] + words[g], kShifts[i]);
            // The order matters: each variable takes its neighbour's old value, and b changes last
            // because c needs it first. The old a is already inside rotated.
            a = d;
            d = c;
            c = b;
            b += rotated;
        }
        // Adding to the previous state, modulo 2^32, chains the blocks, so the digest depends on
        // their order.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }

    uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    unsigned char block[64] = {};
    size_t blockUsed = 0;
    uint64_t totalBytes = 0;
};

} // namespace

std::string md5Hex(const void* data, size_t length)
{
    Md5 md5;
    if (data != nullptr) {
        md5.update(static_cast<const unsigned char*>(data), length);
    }
    unsigned char digest[16];
    md5.finish(digest);
    static const char kHex[] = "0123456789ABCDEF";
    std::string hex(32, '0');
    for (int i = 0; i < 16; ++i) {
        // High nibble first, so the byte 0xD4 becomes "D4".
        hex[i * 2] = kHex[digest[i] >> 4];
        hex[i * 2 + 1] = kHex[digest[i] & 0x0f];
    }
    return hex;
}

std::string md5Hex(const std::string& text)
{
    return md5Hex(text.data(), text.size());
}

} // namespace Crypto
