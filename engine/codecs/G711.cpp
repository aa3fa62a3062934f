#include "engine/codecs/G711.hpp"

namespace G711 {
namespace {

template <class Out, std::size_t N, class F>
constexpr std::array<Out, N> makeTable(F convert) {
    std::array<Out, N> table{};
    for (std::size_t i = 0; i < N; ++i) {
        table[i] = convert(i);
    }
    return table;
}

}  // namespace

// constinit: the compiler builds the tables into read-only data; nothing runs at start-up.
constinit const std::array<std::uint8_t, 65536> alawEncodeTable = makeTable<std::uint8_t, 65536>(
    [](std::size_t i) { return alawEncodeSample(static_cast<std::int16_t>(static_cast<std::uint16_t>(i))); });
constinit const std::array<std::uint8_t, 65536> ulawEncodeTable = makeTable<std::uint8_t, 65536>(
    [](std::size_t i) { return ulawEncodeSample(static_cast<std::int16_t>(static_cast<std::uint16_t>(i))); });
constinit const std::array<std::int16_t, 256> alawDecodeTable =
    makeTable<std::int16_t, 256>([](std::size_t i) { return alawDecodeSample(static_cast<std::uint8_t>(i)); });
constinit const std::array<std::int16_t, 256> ulawDecodeTable =
    makeTable<std::int16_t, 256>([](std::size_t i) { return ulawDecodeSample(static_cast<std::uint8_t>(i)); });

void alawEncode(std::size_t n, const std::int16_t* samples, std::uint8_t* codes) {
    for (std::size_t i = 0; i < n; ++i) {
        codes[i] = alawEncodeTable[static_cast<std::uint16_t>(samples[i])];
    }
}

void ulawEncode(std::size_t n, const std::int16_t* samples, std::uint8_t* codes) {
    for (std::size_t i = 0; i < n; ++i) {
        codes[i] = ulawEncodeTable[static_cast<std::uint16_t>(samples[i])];
    }
}

void alawDecode(std::size_t n, const std::uint8_t* codes, std::int16_t* samples) {
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = alawDecodeTable[codes[i]];
    }
}

void ulawDecode(std::size_t n, const std::uint8_t* codes, std::int16_t* samples) {
    for (std::size_t i = 0; i < n; ++i) {
        samples[i] = ulawDecodeTable[codes[i]];
    }
}

}  // namespace G711
