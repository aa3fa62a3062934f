// SHA-256 signatures made with a certificate's private key, fed incrementally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace Crypto {

class Signer {
public:
    Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    virtual ~Signer();

    // Certificate and private key as PEM text or references. Drops whatever an earlier run left.
    // False, with nothing logged, when either does not load or signing cannot start.
    bool init(const char* certificate, const char* privateKey);
    // An already parsed private key (a reference is taken) and the resolved certificate text: no
    // parsing per signature.
    bool init(EVP_PKEY* privateKey, const std::string& certificatePem);
    bool update(const void* bytes, std::size_t n);
    // Makes the signature: signatureBytes(), signatureLength() and signatureHex().
    bool finalize();
    // Frees certificate, key, context and signature; the texts stay.
    void reset();

    // The certificate text given to init, references resolved.
    const std::string& certificatePem() const { return certificatePem_; }
    const std::string& signatureHex() const { return signatureHex_; }
    const unsigned char* signatureBytes() const { return signature_; }
    uint64_t signatureLength() const { return signatureLength_; }

private:
    bool startSigning();

    X509* certificate_ = nullptr;
    EVP_PKEY* privateKey_ = nullptr;
    EVP_MD_CTX* context_ = nullptr;
    const EVP_MD* digest_ = nullptr;
    unsigned char* signature_ = nullptr;
    uint64_t signatureLength_ = 0;
    std::string certificatePem_;
    std::string signatureHex_;
};

} // namespace Crypto
