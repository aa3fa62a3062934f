// One-shot MD5 (RFC 1321), used to derive stable identifiers from gateway descriptions.
#pragma once

#include <cstddef>
#include <string>

namespace Crypto {

// The MD5 digest of the bytes as 32 upper-case hexadecimal digits. Computed by our own code, not
// through the crypto library: a library in FIPS mode refuses MD5, and these ids must not change
// with the crypto mode. Null data with a non-zero length digests nothing (the empty message).
std::string md5Hex(const void* data, size_t length);
std::string md5Hex(const std::string& text);

} // namespace Crypto
