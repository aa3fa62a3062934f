#include "engine/timeline/EventSigner.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

#include "shared/crypto/Certificates.hpp"

std::shared_ptr<const EventSigner::Key> EventSigner::Key::load(const std::string& certificate,
                                                               const std::string& privateKey)
{
    if (certificate.empty() || privateKey.empty())
        return nullptr;
    // Read once: the certificate the files carry is the one the key was checked against, whatever
    // happens to the file meanwhile.
    std::string certificatePem = certificate;
    Crypto::resolveCertificateReference(certificatePem);
    X509* parsedCertificate = nullptr;
    EVP_PKEY* parsedKey = nullptr;
    std::string error;
    if (!Crypto::loadCertificateAndKey(certificatePem.c_str(), privateKey.c_str(), &parsedCertificate, nullptr,
                                       &parsedKey, error))
        return nullptr;
    // A key of another certificate would sign files whose signature never checks against the
    // certificate they carry.
    const bool belongs = parsedKey != nullptr && X509_check_private_key(parsedCertificate, parsedKey) == 1;
    X509_free(parsedCertificate);
    if (!belongs) {
        EVP_PKEY_free(parsedKey);
        return nullptr;
    }
    std::shared_ptr<Key> key(new Key());
    key->privateKey_ = parsedKey;
    key->certificatePem_ = std::move(certificatePem);
    return key;
}

EventSigner::Key::~Key()
{
    EVP_PKEY_free(privateKey_);
}

EventSigner::~EventSigner()
{
    signer_.reset();
}

bool EventSigner::begin(const char* certificatePem, const char* privateKeyPem)
{
    if (certificatePem == nullptr || privateKeyPem == nullptr)
        return false;
    return signer_.init(certificatePem, privateKeyPem);
}

bool EventSigner::begin(const Key& key)
{
    return signer_.init(key.privateKey_, key.certificatePem_);
}

void EventSigner::reset()
{
    signer_.reset();
}

void EventSigner::update(const uint8_t* bytes, size_t length)
{
    if (failed_)
        return;
    if (length == 0)
        return; // nothing to sign; a null pointer with no bytes is not a failure
    if (!signer_.update(bytes, length))
        failed_ = true;
}

void EventSigner::finish()
{
    if (!failed_ && !signer_.finalize())
        failed_ = true;
}

const char* EventSigner::certificatePem() const
{
    return failed_ ? nullptr : signer_.certificatePem().c_str();
}

const char* EventSigner::signatureHex() const
{
    return failed_ ? nullptr : signer_.signatureHex().c_str();
}
