/*
 * Checks the process-wide side of the crypto layer: the cache of operating system root
 * certificates, initialisation, the OpenSSL error queue, failing random draws and the FIPS
 * provider. The cache tests share a fixture that drives a hand-set clock and tells a rebuild from
 * a cache hit by counting log lines. Tests that need OpenSSL untouched, or that change it for
 * good, pass their body to a helper that runs it in a child process and turns its failures into an
 * exit code. The FIPS tests build on two more helpers, one that initialises and loads the
 * provider, one that runs a TLS handshake in memory.
 */
#include "shared/crypto/CryptoSetup.hpp"

#include <cstdlib>
#include <string>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <gtest/gtest.h>

#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/text/Encoding.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/ManualClock.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace CryptoSetupTests {

using namespace CryptoTestSupport;

namespace {

// Runs body in a freshly started copy of this test program (not a fork of this process), for what
// happens at most once per process: OpenSSL's own initialisation and the FIPS provider load.
template <typename Body> void inFreshProcess(Body body)
{
    // The threadsafe style starts the test binary again and runs the current test up to this
    // point, so code a test places before the call runs in both processes. Keep such setup inside
    // body.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failures recorded in the child are unknown to the parent, so they travel as the exit code: 1
    // if an expectation failed, 0 otherwise. A failed ASSERT leaves only body, after which the
    // code below still runs and reports it. _Exit skips exit handlers and static destructors, and
    // with them the usual flushing, hence the explicit fflush calls.
    EXPECT_EXIT(
        {
            dup2(2, 1); // the child's failure messages then show in the parent's report
            body();
            std::fflush(stdout);
            std::fflush(stderr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// Counts in milliseconds. It has static storage because the crypto layer is handed its address,
// which must stay valid until TearDown takes it back.
ManualClock g_clock;

// Puts the process-wide trust store settings into a known state around each test. Tests move the
// clock through appendAt and then read the log to see which path the cache took.
class TrustStoreCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(initializeCrypto());
        Crypto::setCacheClockForTesting(&g_clock);
        Crypto::setOsCertificateStoreNames(nullptr);
        // Start from no cache whatever an earlier test left.
        Crypto::setUseOsTrustStore(false);
        // Setting a value that is already in force changes nothing, so a lone call with true could
        // leave an old cache alive. Going through false forces a real switch, which drops it.
        Crypto::setUseOsTrustStore(true);
        // The switches above write log lines of their own; without this they would be included in
        // the tests' exact counts.
        capture.logger.clear();
    }
    void TearDown() override
    {
        // These settings outlive the fixture object, so they are put back for whatever test runs
        // next in this process.
        Crypto::setCacheClockForTesting(nullptr);
        Crypto::setOsCertificateStoreNames(nullptr);
        Crypto::setUseOsTrustStore(true);
    }

    // Number of certificates appendCachedCaCertificates adds at time now.
    int appendAt(int64_t now)
    {
        // The clock has to be set before the append, which compares it with the time of the last
        // build.
        g_clock = now;
        X509_STORE* store = X509_STORE_new();
        Crypto::appendCachedCaCertificates(store);
        // The store is new, so its object count is exactly what the append added. The get0 list
        // still belongs to the store and must not be freed or used after X509_STORE_free.
        const int n = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
        X509_STORE_free(store);
        return n;
    }

    int count(int level, const char* text) { return capture.logger.count(level, "Crypto", text); }

    // Where the roots come from on a Debian-like system; with it present, finding none is a fault.
    static constexpr const char* systemBundle = "/etc/ssl/certs/ca-certificates.crt";
    static bool systemBundleInstalled() { return ::access(systemBundle, R_OK) == 0; }

    ScopedCapturingLogger capture;
};

TEST_F(TrustStoreCache, OneEnumerationServesAMinute)
{
    if (!systemBundleInstalled())
        GTEST_SKIP() << systemBundle << " is not installed";
    // This first call builds the cache at 1000000; the two calls after it must both be hits,
    // giving one rebuild line and two cached lines.
    const int roots = appendAt(1000000);
    ASSERT_GT(roots, 0) << "the roots of " << systemBundle;
    EXPECT_EQ(appendAt(1010000), roots); // 10 s later
    EXPECT_EQ(appendAt(1060000), roots); // exactly 60 s: still fresh
    EXPECT_EQ(count(ILogger::levelDebug, "appendCachedCaCertificates rebuilding cache"), 1);
    EXPECT_EQ(count(ILogger::levelDebug, "appendCachedCaCertificates using cached store"), 2);

    // Age runs from the build, not from the last use: 1061000 - 1000000 = 61000 ms is past the
    // limit, although the previous call was only 1000 ms ago. A hit therefore doesn't prolong the
    // cache.
    EXPECT_EQ(appendAt(1061000), roots); // 61 s after the build
    EXPECT_EQ(count(ILogger::levelDebug, "appendCachedCaCertificates cache expired - will rebuild"), 1);
    EXPECT_EQ(count(ILogger::levelDebug, "appendCachedCaCertificates rebuilding cache"), 2);
    // One such line per build, and the total is the same both times because a rebuild replaces the
    // old set instead of adding to it.
    EXPECT_EQ(capture.logger.count(ILogger::levelDebug, "Crypto",
                                   "appendCachedCaCertificates cached " + std::to_string(roots)
                                       + " root CA certificates/bundles"),
              2);

    // The copied list comes with references the caller owns, so each certificate is released
    // below.
    Crypto::CertificateList list;
    Crypto::copyCachedCaCertificates(&list);
    EXPECT_EQ(static_cast<int>(list.size()), roots);
    for (X509* cert : list)
        X509_free(cert);
}

TEST_F(TrustStoreCache, SwitchingTheTrustStoreDropsTheCache)
{
    if (!systemBundleInstalled())
        GTEST_SKIP() << systemBundle << " is not installed";
    const int roots = appendAt(5000);
    ASSERT_GT(roots, 0) << "the roots of " << systemBundle;
    Crypto::setUseOsTrustStore(false);
    EXPECT_EQ(count(ILogger::levelInformation, "operating system trust store disabled for certificate verification"),
              1);
    // The cache built at 5000 is only 1000 ms old here, so getting 0 shows that the switch wins
    // over a fresh cache.
    EXPECT_EQ(appendAt(6000), 0);
    Crypto::CertificateList list;
    Crypto::copyCachedCaCertificates(&list);
    EXPECT_TRUE(list.empty());

    Crypto::setUseOsTrustStore(true);
    Crypto::setUseOsTrustStore(true); // no change: no line
    // Two calls with true, one line: just the call that changed the setting logs. The line from
    // SetUp was cleared.
    EXPECT_EQ(count(ILogger::levelInformation, "operating system trust store enabled for certificate verification"), 1);
    EXPECT_EQ(appendAt(7000), roots);
    // The builds are those at 5000 and 7000. They lie 2000 ms apart, well inside the minute, so
    // the second is due to the switch and not to expiry. The call at 6000 built nothing.
    EXPECT_EQ(count(ILogger::levelDebug, "appendCachedCaCertificates rebuilding cache"), 2);
}

TEST_F(TrustStoreCache, NoStoreNamesCachesNothingAndWarnsEveryTime)
{
    // An empty list is not the same as the nullptr used in SetUp: it names no stores at all, so
    // there is nothing to collect.
    const std::vector<std::string> none;
    Crypto::setOsCertificateStoreNames(&none);
    EXPECT_EQ(appendAt(1000), 0);
    EXPECT_EQ(appendAt(2000), 0);
    // The second call comes 1000 ms after the first and still rebuilds and warns. An empty result
    // never counts as a fresh cache, so roots that turn up later are found without waiting out the
    // minute.
    EXPECT_EQ(count(ILogger::levelWarning, "appendCachedCaCertificates failed to cache any root CA certificates"), 2);
    EXPECT_EQ(count(ILogger::levelDebug, "appendCachedCaCertificates rebuilding cache"), 2);
    // A list with names in it can yield nothing too: neither of these contributes a root here.
    const std::vector<std::string> unknown{"MY", "CA"};
    Crypto::setOsCertificateStoreNames(&unknown);
    EXPECT_EQ(appendAt(3000), 0);
    Crypto::appendCachedCaCertificates(nullptr); // nothing to add to: nothing happens
}

TEST(CryptoSetup, LaterInitializeKeepsTheFirstLookups)
{
    ASSERT_TRUE(initializeCrypto());
    {
        std::lock_guard<std::mutex> lock(lookups().mutex);
        lookups().certificates["kept"] = "first";
    }
    // Answers any name with success, so if the second initialize replaced the lookups, both
    // references below would turn into "second".
    auto other = [](const std::string&, std::string& out) {
        out = "second";
        return true;
    };
    // A repeated call reports success even though its arguments are ignored; true means the layer
    // is ready, not that these lookups are in use.
    EXPECT_TRUE(Crypto::initialize(other, other));
    EXPECT_TRUE(Crypto::isInitialized());
    std::string text = "@certstore://kept";
    Crypto::resolveCertificateReference(text);
    EXPECT_EQ(text, "first");
    text = "@certstore://kept";
    // The name was entered among the certificates only, so the key lookup must not find "first"
    // there: the two kinds of reference are kept apart.
    Crypto::resolveKeyReference(text);
    EXPECT_EQ(text, "");
}

TEST(CryptoSetup, VersionIsTheLinkedLibrarys)
{
    // rfind with position 0 can match only at the start, which makes this a prefix test. It pins
    // the release series and leaves the patch level open.
    EXPECT_EQ(Crypto::openSslVersion().rfind("OpenSSL 3.5.", 0), 0u) << Crypto::openSslVersion();
}

TEST(CryptoSetup, PendingErrorsAreTakenFromTheQueue)
{
    // The queue belongs to the thread, so leftovers from earlier tests would otherwise be counted
    // here.
    ERR_clear_error();
    // Both fetches fail and return null, so there is nothing to free; each leaves at least one
    // entry in the queue.
    EVP_MD_fetch(nullptr, "no-such-digest", nullptr);
    EVP_CIPHER_fetch(nullptr, "no-such-cipher", nullptr);
    const std::vector<std::string> errors = Crypto::getOpenSslErrors();
    ASSERT_GE(errors.size(), 2u);
    for (const std::string& error : errors) {
        EXPECT_EQ(error.rfind("error:", 0), 0u) << error;
        EXPECT_LE(error.size(), 1023u);
    }
    // Reading also empties the queue: a second call finds nothing.
    EXPECT_TRUE(Crypto::getOpenSslErrors().empty());
}

TEST(CryptoSetup, InitializeShutsOutTheEnvironment)
{
    // OpenSSL loads its configuration once per process, so the variables have to be in place
    // before anything else has used the library.
    inFreshProcess([] {
        TemporaryDirectory dir;
        const std::string broken = dir.path("broken.cnf");
        // Would fail every TLS context if OpenSSL read it: an unknown provider activated, with
        // configuration errors made fatal.
        writeFile(broken, "config_diagnostics = 1\nopenssl_conf = init\n[init]\nproviders = p\n[p]\n"
                          "nowhere = s\n[s]\nactivate = 1\n");
        const char* const variables[] = {"OPENSSL_CONF",  "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES",
                                         "SSL_CERT_FILE", "SSL_CERT_DIR",         "OPENSSL_ia32cap", "RANDFILE",
                                         "QLOGDIR",       "OSSL_QFILTER"};
        // Only OPENSSL_CONF gets a harmful value; the rest are set to empty, which is enough
        // because getenv returns non-null for an empty variable. The check below thus proves that
        // initialisation removes them rather than ignoring them.
        for (const char* name : variables)
            setenv(name, name == std::string("OPENSSL_CONF") ? broken.c_str() : "", 1);
        ASSERT_TRUE(initializeCrypto());
        for (const char* name : variables)
            EXPECT_EQ(std::getenv(name), nullptr) << name;
        // Creating a context is where a broken configuration would show.
        SSL_CTX* context = Crypto::newSslCtx(TLS_client_method());
        EXPECT_NE(context, nullptr);
        SSL_CTX_free(context);
        EXPECT_FALSE(Crypto::isFipsValidated());
        Crypto::shutdown();
        EXPECT_FALSE(Crypto::isInitialized());
        EXPECT_TRUE(initializeCrypto()); // after shutdown, set up again
    });
}

// A generator that cannot produce never leaves a zero, stale or predictable IV behind.
TEST(CryptoSetup, FailedRandomDrawsFailTheCallers)
{
    inFreshProcess([] {
        ScopedCapturingLogger capture;
        ASSERT_TRUE(initializeCrypto());
        const std::vector<unsigned char> key(32, 3);
        // Both encryptors are made while the generator still works, so the failures below come
        // from the draw in each call and not from construction.
        std::unique_ptr<Crypto::Transformer> withIv(newEncryptor(1, key.data(), 256));
        std::unique_ptr<Crypto::Transformer> withTable(newEncryptor(2, key.data(), 256));
        const std::vector<unsigned char> table(4096, 9);
        withTable->setIvTable(table.data(), table.size());
        // Nothing has drawn yet in this process: naming a generator that does not exist makes
        // every later draw fail.
        ASSERT_EQ(RAND_set_DRBG_type(nullptr, "no-such-generator", nullptr, nullptr, nullptr), 1);
        unsigned char out[64];
        // The return value is the number of bytes written, and 0 means failure. With a working
        // generator the same 16 input bytes give 48 from the first kind, as the last test shows.
        EXPECT_EQ(withIv->process(key.data(), 16, 0, out), 0u);
        EXPECT_EQ(withTable->process(key.data(), 16, 0, out), 0u);
        const Crypto::Transformer::Source source{key.data(), 16};
        EXPECT_EQ(withIv->encryptSources(&source, 1, out), 0u);
        EXPECT_EQ(Crypto::randomBytes(out, 16), 0);
        // Drops the lines logged by the failed calls above. The two integer functions have no way
        // to return an error, so each must log one instead, giving exactly 2.
        capture.logger.clear();
        (void)Crypto::randomUint16();
        (void)Crypto::randomUint64();
        EXPECT_EQ(capture.logger.texts(ILogger::levelError, "Crypto").size(), 2u);
    });
}

// --- FIPS: one load per process, so each case runs in a process of its own. ---

Identity serverIdentity()
{
    return makeIdentity({.subject = {{"CN", "localhost"}}});
}

// A TLS handshake over a memory BIO pair between a client context and a server limited to
// the given protocol range; true when both ends complete it.
bool handshake(SSL_CTX* client, int serverMinimum, int serverMaximum)
{
    Identity id = serverIdentity();
    SSL_CTX* server = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(server, serverMinimum);
    SSL_CTX_set_max_proto_version(server, serverMaximum);
    SSL_CTX_use_certificate(server, id.certificate);
    SSL_CTX_use_PrivateKey(server, id.key);
    // Leaves only protocol version and algorithms to decide the outcome, not trust in the test
    // certificate. The change stays on the caller's context after the return.
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    SSL* c = SSL_new(client);
    SSL* s = SSL_new(server);
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    // One BIO serves for both reading and writing, and the SSL object takes it over, so SSL_free
    // below releases it.
    SSL_set_bio(c, clientBio, clientBio);
    SSL_set_bio(s, serverBio, serverBio);
    SSL_set_connect_state(c);
    SSL_set_accept_state(s);
    bool done = false;
    bool failed = false;
    // Each round lets the client and then the server go as far as the buffered bytes allow. In TLS
    // 1.3 without a retry, round one carries the hello and the server's reply, and in round two
    // both return 1. A side that finishes first keeps returning 1 while the other catches up. The
    // limit of 50 stops a handshake that makes no progress.
    for (int round = 0; round < 50 && !done && !failed; ++round) {
        const int rc = SSL_do_handshake(c);
        const int rs = SSL_do_handshake(s);
        done = rc == 1 && rs == 1;
        for (auto [ssl, r] : {std::pair{c, rc}, std::pair{s, rs}}) {
            // Wanting to read or write just means the peer must move first; any other error ends
            // the loop as a failure.
            const int error = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
            if (error != SSL_ERROR_NONE && error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                failed = true;
        }
    }
    SSL_free(c);
    SSL_free(s);
    SSL_CTX_free(server);
    // A refused handshake leaves errors in this thread's queue, where later calls could mistake
    // them for their own.
    ERR_clear_error();
    return done && !failed;
}

// Must run inside inFreshProcess, as the provider loads once per process. A failed ASSERT here
// returns only from this helper: the caller's body goes on, but the child still exits with 1.
void loadFips()
{
    ASSERT_TRUE(initializeCrypto());
    ASSERT_TRUE(Crypto::loadFipsProvider(OSTREL_FIPS_MODULE_DIR, false, nullptr, nullptr));
    ASSERT_TRUE(Crypto::isFipsValidated());
}

TEST(CryptoFips, LoadsOnlyAfterInitializeAndOnlyOnce)
{
    inFreshProcess([] {
        ScopedCapturingLogger capture;
        EXPECT_FALSE(Crypto::loadFipsProvider(OSTREL_FIPS_MODULE_DIR, false, nullptr, nullptr));
        EXPECT_TRUE(capture.logger.texts(ILogger::levelInformation, "Crypto").empty()); // nothing tried
        loadFips();
        // The log holds one information line for three load attempts, since the one before
        // initialisation is turned away before it logs. That line gives the module path followed
        // by the configuration text used for the load.
        const std::vector<std::string> lines = capture.logger.texts(ILogger::levelInformation, "Crypto");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(std::string("loading fips module '") + OSTREL_FIPS_MODULE_DIR
                                     + "/vtq-fips.so'\n"
                                       "openssl_conf = openssl_init\n",
                                 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find("\nmodule-mac = "), std::string::npos);
        EXPECT_TRUE(capture.logger.texts(ILogger::levelFatal, "Crypto").empty());
        // False here means that this call loaded nothing, not that FIPS is off: the provider from
        // the first load stays in force.
        EXPECT_FALSE(Crypto::loadFipsProvider(OSTREL_FIPS_MODULE_DIR, false, nullptr, nullptr));
        EXPECT_TRUE(Crypto::isFipsValidated());
    });
}

TEST(CryptoFips, ClientContextsRefuseTls12)
{
    inFreshProcess([] {
        loadFips();
        SSL_CTX* client = Crypto::newSslCtx(TLS_client_method());
        ASSERT_NE(client, nullptr);
        // The same context is used for both handshakes, so the success with TLS 1.3 shows that the
        // version caused this refusal and not an unusable context.
        EXPECT_FALSE(handshake(client, TLS1_2_VERSION, TLS1_2_VERSION));
        EXPECT_TRUE(handshake(client, TLS1_3_VERSION, TLS1_3_VERSION));
        SSL_CTX_free(client);
    });
}

TEST(CryptoFips, RestrictionsThatCannotBeAppliedGiveNoContext)
{
    inFreshProcess([] {
        ScopedCapturingLogger capture;
        ASSERT_TRUE(initializeCrypto());
        // The load succeeds because the group and suite names are not checked at this point. They
        // are applied when a context is made, which then returns null rather than a context
        // without the restrictions.
        ASSERT_TRUE(Crypto::loadFipsProvider(OSTREL_FIPS_MODULE_DIR, false, "no-such-group", "TLS_NO_SUCH_SUITE"));
        EXPECT_EQ(Crypto::newSslCtx(TLS_client_method()), nullptr);
        EXPECT_EQ(capture.logger.count(ILogger::levelError, "Crypto", "SSL_CTX_set1_curves_list failed"), 1);
    });
}

TEST(CryptoFips, OnlyApprovedCiphersAndTheSameKeys)
{
    inFreshProcess([] {
        loadFips();
        const std::vector<unsigned char> key(32, 7);
        std::unique_ptr<Crypto::Transformer> chacha(newEncryptor(2, key.data(), 256));
        // With FIPS loaded this cipher is still constructed, but a direction of 0 marks it as
        // unusable, so callers have to check it before processing.
        EXPECT_EQ(chacha->direction(), 0);
        std::unique_ptr<Crypto::Transformer> aes(newEncryptor(1, key.data(), 256));
        std::unique_ptr<Crypto::Transformer> aesBack(newDecryptor(1, key.data(), 256));
        unsigned char cipherText[64];
        unsigned char plainText[64];
        // 20 bytes become 48, the same as 16 bytes do in the last test, so the plaintext length is
        // known only from what decryption returns. The 64-byte buffers leave room for either.
        const size_t n = aes->process(key.data(), 20, 0, cipherText);
        ASSERT_EQ(n, 48u);
        ASSERT_EQ(aesBack->process(cipherText, n, 0, plainText), 20u);
        EXPECT_EQ(std::vector<unsigned char>(plainText, plainText + 20),
                  std::vector<unsigned char>(key.begin(), key.begin() + 20));

        // The same keys as without FIPS (see the key derivation tests for their origin).
        std::array<uint8_t, 32> derived{};
        // Compared with fixed values so that data encrypted without FIPS can still be read with
        // it, and the other way round.
        ASSERT_TRUE(Crypto::deriveKeyFromHexPassword("ABCD", derived));
        EXPECT_EQ(Utils::hexEncode(derived.data(), derived.size()),
                  "505D38D1DB32EA0EA00BF54206D85E6FC32771A7BAF28AFE2002CF00FAE1B91C");
        ASSERT_TRUE(Crypto::deriveKeyFromHexPassword("00112233445566778899AABBCCDDEEFF", derived));
        EXPECT_EQ(Utils::hexEncode(derived.data(), derived.size()),
                  "32BDB3E3D5B7FEFDB32BF3F6CF8B18631877C8F601B85D66840170B5FFB9FB3B");
    });
}

TEST(CryptoFips, MissingModuleLeavesTheDefaultProvider)
{
    inFreshProcess([] {
        ScopedCapturingLogger capture;
        ASSERT_TRUE(initializeCrypto());
        TemporaryDirectory empty;
        // The backslash is deliberate: the path logged below has a forward slash in its place, so
        // directories written either way are accepted.
        EXPECT_FALSE(Crypto::loadFipsProvider((empty.path() + "\\sub").c_str(), false, nullptr, nullptr));
        EXPECT_FALSE(Crypto::isFipsValidated());
        EXPECT_EQ(capture.logger.count(ILogger::levelFatal, "Crypto", "OSSL_PROVIDER_load (fips) failed"), 1)
            << ::testing::PrintToString(capture.logger.texts(ILogger::levelFatal, "Crypto"));
        const std::vector<std::string> info = capture.logger.texts(ILogger::levelInformation, "Crypto");
        // The loading line is written before the attempt, so it appears for a failed load too and
        // names the path that was tried.
        ASSERT_EQ(info.size(), 1u);
        EXPECT_NE(info[0].find("'" + empty.path() + "/sub/vtq-fips.so'"), std::string::npos) << info[0];

        // Everything still works on the default provider.
        unsigned char digest[32];
        unsigned int size = 0;
        EXPECT_EQ(EVP_Digest("abc", 3, digest, &size, EVP_sha256(), nullptr), 1);
        const std::vector<unsigned char> key(32, 1);
        // Both kinds work here, including the second, which FIPS would disable: 16 bytes give 48
        // and 32 respectively.
        std::unique_ptr<Crypto::Transformer> aes(newEncryptor(1, key.data(), 256));
        std::unique_ptr<Crypto::Transformer> chacha(newEncryptor(2, key.data(), 256));
        unsigned char out[64];
        EXPECT_EQ(aes->process(key.data(), 16, 0, out), 48u);
        EXPECT_EQ(chacha->process(key.data(), 16, 0, out), 32u);
        SSL_CTX* client = Crypto::newSslCtx(TLS_client_method());
        ASSERT_NE(client, nullptr);
        // The counterpart of the FIPS client test: a failed load must not leave its TLS 1.3
        // restriction behind, so a TLS 1.2 server is still accepted.
        EXPECT_TRUE(handshake(client, TLS1_2_VERSION, TLS1_2_VERSION));
        SSL_CTX_free(client);
    });
}

} // namespace

} // namespace CryptoSetupTests
