/*
 * Gives a certificate element value semantics although it owns a parsed OpenSSL certificate that
 * must be freed exactly once. Copies carry their own X509, and equality looks only at the stored
 * texts.
 */
#include "shared/crypto/CertStoreCertificate.hpp"

#include <new>

#include <openssl/x509.h>

namespace ConfigurationObjects {

void CertStoreCertificate::X509Free::operator()(X509* certificate) const
{
    X509_free(certificate);
}

namespace {

CertStoreCertificate::ParsedCertificate duplicate(const CertStoreCertificate::ParsedCertificate& parsed)
{
    // An element without a parsed certificate copies as one without; only a failed X509_dup
    // throws, so a copy never silently loses its certificate.
    if (!parsed)
        return {};
    X509* copy = X509_dup(parsed.get());
    if (copy == nullptr)
        throw std::bad_alloc();
    return CertStoreCertificate::ParsedCertificate(copy);
}

} // namespace

CertStoreCertificate::CertStoreCertificate(const CertStoreCertificate& other)
    : ConfigurationObject<CertStoreCertificate>(other), id(other.id), certificatePem(other.certificatePem),
      privateKeyPem(other.privateKeyPem), parsedCertificate(duplicate(other.parsedCertificate)), tags(other.tags)
{
}

CertStoreCertificate& CertStoreCertificate::operator=(const CertStoreCertificate& other)
{
    if (this != &other) {
        // Duplicated before any member changes, so running out of memory in X509_dup leaves this
        // element as it was.
        ParsedCertificate copy = duplicate(other.parsedCertificate);
        ConfigurationObject<CertStoreCertificate>::operator=(other);
        id = other.id;
        certificatePem = other.certificatePem;
        privateKeyPem = other.privateKeyPem;
        parsedCertificate = std::move(copy);
        tags = other.tags;
    }
    return *this;
}

bool CertStoreCertificate::operator==(const CertStoreCertificate& other) const
{
    return id == other.id && certificatePem == other.certificatePem && privateKeyPem == other.privateKeyPem
           && tags == other.tags;
}

} // namespace ConfigurationObjects
