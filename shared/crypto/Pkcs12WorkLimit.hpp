// A PKCS#12 bundle names the iteration counts of its own key derivations (the MAC key, every
// encrypted content block and every shrouded key). A file from outside can ask for billions of
// iterations and hold a thread for minutes before the password is even known to be wrong, so the
// work is added up from the bundle's parameters before anything is derived.
//
//     std::string error;
//     if (!Crypto::pkcs12WorkWithinLimit(bundle, password, error)) ... refuse the bundle
#pragma once

#include <cstdint>
#include <string>

#include <openssl/pkcs12.h>

namespace Crypto {

// One PBKDF iteration is the unit. Bundles written by common tools ask for 1 to 100,000 per
// derivation and a handful of derivations; the limits are far above that and still cost at most
// a few seconds.
constexpr uint64_t maxPkcs12IterationCount = 1000000;
constexpr uint64_t maxPkcs12TotalIterations = 3000000;

// False, with error set, when one derivation of the bundle asks for more than
// maxPkcs12IterationCount iterations, a count cannot be read, or all of them together pass
// maxPkcs12TotalIterations. Encrypted content blocks are decrypted with the password (after their
// own count passed) to reach the keys inside them; a block that does not decrypt is left to the
// parser, which fails on it without going further.
bool pkcs12WorkWithinLimit(PKCS12* bundle, const char* password, std::string& error);

} // namespace Crypto
