/*
 * Checks a SHA-256 signature over data that arrives in pieces, using the public key from a
 * certificate. init must succeed first, then update feeds the data in order and verify gives the
 * verdict; without a context both return false. The OpenSSL objects live in the members until
 * reset frees them.
 */
#include "shared/crypto/Verifier.hpp"

#include <string>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/crypto/Certificates.hpp"

namespace Crypto {

Verifier::~Verifier()
{
    reset();
}

bool Verifier::init(const char* certificate)
{
    reset();
    std::string error;
    if (!loadCertificateAndKey(certificate, nullptr, &certificate_, &publicKey_, nullptr, error))
        return false;
    context_ = EVP_MD_CTX_new();
    digest_ = EVP_get_digestbyname("SHA256");
    const bool ok = context_ != nullptr && digest_ != nullptr
                    && EVP_DigestVerifyInit(context_, nullptr, digest_, nullptr, publicKey_) == 1;
    if (!ok) {
        ERR_clear_error();
        reset();
    }
    return ok;
}

bool Verifier::update(const void* bytes, std::size_t n)
{
    if (context_ == nullptr)
        return false;
    // Tested before the pointer, so an empty piece may come with a null pointer.
    if (n == 0)
        return true;
    if (bytes == nullptr || EVP_DigestVerifyUpdate(context_, bytes, n) != 1) {
        ERR_clear_error();
        return false;
    }
    return true;
}

bool Verifier::verify(const void* signature, std::size_t n)
{
    if (context_ == nullptr || signature == nullptr)
        return false;
    // Only 1 means a match; 0 is a mismatch and negative values are errors.
    const bool ok = EVP_DigestVerifyFinal(context_, static_cast<const unsigned char*>(signature), n) == 1;
    ERR_clear_error();
    return ok;
}

void Verifier::reset()
{
    X509_free(certificate_);
    certificate_ = nullptr;
    EVP_PKEY_free(publicKey_);
    publicKey_ = nullptr;
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
    // Not freed, because OpenSSL owns the digest that the lookup returned.
    digest_ = nullptr;
}

} // namespace Crypto
