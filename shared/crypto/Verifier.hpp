// Verification of SHA-256 signatures against a certificate's public key, fed incrementally.
#pragma once

#include <cstddef>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace Crypto {

class Verifier {
public:
    Verifier() = default;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    virtual ~Verifier();

    // Certificate as PEM text or a reference. Drops whatever an earlier run left.
    bool init(const char* certificate);
    bool update(const void* bytes, std::size_t n);
    // True only when the signature matches everything fed since init.
    bool verify(const void* signature, std::size_t n);
    void reset();

private:
    X509* certificate_ = nullptr;
    EVP_PKEY* publicKey_ = nullptr;
    EVP_MD_CTX* context_ = nullptr;
    const EVP_MD* digest_ = nullptr;
};

} // namespace Crypto
