// Process-wide state of the crypto layer: OpenSSL set up in a controlled environment, the lookups
// that resolve "@certstore://" references, TLS client contexts (restricted in FIPS mode), the
// cached trusted roots of the operating system and the FIPS provider.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/OpenSslErrors.hpp"
#include "shared/text/IClock.hpp"

typedef struct x509_store_st X509_STORE;
typedef struct ssl_method_st SSL_METHOD;

namespace Crypto {

// Resolves an element id of the open certificate store to its PEM text; false when unknown.
using ElementLookup = bool (*)(const std::string& elementId, std::string& pemText);

// Removes the OpenSSL environment variables (configuration, modules, certificate locations, CPU
// capability mask, random seed file, QUIC tracing) and initialises libcrypto without reading any
// configuration file. Only the first call does anything: later ones return the first result and
// keep the first lookups.
bool initialize(ElementLookup certificateLookup, ElementLookup keyLookup);
// Clears the set-up (a later initialize sets up again) and drops the cached roots. A FIPS load
// that was tried stays tried for the process's life.
void shutdown();
bool isInitialized();
bool isFipsValidated();

// The lookups kept by initialize; false (and an empty text) when none is registered.
bool lookupCertificateElement(const std::string& elementId, std::string& pemText);
bool lookupKeyElement(const std::string& elementId, std::string& pemText);

// Whether TLS verification adds the operating system's trusted roots (on by default).
void setUseOsTrustStore(bool on);
bool usesOsTrustStore();
// The system stores to read roots from; null gives the default list ("ROOT").
void setOsCertificateStoreNames(const std::vector<std::string>* names);
// Adds the cached system roots to store, building the cache when it is missing or older than 60 s.
void appendCachedCaCertificates(X509_STORE* store);
// Appends copies of the cached system roots; the caller frees them.
void copyCachedCaCertificates(CertificateList* list);
// The clock the root cache ages by; null restores the real one.
void setCacheClockForTesting(IClock* clock);

// A TLS context for method; in FIPS mode limited to TLS 1.3 with the FIPS groups and ciphersuites.
// Null when it cannot be made or restricted.
SSL_CTX* newSslCtx(const SSL_METHOD* method);

// Loads the FIPS provider module "vtq-fips.so" from directory and makes it the only source of
// algorithms. At most one attempt per process, and only after initialize. Any failing step leaves
// the process on the default provider and returns false. debug is accepted and unused.
bool loadFipsProvider(const char* directory, bool debug, const char* groups, const char* ciphersuites);

// OpenSSL's version text, "unknown" when empty.
std::string openSslVersion();

} // namespace Crypto
