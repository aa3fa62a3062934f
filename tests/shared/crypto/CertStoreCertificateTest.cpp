#include "shared/crypto/CertStoreCertificate.hpp"

#include <string>
#include <utility>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

namespace CertStoreCertificateTests {

namespace {

using ConfigurationObjects::CertStore;
using ConfigurationObjects::CertStoreCertificate;

CertStoreCertificate::ParsedCertificate makeCertificate(const char* commonName)
{
    // A complete, signed certificate: a copy goes through its encoding.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    X509_set_version(certificate, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_sign(certificate, key, EVP_sha256());
    EVP_PKEY_free(key);
    return CertStoreCertificate::ParsedCertificate(certificate);
}

std::string commonNameOf(X509* certificate)
{
    char text[64] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text, sizeof text);
    return text;
}

TEST(CertStoreCertificateObject, CopiesOwnTheirParsedCertificateAndMovesTakeItOver)
{
    CertStoreCertificate original;
    original.id = "a";
    original.certificatePem = "pem";
    original.parsedCertificate = makeCertificate("first");

    CertStoreCertificate copy(original);
    ASSERT_NE(copy.parsedCertificate, nullptr);
    EXPECT_NE(copy.parsedCertificate.get(), original.parsedCertificate.get());
    EXPECT_EQ(commonNameOf(copy.parsedCertificate.get()), "first");
    EXPECT_EQ(copy, original);

    CertStoreCertificate assigned;
    assigned.parsedCertificate = makeCertificate("replaced");
    assigned = original;
    EXPECT_NE(assigned.parsedCertificate.get(), original.parsedCertificate.get());
    const CertStoreCertificate& same = assigned;
    assigned = same; // self-assignment keeps the certificate
    ASSERT_NE(assigned.parsedCertificate, nullptr);
    EXPECT_EQ(commonNameOf(assigned.parsedCertificate.get()), "first");

    X509* owned = original.parsedCertificate.get();
    CertStoreCertificate moved(std::move(original));
    EXPECT_EQ(moved.parsedCertificate.get(), owned);
    EXPECT_EQ(original.parsedCertificate, nullptr);

    // Clearing frees it (ASan reports a leak or double free otherwise).
    moved.clear();
    EXPECT_EQ(moved.parsedCertificate, nullptr);
    EXPECT_TRUE(moved.id.empty());
}

TEST(CertStoreCertificateObject, ParsedCertificateIsNeverWritten)
{
    CertStore store;
    store.id = "{x}";
    CertStoreCertificate& element = store.certificates.emplace_back();
    element.id = "e";
    element.certificatePem = "c";
    element.parsedCertificate = makeCertificate("n");
    store.kvp.push_back({});
    store.kvp.back().key = "k";
    store.kvp.back().value = "v";
    EXPECT_EQ(store.serialize(),
              R"({"certificates":[{"certificatePem":"c","id":"e","privateKeyPem":"","tags":""}],"id":"{x}",)"
              R"("kvp":[{"key":"k","value":"v"}]})");

    CertStore copy = store;
    EXPECT_NE(copy.certificates[0].parsedCertificate.get(), element.parsedCertificate.get());
}

struct ReadCase {
    const char* name;
    const char* body;
    std::size_t elements;
    const char* firstKey; // privateKeyPem of the first element
    const char* firstTags;
    std::size_t pairs;
};

TEST(CertStoreCertificateObject, ReadingRules)
{
    const ReadCase cases[] = {
        {"complete", R"({"certificates":[{"id":"a","certificatePem":"c","privateKeyPem":"k","tags":"t"}],"kvp":[]})", 1,
         "k", "t", 0},
        {"optional texts of another type read empty",
         R"({"certificates":[{"id":"a","certificatePem":"c","privateKeyPem":5,"tags":null}]})", 1, "", "", 0},
        {"one element without certificatePem empties the list",
         R"({"certificates":[{"id":"a","certificatePem":"c"},{"id":"b"}]})", 0, nullptr, nullptr, 0},
        {"one element without id empties the list", R"({"certificates":[{"certificatePem":"c"}]})", 0, nullptr, nullptr,
         0},
        {"an id that is not a text empties the list", R"({"certificates":[{"id":7,"certificatePem":"c"}]})", 0, nullptr,
         nullptr, 0},
        {"an element that is not an object empties the list", R"({"certificates":[3]})", 0, nullptr, nullptr, 0},
        {"certificates not an array", R"({"certificates":{"id":"a"},"kvp":[{"key":"k","value":"v"}]})", 0, nullptr,
         nullptr, 1},
        {"pairs survive a damaged certificate list", R"({"certificates":[{}],"kvp":[{"key":"k"},{"value":1}]})", 0,
         nullptr, nullptr, 2},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        CertStore store;
        ASSERT_TRUE(store.deserialize(c.body));
        ASSERT_EQ(store.certificates.size(), c.elements);
        EXPECT_EQ(store.kvp.size(), c.pairs);
        if (c.elements > 0) {
            EXPECT_EQ(store.certificates[0].privateKeyPem, c.firstKey);
            EXPECT_EQ(store.certificates[0].tags, c.firstTags);
        }
    }
    CertStore store;
    EXPECT_FALSE(store.deserialize(R"({"certificates":[)"));
}

} // namespace

} // namespace CertStoreCertificateTests
