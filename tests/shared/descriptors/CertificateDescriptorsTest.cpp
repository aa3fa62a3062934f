/*
 * Pins down the JSON that the certificate descriptors write and how SecureSignature is read back.
 * serialize(-1) gives compact text with its keys in alphabetical order, so some tests compare
 * whole strings, while others parse the text and look at single keys. Empty lists and texts are
 * written out, apart from the PEM of a store element, which is omitted when empty.
 */
#include "shared/descriptors/CertificateDescriptors.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace CertificateDescriptorsTests {

using namespace ConfigurationObjects;
using nlohmann::json;

using JsonTestSupport::writtenOf;

TEST(CertificateDescriptors, StoreElementWritesPemOnlyWhenAskedFor)
{
    CertStoreCertificateElement element;
    element.id = "rtsCA";
    element.hasPrivateKey = true;
    element.tags = "ca";
    EXPECT_EQ(element.serialize(-1), R"({"hasPrivateKey":true,"id":"rtsCA","tags":"ca"})");
    element.certificatePem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The extra parentheses around the JSON value keep the commas inside its braces from splitting
    // the macro's arguments.
    EXPECT_EQ(
        writtenOf(element),
        (json{{"certificatePem", element.certificatePem}, {"hasPrivateKey", true}, {"id", "rtsCA"}, {"tags", "ca"}}));
}

TEST(CertificateDescriptors, StoreDescriptorAlwaysWritesItsLists)
{
    CertStoreDescriptor cleared;
    EXPECT_EQ(cleared.serialize(-1), R"({"certificates":[],"fileName":"","flags":0,"id":"","kvp":[],"version":0})");

    CertStoreDescriptor store;
    store.id = "{store}";
    store.fileName = "/var/lib/x.certstore";
    store.version = 1;
    store.flags = 2;
    // The first element has no PEM and the second has one, so one list shows both forms, in the
    // order they were added.
    CertStoreCertificateElement first;
    first.id = "a";
    CertStoreCertificateElement second;
    second.id = "b";
    second.certificatePem = "PEM";
    store.certificates = {first, second};
    KvPair pair;
    pair.key = "owner";
    pair.value = "ops";
    store.kvp = {pair};
    const json j = json::parse(store.serialize(-1));
    ASSERT_EQ(j["certificates"].size(), 2u);
    EXPECT_EQ(j["certificates"][0]["id"], "a");
    EXPECT_FALSE(j["certificates"][0].contains("certificatePem"));
    EXPECT_EQ(j["certificates"][1]["certificatePem"], "PEM");
    EXPECT_EQ(j["kvp"], json::parse(R"([{"key":"owner","value":"ops"}])"));
    EXPECT_EQ(j["version"], 1);
    EXPECT_EQ(j["flags"], 2);

    store.clear();
    EXPECT_EQ(store, CertStoreDescriptor());
}

TEST(CertificateDescriptors, CertificateDescriptorWritesTwelveKeys)
{
    CertificateDescriptor cleared;
    // Unlike a store element, this descriptor writes certificatePem even when it is empty.
    EXPECT_EQ(cleared.serialize(-1),
              R"({"certificatePem":"","fingerprint":"","issuer":"","issuerElements":[],"notAfter":"",)"
              R"("notBefore":"","publicKeyPem":"","selfSigned":false,"serial":"","subject":"",)"
              R"("subjectElements":[],"version":0})");

    CertificateDescriptor certificate;
    certificate.subject = "/C=US/CN=node";
    CertificateSubjectElement cn;
    cn.name = "CN";
    cn.value = "node";
    certificate.subjectElements = {cn};
    certificate.version = 3;
    certificate.selfSigned = true;
    const json j = writtenOf(certificate);
    EXPECT_EQ(j["subjectElements"], json::parse(R"([{"name":"CN","value":"node"}])"));
    EXPECT_EQ(j["issuerElements"], json::array());
    EXPECT_EQ(j["version"], 3);
    EXPECT_EQ(j["selfSigned"], true);
}

TEST(CertificateDescriptors, RiffDescriptorOfAMissingFile)
{
    RiffDescriptor riff;
    // Writing succeeds although no such file is expected to exist: the path stands beside zero and
    // empty values. The nested certificate is a complete object with its twelve keys, not null or
    // absent.
    riff.file = "/nowhere/a.wav";
    const json j = json::parse(riff.serialize(-1));
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(j["file"], "/nowhere/a.wav");
    EXPECT_EQ(j["verified"], false);
    EXPECT_EQ(j["channels"], 0);
    EXPECT_EQ(j["sampleCount"], 0);
    EXPECT_EQ(j["meta"], "");
    EXPECT_EQ(j["signature"], "");
    EXPECT_EQ(j["certDescriptor"], json::parse(CertificateDescriptor().serialize(-1)));
}

TEST(CertificateDescriptors, SecureSignatureReading)
{
    SecureSignature signature;
    // Neither key is required: the missing one becomes empty and the read succeeds.
    ASSERT_TRUE(signature.deserialize(R"({"certificate":"PEM"})"));
    EXPECT_EQ(signature.certificate, "PEM");
    EXPECT_EQ(signature.signature, "");

    // The second read also has to drop the "PEM" left by the first. A number is no text, so
    // certificate ends up empty, yet signature is still read.
    ASSERT_TRUE(signature.deserialize(R"({"certificate":5,"signature":"0A0B"})"));
    EXPECT_EQ(signature.certificate, "");
    EXPECT_EQ(signature.signature, "0A0B");
    EXPECT_EQ(signature.serialize(-1), R"({"certificate":"","signature":"0A0B"})");

    // The cast gives the list one element type, since a bare nullptr would not match the string
    // literals. The signature from the last good read must survive, so a text has to parse before
    // anything is reset.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{", "{} {}"}) {
        EXPECT_FALSE(signature.deserialize(text));
        EXPECT_EQ(signature.signature, "0A0B");
    }
}

TEST(CertificateDescriptors, InvalidUtf8IsReplacedAndTheDescriptorKept)
{
    CertificateDescriptor certificate;
    // These two bytes begin a three-byte UTF-8 sequence whose last byte is missing. By default
    // nlohmann's dump throws on such text; here both bytes together become one U+FFFD, encoded as
    // ef bf bd.
    certificate.subject = "/CN=\xe2\x82";
    certificate.serial = "07";
    EXPECT_EQ(json::parse(certificate.serialize(-1))["subject"], "/CN=\xef\xbf\xbd");
    RiffDescriptor riff;
    // The same broken text one level down must not cost the outer object its other fields.
    riff.certDescriptor = certificate;
    riff.sampleCount = 800;
    json written = json::parse(riff.serialize(-1));
    EXPECT_EQ(written["certDescriptor"]["serial"], "07");
    EXPECT_EQ(written["sampleCount"], 800);
}

} // namespace CertificateDescriptorsTests
