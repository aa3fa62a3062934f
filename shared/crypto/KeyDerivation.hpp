// Keys and key streams derived from configured secret texts. Two ends that configure the same text
// derive the same key and stream, so every constant here is part of the interoperable format.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Crypto {

// The hex decoding every peer applies to hex password texts: two characters at a time from the
// start, each pair read as a base-16 number up to its first non-hex character, so in "AB:CD:EF"
// the ':' falls inside pairs (":C" gives 0, "D:" gives 0x0D) and the bytes are AB 00 0D EF. Texts
// that Utils::isHexString refuses (and null or empty ones) give 0 bytes. Returns length / 2 and
// leaves exactly that many bytes in bytes.
std::size_t decodeHexPasswordBytes(const char* text, std::vector<uint8_t>& bytes);

// PBKDF2-HMAC-SHA1 over the bytes with the system salt, 15000 iterations, 32 bytes into key.
// Returns 32, or 0 on failure.
int deriveKeyFromPassword(const uint8_t* bytes, uint32_t length, uint8_t* key);

// A hex password text (even length, see decodeHexPasswordBytes) to a 32-byte key. Logs "crypto
// password size invalid" for a missing, empty, odd-length or non-hex text.
bool deriveKeyFromHexPassword(const char* text, std::array<uint8_t, 32>& key);
// As above; *key receives a new[]-allocated 32-byte key the caller delete[]s, or null.
bool deriveKeyFromHexPassword(const char* text, uint8_t** key);

// A hex text (pairs, optionally ':'-separated) of at most 512 digits.
bool isValidHexPassword(const char* text);

// Stretches a passphrase, optionally bound to a certificate and its private key (PEM or
// references, used only when both are given), into n deterministic bytes. On success out holds a
// buffer of n + 1024 bytes whose first n are the stream, and the result is true; n = 0, a
// certificate or key that does not load, or a failing step give false and an empty out.
bool createRandomBytesFromPassphrase(const void* passphrase, std::size_t passphraseLength, std::size_t n,
                                     std::unique_ptr<uint8_t[]>& out, const char* certificate = nullptr,
                                     const char* privateKey = nullptr);

} // namespace Crypto
