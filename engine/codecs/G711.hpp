#pragma once

// G.711 A-law and mu-law conversion through four lookup tables. The tables are computed at compile
// time, so they are usable from the first instruction of the process: no start-up fill call, no
// static initialisation order to get wrong, and nothing for a caller to forget.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace G711 {

// Per-sample conversions (the ITU-T reference arithmetic); the tables hold their results.
constexpr std::uint8_t alawEncodeSample(std::int16_t sample)
{
    int value = sample >> 3;
    int mask = 0xD5;
    if (value < 0) {
        value = -value - 1;
        mask = 0x55;
    }
    // Segment ends 0x1F, 0x3F, ..., 0xFFF: the segment is the bit length beyond 5 (13-bit input
    // never passes the last end). Written without a search so the compiler's evaluation of the
    // 65536-entry tables stays well within its step limits.
    const int length = std::bit_width(static_cast<unsigned>(value));
    const int segment = length > 5 ? length - 5 : 0;
    const int shift = segment < 2 ? 1 : segment;
    return static_cast<std::uint8_t>(((segment << 4) | ((value >> shift) & 0x0F)) ^ mask);
}

constexpr std::int16_t alawDecodeSample(std::uint8_t code)
{
    const int c = code ^ 0x55;
    int t = (c & 0x0F) << 4;
    const int segment = (c >> 4) & 0x07;
    if (segment == 0) {
        t += 8;
    } else if (segment == 1) {
        t += 0x108;
    } else {
        t += 0x108;
        t <<= segment - 1;
    }
    return static_cast<std::int16_t>((c & 0x80) ? t : -t);
}

constexpr std::uint8_t ulawEncodeSample(std::int16_t sample)
{
    int value = sample >> 2;
    int mask = 0xFF;
    if (value < 0) {
        value = -value;
        mask = 0x7F;
    }
    if (value > 8159) {
        value = 8159;
    }
    value += 33;
    // Segment ends 0x3F, 0x7F, ..., 0x1FFF: the segment is the bit length beyond 6; the clipped
    // magnitude 8192 lies past the last end.
    const int length = std::bit_width(static_cast<unsigned>(value));
    const int segment = length > 6 ? length - 6 : 0;
    if (segment >= 8) {
        return static_cast<std::uint8_t>(0x7F ^ mask);
    }
    return static_cast<std::uint8_t>(((segment << 4) | ((value >> (segment + 1)) & 0x0F)) ^ mask);
}

constexpr std::int16_t ulawDecodeSample(std::uint8_t code)
{
    const int c = (~code) & 0xFF;
    const int t = (((c & 0x0F) << 3) + 132) << ((c >> 4) & 0x07);
    return static_cast<std::int16_t>((c & 0x80) ? 132 - t : t - 132);
}

// Encode tables are indexed by the sample's two's-complement pattern read as unsigned 16-bit.
extern const std::array<std::uint8_t, 65536> alawEncodeTable;
extern const std::array<std::uint8_t, 65536> ulawEncodeTable;
extern const std::array<std::int16_t, 256> alawDecodeTable;
extern const std::array<std::int16_t, 256> ulawDecodeTable;

// Block conversions: n samples to n codes and back, one lookup each.
void alawEncode(std::size_t n, const std::int16_t* samples, std::uint8_t* codes);
void ulawEncode(std::size_t n, const std::int16_t* samples, std::uint8_t* codes);
void alawDecode(std::size_t n, const std::uint8_t* codes, std::int16_t* samples);
void ulawDecode(std::size_t n, const std::uint8_t* codes, std::int16_t* samples);

} // namespace G711
