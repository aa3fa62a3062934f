// Incremental SHA-256 over any number of buffers: used for certificate store integrity and for
// the stable identifiers of advertised groups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace Crypto {

class Digester {
public:
    Digester() = default;
    Digester(const Digester&) = delete;
    Digester& operator=(const Digester&) = delete;
    virtual ~Digester();

    // Starts a SHA-256 digest; whatever an earlier run left is dropped first.
    bool init();
    bool update(const void* bytes, std::size_t n);
    // Finishes the digest into digestBytes() (32 bytes) and digestHex().
    bool finalize();
    // Frees the context and the digest; init starts again.
    void reset();

    const unsigned char* digestBytes() const { return digest_; }
    uint32_t digestSize() const { return digestSize_; }
    const std::string& digestHex() const { return digestHex_; }

private:
    bool fail();

    EVP_MD_CTX* context_ = nullptr;
    unsigned char* digest_ = nullptr;
    uint32_t digestSize_ = 0;
    std::string digestHex_;
};

} // namespace Crypto
