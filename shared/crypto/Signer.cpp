/*
 * Signs data fed in pieces with SHA-256 and a private key. Both init forms drop the previous run,
 * store key and certificate text and end in startSigning, which prepares the context; update then
 * feeds it and finalize yields the signature as bytes and as hex. Without a key and context, as
 * before init or after reset, update and finalize return false.
 */
#include "shared/crypto/Signer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/crypto/Certificates.hpp"
#include "shared/text/Encoding.hpp"

namespace Crypto {

Signer::~Signer()
{
    reset();
}

bool Signer::init(const char* certificate, const char* privateKey)
{
    reset();
    certificatePem_.clear();
    signatureHex_.clear();
    std::string error;
    if (!loadCertificateAndKey(certificate, privateKey, &certificate_, nullptr, &privateKey_, error))
        return false;
    certificatePem_ = certificate;
    resolveCertificateReference(certificatePem_);
    return startSigning();
}

bool Signer::init(EVP_PKEY* privateKey, const std::string& certificatePem)
{
    reset();
    certificatePem_.clear();
    signatureHex_.clear();
    // The extra reference lets reset free privateKey_ the same way after either init, while the
    // caller keeps its own.
    if (privateKey == nullptr || EVP_PKEY_up_ref(privateKey) != 1)
        return false;
    privateKey_ = privateKey;
    certificatePem_ = certificatePem;
    return startSigning();
}

bool Signer::startSigning()
{
    context_ = EVP_MD_CTX_new();
    digest_ = EVP_get_digestbyname("SHA256");
    const bool ok = context_ != nullptr && digest_ != nullptr && privateKey_ != nullptr
                    && EVP_DigestInit_ex(context_, digest_, nullptr) == 1
                    && EVP_DigestSignInit(context_, nullptr, digest_, nullptr, privateKey_) == 1;
    if (!ok) {
        ERR_clear_error();
        // Dropping the key and context makes later update and finalize calls fail.
        reset();
    }
    return ok;
}

bool Signer::update(const void* bytes, std::size_t n)
{
    if (context_ == nullptr || privateKey_ == nullptr)
        return false;
    if (n == 0)
        return true;
    if (bytes == nullptr || EVP_DigestSignUpdate(context_, bytes, n) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Signer::finalize()
{
    if (context_ == nullptr || privateKey_ == nullptr)
        return false;
    std::size_t length = 0;
    // With a null buffer this only asks for the largest possible size. The second call writes the
    // signature and sets length to the real size, which can be smaller, for example with ECDSA.
    if (EVP_DigestSignFinal(context_, nullptr, &length) != 1 || length == 0) {
        ERR_clear_error();
        return false;
    }
    // Pointers obtained earlier from signatureBytes() are invalid from here on.
    delete[] signature_;
    signature_ = new unsigned char[length];
    if (EVP_DigestSignFinal(context_, signature_, &length) != 1) {
        ERR_clear_error();
        delete[] signature_;
        signature_ = nullptr;
        signatureLength_ = 0;
        return false;
    }
    signatureLength_ = length;
    signatureHex_ = Utils::hexEncode(signature_, length);
    return true;
}

void Signer::reset()
{
    // The free functions accept null and each pointer is nulled afterwards, so reset may run
    // repeatedly. digest_ is a library table entry and is not freed.
    X509_free(certificate_);
    certificate_ = nullptr;
    EVP_PKEY_free(privateKey_);
    privateKey_ = nullptr;
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
    digest_ = nullptr;
    delete[] signature_;
    signature_ = nullptr;
    signatureLength_ = 0;
}

} // namespace Crypto
