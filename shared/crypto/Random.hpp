// Random numbers from OpenSSL's generator, for identifiers, nonces, IVs and back-off jitter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Crypto {

// The integer forms log an error when the generator fails and then return whatever was drawn
// (starting from 0): callers use them for jitter and identifiers, where a weak value is no breach.
// Anything secret draws with randomBytes and checks its result.
uint16_t randomUint16();
uint32_t randomUint32();
uint64_t randomUint64();

// Fills n bytes; OpenSSL's result, 1 on success.
int randomBytes(void* buffer, size_t n);

} // namespace Crypto
