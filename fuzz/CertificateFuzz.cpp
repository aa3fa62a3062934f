// Feeds arbitrary bytes to the certificate loaders and the certificate description: as PEM text
// (single certificate, chains, certificate with key), as DER certificates (which reach the
// descriptor code with odd names, serials and times far more often than PEM does). PKCS#12 is left
// out: a bundle may name any iteration count, and one input could then run for hours. Besides
// crashes and leaks, it checks the promises callers rely on.
#include "shared/crypto/Certificates.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void describe(X509* cert)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    check(Crypto::fillCertificateDescriptor(cert, descriptor));
    check(descriptor.fingerprint.empty() || descriptor.fingerprint.size() == 59);
    const std::string text = Crypto::describeCertificate(cert);
    check(text.rfind("subject..........: [", 0) == 0 && text.back() == ']');
    (void)Crypto::checkCertificateTimes(cert);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool asText = (data[0] & 1) == 0;
    const unsigned char* bytes = data + 1;
    const size_t length = size - 1;

    if (asText) {
        // Text; a leading '@' would name a file of this machine, which is not what is fuzzed here.
        std::string text(reinterpret_cast<const char*>(bytes), length);
        if (!text.empty() && text[0] == '@')
            text[0] = '-';
        if (Crypto::CertificateList* list = Crypto::loadCertificatesFromPem(text)) {
            check(!list->empty());
            for (X509* cert : *list)
                describe(cert);
            Crypto::freeCertificateList(list);
        }
        X509* cert = nullptr;
        EVP_PKEY* pub = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        if (Crypto::loadCertificateAndKey(text.c_str(), text.c_str(), &cert, &pub, &key, error)) {
            check(cert != nullptr && pub != nullptr && key != nullptr);
            check(!Crypto::privateKeyToPem(key).empty());
        } else {
            check(cert == nullptr && pub == nullptr && key == nullptr);
        }
        Crypto::freeCertificate(cert);
        Crypto::freeKey(pub);
        Crypto::freeKey(key);
        (void)Crypto::describeCertificatePem(text);
    } else {
        const unsigned char* p = bytes;
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(length))) {
            describe(cert);
            X509_free(cert);
        }
    }
    ERR_clear_error();
    return 0;
}
