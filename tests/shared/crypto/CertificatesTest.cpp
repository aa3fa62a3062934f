#include "shared/crypto/Certificates.hpp"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <openssl/pkcs12.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include "shared/memory/ByteArray.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace CertificatesTests {

using namespace CryptoTestSupport;

namespace {

class CertificatesTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initializeCrypto()); }
};

std::string loadError(const std::string& certificateText, const char* keyText = nullptr)
{
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    const bool ok = Crypto::loadCertificateAndKey(certificateText.c_str(), keyText, &cert, nullptr,
                                                  keyText != nullptr ? &key : nullptr, error);
    Crypto::freeCertificate(cert);
    Crypto::freeKey(key);
    return ok ? "ok" : error;
}

std::string subjectOf(X509* cert)
{
    char* text = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
    std::string s(text);
    OPENSSL_free(text);
    return s;
}

TEST_F(CertificatesTest, ReferencesResolveFromStoreFilesOrStayAsTheyAre)
{
    Identity id = makeIdentity();
    TemporaryDirectory dir;
    const std::string file = dir.path("cert.pem");
    writeFile(file, id.certificatePem);
    {
        std::lock_guard<std::mutex> lock(lookups().mutex);
        lookups().certificates["known"] = id.certificatePem;
        lookups().keys["known"] = id.keyPem;
    }

    struct Case {
        std::string text;
        std::string certificate; // expected after resolveCertificateReference
        std::string key; // expected after resolveKeyReference
    };
    const Case cases[] = {
        {"@certstore://known", id.certificatePem, id.keyPem},
        {"@certstore://unknown", "", ""},
        {"@file://" + file, id.certificatePem, id.certificatePem},
        {"@" + file, id.certificatePem, id.certificatePem},
        {"@file://" + dir.path("missing.pem"), "", ""},
        {"@https://example/cert.pem", "@https://example/cert.pem", "@https://example/cert.pem"},
        {id.certificatePem, id.certificatePem, id.certificatePem},
        {"a\r\nb\r\r\n", "a\nb\r\n", "a\nb\r\n"},
    };
    for (const Case& c : cases) {
        std::string cert = c.text;
        Crypto::resolveCertificateReference(cert);
        EXPECT_EQ(cert, c.certificate) << c.text;
        std::string key = c.text;
        Crypto::resolveKeyReference(key);
        EXPECT_EQ(key, c.key) << c.text;
    }
}

TEST_F(CertificatesTest, FileReferencesToSomethingOtherThanARegularFileReadAsEmpty)
{
    TemporaryDirectory dir;
    const std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO without a writer must not block the caller; one that did is let go by a writer after
    // the shared limit.
    EXPECT_TRUE(returnsWithin(
        [&] {
            for (const std::string& text :
                 {"@" + fifo, "@file://" + dir.path(""), std::string("@/dev/zero"), std::string("@")}) {
                std::string resolved = text;
                Crypto::resolveCertificateReference(resolved);
                EXPECT_EQ(resolved, "") << text;
            }
        },
        eventuallyDefaultLimit, [&] { close(open(fifo.c_str(), O_WRONLY)); }));
}

TEST_F(CertificatesTest, LoadReportsTheFailingStep)
{
    Identity id = makeIdentity();
    Identity other = makeIdentity();
    std::string crlf = id.certificatePem;
    for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2))
        crlf.replace(at, 1, "\r\n");

    EXPECT_EQ(loadError(id.certificatePem, id.keyPem.c_str()), "ok");
    EXPECT_EQ(loadError(crlf, id.keyPem.c_str()), "ok");
    EXPECT_EQ(loadError(id.certificatePem, ""), "ok"); // no key text: the key stays null
    EXPECT_EQ(loadError("@certstore://no-such-id"), "PEM_read_bio_X509() failed");
    EXPECT_EQ(loadError("not a certificate"), "PEM_read_bio_X509() failed");
    EXPECT_EQ(loadError(id.certificatePem, "@certstore://no-such-id"), "PEM_read_bio_PrivateKey() failed");
    EXPECT_EQ(loadError(id.certificatePem, id.certificatePem.c_str()), "PEM_read_bio_PrivateKey() failed");
    EXPECT_EQ(loadError(id.certificatePem, pemOfKey(other.key, "secret").c_str()), "PEM_read_bio_PrivateKey() failed");

    // An empty certificate text fails without an error text; outputs are null after any failure.
    X509* cert = reinterpret_cast<X509*>(0x1);
    EVP_PKEY* pub = reinterpret_cast<EVP_PKEY*>(0x1);
    std::string error = "untouched";
    EXPECT_FALSE(Crypto::loadCertificateAndKey("", nullptr, &cert, &pub, nullptr, error));
    EXPECT_EQ(error, "untouched");
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(pub, nullptr);
}

TEST_F(CertificatesTest, PairCheckPassesOnlyTheCertificatesOwnKey)
{
    Identity id = makeIdentity();
    Identity other = makeIdentity();
    Identity rsa = makeIdentity({.rsa = true});
    TemporaryDirectory dir;
    const std::string truncated = id.keyPem.substr(0, id.keyPem.size() / 2);
    const std::string keyFile = dir.path("key.pem");
    std::ofstream(keyFile) << id.keyPem;
    struct Case {
        const char* what;
        std::string certificate;
        std::string key;
        const char* error; // null: the pair passes
    };
    const Case cases[] = {
        {"its own key", id.certificatePem, id.keyPem, nullptr},
        {"its own key from a file", id.certificatePem, "@" + keyFile, nullptr},
        {"its own RSA key", rsa.certificatePem, rsa.keyPem, nullptr},
        {"another certificate's key", id.certificatePem, other.keyPem, "X509_check_private_key() failed"},
        {"a key of another type", id.certificatePem, rsa.keyPem, "X509_check_private_key() failed"},
        {"a truncated key", id.certificatePem, truncated, "PEM_read_bio_PrivateKey() failed"},
        {"a key file that is missing", id.certificatePem, "@" + dir.path("none.pem"),
         "PEM_read_bio_PrivateKey() failed"},
        {"no key", id.certificatePem, "", "no private key"},
        {"no certificate", "", id.keyPem, "no certificate"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(c.error == nullptr, Crypto::checkCertificateAndKey(c.certificate.c_str(), c.key.c_str(), error))
            << c.what;
        EXPECT_EQ(c.error != nullptr ? c.error : "", error) << c.what;
    }
}

TEST_F(CertificatesTest, PublicKeyIsTheCertificatesKey)
{
    Identity id = makeIdentity();
    X509* cert = nullptr;
    EVP_PKEY* pub = nullptr;
    EVP_PKEY* priv = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::loadCertificateAndKey(id.certificatePem.c_str(), id.keyPem.c_str(), &cert, &pub, &priv, error));
    EXPECT_EQ(EVP_PKEY_eq(pub, id.key), 1);
    EXPECT_EQ(EVP_PKEY_eq(priv, id.key), 1);
    Crypto::freeCertificate(cert);
    Crypto::freeKey(pub);
    Crypto::freeKey(priv);
}

// A child on a pseudo-terminal of its own: OpenSSL's default password callback would prompt on
// it and wait for an answer forever.
TEST_F(CertificatesTest, EncryptedKeyFailsAtOnceOnATerminal)
{
    Identity id = makeIdentity();
    const std::string encrypted = pemOfKey(id.key, "secret");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0)
        GTEST_SKIP() << "no pseudo-terminals here";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slaveName = ptsname(master);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setsid();
        const int slave = open(slaveName.c_str(), O_RDWR); // becomes the controlling terminal
        if (slave < 0)
            _exit(3);
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        const bool ok =
            Crypto::loadCertificateAndKey(id.certificatePem.c_str(), encrypted.c_str(), &cert, nullptr, &key, error);
        const std::string line = "result:" + error + "\n";
        (void)!write(1, line.c_str(), line.size());
        _exit(!ok && error == "PEM_read_bio_PrivateKey() failed" ? 0 : 1);
    }

    std::string output;
    int status = 0;
    bool exited = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buffer[256];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                output.append(buffer, static_cast<size_t>(n));
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            break;
        }
    }
    if (!exited) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(master);
    ASSERT_TRUE(exited) << "the load waited on the terminal: " << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output.find("pass phrase"), std::string::npos) << output;
}

TEST_F(CertificatesTest, ChainTextGivesEveryParsableCertificateInOrder)
{
    Identity root = makeIdentity({.subject = {{"CN", "root"}}});
    IdentityOptions middleOptions{.subject = {{"CN", "middle"}}, .issuer = &root};
    Identity middle = makeIdentity(middleOptions);
    IdentityOptions leafOptions{.subject = {{"CN", "leaf"}}, .issuer = &middle};
    Identity leaf = makeIdentity(leafOptions);
    const std::string chain = leaf.certificatePem + middle.certificatePem + root.certificatePem;

    Crypto::CertificateList* list = Crypto::loadCertificatesFromPem(chain);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(subjectOf((*list)[0]), "/CN=leaf");
    EXPECT_EQ(subjectOf((*list)[1]), "/CN=middle");
    EXPECT_EQ(subjectOf((*list)[2]), "/CN=root");
    Crypto::clearCertificateList(list);
    EXPECT_TRUE(list->empty());
    Crypto::freeCertificateList(list);

    // A damaged block is skipped, the others still load.
    std::string damaged = middle.certificatePem;
    damaged[damaged.size() / 2] = '*';
    list = Crypto::loadCertificatesFromPem(leaf.certificatePem + damaged + root.certificatePem);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(subjectOf((*list)[1]), "/CN=root");
    Crypto::freeCertificateList(list);

    // A chain ending right at the END marker, without a line end.
    std::string unterminated = leaf.certificatePem;
    unterminated.pop_back();
    list = Crypto::loadCertificatesFromPem(unterminated);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->size(), 1u);
    Crypto::freeCertificateList(list);

    EXPECT_EQ(Crypto::loadCertificatesFromPem(""), nullptr);
    EXPECT_EQ(Crypto::loadCertificatesFromPem("-----BEGIN CERTIFICATE-----\nAAAA\n"), nullptr);
    EXPECT_EQ(Crypto::loadCertificateFromPem(""), nullptr);
}

TEST_F(CertificatesTest, Pkcs12GivesKeyAndCertificateEvenWhenTheCertificateIsOnlyInTheChain)
{
    Identity id = makeIdentity();
    auto der = [](PKCS12* p12) {
        unsigned char* bytes = nullptr;
        const int n = i2d_PKCS12(p12, &bytes);
        ByteArray array(bytes, static_cast<size_t>(n));
        OPENSSL_free(bytes);
        PKCS12_free(p12);
        return array;
    };
    STACK_OF(X509)* chainOnly = sk_X509_new_null();
    sk_X509_push(chainOnly, id.certificate);
    const ByteArray paired = der(PKCS12_create("pw", "id", id.key, id.certificate, nullptr, 0, 0, 0, 0, 0));
    const ByteArray unpaired = der(PKCS12_create("pw", "id", id.key, nullptr, chainOnly, 0, 0, 0, 0, 0));
    sk_X509_free(chainOnly);

    for (const ByteArray* bundle : {&paired, &unpaired}) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        ASSERT_TRUE(Crypto::loadPkcs12(*bundle, "pw", &cert, &key, error)) << error;
        EXPECT_EQ(X509_cmp(cert, id.certificate), 0);
        EXPECT_EQ(EVP_PKEY_eq(key, id.key), 1);
        Crypto::freeCertificate(cert);
        Crypto::freeKey(key);
    }

    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    EXPECT_FALSE(Crypto::loadPkcs12(paired, "wrong", &cert, &key, error));
    EXPECT_EQ(error, "PKCS12_parse() failed");
    EXPECT_EQ(cert, nullptr);
    EXPECT_EQ(key, nullptr);
    EXPECT_FALSE(Crypto::loadPkcs12(ByteArray("junk", 4), "pw", &cert, &key, error));
    EXPECT_EQ(error, "d2i_PKCS12_bio() failed");
}

TEST_F(CertificatesTest, ValidityPeriodIsCheckedAgainstNow)
{
    struct Case {
        const char* notBefore;
        const char* notAfter;
        int expected;
    };
    const Case cases[] = {
        {"20000101000000Z", "20491231235959Z", 0},
        {"20000101000000Z", "20010101000000Z", 2},
        {"20480101000000Z", "20491231235959Z", 1},
    };
    for (const Case& c : cases) {
        Identity id = makeIdentity({.notBefore = c.notBefore, .notAfter = c.notAfter});
        EXPECT_EQ(Crypto::checkCertificateTimes(id.certificate), c.expected) << c.notBefore << " " << c.notAfter;
    }
}

TEST_F(CertificatesTest, DescriptionOfAKnownCertificateMatchesTheCommandLineTool)
{
    Identity id = makeIdentity({.subject = {{"C", "US"}, {"CN", "a=b"}},
                                .serial = 0x0123456789ABCDEFull,
                                .notBefore = "20200101000000Z",
                                .notAfter = "20491231235959Z"});
    std::string fingerprint;
    const std::string openssl = opensslProgram();
    if (!openssl.empty()) {
        TemporaryDirectory dir;
        writeFile(dir.path("c.pem"), id.certificatePem);
        auto [status, output] = runCommand(openssl + " x509 -noout -fingerprint -sha1 -in " + dir.path("c.pem"));
        ASSERT_EQ(status, 0);
        fingerprint = output.substr(output.find('=') + 1);
        while (!fingerprint.empty() && fingerprint.back() == '\n')
            fingerprint.pop_back();
        ASSERT_EQ(fingerprint.size(), 59u) << output;
    } else {
        unsigned char digest[20];
        unsigned int n = 0;
        X509_digest(id.certificate, EVP_sha1(), digest, &n);
        for (unsigned i = 0; i < n; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, i == 0 ? "%02X" : ":%02X", digest[i]);
            fingerprint += hex;
        }
    }
    const std::string expected = "subject..........: [/C=US/CN=a=b]\n"
                                 "issuer...........: [/C=US/CN=a=b]\n"
                                 "selfSigned.......: [1]\n"
                                 "version..........: [3]\n"
                                 "notBefore........: [Jan  1 00:00:00 2020 GMT]\n"
                                 "notAfter.........: [Dec 31 23:59:59 2049 GMT]\n"
                                 "serial...........: [01:23:45:67:89:AB:CD:EF]\n"
                                 "fingerprint......: ["
                                 + fingerprint + "]";
    EXPECT_EQ(Crypto::describeCertificate(id.certificate), expected);
    EXPECT_EQ(Crypto::describeCertificatePem(id.certificatePem), expected);

    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::fillCertificateDescriptor(id.certificate, descriptor));
    ASSERT_EQ(descriptor.subjectElements.size(), 2u);
    EXPECT_EQ(descriptor.subjectElements[0].name, "C");
    EXPECT_EQ(descriptor.subjectElements[0].value, "US");
    EXPECT_EQ(descriptor.subjectElements[1].name, "CN");
    EXPECT_EQ(descriptor.subjectElements[1].value, "a=b");
    EXPECT_EQ(descriptor.issuerElements, descriptor.subjectElements);
    EXPECT_EQ(descriptor.certificatePem, id.certificatePem);
    EXPECT_EQ(descriptor.publicKeyPem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

    EXPECT_EQ(Crypto::describeCertificate(nullptr), "null certificate");
    EXPECT_EQ(Crypto::describeCertificatePem("@certstore://nothing"), "PEM_read_bio_X509() failed");
    EXPECT_EQ(Crypto::describeCertificatePem(""), "");
    EXPECT_FALSE(Crypto::fillCertificateDescriptor(nullptr, descriptor));
}

TEST_F(CertificatesTest, SelfSignedNeedsTheCertificatesOwnKeyToHaveSigned)
{
    Identity genuine = makeIdentity({.subject = {{"CN", "same"}}});
    Identity impostorKey = makeIdentity();
    // Issuer equals subject, but another key made the signature.
    Identity forged = makeIdentity({.subject = {{"CN", "same"}}, .signingKey = impostorKey.key});
    Identity root = makeIdentity({.subject = {{"CN", "root"}}});
    Identity issued = makeIdentity({.subject = {{"CN", "leaf"}}, .issuer = &root});

    EXPECT_TRUE(Crypto::isSelfSigned(genuine.certificate));
    EXPECT_FALSE(Crypto::isSelfSigned(forged.certificate));
    EXPECT_FALSE(Crypto::isSelfSigned(issued.certificate));
    EXPECT_FALSE(Crypto::isSelfSigned(nullptr));
    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::fillCertificateDescriptor(forged.certificate, descriptor));
    EXPECT_FALSE(descriptor.selfSigned);
}

TEST_F(CertificatesTest, SerialTextDropsLeadingZerosAndIsEmptyForZero)
{
    struct Case {
        uint64_t serial;
        const char* text;
    };
    for (const Case& c : {Case{0, ""}, Case{1, "01"}, Case{0x80, "80"}, Case{0x0100, "01:00"}}) {
        Identity id = makeIdentity({.serial = c.serial});
        EXPECT_EQ(Crypto::certificateSerialText(id.certificate, ':'), c.text) << c.serial;
    }
}

TEST_F(CertificatesTest, PemRoundTrips)
{
    Identity id = makeIdentity({.rsa = true});
    EXPECT_EQ(Crypto::certificateToPem(id.certificate), id.certificatePem);
    const std::string keyPem = Crypto::privateKeyToPem(id.key);
    EXPECT_EQ(keyPem.rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(loadError(id.certificatePem, keyPem.c_str()), "ok");
    EXPECT_EQ(Crypto::certificateToPem(nullptr), "");
    EXPECT_EQ(Crypto::privateKeyToPem(nullptr), "");
}

TEST_F(CertificatesTest, SignUsingCertificateReportsMissingInputs)
{
    Identity id = makeIdentity();
    std::vector<unsigned char> signature{1, 2, 3};
    std::string error;
    EXPECT_FALSE(Crypto::signUsingCertificate("x", 1, id.certificate, nullptr, signature, error));
    EXPECT_EQ(error, "signUsingCertificate(): cert or privateKey is nullptr");
    EXPECT_TRUE(signature.empty());
    EXPECT_FALSE(
        Crypto::signUsingCertificatePem("x", 1, id.certificatePem.c_str(), "@certstore://none", signature, error));
    EXPECT_EQ(error, "PEM_read_bio_PrivateKey() failed");
    ASSERT_TRUE(
        Crypto::signUsingCertificatePem("x", 1, id.certificatePem.c_str(), id.keyPem.c_str(), signature, error));

    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, id.key), 1);
    EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>("x"), 1),
              1);
    EVP_MD_CTX_free(ctx);
}

TEST_F(CertificatesTest, SslContextGetsCertificateKeyAndChain)
{
    Identity root = makeIdentity({.subject = {{"CN", "root"}}});
    Identity leaf = makeIdentity({.subject = {{"CN", "leaf"}}, .issuer = &root});
    Identity stranger = makeIdentity();
    const std::string chain = leaf.certificatePem + root.certificatePem;

    auto chainLength = [](SSL_CTX* ctx) {
        STACK_OF(X509)* extra = nullptr;
        SSL_CTX_get_extra_chain_certs(ctx, &extra);
        return extra != nullptr ? sk_X509_num(extra) : 0;
    };
    struct Case {
        const char* keyText;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {leaf.keyPem.c_str(), true, ""},
        {nullptr, true, ""}, // certificate only: installed without a key check
        // OpenSSL refuses a key that does not match the installed certificate already when installing it.
        {stranger.keyPem.c_str(), false, "SSL_CTX_use_PrivateKey() failed"},
    };
    for (const Case& c : cases) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        std::string error;
        EXPECT_EQ(Crypto::setSslCtxCertificate(ctx, chain.c_str(), c.keyText, error), c.ok) << error;
        EXPECT_EQ(error, c.error);
        if (c.ok) {
            EXPECT_EQ(X509_cmp(SSL_CTX_get0_certificate(ctx), leaf.certificate), 0);
            EXPECT_EQ(chainLength(ctx), 1);
        }
        SSL_CTX_free(ctx);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    std::string error;
    EXPECT_FALSE(Crypto::setSslCtxCertificate(ctx, "@certstore://none", nullptr, error));
    EXPECT_EQ(error, "PEM_read_bio_X509() failed");
    SSL_CTX_free(ctx);
}

} // namespace

} // namespace CertificatesTests
