// One-shot SHA-1 digest, used where a peer protocol fixes SHA-1 (the WebSocket accept value).
#pragma once

#include <cstddef>

namespace Crypto {

// Writes the 20-byte SHA-1 digest of the bytes into digest and returns digest, or null when the
// digest cannot be computed (digest is then left unspecified).
unsigned char* sha1(const unsigned char* data, size_t length, unsigned char* digest);

} // namespace Crypto
