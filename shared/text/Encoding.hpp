// Base64, hex and CRC-16 encodings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

// RFC 4648 Base64 with '=' padding, no line breaks.
std::string base64Encode(const void* bytes, size_t count);
// Two upper-case hex digits per byte.
std::string hexEncode(const void* bytes, size_t count);
// As hexEncode with separator between bytes; separator 0 puts nothing between.
std::string hexEncodeWithSeparator(const void* bytes, size_t count, char separator);
// The value of one hex digit ('0'-'9', 'A'-'F', 'a'-'f'), or -1 for any other character.
int hexDigitValue(char c);
// Whether the first length characters are hex pairs, optionally with one ':' between pairs.
bool isHexString(const char* text, size_t length);
// Decodes a NUL-terminated hex text (':' between pairs allowed) into out; returns the number of
// bytes. 0, nothing written, for a null/empty/invalid text or when the bytes would not fit outSize.
size_t hexDecode(const char* text, uint8_t* out, size_t outSize = SIZE_MAX);
// CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, no reflection, no final XOR.
uint16_t crc16Ccitt(const void* bytes, size_t count);

} // namespace Utils
