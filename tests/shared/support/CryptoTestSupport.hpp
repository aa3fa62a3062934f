// Helpers for tests of the crypto layer: certificates and keys made at test time, the lookups that
// resolve "@certstore://" references from a map the test fills, the OpenSSL command-line program
// as an independent check, and running a piece of a test in a process of its own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/crypto/CryptoSetup.hpp"

namespace CryptoTestSupport {

// Key material made with the library directly, so tests do not depend on the code under test.
struct Identity {
    std::string certificatePem;
    std::string keyPem;
    X509* certificate = nullptr; // owned
    EVP_PKEY* key = nullptr; // owned

    Identity() = default;
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;
    Identity(Identity&& other) noexcept { *this = std::move(other); }
    Identity& operator=(Identity&& other) noexcept
    {
        std::swap(certificatePem, other.certificatePem);
        std::swap(keyPem, other.keyPem);
        std::swap(certificate, other.certificate);
        std::swap(key, other.key);
        return *this;
    }
    ~Identity()
    {
        X509_free(certificate);
        EVP_PKEY_free(key);
    }
};

struct IdentityOptions {
    bool rsa = false; // RSA 2048, else EC P-256
    std::vector<std::pair<std::string, std::string>> subject{{"CN", "test"}};
    uint64_t serial = 1;
    std::string notBefore{}; // ASN.1 text such as "20200101000000Z"; empty: now - 1 day
    std::string notAfter{}; // empty: now + 30 days
    const Identity* issuer = nullptr; // null: self-signed
    EVP_PKEY* signingKey = nullptr; // overrides the issuer's (or own) key for the signature
};

inline std::string pemOf(X509* cert)
{
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

inline std::string pemOfKey(EVP_PKEY* key, const char* password = nullptr)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (password != nullptr)
        PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(), reinterpret_cast<const unsigned char*>(password),
                                 static_cast<int>(std::string(password).size()), nullptr, nullptr);
    else
        PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(n));
    BIO_free(bio);
    return text;
}

inline Identity makeIdentity(const IdentityOptions& options = {})
{
    Identity id;
    id.key = options.rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, X509_VERSION_3);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), options.serial);
    X509_NAME* name = X509_NAME_new();
    for (const auto& [field, value] : options.subject)
        X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
    X509_set_subject_name(cert, name);
    X509_set_issuer_name(cert, options.issuer != nullptr ? X509_get_subject_name(options.issuer->certificate) : name);
    X509_NAME_free(name);
    if (options.notBefore.empty())
        X509_gmtime_adj(X509_getm_notBefore(cert), -86400);
    else
        ASN1_TIME_set_string_X509(X509_getm_notBefore(cert), options.notBefore.c_str());
    if (options.notAfter.empty())
        X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 86400);
    else
        ASN1_TIME_set_string_X509(X509_getm_notAfter(cert), options.notAfter.c_str());
    X509_set_pubkey(cert, id.key);
    EVP_PKEY* signer = options.signingKey != nullptr ? options.signingKey
                       : options.issuer != nullptr   ? options.issuer->key
                                                     : id.key;
    X509_sign(cert, signer, EVP_sha256());
    id.certificate = cert;
    id.certificatePem = pemOf(cert);
    id.keyPem = pemOfKey(id.key);
    return id;
}

// A certificate that may issue others: the identity of the options, marked a CA (basic
// constraints "CA:TRUE") and signed again.
inline Identity makeCaIdentity(const IdentityOptions& options)
{
    Identity ca = makeIdentity(options);
    X509_EXTENSION* constraints = X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
    X509_add_ext(ca.certificate, constraints, -1);
    X509_EXTENSION_free(constraints);
    EVP_PKEY* signer = options.signingKey != nullptr ? options.signingKey
                       : options.issuer != nullptr   ? options.issuer->key
                                                     : ca.key;
    X509_sign(ca.certificate, signer, EVP_sha256());
    ca.certificatePem = pemOf(ca.certificate);
    return ca;
}

// "@certstore://" references resolve from these maps. Crypto::initialize keeps the lookups of its
// first call only, so every test registers the same forwarding pair through initializeCrypto().
struct Lookups {
    std::mutex mutex;
    std::map<std::string, std::string> certificates;
    std::map<std::string, std::string> keys;
    // When set, references resolve through these instead of the maps (a certificate store under test).
    Crypto::ElementLookup certificateTarget = nullptr;
    Crypto::ElementLookup keyTarget = nullptr;
};

inline Lookups& lookups()
{
    static Lookups l;
    return l;
}

inline bool lookupIn(std::map<std::string, std::string>& map, const std::string& id, std::string& out)
{
    std::lock_guard<std::mutex> lock(lookups().mutex);
    auto it = map.find(id);
    if (it == map.end())
        return false;
    out = it->second;
    return true;
}

// The target is called without the maps' mutex held: it takes locks of its own.
inline Crypto::ElementLookup lookupTarget(Crypto::ElementLookup Lookups::*which)
{
    std::lock_guard<std::mutex> lock(lookups().mutex);
    return lookups().*which;
}

inline bool forwardCertificateLookup(const std::string& id, std::string& out)
{
    if (Crypto::ElementLookup target = lookupTarget(&Lookups::certificateTarget))
        return target(id, out);
    return lookupIn(lookups().certificates, id, out);
}

inline bool forwardKeyLookup(const std::string& id, std::string& out)
{
    if (Crypto::ElementLookup target = lookupTarget(&Lookups::keyTarget))
        return target(id, out);
    return lookupIn(lookups().keys, id, out);
}

inline bool initializeCrypto()
{
    return Crypto::initialize(forwardCertificateLookup, forwardKeyLookup);
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The OpenSSL command-line program of the build we link, an independent implementation of the
// formats we produce; empty when it is missing.
inline std::string opensslProgram()
{
    struct stat st;
    if (::stat(OSTREL_OPENSSL_PROGRAM, &st) == 0)
        return OSTREL_OPENSSL_PROGRAM;
    return {};
}

// Runs a shell command line (arguments the test made itself) and returns its exit status and
// standard output.
inline std::pair<int, std::string> runCommand(const std::string& commandLine)
{
    // The program must not pick up a configuration from the environment either.
    const std::string line = "env -u OPENSSL_CONF " + commandLine;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr)
        return {-1, {}};
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

} // namespace CryptoTestSupport
