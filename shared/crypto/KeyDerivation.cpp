/*
 * Turns passwords into key material with PBKDF2 over HMAC-SHA1 and a fixed salt, so equal input
 * gives equal output everywhere. Hex passwords are decoded to bytes and stretched into a 32-byte
 * key. createRandomBytesFromPassphrase derives a key and a seed instead, then encrypts the seed
 * over and over with AES-256-ECB until the requested length is filled. Changing a constant, or the
 * order in which material is joined, changes every result.
 */
#include "shared/crypto/KeyDerivation.hpp"

#include <climits>
#include <cstring>
#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/crypto/Certificates.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Encoding.hpp"

namespace Crypto {

namespace {

constexpr const char* logTag = "Crypto";
// Both fixed texts are part of the key format shared with peers.
constexpr char passwordSalt[] = "5e0a7f21-6c3d-4b98-a1e4-7d20c9b35f86";
constexpr char passphraseSuffix[] = "e81b04d7-93fa-4c6e-8d17-c6f0a4e7b319";
constexpr int keyIterations = 15000;
constexpr int seedIterations = 10000;
constexpr std::size_t keySize = 32;
constexpr std::size_t seedSize = 512;
// One byte short of 32 AES blocks, so the first step writes 31 blocks (496 bytes) and the cipher
// holds back 15 bytes for the next one.
constexpr int streamStep = 511;
// Room for overshoot: the last step can start at n - 1 and write 512 bytes, and the padding block
// adds 16, which ends at most 527 bytes past n.
constexpr std::size_t spareBytes = 1024;

bool pbkdf2(const void* password, std::size_t length, int iterations, uint8_t* out, std::size_t outLength)
{
    // Gives OpenSSL a valid pointer for a null password. Callers refuse null with a non-zero
    // length, so this byte is not read.
    static const unsigned char empty = 0;
    if (length > static_cast<std::size_t>(INT_MAX))
        return false;
    const char* bytes =
        password != nullptr ? static_cast<const char*>(password) : reinterpret_cast<const char*>(&empty);
    // The salt length leaves out the terminating zero.
    const bool ok =
        PKCS5_PBKDF2_HMAC(bytes, static_cast<int>(length), reinterpret_cast<const unsigned char*>(passwordSalt),
                          static_cast<int>(sizeof(passwordSalt) - 1), iterations, EVP_sha1(),
                          static_cast<int>(outLength), out)
        == 1;
    if (!ok)
        ERR_clear_error();
    return ok;
}

// Appends what encode wrote (an i2d_* call), skipping an encoding that yields no bytes.
template <typename Encode> void appendDer(std::vector<uint8_t>& material, Encode encode)
{
    // Starting from null makes the i2d call allocate the buffer, which is why OPENSSL_free has to
    // release it.
    unsigned char* der = nullptr;
    const int length = encode(&der);
    if (length > 0 && der != nullptr)
        material.insert(material.end(), der, der + length);
    OPENSSL_free(der);
}

} // namespace

std::size_t decodeHexPasswordBytes(const char* text, std::vector<uint8_t>& bytes)
{
    bytes.clear();
    if (text == nullptr)
        return 0;
    const std::size_t length = std::strlen(text);
    if (!Utils::isHexString(text, length))
        return 0;
    bytes.reserve(length / 2 + 1);
    for (std::size_t i = 0; i < length; i += 2) {
        // Like strtol on the pair: digits up to the first character that is not one.
        unsigned value = 0;
        for (std::size_t j = i; j < i + 2 && j < length; ++j) {
            const int digit = Utils::hexDigitValue(text[j]);
            if (digit < 0)
                break;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes.push_back(static_cast<uint8_t>(value));
    }
    // Cuts off the one-digit byte an odd length leaves behind: ABC decodes to AB and 0C, and only
    // AB stays.
    bytes.resize(length / 2);
    return length / 2;
}

// Returns 32, the number of bytes written to key, or 0 on failure; key must have room for all 32.
int deriveKeyFromPassword(const uint8_t* bytes, uint32_t length, uint8_t* key)
{
    if (key == nullptr || (bytes == nullptr && length > 0))
        return 0;
    return pbkdf2(bytes, length, keyIterations, key, keySize) ? static_cast<int>(keySize) : 0;
}

bool deriveKeyFromHexPassword(const char* text, std::array<uint8_t, 32>& key)
{
    const std::size_t length = text != nullptr ? std::strlen(text) : 0;
    std::vector<uint8_t> bytes;
    // Empty, odd-length and non-hex texts all end here. Text that is not hex decodes to 0 bytes,
    // which cannot equal length / 2 once the length is at least 2.
    if (length == 0 || length % 2 != 0 || decodeHexPasswordBytes(text, bytes) != length / 2) {
        getLogger()->e(logTag, "crypto password size invalid");
        return false;
    }
    const bool ok = deriveKeyFromPassword(bytes.data(), static_cast<uint32_t>(bytes.size()), key.data())
                    == static_cast<int>(keySize);
    // The decoded password is wiped whether or not the derivation worked; the key is wiped only on
    // failure.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        getLogger()->e(logTag, "PBKDF2 algorithm failed");
    }
    return ok;
}

bool deriveKeyFromHexPassword(const char* text, uint8_t** key)
{
    if (key == nullptr)
        return false;
    *key = nullptr;
    std::array<uint8_t, 32> derived{};
    if (!deriveKeyFromHexPassword(text, derived))
        return false;
    *key = new uint8_t[derived.size()];
    std::memcpy(*key, derived.data(), derived.size());
    OPENSSL_cleanse(derived.data(), derived.size());
    return true;
}

bool isValidHexPassword(const char* text)
{
    if (text == nullptr)
        return false;
    const std::size_t length = std::strlen(text);
    // Clearing the lowest bit rounds an odd length down, so 513 counts as 512 and 514 is too long.
    return Utils::isHexString(text, length) && (length & ~static_cast<std::size_t>(1)) <= 512;
}

bool createRandomBytesFromPassphrase(const void* passphrase, std::size_t passphraseLength, std::size_t n,
                                     std::unique_ptr<uint8_t[]>& out, const char* certificate, const char* privateKey)
{
    out.reset();
    // The upper bound keeps n + spareBytes from wrapping around.
    if (n == 0 || n > SIZE_MAX - spareBytes || (passphrase == nullptr && passphraseLength > 0))
        return false;
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[n + spareBytes]);
    if (!buffer)
        return false;
    std::memset(buffer.get(), 0, n);

    // The cipher key depends on the passphrase alone; the certificate and private key influence
    // only the seed.
    uint8_t streamKey[keySize];
    if (!pbkdf2(passphrase, passphraseLength, keyIterations, streamKey, sizeof streamKey))
        return false;

    std::vector<uint8_t> material;
    if (passphraseLength > 0)
        material.assign(static_cast<const uint8_t*>(passphrase),
                        static_cast<const uint8_t*>(passphrase) + passphraseLength);
    material.insert(material.end(), passphraseSuffix, passphraseSuffix + sizeof(passphraseSuffix) - 1);
    // Used only when both texts are given; one without the other is ignored.
    if (certificate != nullptr && *certificate != '\0' && privateKey != nullptr && *privateKey != '\0') {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        // On failure the outputs are null, so only the stream key needs cleaning up.
        if (!loadCertificateAndKey(certificate, privateKey, &cert, nullptr, &key, error)) {
            OPENSSL_cleanse(streamKey, sizeof streamKey);
            return false;
        }
        appendDer(material, [cert](unsigned char** der) { return i2d_X509(cert, der); });
        // Type-specific form: PKCS #1 RSAPrivateKey, SEC 1 ECPrivateKey.
        appendDer(material, [key](unsigned char** der) { return i2d_PrivateKey(key, der); });
        X509_free(cert);
        EVP_PKEY_free(key);
        ERR_clear_error();
    }

    uint8_t seed[seedSize];
    bool ok = pbkdf2(material.data(), material.size(), seedIterations, seed, sizeof seed);
    OPENSSL_cleanse(material.data(), material.size());

    std::size_t produced = 0;
    EVP_CIPHER_CTX* context = ok ? EVP_CIPHER_CTX_new() : nullptr;
    ok = ok && context != nullptr && EVP_EncryptInit_ex2(context, EVP_aes_256_ecb(), streamKey, nullptr, nullptr) == 1
         && EVP_CIPHER_CTX_set_padding(context, 1) == 1;
    // For n = 1000 the first step writes 496 bytes, which replace the front of the seed and leave
    // its last 16 bytes. The second step writes 512, producing 1008 bytes and ending the loop.
    while (ok && produced < n) {
        int written = 0;
        if (EVP_EncryptUpdate(context, buffer.get() + produced, &written, seed, streamStep) != 1) {
            ok = false;
            break;
        }
        // Each step's output becomes the front of the next step's input.
        std::memcpy(seed, buffer.get() + produced, static_cast<std::size_t>(written));
        produced += static_cast<std::size_t>(written);
    }
    if (ok) {
        int written = 0;
        // The padding block lands at or after position n, so it does not alter the requested
        // bytes.
        ok = EVP_EncryptFinal_ex(context, buffer.get() + produced, &written) == 1;
    }
    EVP_CIPHER_CTX_free(context);
    OPENSSL_cleanse(seed, sizeof seed);
    OPENSSL_cleanse(streamKey, sizeof streamKey);
    ERR_clear_error();
    if (!ok || produced == 0)
        return false;
    // The array is longer than requested; only its first n bytes are the result.
    out = std::move(buffer);
    return true;
}

} // namespace Crypto
