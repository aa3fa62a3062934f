#include "shared/crypto/Pkcs12WorkLimit.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include "shared/crypto/Certificates.hpp"
#include "shared/memory/ByteArray.hpp"

namespace Pkcs12WorkLimitTests {

namespace {

// Bundles below only name their key-derivation parameters: nothing in them is derived while they
// are built, and a reader that derives before it checks would run for minutes.
using AlgorithmMaker = std::function<X509_ALGOR*()>;

AlgorithmMaker pbes2(int iterations)
{
    return [iterations] {
        return PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), iterations, nullptr, 0, nullptr, NID_hmacWithSHA256);
    };
}

AlgorithmMaker pkcs12TripleDes(int iterations)
{
    return [iterations] { return PKCS5_pbe_set(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, iterations, nullptr, 0); };
}

AlgorithmMaker scrypt(uint64_t n, uint64_t r, uint64_t p)
{
    return [n, r, p] { return PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, n, r, p); };
}

// A shrouded key bag whose key is junk, encrypted (so it claims) under the given algorithm.
PKCS12_SAFEBAG* shroudedKey(const AlgorithmMaker& make)
{
    X509_ALGOR* algorithm = make();
    EXPECT_NE(algorithm, nullptr);
    X509_SIG* shrouded = X509_SIG_new();
    X509_ALGOR* slot = nullptr;
    ASN1_OCTET_STRING* digest = nullptr;
    X509_SIG_getm(shrouded, &slot, &digest);
    X509_ALGOR_copy(slot, algorithm);
    ASN1_OCTET_STRING_set(digest, reinterpret_cast<const unsigned char*>("junk"), 4);
    X509_ALGOR_free(algorithm);
    return PKCS12_SAFEBAG_create0_pkcs8(shrouded);
}

STACK_OF(PKCS12_SAFEBAG) * bagsOf(std::vector<PKCS12_SAFEBAG*> list)
{
    STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
    for (PKCS12_SAFEBAG* bag : list)
        sk_PKCS12_SAFEBAG_push(bags, bag);
    return bags;
}

PKCS7* plainContent(std::vector<PKCS12_SAFEBAG*> list)
{
    STACK_OF(PKCS12_SAFEBAG)* bags = bagsOf(list);
    PKCS7* content = PKCS12_pack_p7data(bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    return content;
}

// Encrypted for real with one iteration; then, when given, its algorithm is swapped for another
// that the content was not encrypted with.
PKCS7* encryptedContent(std::vector<PKCS12_SAFEBAG*> list, const AlgorithmMaker& claimed = nullptr)
{
    STACK_OF(PKCS12_SAFEBAG)* bags = bagsOf(list);
    PKCS7* content = PKCS12_pack_p7encdata(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, "pw", -1, nullptr, 0, 1, bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    if (content != nullptr && claimed) {
        X509_ALGOR* algorithm = claimed();
        X509_ALGOR_copy(content->d.encrypted->enc_data->algorithm, algorithm);
        X509_ALGOR_free(algorithm);
    }
    return content;
}

// macIterations above 1000 only names the count: the MAC itself is left empty.
ByteArray bundleOf(std::vector<PKCS7*> list, int macIterations)
{
    PKCS12* bundle = PKCS12_init(NID_pkcs7_data);
    STACK_OF(PKCS7)* contents = sk_PKCS7_new_null();
    for (PKCS7* content : list)
        sk_PKCS7_push(contents, content);
    EXPECT_EQ(PKCS12_pack_authsafes(bundle, contents), 1);
    sk_PKCS7_pop_free(contents, PKCS7_free);
    if (macIterations > 1000)
        EXPECT_EQ(PKCS12_setup_mac(bundle, macIterations, nullptr, 0, EVP_sha256()), 1);
    else
        EXPECT_EQ(PKCS12_set_mac(bundle, "pw", -1, nullptr, 0, macIterations, EVP_sha256()), 1);
    unsigned char* bytes = nullptr;
    const int size = i2d_PKCS12(bundle, &bytes);
    PKCS12_free(bundle);
    EXPECT_GT(size, 0);
    ByteArray array(bytes, static_cast<size_t>(size > 0 ? size : 0));
    OPENSSL_free(bytes);
    return array;
}

TEST(Pkcs12WorkLimit, BundlesAskingForTooMuchDerivationAreRefusedBeforeAnyIsDone)
{
    const std::string single = "PKCS#12 iteration count above the limit";
    const std::string together = "PKCS#12 iteration counts above the limit together";
    struct Case {
        const char* description;
        std::function<ByteArray()> bundle;
        std::string error;
    };
    const Case cases[] = {
        {"MAC key", [] { return bundleOf({plainContent({})}, INT_MAX); }, single},
        {"shrouded key, PBES2", [] { return bundleOf({plainContent({shroudedKey(pbes2(INT_MAX))})}, 1); }, single},
        {"shrouded key, PKCS#12 scheme",
         [] { return bundleOf({plainContent({shroudedKey(pkcs12TripleDes(INT_MAX))})}, 1); }, single},
        {"shrouded key, scrypt", [] { return bundleOf({plainContent({shroudedKey(scrypt(16384, 8, 1000))})}, 1); },
         single},
        {"encrypted content", [] { return bundleOf({encryptedContent({}, pbes2(INT_MAX))}, 1); }, single},
        {"shrouded key inside encrypted content",
         [] { return bundleOf({encryptedContent({shroudedKey(pbes2(INT_MAX))})}, 1); }, single},
        {"many keys each under the limit",
         [] {
             std::vector<PKCS12_SAFEBAG*> keys;
             for (int i = 0; i < 4; ++i)
                 keys.push_back(shroudedKey(pbes2(900000)));
             return bundleOf({plainContent(keys)}, 1);
         },
         together},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        const ByteArray bundle = c.bundle();
        X509* certificate = nullptr;
        EVP_PKEY* key = nullptr;
        std::string error;
        EXPECT_FALSE(Crypto::loadPkcs12(bundle, "pw", &certificate, &key, error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(certificate, nullptr);
        EXPECT_EQ(key, nullptr);
    }
}

TEST(Pkcs12WorkLimit, BundleWithCommonCountsStillLoads)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("bundle"), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_set_pubkey(certificate, key);
    ASSERT_GT(X509_sign(certificate, key, EVP_sha256()), 0);
    PKCS12* bundle = PKCS12_create("pw", "id", key, certificate, nullptr, 0, 0, 10000, 10000, 0);
    ASSERT_NE(bundle, nullptr);
    unsigned char* bytes = nullptr;
    const int size = i2d_PKCS12(bundle, &bytes);
    PKCS12_free(bundle);
    ASSERT_GT(size, 0);
    const ByteArray der(bytes, static_cast<size_t>(size));
    OPENSSL_free(bytes);

    X509* loaded = nullptr;
    EVP_PKEY* loadedKey = nullptr;
    std::string error;
    EXPECT_TRUE(Crypto::loadPkcs12(der, "pw", &loaded, &loadedKey, error)) << error;
    EXPECT_EQ(X509_cmp(loaded, certificate), 0);
    Crypto::freeCertificate(loaded);
    Crypto::freeKey(loadedKey);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

} // namespace

} // namespace Pkcs12WorkLimitTests
