#include "shared/platform/Platform.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>
#include <openssl/pem.h>
#include <openssl/quic.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

namespace OpenSslTests {

namespace {

TEST(OpenSsl, LinkedLibraryIs35)
{
    EXPECT_EQ(OPENSSL_VERSION_MAJOR, 3);
    EXPECT_EQ(OPENSSL_VERSION_MINOR, 5);
    // What is actually linked, not only the headers we compiled against.
    EXPECT_EQ(OPENSSL_version_major(), 3u);
    EXPECT_EQ(OPENSSL_version_minor(), 5u);
    EXPECT_EQ(OpenSSL_version_num() & 0xFFF00000UL, 0x30500000UL);
    EXPECT_EQ(std::string(OpenSSL_version(OPENSSL_VERSION)).rfind("OpenSSL 3.5.", 0), 0u)
        << OpenSSL_version(OPENSSL_VERSION);
}

TEST(OpenSsl, OffersTheQuicClientMethod)
{
    const SSL_METHOD* method = OSSL_QUIC_client_method();
    ASSERT_NE(method, nullptr);
    SSL_CTX* ctx = SSL_CTX_new(method);
    ASSERT_NE(ctx, nullptr);
    SSL* ssl = SSL_new(ctx);
    EXPECT_NE(ssl, nullptr);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
}

// Points SSL_CERT_FILE somewhere for one test and restores it afterwards.
class CertFileOverride {
public:
    explicit CertFileOverride(const char* path)
    {
        if (const char* old = std::getenv("SSL_CERT_FILE")) {
            had_ = true;
            old_ = old;
        }
        if (path != nullptr)
            ::setenv("SSL_CERT_FILE", path, 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }
    ~CertFileOverride()
    {
        if (had_)
            ::setenv("SSL_CERT_FILE", old_.c_str(), 1);
        else
            ::unsetenv("SSL_CERT_FILE");
    }

private:
    bool had_ = false;
    std::string old_;
};

int storeCertificateCount(X509_STORE* store)
{
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509)
            ++count;
    }
    return count;
}

TEST(Platform, AddOsRootCertificatesFromTheSystemBundle)
{
    const char* bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::ifstream in(bundle);
    if (!in)
        GTEST_SKIP() << bundle << " is not installed";
    std::stringstream text;
    text << in.rdbuf();
    size_t inBundle = 0;
    for (size_t pos = 0; (pos = text.str().find("-----BEGIN CERTIFICATE-----", pos)) != std::string::npos; ++pos)
        ++inBundle;

    CertFileOverride useSystemDefault(nullptr);
    std::vector<std::string> names;
    platformAddDefaultOsCertificateStores(names);
    X509_STORE* store = X509_STORE_new();
    const int added = platformAddOsRootCertificates(store, &names);
    EXPECT_GT(added, 0);
    EXPECT_EQ(static_cast<size_t>(added), inBundle);
    EXPECT_EQ(storeCertificateCount(store), added);

    // Asking for the same store twice counts every certificate again.
    const std::vector<std::string> twice{"ROOT", "ROOT"};
    X509_STORE* second = X509_STORE_new();
    EXPECT_EQ(platformAddOsRootCertificates(second, &twice), 2 * added);
    X509_STORE_free(second);
    X509_STORE_free(store);
}

TEST(Platform, AddOsRootCertificatesIgnoresUnknownStores)
{
    X509_STORE* store = X509_STORE_new();
    const std::vector<std::string> unknown{"MY", "root", ""};
    EXPECT_EQ(platformAddOsRootCertificates(store, &unknown), 0);
    EXPECT_EQ(storeCertificateCount(store), 0);
    const std::vector<std::string> root{"ROOT"};
    EXPECT_EQ(platformAddOsRootCertificates(nullptr, &root), 0);
    EXPECT_EQ(platformAddOsRootCertificates(store, nullptr), 0);
    X509_STORE_free(store);
}

std::string selfSignedPem(const char* commonName)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(size));
    BIO_free(bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    return pem;
}

TEST(Platform, AddOsRootCertificatesSkipsEntriesThatDoNotDecode)
{
    char path[] = "/tmp/ostrel-roots-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        std::ofstream out(path);
        out << "# a bundle with a broken entry between two good ones\n"
            << selfSignedPem("first root")
            << "-----BEGIN CERTIFICATE-----\nTm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n"
            << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
            << selfSignedPem("second root") << "-----BEGIN CERTIFICATE-----\nunterminated\n";
    }
    CertFileOverride useTestBundle(path);
    X509_STORE* store = X509_STORE_new();
    const std::vector<std::string> root{"ROOT"};
    ERR_clear_error();
    EXPECT_EQ(platformAddOsRootCertificates(store, &root), 2);
    EXPECT_EQ(storeCertificateCount(store), 2);
    // The broken entries must not leave errors for the next SSL call on this thread.
    EXPECT_EQ(ERR_peek_error(), 0UL);
    X509_STORE_free(store);
    std::remove(path);
}

} // namespace

} // namespace OpenSslTests
