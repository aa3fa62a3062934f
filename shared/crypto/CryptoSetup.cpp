/*
 * Keeps one process-wide record of crypto settings and hands out what depends on them. initialize
 * cleans the environment and starts libcrypto; loadFipsProvider refuses to run before it, and a
 * successful load changes what newSslCtx returns. The operating system's roots are read lazily by
 * appendCachedCaCertificates and kept for a limited time, and copyCachedCaCertificates goes
 * through that same path. One mutex guards the trust store settings and the cache, while the
 * status flags are atomics that are read without it.
 */
#include "shared/crypto/CryptoSetup.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/SystemClock.hpp"

#ifndef OSTREL_FIPS_MODULE_MAC
#define OSTREL_FIPS_MODULE_MAC ""
#endif

namespace Crypto {

namespace {

constexpr const char* logTag = "Crypto";
// The limit is inclusive: a cache built at 100000 is still used at 160000 and rebuilt at 160001.
constexpr int64_t cacheLifetimeMs = 60000;
constexpr const char* defaultFipsGroups = "secp521r1:secp384r1:secp256r1";
constexpr const char* defaultFipsCiphersuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256";
// Starts with a slash because it is appended directly to the directory.
constexpr const char* fipsModuleFileName = "/vtq-fips.so";

struct State {
    std::atomic<bool> setUp{false};
    std::atomic<bool> initialized{false};
    std::atomic<bool> fipsActive{false};
    std::atomic<bool> fipsTried{false};
    ElementLookup certificateLookup = nullptr;
    ElementLookup keyLookup = nullptr;

    std::mutex trustStoreMutex;
    bool useOsTrustStore = true; // guarded by trustStoreMutex
    // Owned here; null means there is no cache to use.
    X509_STORE* cachedRoots = nullptr; // guarded by trustStoreMutex
    // Only meaningful while cachedRoots is set: a failed build leaves a time here but no store, so
    // the next call tries again.
    int64_t cachedRootsBuiltMs = 0; // guarded by trustStoreMutex
    std::vector<std::string> storeNames; // guarded by trustStoreMutex
    // Borrowed and never null, since setCacheClockForTesting turns null back into the system
    // clock.
    IClock* clock = &SystemClock::instance();

    // Written by the single load attempt before fipsActive turns true; newSslCtx reads the groups
    // and ciphersuites only after seeing that flag.
    std::string fipsDirectory;
    std::string fipsGroups;
    std::string fipsCiphersuites;
};

// Created on first use; the language guarantees that threads racing for the first call get the
// same object.
State& state()
{
    static State* s = new State(); // outlives every static destructor that might still log
    return *s;
}

// The caller holds trustStoreMutex, because the clock pointer is swapped under it.
int64_t nowMs()
{
    State& s = state();
    return s.clock->nowMs();
}

// OpenSSL configuration text treats a backslash as an escape character, so a path must not carry
// one into the module line.
std::string withForwardSlashes(std::string text)
{
    for (char& c : text) {
        if (c == '\\')
            c = '/';
    }
    return text;
}

// The caller holds trustStoreMutex. Stores that already received these roots hold their own
// references, so dropping the cache does not take certificates away from them. A null store is
// fine here.
void freeCachedRootsLocked(State& s)
{
    X509_STORE_free(s.cachedRoots);
    s.cachedRoots = nullptr;
    s.cachedRootsBuiltMs = 0;
}

// OpenSSL follows this text from section to section: openssl_conf names openssl_init, which names
// provider_sect, which names fips_sect. A section renamed in one place only would break the chain
// and the module would not be activated.
std::string fipsConfiguration(const std::string& modulePath)
{
    std::string text;
    text += "openssl_conf = openssl_init\n";
    text += "config_diagnostics = 1\n";
    text += "[openssl_init]\n";
    text += "providers = provider_sect\n";
    text += "[provider_sect]\n";
    text += "fips = fips_sect\n";
    text += "[fips_sect]\n";
    text += "activate = 1\n";
    text += "conditional-errors = 1\n";
    text += "security-checks = 1\n";
    text += "module = " + modulePath + "\n";
    text += std::string("module-mac = ") + OSTREL_FIPS_MODULE_MAC + "\n";
    return text;
}

} // namespace

bool initialize(ElementLookup certificateLookup, ElementLookup keyLookup)
{
    State& s = state();
    if (s.setUp)
        return s.initialized;
    // Unset rather than set empty: an empty OPENSSL_ia32cap would switch every CPU feature off.
    static const char* const variables[] = {
        "OPENSSL_CONF", "OPENSSL_CONF_INCLUDE", "OPENSSL_MODULES", "OPENSSL_ENGINES", "SSL_CERT_FILE",
        "SSL_CERT_DIR", "OPENSSL_ia32cap",      "RANDFILE",        "QLOGDIR",         "OSSL_QFILTER"};
    for (const char* name : variables)
        unsetenv(name);
    // Before anything touches libssl: its own initialisation would otherwise read a configuration file.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);

    s.setUp = true;
    s.initialized = false;
    s.fipsActive = false;
    {
        std::lock_guard<std::mutex> lock(s.trustStoreMutex);
        freeCachedRootsLocked(s);
        s.useOsTrustStore = true;
        // Until setOsCertificateStoreNames is called the list stays empty, and the cache build
        // hands that empty list to the platform.
        s.storeNames.clear();
    }
    s.certificateLookup = certificateLookup;
    s.keyLookup = keyLookup;
    // Set after the lookups, so a thread that sees the flag turn true also sees the lookups that
    // belong to it.
    s.initialized = true;
    return true;
}

// The lookups and the clock are not touched here; the next initialize replaces the lookups.
void shutdown()
{
    State& s = state();
    s.setUp = false;
    s.initialized = false;
    s.fipsActive = false;
    std::lock_guard<std::mutex> lock(s.trustStoreMutex);
    s.storeNames.clear();
    s.useOsTrustStore = true;
    freeCachedRootsLocked(s);
}

bool isInitialized()
{
    return state().initialized;
}

bool isFipsValidated()
{
    return state().fipsActive;
}

bool lookupCertificateElement(const std::string& elementId, std::string& pemText)
{
    // Cleared before the lookup is tried, so a caller with none registered does not keep text from
    // an earlier call.
    pemText.clear();
    ElementLookup lookup = state().certificateLookup;
    return lookup != nullptr && lookup(elementId, pemText);
}

bool lookupKeyElement(const std::string& elementId, std::string& pemText)
{
    pemText.clear();
    ElementLookup lookup = state().keyLookup;
    return lookup != nullptr && lookup(elementId, pemText);
}

void setUseOsTrustStore(bool on)
{
    State& s = state();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(s.trustStoreMutex);
        // Setting the value it already has keeps the cache and logs nothing.
        changed = s.useOsTrustStore != on;
        s.useOsTrustStore = on;
        if (changed)
            freeCachedRootsLocked(s);
    }
    // Logged after the block above has released the mutex, so other threads need not wait for the
    // logger.
    if (changed) {
        getLogger()->i(logTag, on ? "operating system trust store enabled for certificate verification"
                                  : "operating system trust store disabled for certificate verification");
    }
}

bool usesOsTrustStore()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.trustStoreMutex);
    return s.useOsTrustStore;
}

void setOsCertificateStoreNames(const std::vector<std::string>* names)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.trustStoreMutex);
    s.storeNames.clear();
    // Null asks the platform for its defaults, whereas an empty vector is stored as it is.
    if (names == nullptr)
        platformAddDefaultOsCertificateStores(s.storeNames);
    else
        s.storeNames = *names;
}

void appendCachedCaCertificates(X509_STORE* store)
{
    if (store == nullptr)
        return;
    State& s = state();
    // Held from the age check to the last added root: threads arriving together share one build,
    // and the cache cannot be freed while the loop below walks it.
    std::lock_guard<std::mutex> lock(s.trustStoreMutex);
    if (!s.useOsTrustStore)
        return;
    const int64_t now = nowMs();
    if (s.cachedRoots != nullptr && now - s.cachedRootsBuiltMs <= cacheLifetimeMs) {
        getLogger()->d(logTag, "appendCachedCaCertificates using cached store");
    } else {
        if (s.cachedRoots != nullptr) {
            getLogger()->d(logTag, "appendCachedCaCertificates cache expired - will rebuild");
            freeCachedRootsLocked(s);
        }
        // Taken before the system stores are read, so the time spent building counts towards the
        // cache's age.
        s.cachedRootsBuiltMs = now;
        getLogger()->d(logTag, "appendCachedCaCertificates rebuilding cache");
        X509_STORE* roots = X509_STORE_new();
        if (roots == nullptr) {
            getLogger()->e(logTag, "appendCachedCaCertificates: X509_STORE_new failed");
            return;
        }
        const int count = platformAddOsRootCertificates(roots, &s.storeNames);
        // Finding no roots counts as a failure: nothing is cached, the caller's store stays
        // unchanged and the next call reads the system again.
        if (count <= 0) {
            getLogger()->w(logTag, "appendCachedCaCertificates failed to cache any root CA certificates");
            X509_STORE_free(roots);
            return;
        }
        getLogger()->d(logTag, "appendCachedCaCertificates cached %d root CA certificates/bundles", count);
        s.cachedRoots = roots;
    }
    // The stack still belongs to the cached store and must not be freed. Adding a certificate to
    // the other store takes a new reference, so it outlives a later rebuild of the cache.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(s.cachedRoots);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        // Null for an object that is not a certificate, such as a revocation list.
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        if (cert != nullptr)
            X509_STORE_add_cert(store, cert); // a certificate already there stays as it is
    }
    // Drops errors left by the additions, so that a later, unrelated failure on this thread does
    // not report them.
    ERR_clear_error();
}

void copyCachedCaCertificates(CertificateList* list)
{
    if (list == nullptr)
        return;
    X509_STORE* temporary = X509_STORE_new();
    if (temporary == nullptr)
        return;
    // Going through a store of its own gives this function the same cache and the same on/off
    // switch; with the switch off the list gains nothing.
    appendCachedCaCertificates(temporary);
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(temporary);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
        // The extra reference keeps the certificate alive once the temporary store is freed. The
        // entries are the same objects the cache holds, not duplicates, so they must not be
        // modified.
        if (cert != nullptr && X509_up_ref(cert) == 1)
            list->push_back(cert);
    }
    X509_STORE_free(temporary);
}

void setCacheClockForTesting(IClock* clock)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.trustStoreMutex);
    // The clock is only borrowed and must live until another call replaces it.
    s.clock = clock != nullptr ? clock : &SystemClock::instance();
}

SSL_CTX* newSslCtx(const SSL_METHOD* method)
{
    if (method == nullptr)
        return nullptr;
    SSL_CTX* context = SSL_CTX_new(method);
    if (context == nullptr)
        return nullptr;
    State& s = state();
    // Outside FIPS mode the context keeps OpenSSL's own defaults.
    if (!s.fipsActive)
        return context;
    // The first step that fails ends the chain, and the context is then freed instead of being
    // returned with only part of the restrictions.
    const char* failure = nullptr;
    if (SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION) != 1)
        failure = "SSL_CTX_set_min_proto_version failed";
    else if (SSL_CTX_set1_curves_list(context, s.fipsGroups.c_str()) != 1)
        failure = "SSL_CTX_set1_curves_list failed";
    else if (SSL_CTX_set_ciphersuites(context, s.fipsCiphersuites.c_str()) != 1)
        failure = "SSL_CTX_set_ciphersuites failed";
    if (failure != nullptr) {
        getLogger()->e(logTag, "%s", failure);
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

bool loadFipsProvider(const char* directory, bool /*debug*/, const char* groups, const char* ciphersuites)
{
    State& s = state();
    // Two threads calling at once must not both load: exactly one takes the attempt.
    if (!s.initialized || s.fipsTried.exchange(true))
        return false;
    s.fipsDirectory = withForwardSlashes(directory != nullptr ? directory : "");
    s.fipsGroups = groups != nullptr && *groups != '\0' ? groups : defaultFipsGroups;
    s.fipsCiphersuites = ciphersuites != nullptr && *ciphersuites != '\0' ? ciphersuites : defaultFipsCiphersuites;
    s.fipsActive = false;

    // For example, a directory of C:\mods gives C:/mods/vtq-fips.so.
    const std::string modulePath = withForwardSlashes(s.fipsDirectory + fipsModuleFileName);
    const std::string configuration = fipsConfiguration(modulePath);
    getLogger()->i(logTag, "loading fips module '%s'\n%s", modulePath.c_str(), configuration.c_str());

    BIO* bio = BIO_new(BIO_s_mem());
    // No provider has been loaded yet, so there is nothing to undo, but the process's one attempt
    // is spent.
    if (bio == nullptr) {
        getLogger()->f(logTag, "BIO_new failed\n");
        return false;
    }
    // Loaded first so that OpenSSL never falls back to its default provider on its own.
    OSSL_PROVIDER* nullProvider = OSSL_PROVIDER_load(nullptr, "null");
    // Both handles stay null until their load succeeds, which tells the clean-up below what it has
    // to unload.
    OSSL_PROVIDER* fips = nullptr;
    OSSL_PROVIDER* base = nullptr;
    bool ok = false;
    if (BIO_puts(bio, configuration.c_str()) <= 0) {
        getLogger()->f(logTag, "BIO_puts failed\n");
    } else if (CONF* conf = NCONF_new(nullptr)) {
        long errorLine = 0;
        if (NCONF_load_bio(conf, bio, &errorLine) > 0) {
            // With a null application name OpenSSL starts from the openssl_conf entry, the first
            // line of the generated text. The base provider loaded further down supplies the
            // encoders and decoders for keys, which a FIPS module does not contain.
            if (CONF_modules_load(conf, nullptr, 0) <= 0) {
                getLogger()->f(logTag, "CONF_modules_load failed");
            } else if ((fips = OSSL_PROVIDER_load(nullptr, "fips")) == nullptr) {
                getLogger()->f(logTag, "OSSL_PROVIDER_load (fips) failed");
            } else if ((base = OSSL_PROVIDER_load(nullptr, "base")) == nullptr) {
                getLogger()->f(logTag, "OSSL_PROVIDER_load (base) failed");
            } else if (EVP_default_properties_enable_fips(nullptr, 1) != 1) {
                getLogger()->f(logTag, "EVP_default_properties_enable_fips failed");
            } else {
                // Reached only when the configuration, both providers and the default FIPS
                // property are all in place.
                ok = true;
            }
        }
        NCONF_free(conf);
    }
    BIO_free(bio);

    if (!ok) {
        // A half-done load would leave only the empty "null" provider and every digest, cipher and
        // TLS context failing: go back to the default provider instead.
        EVP_default_properties_enable_fips(nullptr, 0);
        if (base != nullptr)
            OSSL_PROVIDER_unload(base);
        if (fips != nullptr)
            OSSL_PROVIDER_unload(fips);
        // Requested before the null provider is released, so there is no gap between the two.
        OSSL_PROVIDER_load(nullptr, "default");
        if (nullProvider != nullptr)
            OSSL_PROVIDER_unload(nullProvider);
        ERR_clear_error();
        return false;
    }
    // Set last, when the groups and ciphersuites are complete, because newSslCtx uses them as soon
    // as it sees this flag.
    s.fipsActive = true;
    return true;
}

std::string openSslVersion()
{
    const char* version = OpenSSL_version(OPENSSL_VERSION);
    return version != nullptr && *version != '\0' ? version : "unknown";
}

} // namespace Crypto
