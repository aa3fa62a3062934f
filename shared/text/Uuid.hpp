// UUIDs: 16 bytes; text form "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" in lower case with the
// bytes in storage order, so text and bytes convert both ways without loss.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Utils {

constexpr size_t uuidSize = 16;
constexpr size_t uuidTextLength = 38;

// A random (version 4) UUID in text form; the text of 16 zero bytes if no randomness is available.
std::string generateUuid();
// Always true.
bool uuidToString(const uint8_t* bytes, std::string& out);
bool formatUuid(const uint8_t* bytes, std::string& out);
// Parses 36 characters, or 38 in braces; on failure bytes are zeroed and the result is false.
bool uuidFromString(const char* text, uint8_t* bytes);
// Memory-comparison sign convention: 0 exactly when equal.
int uuidEquals(const uint8_t* a, const uint8_t* b);
bool uuidIsNull(const uint8_t* bytes);

} // namespace Utils
