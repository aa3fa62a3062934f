// The encryption, signature, certificate-description and recording exports, checked where possible
// against independent implementations (Python's hashlib, the OpenSSL program).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/x509v3.h>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "ostrel.h"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace CryptoExportsTests {

namespace {

using CryptoTestSupport::Identity;

// Takes the characters only, without a terminating zero, so sizes match what a signature is meant
// to cover.
std::vector<uint8_t> bytesOf(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A certificate that may issue others.
Identity makeCa()
{
    return CryptoTestSupport::makeCaIdentity({.subject = {{"CN", "test ca"}}, .serial = 7});
}

// Tests share no state through this object: the identity, directory and captured lines are new
// each time. The process store is not, so SetUp clears it; otherwise a certificate stored by one
// test could make a recording trusted in the next.
class CryptoExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LibraryTestSupport::returnToNeverSetUp();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        setLogger(&capture);
    }
    // Takes back the pointer to capture before the member is destroyed.
    void TearDown() override { setLogger(nullptr); }

    // Builds the JSON by hand. A PEM text spans several lines and JSON allows no raw line break
    // inside a string, so each becomes a backslash and an n. Nothing else is escaped, so a text
    // with quotes or backslashes must not be passed in. An empty key is allowed and gives an empty
    // member.
    std::string pairJson(const std::string& certificate, const std::string& key)
    {
        std::string escapedCertificate;
        std::string escapedKey;
        for (char c : certificate)
            escapedCertificate += c == '\n' ? std::string("\\n") : std::string(1, c);
        for (char c : key)
            escapedKey += c == '\n' ? std::string("\\n") : std::string(1, c);
        return R"({"certificate":")" + escapedCertificate + R"(","key":")" + escapedKey + "\"}";
    }

    // Writes a signed mono recording of 800 samples at 8000 Hz, a tenth of a second, with a small
    // JSON text as its metadata. The signer is a parameter, so a test can make recordings from
    // identities the store has never seen.
    std::string writeRecording(const std::string& name, const Identity& signer)
    {
        const std::string path = dir.path(name);
        std::vector<int16_t> samples(800);
        // The largest value is 799 * 13 = 10387, which fits a 16-bit sample.
        for (size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(i * 13);
        // The signer must have its certificate and key from begin before writeRiff is handed its
        // address.
        EventSigner eventSigner;
        EXPECT_TRUE(eventSigner.begin(signer.certificatePem.c_str(), signer.keyPem.c_str()));
        EXPECT_TRUE(RiffUtils::writeRiff(path, 1, 8000, samples.data(), samples.size(), "{\"a\":1}", &eventSigner));
        return path;
    }

    void useStore()
    {
        const std::string path = dir.path("store.bin");
        ASSERT_EQ(0, ostrelCreateCertStore(path.c_str(), "0a"));
        ASSERT_EQ(0, ostrelSetCertStoreCertificatePem("me", identity.certificatePem.c_str(), identity.keyPem.c_str(),
                                                      "-enginedefault"));
    }

    TemporaryDirectory dir;
    CapturingLogger capture;
    Identity identity = CryptoTestSupport::makeIdentity();
};

TEST_F(CryptoExportsTest, EncryptionAddsIvAndPaddingAndDecryptsBackIntoExactlySizeBytes)
{
    // The sizes sit on the edges of the 16-byte block: nothing, one byte, one short of a block,
    // exactly one block, and many blocks with a partial last one. For size 0 the input pointer may
    // even be null.
    for (size_t size : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{1000}}) {
        std::vector<uint8_t> plain(size);
        for (size_t i = 0; i < size; ++i)
            plain[i] = static_cast<uint8_t>(i * 7 + 1);
        // Room for the 16 bytes of IV and at most 16 bytes of padding.
        std::vector<uint8_t> first(size + 32);
        std::vector<uint8_t> second(size + 32);
        const int written = ostrelEncrypt(plain.data(), size, first.data(), "A1B2C3");
        // The IV comes first, then the padded text, where even whole blocks gain one more. Size 15
        // gives 16 + 16 = 32, size 16 gives 16 + 32 = 48, and size 1000 gives 16 + 63 * 16 = 1024.
        ASSERT_EQ(static_cast<int>(16 + 16 * (size / 16 + 1)), written) << size;
        ASSERT_EQ(written, ostrelEncrypt(plain.data(), size, second.data(), "a1b2c3"));
        // Both buffers began as zeros, so the unused tail is equal and a difference can only come
        // from the written bytes.
        EXPECT_NE(first, second) << "a fresh IV every time";

        // Decrypt into a buffer of exactly the input's size: ASan sees any write beyond it.
        for (const std::vector<uint8_t>* encrypted : {&first, &second}) {
            std::vector<uint8_t> out(static_cast<size_t>(written));
            const int got = ostrelDecrypt(encrypted->data(), out.size(), out.data(), "a1b2c3");
            ASSERT_EQ(static_cast<int>(size), got) << size << ": ABCD and abcd give one key";
            // The buffer was as large as the ciphertext; only the first size bytes are plaintext,
            // so the rest is cut off before comparing.
            out.resize(size);
            EXPECT_EQ(plain, out);
        }
    }
}

// A round trip through our own two functions would hide a mistake made in both. Here the key comes
// from Python and the decryption from the OpenSSL program, which fixes the file layout and the key
// derivation for other implementations.
TEST_F(CryptoExportsTest, OpenSslDecryptsOursWithAKeyDerivedByPython)
{
    const std::string openssl = CryptoTestSupport::opensslProgram();
    if (openssl.empty())
        GTEST_SKIP() << "no openssl program";
    const std::string text = "the quick brown fox jumps over the lazy dog";
    std::vector<uint8_t> encrypted(text.size() + 32);
    const int written =
        ostrelEncrypt(reinterpret_cast<const uint8_t*>(text.data()), text.size(), encrypted.data(), "0011AABBCCDD");
    // Fatal, because the code below takes the bytes from offset 16 up to written as the
    // ciphertext.
    ASSERT_GT(written, 16);
    // The password is decoded from hex to six bytes, while the salt is used as the characters of
    // its text, dashes included. PBKDF2 with HMAC-SHA1 runs 15000 rounds to give the 32 bytes that
    // AES-256 needs. The empty end keeps a line break out of the key, which goes straight into the
    // next command line.
    const auto [pythonStatus, keyHex] = CryptoTestSupport::runCommand(
        "python3 -c \"import hashlib;print(hashlib.pbkdf2_hmac('sha1', bytes.fromhex('0011aabbccdd'), "
        "b'5e0a7f21-6c3d-4b98-a1e4-7d20c9b35f86', 15000, 32).hex(), end='')\"");
    ASSERT_EQ(0, pythonStatus);
    // The program takes the IV as an argument, so the 16 bytes in front of the ciphertext are left
    // out of the file.
    CryptoTestSupport::writeFile(dir.path("ct.bin"), std::string(encrypted.begin() + 16, encrypted.begin() + written));
    // Two digits for each of 16 bytes and a terminator. Each snprintf writes two digits and a
    // zero, and the next one overwrites that zero.
    char ivHex[33] = {};
    for (int i = 0; i < 16; ++i)
        std::snprintf(ivHex + 2 * i, 3, "%02x", encrypted[static_cast<size_t>(i)]);
    // With -K and -iv the program derives nothing itself. It removes the padding, so its output
    // can be compared with the text directly.
    const auto [status, plain] = CryptoTestSupport::runCommand(openssl + " enc -d -aes-256-cbc -K " + keyHex + " -iv "
                                                               + ivHex + " -in " + dir.path("ct.bin"));
    EXPECT_EQ(0, status);
    EXPECT_EQ(text, plain);
}

TEST_F(CryptoExportsTest, UnusablePasswordsAndBuffersAreRefused)
{
    const std::vector<uint8_t> plain(40, 0x5a);
    std::vector<uint8_t> encrypted(plain.size() + 32);
    std::vector<uint8_t> out(plain.size() + 32);
    const int written = ostrelEncrypt(plain.data(), plain.size(), encrypted.data(), "a1b2");
    // 40 bytes fill two blocks and part of a third, so the result is 16 + 3 * 16 = 64, the length
    // used for the decryptions below.
    ASSERT_EQ(64, written);
    // Null, empty, an odd number of digits, a letter that is no hex digit, and a space that makes
    // the length odd. Both directions must refuse the same passwords.
    for (const char* password : {static_cast<const char*>(nullptr), "", "a1b", "a1g2", "a1 b2"}) {
        const char* shown = password != nullptr ? password : "(null)";
        EXPECT_EQ(-4, ostrelEncrypt(plain.data(), plain.size(), out.data(), password)) << shown;
        EXPECT_EQ(-4, ostrelDecrypt(encrypted.data(), 64, out.data(), password)) << shown;
    }
    EXPECT_EQ(-4, ostrelEncrypt(plain.data(), plain.size(), nullptr, "a1b2"));
    EXPECT_EQ(-4, ostrelEncrypt(nullptr, 16, out.data(), "a1b2"));
    // The first size whose result no longer fits the int that is returned: INT_MAX - 31 is a whole
    // number of blocks, so IV and padding add 32 and give INT_MAX + 1. With SIZE_MAX, on the next
    // line, adding 32 would wrap round to 31. The buffer really holds 40 bytes, so both must be
    // refused before any byte is read.
    EXPECT_EQ(-4, ostrelEncrypt(plain.data(), static_cast<size_t>(INT_MAX) - 31, out.data(), "a1b2"));
    EXPECT_EQ(-4, ostrelEncrypt(plain.data(), SIZE_MAX, out.data(), "a1b2"));
    EXPECT_EQ(-4, ostrelDecrypt(encrypted.data(), 64, nullptr, "a1b2"));
    EXPECT_EQ(-4, ostrelDecrypt(nullptr, 64, out.data(), "a1b2"));
    // The smallest valid input is 32 bytes, the IV and one block of padding, which is what an
    // empty plaintext encrypts to. 31 is just below it.
    EXPECT_EQ(-4, ostrelDecrypt(encrypted.data(), 31, out.data(), "a1b2"));
    EXPECT_EQ(-4, ostrelDecrypt(encrypted.data(), 63, out.data(), "a1b2")) << "not whole blocks";
    EXPECT_EQ(-4, ostrelDecrypt(encrypted.data(), SIZE_MAX, out.data(), "a1b2"));

    // A wrong key either fails the padding or gives other bytes, never the plaintext.
    const int wrong = ostrelDecrypt(encrypted.data(), 64, out.data(), "a1b3");
    // Both outcomes are accepted, since padding alone cannot detect every wrong key. When a length
    // does come back, only the bytes must differ.
    if (wrong >= 0) {
        EXPECT_NE(plain, std::vector<uint8_t>(out.begin(), out.begin() + wrong));
    }

    // Separators fall inside the pairs, as every peer decodes them: AB:CD:EF is AB 00 0D EF.
    ASSERT_EQ(64, ostrelEncrypt(plain.data(), plain.size(), encrypted.data(), "AB:CD:EF"));
    // The eight characters are cut into the pairs AB, :C, D: and EF, where the second reads as 00
    // and the third as 0D. Decrypting with those four bytes written out proves that both spellings
    // give one key.
    ASSERT_EQ(40, ostrelDecrypt(encrypted.data(), 64, out.data(), "AB000DEF"));
}

TEST_F(CryptoExportsTest, AStoredCiphertextUnderAWrongKeyFailsItsPadding)
{
    // Most ciphertexts fail their padding under another key (about 1 in 256 passes by chance):
    // such a one must give -4, not a plaintext.
    std::vector<uint8_t> encrypted(48);
    const std::vector<uint8_t> plain(20, 1);
    // Each round encrypts again under a fresh IV, so the outcome of the padding check is drawn
    // anew. One refusal is enough to pass; that 64 rounds in a row get through by chance is
    // practically impossible. The size of 48 is the IV and two blocks for 20 bytes of plaintext.
    for (int attempt = 0; attempt < 64; ++attempt) {
        ASSERT_EQ(48, ostrelEncrypt(plain.data(), plain.size(), encrypted.data(), "00112233"));
        std::vector<uint8_t> out(48);
        if (ostrelDecrypt(encrypted.data(), 48, out.data(), "00112234") == -4)
            return;
    }
    ADD_FAILURE() << "every wrong-key decryption passed its padding check";
}

TEST_F(CryptoExportsTest, SignaturesVerifyOnlyOverTheSignedBytes)
{
    useStore();
    std::vector<uint8_t> data = bytesOf("a statement worth signing");
    // The same identity given in two ways: as PEM text inside the pair, and as references into the
    // store that useStore filled.
    for (const std::string& pair : {pairJson(identity.certificatePem, identity.keyPem),
                                    std::string(R"({"certificate":"@certstore://me","key":"@certstore://me"})")}) {
        const std::string statement = ostrelGenerateSignature(data.data(), data.size(), pair.c_str());
        ASSERT_NE("", statement);
        // The statement carries the certificate itself, so whoever verifies it does not need the
        // store that the reference pointed into.
        EXPECT_NE(std::string::npos, statement.find("BEGIN CERTIFICATE")) << "references resolved";
        EXPECT_EQ(0, ostrelVerifySignature(data.data(), data.size(), statement.c_str()));
        // Flipping one bit must break the signature. The same flip two lines later restores the
        // data for the next round and for the checks after the loop.
        data[3] ^= 1;
        EXPECT_EQ(-4, ostrelVerifySignature(data.data(), data.size(), statement.c_str()));
        data[3] ^= 1;
    }
    // A statement that cannot be used as one gives -1, and that includes an object with no
    // members. -4 is kept for a readable statement that does not verify and for bad data pointers.
    EXPECT_EQ(-1, ostrelVerifySignature(data.data(), data.size(), "{}"));
    EXPECT_EQ(-1, ostrelVerifySignature(data.data(), data.size(), "not json"));
    EXPECT_EQ(-1, ostrelVerifySignature(data.data(), data.size(), nullptr));
    // The same empty object gave -1 above, so the -4 here comes from the null data with a length
    // of 5.
    EXPECT_EQ(-4, ostrelVerifySignature(nullptr, 5, "{}"));
    EXPECT_STREQ("", ostrelGenerateSignature(nullptr, 5, pairJson(identity.certificatePem, identity.keyPem).c_str()));
    // Joins two objects by dropping the opening brace of the second, giving a statement with
    // signature, certificate and an empty key. It is complete enough to be read, so the signature
    // that is not hex gives -4 and not -1.
    EXPECT_EQ(-4, ostrelVerifySignature(
                      data.data(), data.size(),
                      (R"({"signature":"XYZ",)" + pairJson(identity.certificatePem, "").substr(1)).c_str()));
}

TEST_F(CryptoExportsTest, OpenSslAcceptsOurSignatureAndAFailedGenerateNeverLogsTheKey)
{
    const std::string openssl = CryptoTestSupport::opensslProgram();
    if (openssl.empty())
        GTEST_SKIP() << "no openssl program";
    const std::vector<uint8_t> data = bytesOf("bytes to sign");
    const std::string statement =
        ostrelGenerateSignature(data.data(), data.size(), pairJson(identity.certificatePem, identity.keyPem).c_str());
    const std::string marker = "\"signature\":\"";
    // The signature is cut out of the raw text, from behind the marker to the next quote, and then
    // turned from hex into the bytes the program expects.
    const size_t at = statement.find(marker);
    ASSERT_NE(std::string::npos, at);
    const std::string hex =
        statement.substr(at + marker.size(), statement.find('"', at + marker.size()) - at - marker.size());
    std::string signature;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        signature += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    CryptoTestSupport::writeFile(dir.path("sig.bin"), signature);
    CryptoTestSupport::writeFile(dir.path("data.bin"), std::string(data.begin(), data.end()));
    CryptoTestSupport::writeFile(dir.path("cert.pem"), identity.certificatePem);
    // The verify option of dgst wants a public key, not a certificate, so the key is extracted
    // into a file first.
    ASSERT_EQ(0, CryptoTestSupport::runCommand(openssl + " x509 -pubkey -noout -in " + dir.path("cert.pem") + " -out "
                                               + dir.path("pub.pem"))
                     .first);
    const auto [status, output] =
        CryptoTestSupport::runCommand(openssl + " dgst -sha256 -verify " + dir.path("pub.pem") + " -signature "
                                      + dir.path("sig.bin") + " " + dir.path("data.bin"));
    EXPECT_EQ(0, status) << output;

    // A text the reader refuses (a trailing comma) still carries the key.
    std::string broken = pairJson(identity.certificatePem, identity.keyPem);
    // Puts the comma just before the closing brace.
    broken.insert(broken.size() - 1, ",");
    EXPECT_STREQ("", ostrelGenerateSignature(data.data(), data.size(), broken.c_str()));
    // Without this check the search below would also pass if nothing had been logged at all.
    ASSERT_FALSE(capture.texts(ILogger::levelError, Interface::logTag).empty());
    std::vector<std::string> keyLines;
    size_t start = 0;
    // The key is split into its lines, and the BEGIN and END lines are dropped because they are no
    // secret. Searching line by line matters: in the JSON text the line breaks are escaped, so the
    // key as a whole would never match, and a log line that held only part of it would go
    // unnoticed.
    while (start < identity.keyPem.size()) {
        const size_t end = identity.keyPem.find('\n', start);
        const std::string line = identity.keyPem.substr(start, end - start);
        if (line.find("-----") == std::string::npos && !line.empty())
            keyLines.push_back(line);
        start = end == std::string::npos ? identity.keyPem.size() : end + 1;
    }
    // Looks through captured lines of every level, not only the errors.
    for (const CapturedLine& line : capture.lines())
        for (const std::string& keyLine : keyLines)
            EXPECT_EQ(std::string::npos, line.text.find(keyLine)) << line.text;
}

TEST_F(CryptoExportsTest, CertificateDescriptionsListEveryCertificateOrNothing)
{
    const Identity other = CryptoTestSupport::makeIdentity({.subject = {{"CN", "other"}}});
    const std::string one = ostrelGetCertificateDescriptorFromPem(identity.certificatePem.c_str());
    EXPECT_NE(std::string::npos, one.find("\"subject\":\"/CN=test\"")) << one;
    const std::string both =
        ostrelGetArrayOfCertificateDescriptorsFromPem((identity.certificatePem + other.certificatePem).c_str());
    ASSERT_FALSE(both.empty());
    EXPECT_EQ('[', both.front());
    EXPECT_EQ(']', both.back());
    // The pair of checks counts the joints between array elements: one is found and no second one
    // after it, so the array has exactly two entries.
    EXPECT_NE(std::string::npos, both.find("},{\"certificatePem\"")) << both;
    EXPECT_EQ(std::string::npos, both.find("},{\"certificatePem\"", both.find("},{\"certificatePem\"") + 1));
    // The last text has correct PEM framing around a body that is no certificate. The array export
    // answers with an empty text as well, not with an empty pair of brackets.
    for (const char* text : {static_cast<const char*>(nullptr), "", "no certificate here",
                             "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}) {
        EXPECT_STREQ("", ostrelGetCertificateDescriptorFromPem(text));
        EXPECT_STREQ("", ostrelGetArrayOfCertificateDescriptorsFromPem(text));
    }
}

TEST_F(CryptoExportsTest, RecordingsVerifyOnlyWhenSignedByATrustedCertificate)
{
    useStore();
    const std::string ours = writeRecording("ours.wav", identity);
    // The signer is self-signed, so being in the store itself is what makes it trusted.
    EXPECT_EQ(0, ostrelVerifyRiff(ours.c_str()));
    std::string descriptor = ostrelGetRiffDescriptor(ours.c_str());
    EXPECT_NE(std::string::npos, descriptor.find("\"verified\":true")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"sampleCount\":800")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"subject\":\"/CN=test\"")) << descriptor;

    // Re-signed with a certificate anyone can make: the signature checks, the signer is unknown.
    const Identity throwaway = CryptoTestSupport::makeIdentity({.subject = {{"CN", "forger"}}});
    const std::string forged = writeRecording("forged.wav", throwaway);
    EXPECT_EQ(-4, ostrelVerifyRiff(forged.c_str()));
    descriptor = ostrelGetRiffDescriptor(forged.c_str());
    // A recording that is not trusted is still described in full; only the verified field changes.
    // A caller must read that field and not take a filled descriptor as approval.
    EXPECT_NE(std::string::npos, descriptor.find("\"verified\":false")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"channels\":1")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"sampleCount\":800")) << descriptor;
    // At least one warning, not exactly one, because both the verification and the descriptor call
    // examined this file.
    EXPECT_LE(1, capture.count(ILogger::levelWarning, Interface::logTag,
                               "recording '" + forged + "' is signed by a certificate that is not trusted"));

    // Issued by a CA: trusted once the CA is in the store as one.
    const Identity ca = makeCa();
    const Identity issued =
        CryptoTestSupport::makeIdentity({.subject = {{"CN", "issued"}}, .serial = 9, .issuer = &ca});
    const std::string byCa = writeRecording("byca.wav", issued);
    // The issuer exists only in this test so far, so the certificate has no trusted chain. The
    // file is not touched between this call and the one that succeeds; only the store changes.
    EXPECT_EQ(-4, ostrelVerifyRiff(byCa.c_str()));
    ASSERT_EQ(0, ostrelSetCertStoreCertificatePem("ca", ca.certificatePem.c_str(), nullptr, "-ca"));
    EXPECT_EQ(0, ostrelVerifyRiff(byCa.c_str()));

    // One data byte altered.
    std::string bytes = CryptoTestSupport::readWholeFile(ours);
    const size_t data = bytes.find("data");
    ASSERT_NE(std::string::npos, data);
    // Skips the four characters of the chunk name and the four bytes of its size, then goes 100
    // bytes into the samples. At two bytes a sample, that is sample 50. The header stays whole, so
    // the descriptor still counts 800 samples while verified turns false.
    bytes[data + 8 + 100] ^= 1;
    CryptoTestSupport::writeFile(dir.path("altered.wav"), bytes);
    EXPECT_EQ(-4, ostrelVerifyRiff(dir.path("altered.wav").c_str()));
    descriptor = ostrelGetRiffDescriptor(dir.path("altered.wav").c_str());
    EXPECT_NE(std::string::npos, descriptor.find("\"verified\":false")) << descriptor;
    EXPECT_NE(std::string::npos, descriptor.find("\"sampleCount\":800")) << descriptor;
}

// An identity whose text carries the chain behind its certificate: its own recordings verify, while
// another certificate the same issuer made does not pass for it. Once the issuer is trusted as a
// CA, it does.
TEST_F(CryptoExportsTest, AnIdentitysChainIsNoTrustAnchorForOthersTheIssuerMade)
{
    // useStore is not called here, since the entry me has to carry a chain instead of the
    // fixture's self-signed identity.
    const std::string path = dir.path("store.bin");
    ASSERT_EQ(0, ostrelCreateCertStore(path.c_str(), "0a"));
    const Identity issuer = makeCa();
    const Identity mine =
        CryptoTestSupport::makeIdentity({.subject = {{"CN", "mine"}}, .serial = 11, .issuer = &issuer});
    const Identity stranger =
        CryptoTestSupport::makeIdentity({.subject = {{"CN", "stranger"}}, .serial = 12, .issuer = &issuer});
    // The identity's own certificate comes first and its issuer after it, both in one text stored
    // under one id.
    const std::string chain = mine.certificatePem + issuer.certificatePem;
    ASSERT_EQ(0, ostrelSetCertStoreCertificatePem("me", chain.c_str(), mine.keyPem.c_str(), "-enginedefault"));

    EXPECT_EQ(0, ostrelVerifyRiff(writeRecording("mine.wav", mine).c_str()));
    const std::string byStranger = writeRecording("stranger.wav", stranger);
    // The issuer's certificate is already in the store at this point, but only as part of the text
    // of me. That must not vouch for others; an entry of its own with the tag -ca, added next,
    // does.
    EXPECT_EQ(-4, ostrelVerifyRiff(byStranger.c_str()));
    ASSERT_EQ(0, ostrelSetCertStoreCertificatePem("issuer", issuer.certificatePem.c_str(), nullptr, "-ca"));
    EXPECT_EQ(0, ostrelVerifyRiff(byStranger.c_str()));
}

TEST_F(CryptoExportsTest, ARecordingWhoseNameIsNotUtf8IsDescribedWhole)
{
    useStore();
    // The file is written and read under its raw name. Only the name in the descriptor is changed,
    // with one replacement character for each of the two bad bytes, and the remaining fields must
    // come through unharmed.
    const std::string path = writeRecording("rec\xff\xfe.wav", identity);
    const nlohmann::json descriptor = nlohmann::json::parse(ostrelGetRiffDescriptor(path.c_str()));
    EXPECT_EQ(dir.path("rec\xef\xbf\xbd\xef\xbf\xbd.wav"), descriptor.value("file", "")) << descriptor;
    EXPECT_TRUE(descriptor.value("verified", false)) << descriptor;
    EXPECT_EQ(800, descriptor.value("sampleCount", 0)) << descriptor;
    // The metadata is a string that holds JSON text, not a nested object, so it is compared as the
    // characters that were written.
    EXPECT_EQ(R"({"a":1})", descriptor.value("meta", "")) << descriptor;
    EXPECT_EQ("/CN=test", descriptor["certDescriptor"].value("subject", "")) << descriptor;
}

TEST_F(CryptoExportsTest, AMissingRecordingIsDescribedByItsNameAlone)
{
    const std::string missing = dir.path("missing.wav");
    // Pinned as a whole text, so key order and default values count. The path is inserted without
    // escaping, which holds as long as it has no quote or backslash in it.
    const std::string expected =
        R"({"certDescriptor":{"certificatePem":"","fingerprint":"","issuer":"","issuerElements":[],)"
        R"("notAfter":"","notBefore":"","publicKeyPem":"","selfSigned":false,"serial":"",)"
        R"("subject":"","subjectElements":[],"version":0},"certPem":"","channels":0,"file":")"
        + missing + R"(","meta":"","sampleCount":0,"signature":"","verified":false})";
    EXPECT_EQ(expected, ostrelGetRiffDescriptor(missing.c_str()));
    // A null name is described like an empty one, while verifying it is an error, as the next
    // check shows.
    const std::string nameless = ostrelGetRiffDescriptor(nullptr);
    EXPECT_NE(std::string::npos, nameless.find("\"file\":\"\"")) << nameless;
    EXPECT_EQ(-4, ostrelVerifyRiff(nullptr));
    EXPECT_EQ(-4, ostrelVerifyRiff(missing.c_str()));
}

} // namespace

} // namespace CryptoExportsTests
