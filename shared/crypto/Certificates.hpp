// Certificates, keys and the references that stand for them.
//
// Wherever a certificate or a private key is configured it may be PEM text or a reference:
// "@certstore://<id>" (an element of the open certificate store, through the lookups kept by
// Crypto::initialize), "@file://<name>" or "@<name>" (the content of a file). Nothing here logs;
// failures come back as the result and an error text naming the failing OpenSSL step.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "shared/descriptors/CertificateDescriptors.hpp"

class ByteArray;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct asn1_string_st ASN1_TIME;

namespace Crypto {

// Owned certificates; free with clearCertificateList / freeCertificateList.
using CertificateList = std::vector<X509*>;

// Replace a reference by the text it stands for (empty when it cannot be resolved), then turn every
// CR LF into LF. Any other text, including "@scheme://..." of another scheme, is only normalised.
// A referenced file must be a regular file of at most 16 MiB.
void resolveCertificateReference(std::string& text);
void resolveKeyReference(std::string& text);

// Loads the first certificate of the (resolved) certificate text, and on request its public key
// and the first private key of the (resolved) key text. A key text that is null or empty leaves
// *privateKey null and still succeeds. Encrypted keys are refused, never prompted for. On failure
// every output is null and error names the step: "PEM_read_bio_X509() failed",
// "X509_get_pubkey() failed", "PEM_read_bio_PrivateKey() failed". An empty certificate text fails
// without touching error.
bool loadCertificateAndKey(const char* certificateText, const char* keyText, X509** certificate, EVP_PKEY** publicKey,
                           EVP_PKEY** privateKey, std::string& error);

// True when the (resolved) key text holds a private key that belongs to the first certificate of
// the (resolved) certificate text. Otherwise false with error naming the failure: the load errors
// above, "no private key" for an empty key text, or "X509_check_private_key() failed" for a key
// of another certificate. What cannot pass here can never make a signature that verifies.
bool checkCertificateAndKey(const char* certificateText, const char* keyText, std::string& error);
// The error checkCertificateAndKey gives for a key of another certificate.
inline constexpr const char* keyOfAnotherCertificate = "X509_check_private_key() failed";

// The first certificate of the resolved text, or null.
X509* loadCertificateFromPem(const std::string& text);
// Every parsable certificate block of the resolved text, in order; null when there is none.
CertificateList* loadCertificatesFromPem(const std::string& text);
void clearCertificateList(CertificateList* list);
void freeCertificateList(CertificateList* list);
void freeCertificate(X509* certificate);
void freeKey(EVP_PKEY* key);

// A DER PKCS#12 bundle: its key and certificate; when the certificate is not paired with the key,
// the last certificate of the bundle's chain. Errors: "d2i_PKCS12_bio() failed",
// "PKCS12_parse() failed", or the refusal of a bundle that asks for too much key-derivation work
// (see Pkcs12WorkLimit.hpp).
bool loadPkcs12(const ByteArray& bytes, const char* password, X509** certificate, EVP_PKEY** privateKey,
                std::string& error);

// PEM texts; empty on failure. Private keys are written unencrypted in PKCS#8 form.
std::string certificateToPem(X509* certificate);
std::string privateKeyToPem(EVP_PKEY* key);

// 0 valid now, 1 not yet valid (or notBefore unreadable), 2 expired (or notAfter unreadable).
int checkCertificateTimes(X509* certificate);

// Issuer and subject match and the certificate's own key verifies its signature.
bool isSelfSigned(X509* certificate);

// As OpenSSL prints an ASN.1 time ("Jan  1 00:00:00 2030 GMT"); empty when it does not print.
std::string asn1TimeToText(const ASN1_TIME* time);
// The serial number's magnitude as upper-case hex pairs joined by separator (0: none); empty for 0.
std::string certificateSerialText(X509* certificate, char separator);

// Appends to the descriptor's texts and lists, so callers pass a cleared one. False only for a
// null certificate.
bool fillCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);
// Eight "label.........: [value]" lines joined by "\n"; "null certificate" when it cannot be described.
std::string describeCertificate(X509* certificate);
// As describeCertificate for a text or reference; the load error text when it does not load.
std::string describeCertificatePem(const std::string& certificateText);

// SHA-256 signature with privateKey (PKCS #1 v1.5 for RSA, DER ECDSA for EC keys).
bool signUsingCertificate(const void* bytes, std::size_t n, X509* certificate, EVP_PKEY* privateKey,
                          std::vector<unsigned char>& signature, std::string& error);
bool signUsingCertificatePem(const void* bytes, std::size_t n, const char* certificateText, const char* keyText,
                             std::vector<unsigned char>& signature, std::string& error);

// Installs the first certificate of the text, its key (checked against it, when a key text is
// given) and every further certificate of the text as the chain.
bool setSslCtxCertificate(SSL_CTX* context, const char* certificateText, const char* keyText, std::string& error);

} // namespace Crypto
