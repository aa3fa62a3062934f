#include "shared/crypto/Signer.hpp"
#include "shared/crypto/Verifier.hpp"

#include <gtest/gtest.h>

#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace SignerTests {

using namespace CryptoTestSupport;

namespace {

class SignerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initializeCrypto()); }
};

std::vector<unsigned char> testData(size_t n)
{
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 131 + (i >> 8));
    return data;
}

std::vector<unsigned char> sign(Crypto::Signer& signer, const std::vector<unsigned char>& data, size_t chunk)
{
    for (size_t at = 0; at < data.size(); at += chunk)
        EXPECT_TRUE(signer.update(data.data() + at, std::min(chunk, data.size() - at)));
    EXPECT_TRUE(signer.finalize());
    return {signer.signatureBytes(), signer.signatureBytes() + signer.signatureLength()};
}

bool verify(const std::string& certificate, const std::vector<unsigned char>& data,
            const std::vector<unsigned char>& signature)
{
    Crypto::Verifier verifier;
    return verifier.init(certificate.c_str()) && verifier.update(data.data(), data.size())
           && verifier.verify(signature.data(), signature.size());
}

TEST_F(SignerTest, RsaSignatureMatchesTheCommandLineToolByteForByte)
{
    const std::string openssl = opensslProgram();
    if (openssl.empty())
        GTEST_SKIP() << "no openssl program";
    Identity id = makeIdentity({.rsa = true});
    const std::vector<unsigned char> data = testData(100000);
    Crypto::Signer signer;
    ASSERT_TRUE(signer.init(id.certificatePem.c_str(), id.keyPem.c_str()));
    const std::vector<unsigned char> signature = sign(signer, data, 4099);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_EQ(signer.signatureHex().size(), 512u);
    EXPECT_EQ(signer.certificatePem(), id.certificatePem);

    TemporaryDirectory dir;
    writeFile(dir.path("data"), std::string(data.begin(), data.end()));
    writeFile(dir.path("sig"), std::string(signature.begin(), signature.end()));
    writeFile(dir.path("key.pem"), id.keyPem);
    writeFile(dir.path("cert.pem"), id.certificatePem);
    auto [pubStatus, pub] = runCommand(openssl + " x509 -noout -pubkey -in " + dir.path("cert.pem"));
    ASSERT_EQ(pubStatus, 0);
    writeFile(dir.path("pub.pem"), pub);
    auto [verifyStatus, verifyOutput] = runCommand(openssl + " dgst -sha256 -verify " + dir.path("pub.pem")
                                                   + " -signature " + dir.path("sig") + " " + dir.path("data"));
    EXPECT_EQ(verifyStatus, 0) << verifyOutput;
    auto [signStatus, ignored] = runCommand(openssl + " dgst -sha256 -sign " + dir.path("key.pem") + " -out "
                                            + dir.path("theirs") + " " + dir.path("data"));
    ASSERT_EQ(signStatus, 0);
    EXPECT_EQ(readWholeFile(dir.path("theirs")), std::string(signature.begin(), signature.end()));
}

TEST_F(SignerTest, VerifierAcceptsOnlyTheSignedBytesAndSignature)
{
    for (bool rsa : {true, false}) {
        Identity id = makeIdentity({.rsa = rsa});
        const std::vector<unsigned char> data = testData(5000);
        Crypto::Signer signer;
        ASSERT_TRUE(signer.init(id.certificatePem.c_str(), id.keyPem.c_str()));
        const std::vector<unsigned char> signature = sign(signer, data, 777);
        EXPECT_TRUE(verify(id.certificatePem, data, signature)) << rsa;

        std::vector<unsigned char> changedData = data;
        changedData[2500] ^= 0x01;
        EXPECT_FALSE(verify(id.certificatePem, changedData, signature)) << rsa;
        std::vector<unsigned char> changedSignature = signature;
        changedSignature[changedSignature.size() / 2] ^= 0x80;
        EXPECT_FALSE(verify(id.certificatePem, data, changedSignature)) << rsa;
        Identity other = makeIdentity({.rsa = rsa});
        EXPECT_FALSE(verify(other.certificatePem, data, signature)) << rsa;
    }
}

TEST_F(SignerTest, ReferencesResolveAndTheResolvedCertificateIsKept)
{
    Identity id = makeIdentity();
    {
        std::lock_guard<std::mutex> lock(lookups().mutex);
        lookups().certificates["signer"] = id.certificatePem;
        lookups().keys["signer"] = id.keyPem;
    }
    Crypto::Signer signer;
    ASSERT_TRUE(signer.init("@certstore://signer", "@certstore://signer"));
    EXPECT_EQ(signer.certificatePem(), id.certificatePem);
    const std::vector<unsigned char> data = testData(10);
    const std::vector<unsigned char> signature = sign(signer, data, 10);
    EXPECT_TRUE(verify("@certstore://signer", data, signature));
}

TEST_F(SignerTest, UnstartedOrFailedObjectsRefuseWork)
{
    Identity id = makeIdentity();
    Crypto::Signer signer;
    EXPECT_FALSE(signer.update("x", 1));
    EXPECT_FALSE(signer.finalize());
    EXPECT_FALSE(signer.init(id.certificatePem.c_str(), nullptr)); // nothing to sign with
    EXPECT_FALSE(signer.init("@certstore://absent", id.keyPem.c_str()));
    EXPECT_FALSE(signer.update("x", 1));

    Crypto::Verifier verifier;
    EXPECT_FALSE(verifier.update("x", 1));
    EXPECT_FALSE(verifier.verify("x", 1));
    EXPECT_FALSE(verifier.init("not pem"));
    EXPECT_FALSE(verifier.verify("x", 1));
}

TEST_F(SignerTest, ObjectsCanBeReusedAfterReset)
{
    Identity id = makeIdentity();
    Crypto::Signer signer;
    Crypto::Verifier verifier;
    for (int run = 0; run < 3; ++run) {
        const std::vector<unsigned char> data = testData(100 + static_cast<size_t>(run));
        ASSERT_TRUE(signer.init(id.certificatePem.c_str(), id.keyPem.c_str()));
        const std::vector<unsigned char> signature = sign(signer, data, 33);
        signer.reset();
        EXPECT_EQ(signer.signatureBytes(), nullptr);
        EXPECT_FALSE(signer.signatureHex().empty()); // the texts outlive reset
        ASSERT_TRUE(verifier.init(id.certificatePem.c_str()));
        EXPECT_TRUE(verifier.update(data.data(), data.size()));
        EXPECT_TRUE(verifier.verify(signature.data(), signature.size()));
        verifier.reset();
    }
}

} // namespace

} // namespace SignerTests
