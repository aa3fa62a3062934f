// Reading and writing 16, 24, 32 and 64 bit integers at a byte pointer in big-endian (network,
// RTP, relay wire) or little-endian (RIFF/WAVE, pcap, table files) order.
//
// Byte shifts rather than casts of the pointer: packet fields sit at any offset, so an aligned load
// through a wider type would be undefined, and shifts say the order whatever the host's. Compilers
// turn each of these into one load or store (plus a byte swap where the orders differ), so they are
// as cheap on the per-packet path as the hand-written forms they replace. The caller guarantees
// the bytes are there.
#pragma once

#include <cstdint>

namespace Utils {

namespace ByteOrderDetail {

template <typename T, int Bytes> constexpr T readBig(const unsigned char* p)
{
    T value = 0;
    for (int i = 0; i < Bytes; ++i) {
        value = static_cast<T>((value << 8) | p[i]);
    }
    return value;
}

template <typename T, int Bytes> constexpr T readLittle(const unsigned char* p)
{
    T value = 0;
    for (int i = Bytes - 1; i >= 0; --i) {
        value = static_cast<T>((value << 8) | p[i]);
    }
    return value;
}

template <typename T, int Bytes> constexpr void writeBig(unsigned char* p, T value)
{
    for (int i = Bytes - 1; i >= 0; --i) {
        p[i] = static_cast<unsigned char>(value & 0xff);
        value = static_cast<T>(value >> 8);
    }
}

template <typename T, int Bytes> constexpr void writeLittle(unsigned char* p, T value)
{
    for (int i = 0; i < Bytes; ++i) {
        p[i] = static_cast<unsigned char>(value & 0xff);
        value = static_cast<T>(value >> 8);
    }
}

} // namespace ByteOrderDetail

constexpr std::uint16_t readBigEndian16(const unsigned char* p)
{
    return ByteOrderDetail::readBig<std::uint16_t, 2>(p);
}
// The low 24 bits of the result; the top 8 are zero.
constexpr std::uint32_t readBigEndian24(const unsigned char* p)
{
    return ByteOrderDetail::readBig<std::uint32_t, 3>(p);
}
constexpr std::uint32_t readBigEndian32(const unsigned char* p)
{
    return ByteOrderDetail::readBig<std::uint32_t, 4>(p);
}
constexpr std::uint64_t readBigEndian64(const unsigned char* p)
{
    return ByteOrderDetail::readBig<std::uint64_t, 8>(p);
}

constexpr std::uint16_t readLittleEndian16(const unsigned char* p)
{
    return ByteOrderDetail::readLittle<std::uint16_t, 2>(p);
}
constexpr std::uint32_t readLittleEndian24(const unsigned char* p)
{
    return ByteOrderDetail::readLittle<std::uint32_t, 3>(p);
}
constexpr std::uint32_t readLittleEndian32(const unsigned char* p)
{
    return ByteOrderDetail::readLittle<std::uint32_t, 4>(p);
}
constexpr std::uint64_t readLittleEndian64(const unsigned char* p)
{
    return ByteOrderDetail::readLittle<std::uint64_t, 8>(p);
}

constexpr void writeBigEndian16(unsigned char* p, std::uint16_t value)
{
    ByteOrderDetail::writeBig<std::uint16_t, 2>(p, value);
}
// Writes the low 24 bits of value.
constexpr void writeBigEndian24(unsigned char* p, std::uint32_t value)
{
    ByteOrderDetail::writeBig<std::uint32_t, 3>(p, value);
}
constexpr void writeBigEndian32(unsigned char* p, std::uint32_t value)
{
    ByteOrderDetail::writeBig<std::uint32_t, 4>(p, value);
}
constexpr void writeBigEndian64(unsigned char* p, std::uint64_t value)
{
    ByteOrderDetail::writeBig<std::uint64_t, 8>(p, value);
}

constexpr void writeLittleEndian16(unsigned char* p, std::uint16_t value)
{
    ByteOrderDetail::writeLittle<std::uint16_t, 2>(p, value);
}
constexpr void writeLittleEndian24(unsigned char* p, std::uint32_t value)
{
    ByteOrderDetail::writeLittle<std::uint32_t, 3>(p, value);
}
constexpr void writeLittleEndian32(unsigned char* p, std::uint32_t value)
{
    ByteOrderDetail::writeLittle<std::uint32_t, 4>(p, value);
}
constexpr void writeLittleEndian64(unsigned char* p, std::uint64_t value)
{
    ByteOrderDetail::writeLittle<std::uint64_t, 8>(p, value);
}

} // namespace Utils
