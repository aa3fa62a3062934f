/*
 * Encrypts and decrypts whole messages with AES-256-CBC or ChaCha20. An encrypted message is an IV
 * field, an optional clear prefix and the ciphertext; with an IV table set, the field holds a
 * two-byte offset into that table instead of the IV. The constructor binds key and direction to
 * the context, and then each message runs through makeIv or the received field, restart, update
 * and the final step. The context and currentIv_ are overwritten per message, so one object must
 * not process two messages at once.
 */
#include "shared/crypto/Transformer.hpp"

#include <climits>
#include <cstring>
#include <new>

#include <openssl/err.h>
#include <openssl/evp.h>

#include "shared/crypto/OpenSslErrors.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"

namespace Crypto {

namespace {

constexpr const char* logTag = "Crypto";

// The library takes int lengths; larger inputs go through in slices of whole blocks.
constexpr std::size_t maximumSlice = 1u << 30;

const EVP_CIPHER* cipherFor(int algorithm)
{
    switch (algorithm) {
    case Transformer::algorithmAes256Cbc:
        return EVP_aes_256_cbc();
    case Transformer::algorithmChaCha20:
        return EVP_chacha20();
    default:
        return nullptr;
    }
}

} // namespace

// Reads n bytes from the table as if it were a ring. With a table of 100 bytes, offset 95 and n =
// 16, it copies 5 bytes from the end and 11 from the start. An offset equal to the table size
// takes everything from the start.
bool copyWrapped(unsigned char* destination, const unsigned char* table, std::size_t offset, std::size_t n,
                 std::size_t tableSize)
{
    if (offset > tableSize || n > tableSize || table == nullptr)
        return false;
    if (offset + n < tableSize) {
        std::memcpy(destination, table + offset, n);
        return true;
    }
    const std::size_t tail = tableSize - offset;
    std::memcpy(destination, table + offset, tail);
    std::memcpy(destination + tail, table, n - tail);
    return true;
}

Transformer::Transformer(int direction, int algorithm, const unsigned char* key, uint64_t keyBits)
    : algorithm_(algorithm), keyBits_(keyBits)
{
    if (key != nullptr && keyBits == sizeof(key_) * 8)
        std::memcpy(key_, key, sizeof(key_));
    context_ = EVP_CIPHER_CTX_new();
    const EVP_CIPHER* cipher = cipherFor(algorithm);
    // The tests run left to right, so the library is only called with a context, cipher and
    // full-size key. The IV stays null here because restart supplies one per message. Only CBC
    // needs padding.
    const bool usable =
        context_ != nullptr && cipher != nullptr && key != nullptr && keyBits == sizeof(key_) * 8
        && (direction == directionEncrypt || direction == directionDecrypt)
        && EVP_CipherInit_ex2(context_, cipher, key_, nullptr, direction == directionEncrypt ? 1 : 0, nullptr) == 1
        && (algorithm != algorithmAes256Cbc || EVP_CIPHER_CTX_set_padding(context_, 1) == 1);
    if (!usable) {
        // A check that failed before any library call leaves no error code, so that case gets a
        // message of its own.
        if (const unsigned long code = ERR_get_error())
            logOpenSslError(code);
        else
            getLogger()->e(logTag, "cannot set up cipher %d with a %llu-bit key", algorithm,
                           static_cast<unsigned long long>(keyBits));
        ERR_clear_error();
        return;
    }
    // Reached only after a complete set-up; the direction tests in process and encryptSources rely
    // on that.
    direction_ = direction;
}

Transformer::~Transformer()
{
    EVP_CIPHER_CTX_free(context_);
    // Unlike a plain memset before destruction, OPENSSL_cleanse is not optimised away.
    OPENSSL_cleanse(key_, sizeof(key_));
    OPENSSL_cleanse(currentIv_, sizeof(currentIv_));
}

void Transformer::setIvTable(const unsigned char* table, std::size_t size)
{
    // Only the pointer is kept, so the table must stay alive and unchanged while in use. Null or
    // size 0 returns to sending the full IV.
    if (table == nullptr || size == 0) {
        ivTable_ = nullptr;
        ivTableSize_ = 0;
    } else {
        ivTable_ = table;
        ivTableSize_ = size;
    }
}

bool Transformer::makeIv(unsigned char* output)
{
    if (ivTable_ == nullptr) {
        if (randomBytes(output, ivSize) != 1)
            return false;
        std::memcpy(currentIv_, output, ivSize);
        return true;
    }
    unsigned char draw[2];
    if (!ivTableUsable() || randomBytes(draw, sizeof draw) != 1)
        return false;
    // The draw is at most 65535, so the offset fits the two-byte field whatever the table size.
    // With 1000 bytes, a draw of 2500 gives offset 500.
    const std::size_t offset = Utils::readLittleEndian16(draw) % ivTableSize_;
    if (!copyWrapped(currentIv_, ivTable_, offset, ivSize, ivTableSize_))
        return false;
    // The byte order has to match the readBigEndian16 in decrypt, or the peer would take its IV
    // from another place in the table.
    Utils::writeBigEndian16(output, static_cast<std::uint16_t>(offset));
    return true;
}

bool Transformer::restart(const unsigned char* iv)
{
    // Null cipher and key and a direction of -1 keep what the constructor set; only the IV is
    // replaced.
    if (EVP_CipherInit_ex2(context_, nullptr, nullptr, iv, -1, nullptr) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Transformer::update(const unsigned char* input, std::size_t length, unsigned char* output, std::size_t& written)
{
    while (length > 0) {
        // A slice of 2^30 fits the library's int length and is a multiple of the 16-byte AES
        // block.
        const std::size_t slice = length < maximumSlice ? length : maximumSlice;
        int n = 0;
        if (EVP_CipherUpdate(context_, output + written, &n, input, static_cast<int>(slice)) != 1) {
            ERR_clear_error();
            return false;
        }
        // n can differ from slice, since CBC holds back an incomplete block: 20 bytes in give 16
        // out, and the rest follows with later input or the final step.
        written += static_cast<std::size_t>(n);
        input += slice;
        length -= slice;
    }
    return true;
}

std::size_t Transformer::process(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                                 unsigned char* output)
{
    if (direction_ == directionNone) {
        getLogger()->f(logTag, "no crypto");
        return 0;
    }
    if (output == nullptr || (input == nullptr && length > 0) || !ivTableUsable())
        return 0;
    return direction_ == directionEncrypt ? encrypt(input, length, clearPrefixLength, output)
                                          : decrypt(input, length, clearPrefixLength, output);
}

std::size_t Transformer::encrypt(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                                 unsigned char* output)
{
    // Keeps length - clearPrefixLength below from wrapping around.
    if (clearPrefixLength > length)
        return 0;
    // This writes the IV field into output before input is read, so input must not share those
    // bytes.
    if (!makeIv(output) || !restart(currentIv_))
        return 0;
    const std::size_t fieldSize = ivFieldSize();
    if (clearPrefixLength > 0)
        std::memcpy(output + fieldSize, input, clearPrefixLength);
    unsigned char* cipherText = output + fieldSize + clearPrefixLength;
    std::size_t written = 0;
    if (!update(input + clearPrefixLength, length - clearPrefixLength, cipherText, written))
        return 0;
    int n = 0;
    // CBC adds 1 to 16 padding bytes here, so a 32-byte payload becomes 48 and output needs room
    // for them. ChaCha20 adds none.
    if (EVP_CipherFinal_ex(context_, cipherText + written, &n) != 1) {
        ERR_clear_error();
        return 0;
    }
    return fieldSize + clearPrefixLength + written + static_cast<std::size_t>(n);
}

std::size_t Transformer::decrypt(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                                 unsigned char* output)
{
    const std::size_t fieldSize = ivFieldSize();
    // Padded CBC has at least one block even for an empty payload: a 2-byte field and a 4-byte
    // prefix make the minimum 22. The prefix test below also refuses a prefix so large that this
    // sum wrapped.
    const std::size_t minimum = fieldSize + clearPrefixLength + (algorithm_ == algorithmAes256Cbc ? 16 : 0);
    if (clearPrefixLength > length || length < minimum)
        return 0;
    if (ivTable_ != nullptr) {
        // The offset comes from the message; copyWrapped refuses one beyond the table size.
        const std::size_t offset = Utils::readBigEndian16(input);
        if (!copyWrapped(currentIv_, ivTable_, offset, ivSize, ivTableSize_))
            return 0;
    } else {
        std::memcpy(currentIv_, input, ivSize);
    }
    if (!restart(currentIv_))
        return 0;
    // The IV field is not passed on, so the result starts with the prefix and the plain text
    // follows directly.
    if (clearPrefixLength > 0)
        std::memcpy(output, input + fieldSize, clearPrefixLength);
    std::size_t written = 0;
    const std::size_t start = fieldSize + clearPrefixLength;
    if (!update(input + start, length - start, output + clearPrefixLength, written))
        return 0;
    int n = 0;
    // For CBC this checks and strips the padding. On failure output already holds decrypted bytes,
    // so callers must go by the returned length.
    if (EVP_CipherFinal_ex(context_, output + clearPrefixLength + written, &n) != 1) {
        ERR_clear_error();
        return 0;
    }
    return clearPrefixLength + written + static_cast<std::size_t>(n);
}

std::size_t Transformer::encryptSources(const Source* sources, std::size_t count, unsigned char* output)
{
    if (direction_ != directionEncrypt) {
        getLogger()->f(logTag, "encryptSources called but this is a decryptor!");
        return 0;
    }
    if (output == nullptr || (sources == nullptr && count > 0) || !ivTableUsable())
        return 0;
    if (!makeIv(output) || !restart(currentIv_))
        return 0;
    const std::size_t fieldSize = ivFieldSize();
    std::size_t written = 0;
    // written and the cipher state carry over between sources, so "ab" and "c" encrypt as the
    // single message "abc", which decrypts with a clear prefix of 0.
    for (std::size_t i = 0; i < count; ++i) {
        if (sources[i].bytes == nullptr && sources[i].length > 0)
            return 0;
        if (!update(sources[i].bytes, sources[i].length, output + fieldSize, written))
            return 0;
    }
    int n = 0;
    if (EVP_CipherFinal_ex(context_, output + fieldSize + written, &n) != 1) {
        ERR_clear_error();
        return 0;
    }
    return fieldSize + written + static_cast<std::size_t>(n);
}

} // namespace Crypto

Crypto::Transformer* newEncryptor(int algorithm, const unsigned char* key, uint64_t keyBits)
{
    // Null means that allocation failed. A cipher that could not be set up still gives an object,
    // whose process call returns 0. The caller owns the result.
    return new (std::nothrow) Crypto::Transformer(Crypto::Transformer::directionEncrypt, algorithm, key, keyBits);
}

Crypto::Transformer* newDecryptor(int algorithm, const unsigned char* key, uint64_t keyBits)
{
    return new (std::nothrow) Crypto::Transformer(Crypto::Transformer::directionDecrypt, algorithm, key, keyBits);
}
