#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/MyVerifier.hpp"
#include "engine/timeline/RiffUtils.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/timeline/RecordingTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EventSignerTests {

using namespace RecordingTest;

namespace {

std::vector<uint8_t> hexBytes(const std::string& hex)
{
    std::vector<uint8_t> bytes(hex.size() / 2);
    EXPECT_EQ(Utils::hexDecode(hex.c_str(), bytes.data(), bytes.size()), bytes.size());
    return bytes;
}

} // namespace

TEST(EventSigner, SignatureIsUpperCaseHexThatOpenSslAccepts)
{
    const Identity& id = testIdentity();
    EventSigner signer;
    ASSERT_TRUE(signer.begin(id.certificatePem.c_str(), id.privateKeyPem.c_str()));
    EXPECT_STREQ(signer.signatureHex(), ""); // nothing before finish
    const std::string text = "{\"id\":\"e\",\"type\":3}";
    signer.update(reinterpret_cast<const uint8_t*>(text.data()), 5);
    signer.update(nullptr, 0);
    signer.update(reinterpret_cast<const uint8_t*>(text.data()) + 5, text.size() - 5);
    signer.finish();
    ASSERT_FALSE(signer.hasFailed());
    const std::string hex = signer.signatureHex();
    ASSERT_FALSE(hex.empty());
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos) << hex;
    EXPECT_EQ(hex.size() % 2, 0u);
    EXPECT_EQ(std::string(signer.certificatePem()), id.certificatePem);
    EXPECT_TRUE(opensslVerifies(id.certificatePem, std::vector<uint8_t>(text.begin(), text.end()), hexBytes(hex)));
}

TEST(EventSigner, BeginRefusesUnusableMaterialWithoutFailing)
{
    const Identity& id = testIdentity();
    struct Case {
        const char* name;
        const char* certificate;
        const char* key;
    };
    const Case cases[] = {
        {"empty certificate", "", id.privateKeyPem.c_str()},
        {"null certificate", nullptr, id.privateKeyPem.c_str()},
        {"key that does not load", id.certificatePem.c_str(),
         "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"},
        {"null key", id.certificatePem.c_str(), nullptr},
    };
    for (const Case& c : cases) {
        EventSigner signer;
        EXPECT_FALSE(signer.begin(c.certificate, c.key)) << c.name;
        EXPECT_FALSE(signer.hasFailed()) << c.name;
    }
}

// A pair is loaded whole and once: its key must be the certificate's, and the certificate it hands
// to every file is the one the key was checked against, whatever its file holds later.
TEST(EventSignerKey, LoadsOnlyAKeyOfItsCertificateAndKeepsTheCertificateAsItRead)
{
    const CryptoTestSupport::Identity own = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity({.subject = {{"CN", "other"}}});
    TemporaryDirectory dir;
    CryptoTestSupport::writeFile(dir.path("own.pem"), own.certificatePem);
    CryptoTestSupport::writeFile(dir.path("own.key"), own.keyPem);
    const std::string certificateFile = "@file://" + dir.path("own.pem");
    const std::string keyFile = "@file://" + dir.path("own.key");
    const struct {
        const char* what;
        std::string certificate;
        std::string key;
        bool loads;
    } cases[] = {
        {"its own key", own.certificatePem, own.keyPem, true},
        {"its own key, both from files", certificateFile, keyFile, true},
        {"another certificate's key", own.certificatePem, other.keyPem, false},
        {"another certificate's key from a file", other.certificatePem, keyFile, false},
        {"a key as the certificate", own.keyPem, own.keyPem, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.loads, EventSigner::Key::load(c.certificate, c.key) != nullptr) << c.what;

    const std::shared_ptr<const EventSigner::Key> key = EventSigner::Key::load(certificateFile, keyFile);
    ASSERT_NE(nullptr, key);
    CryptoTestSupport::writeFile(dir.path("own.pem"), other.certificatePem);
    EXPECT_EQ(own.certificatePem, key->certificatePem());
    EventSigner signer;
    ASSERT_TRUE(signer.begin(*key));
    const std::string text = "{\"id\":\"e\"}";
    signer.update(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    signer.finish();
    ASSERT_FALSE(signer.hasFailed());
    EXPECT_EQ(own.certificatePem, signer.certificatePem());
    EXPECT_TRUE(opensslVerifies(own.certificatePem, std::vector<uint8_t>(text.begin(), text.end()),
                                hexBytes(signer.signatureHex())));
}

TEST(EventSigner, FailureStaysThroughFinishAndReset)
{
    EventSigner signer; // never begun: the first update fails
    const uint8_t byte = 1;
    signer.update(&byte, 1);
    EXPECT_TRUE(signer.hasFailed());
    signer.finish();
    EXPECT_TRUE(signer.hasFailed());
    EXPECT_EQ(signer.certificatePem(), nullptr);
    EXPECT_EQ(signer.signatureHex(), nullptr);
    signer.reset();
    EXPECT_TRUE(signer.hasFailed());
    // Beginning again does not clear it either.
    ASSERT_TRUE(signer.begin(testIdentity().certificatePem.c_str(), testIdentity().privateKeyPem.c_str()));
    signer.update(&byte, 1);
    signer.finish();
    EXPECT_TRUE(signer.hasFailed());
    EXPECT_EQ(signer.signatureHex(), nullptr);
}

TEST(MyVerifier, ChecksSignaturesAndKeepsItsFailure)
{
    const Identity& id = testIdentity();
    const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
    EventSigner signer;
    ASSERT_TRUE(signer.begin(id.certificatePem.c_str(), id.privateKeyPem.c_str()));
    signer.update(data.data(), data.size());
    signer.finish();
    const std::vector<uint8_t> signature = hexBytes(signer.signatureHex());

    MyVerifier good;
    ASSERT_TRUE(good.begin(id.certificatePem.c_str()));
    good.update(data.data(), data.size());
    EXPECT_TRUE(good.verify(signature.data(), signature.size()));
    EXPECT_FALSE(good.hasFailed());

    MyVerifier bad;
    ASSERT_TRUE(bad.begin(id.certificatePem.c_str()));
    bad.update(data.data(), 4);
    EXPECT_FALSE(bad.verify(signature.data(), signature.size()));
    EXPECT_TRUE(bad.hasFailed());
    bad.reset();
    ASSERT_TRUE(bad.begin(id.certificatePem.c_str()));
    bad.update(data.data(), data.size());
    EXPECT_FALSE(bad.verify(signature.data(), signature.size())) << "a failed verifier must stay failed";

    MyVerifier unusable;
    EXPECT_FALSE(unusable.begin("not a certificate"));
    EXPECT_FALSE(unusable.begin(nullptr));
    EXPECT_FALSE(unusable.hasFailed());
    unusable.update(data.data(), data.size()); // not begun: the update fails
    EXPECT_TRUE(unusable.hasFailed());
}

TEST(SignedRecording, EventSignerFileVerifiesWithOpenSslAndBothVerifiers)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("signed.wav");
    const Identity& id = testIdentity();
    std::vector<int16_t> samples(16001);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(i * 31);
    {
        EventSigner signer;
        ASSERT_TRUE(signer.begin(id.certificatePem.c_str(), id.privateKeyPem.c_str()));
        ASSERT_TRUE(
            RiffUtils::writeRiff(path, 1, 16000, samples.data(), samples.size(), "{\"ostrelEvent\":{}}", &signer));
        signer.reset();
    }

    // Cut the signed range out without the reader: from "WAVE" through the cert chunk.
    const std::vector<uint8_t> file = readBytes(path);
    const std::vector<Chunk> chunks = splitChunks(file);
    ASSERT_EQ(chunks.size(), 5u);
    ASSERT_EQ(chunks[3].id, "cert");
    ASSERT_EQ(chunks[4].id, "sig ");
    const std::vector<uint8_t> range(file.begin() + 8, file.begin() + long(chunks[3].offset + 8 + chunks[3].length));
    const std::string hex(reinterpret_cast<const char*>(chunks[4].body.data()));
    EXPECT_TRUE(opensslVerifies(id.certificatePem, range, hexBytes(hex)));

    MyVerifier mine;
    std::vector<int16_t> read;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.samples = &read, .verifier = &mine}));
    EXPECT_EQ(read, samples);
    EvpVerifier independent;
    EXPECT_TRUE(RiffUtils::readRiff(path, {.verifier = &independent}));

    // One changed sample breaks it for our verifier too.
    std::vector<uint8_t> damaged = file;
    damaged[chunks[2].offset + 8 + 1000] ^= 0x40;
    writeBytes(path, damaged);
    ScopedCapturingLogger log;
    MyVerifier again;
    EXPECT_FALSE(RiffUtils::readRiff(path, {.verifier = &again}));
    EXPECT_EQ(log.logger.count(ILogger::levelError, "RiffUtils", "'" + path + "' failed signature verification!"), 1);
}

} // namespace EventSignerTests
