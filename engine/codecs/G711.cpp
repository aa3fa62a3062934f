#include "engine/codecs/G711.hpp"

namespace G711 {
namespace {

template <class Out, std::size_t N, class F> constexpr std::array<Out, N> makeTable(F convert)
{
    std::array<Out, N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        table[i] = convert(i);
    }
    return table;
}

// The codes depend only on the top 13 (A-law) or 14 (mu-law) bits of a sample. Converting those
// first and spreading them over the 65536 entries in a second, separate evaluation keeps each
// compile-time evaluation within the compilers' step limits.
template <int Shift, class F> constexpr std::array<std::uint8_t, (65536 >> Shift)> codesByTopBits(F encode)
{
    return makeTable<std::uint8_t, (65536 >> Shift)>([&](std::size_t i) {
        const int top = static_cast<int>(i) - (32768 >> Shift);
        return encode(static_cast<std::int16_t>(top * (1 << Shift)));
    });
}

template <int Shift>
constexpr std::array<std::uint8_t, 65536> spread(const std::array<std::uint8_t, (65536 >> Shift)>& codes)
{
    std::array<std::uint8_t, 65536> table{};
    for (std::size_t i = 0; i < 65536; ++i) {
        table[i] = codes[((i ^ 0x8000) >> Shift)];
    }
    return table;
}

constexpr auto alawByTopBits = codesByTopBits<3>(alawEncodeSample);
constexpr auto ulawByTopBits = codesByTopBits<2>(ulawEncodeSample);

} // namespace

// constinit: the compiler builds the tables into read-only data; nothing runs at start-up.
constinit const std::array<std::uint8_t, 65536> alawEncodeTable = spread<3>(alawByTopBits);
constinit const std::array<std::uint8_t, 65536> ulawEncodeTable = spread<2>(ulawByTopBits);
constinit const std::array<std::int16_t, 256> alawDecodeTable =
    makeTable<std::int16_t, 256>([](std::size_t i) { return alawDecodeSample(static_cast<std::uint8_t>(i)); });
constinit const std::array<std::int16_t, 256> ulawDecodeTable =
    makeTable<std::int16_t, 256>([](std::size_t i) { return ulawDecodeSample(static_cast<std::uint8_t>(i)); });

void alawEncode(std::size_t n, const std::int16_t* samples, std::uint8_t* codes)
{
    for (std::size_t i = 0; i < n; ++i) {
        codes[i] = alawEncodeTable[static_cast<std::uint16_t>(samples[i])];
    }
}

void ulawEncode(std::size_t n, const std::int16_t* samples, std::uint8_t* codes)
{
    for (std::size_t i = 0; i < n; ++i) {
        codes[i] = ulawEncodeTable[static_cast<std::uint16_t>(samples[i])];
    }
}

void alawDecode(std::size_t n, const std::uint8_t* codes, std::int16_t* samples)
{
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = alawDecodeTable[codes[i]];
    }
}

void ulawDecode(std::size_t n, const std::uint8_t* codes, std::int16_t* samples)
{
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = ulawDecodeTable[codes[i]];
    }
}

} // namespace G711
