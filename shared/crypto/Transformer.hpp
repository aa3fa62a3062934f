// Symmetric encryption of whole packets, files and datagrams with the system's IV scheme.
//
// Encrypted layout: the IV field (the 16 IV bytes, or with an IV table the 2-byte big-endian
// offset of the IV in the table), then the clear prefix copied unchanged, then the ciphertext.
// AES-256-CBC pads with PKCS#7 (1..16 bytes more); ChaCha20 adds nothing, and its 16 IV bytes are
// a 32-bit little-endian block counter followed by the 96-bit nonce.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shared/crypto/ITransformer.hpp"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Crypto {

class Transformer : public ITransformer {
public:
    static constexpr int directionNone = 0;
    static constexpr int directionEncrypt = 1;
    static constexpr int directionDecrypt = 2;
    static constexpr int algorithmAes256Cbc = 1;
    static constexpr int algorithmChaCha20 = 2;
    static constexpr std::size_t ivSize = 16;

    // One piece of a gathered plaintext.
    struct Source {
        const unsigned char* bytes;
        uint32_t length;
    };

    // Unusable (direction 0) unless the algorithm is known, the key present and keyBits 256.
    Transformer(int direction, int algorithm, const unsigned char* key, uint64_t keyBits);
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;
    ~Transformer() override;

    // Encrypts or decrypts as made. Output room: encrypting, IV field + input + 16; decrypting,
    // input + 16. Returns the output length, 0 on any failure (including a clear prefix longer
    // than the input, a damaged or short input, or a failed random draw for the IV).
    std::size_t process(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                        unsigned char* output) override;
    // Encrypts the sources as one plaintext behind a fresh IV field (no clear prefix).
    std::size_t encryptSources(const Source* sources, std::size_t count, unsigned char* output);

    // A circular table of IV material shared by both ends, owned by the caller and kept alive
    // while this transformer uses it; null or 0 detaches. A table under 16 bytes makes every
    // call fail.
    void setIvTable(const unsigned char* table, std::size_t size);

    int direction() const { return direction_; }
    int algorithm() const { return algorithm_; }

    // Draws an IV, writes the IV field at output and keeps the IV; false when the random
    // generator fails.
    bool makeIv(unsigned char* output);

private:
    std::size_t ivFieldSize() const { return ivTable_ != nullptr ? 2 : ivSize; }
    bool ivTableUsable() const { return ivTable_ == nullptr || ivTableSize_ >= ivSize; }
    bool restart(const unsigned char* iv);
    bool update(const unsigned char* input, std::size_t length, unsigned char* output, std::size_t& written);
    std::size_t encrypt(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                        unsigned char* output);
    std::size_t decrypt(const unsigned char* input, std::size_t length, std::size_t clearPrefixLength,
                        unsigned char* output);

    int direction_ = directionNone;
    int algorithm_ = 0;
    unsigned char key_[32] = {};
    uint64_t keyBits_ = 0;
    EVP_CIPHER_CTX* context_ = nullptr;
    const unsigned char* ivTable_ = nullptr;
    std::size_t ivTableSize_ = 0;
    unsigned char currentIv_[ivSize] = {};
};

// Copies n bytes of a circular table starting at offset into destination: false when offset lies
// beyond the table or the table is shorter than n. An offset equal to the size reads from the start.
bool copyWrapped(unsigned char* destination, const unsigned char* table, std::size_t offset, std::size_t n,
                 std::size_t tableSize);

} // namespace Crypto

// The caller owns the result (deleted through the virtual destructor); a transformer that could
// not be set up is returned with direction 0 and fails every call.
Crypto::Transformer* newEncryptor(int algorithm, const unsigned char* key, uint64_t keyBits);
Crypto::Transformer* newDecryptor(int algorithm, const unsigned char* key, uint64_t keyBits);
