#include "shared/crypto/KeyDerivation.hpp"

#include <cstring>
#include <string>

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "shared/text/Encoding.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"

namespace KeyDerivationTests {

using namespace CryptoTestSupport;

namespace {

class KeyDerivationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(initializeCrypto()); }
};

std::string hexOf(const uint8_t* bytes, size_t n)
{
    return Utils::hexEncode(bytes, n);
}

std::string keyOf(const char* text)
{
    std::array<uint8_t, 32> key{};
    return Crypto::deriveKeyFromHexPassword(text, key) ? hexOf(key.data(), key.size()) : "refused";
}

// Expected keys computed independently: PBKDF2-HMAC-SHA1 from Python's hashlib over the decoded
// bytes, salt "5e0a7f21-6c3d-4b98-a1e4-7d20c9b35f86", 15000 iterations, 32 bytes.
constexpr const char* keyOfABCD = "505D38D1DB32EA0EA00BF54206D85E6FC32771A7BAF28AFE2002CF00FAE1B91C";
constexpr const char* keyOfAB000DEF = "51DF386C722DD385918CBEC03B5859548F672C34C6660CBCBCA76D5EA8E3C81E";

TEST_F(KeyDerivationTest, HexPasswordsDeriveThePeersKeys)
{
    ScopedCapturingLogger capture;
    struct Case {
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {"ABCD", keyOfABCD},
        {"abcd", keyOfABCD},
        {"aBcD", keyOfABCD},
        // ':' falls inside the pairs "AB", ":C", "D:", "EF".
        {"AB:CD:EF", keyOfAB000DEF},
        {"AB:CD", "refused"}, // odd length
        {"", "refused"},
        {nullptr, "refused"},
        {"ABC", "refused"},
        {"ABCG", "refused"},
        {"AB::CD", "refused"},
        {":ABC", "refused"},
    };
    int refusals = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(keyOf(c.text), c.key) << (c.text != nullptr ? c.text : "(null)");
        refusals += std::string(c.key) == "refused" ? 1 : 0;
    }
    EXPECT_EQ(capture.logger.count(ILogger::levelError, "Crypto", "crypto password size invalid"), refusals);

    uint8_t* allocated = reinterpret_cast<uint8_t*>(0x1);
    ASSERT_TRUE(Crypto::deriveKeyFromHexPassword("ABCD", &allocated));
    EXPECT_EQ(hexOf(allocated, 32), keyOfABCD);
    delete[] allocated;
    EXPECT_FALSE(Crypto::deriveKeyFromHexPassword("ABC", &allocated));
    EXPECT_EQ(allocated, nullptr);
}

TEST_F(KeyDerivationTest, PasswordDecodingKeepsSeparatorsInsidePairs)
{
    struct Case {
        const char* text;
        size_t count;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"ABCD", 2, {0xAB, 0xCD}},
        {"AB:CD:EF", 4, {0xAB, 0x00, 0x0D, 0xEF}},
        {"AB:CD", 2, {0xAB, 0x00}}, // the lone last character is beyond the count
        {"0a:1B", 2, {0x0A, 0x00}},
        {"A", 0, {}},
        {"AB:", 0, {}},
        {"", 0, {}},
        {nullptr, 0, {}},
        {"zz", 0, {}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes{9, 9};
        EXPECT_EQ(Crypto::decodeHexPasswordBytes(c.text, bytes), c.count) << (c.text ? c.text : "(null)");
        EXPECT_EQ(bytes, c.bytes) << (c.text ? c.text : "(null)");
    }
    // For plain pairs it agrees with the general decoder.
    std::vector<uint8_t> mine;
    uint8_t general[64];
    const char* plain = "00112233445566778899aabbccddeeff";
    ASSERT_EQ(Crypto::decodeHexPasswordBytes(plain, mine), 16u);
    ASSERT_EQ(Utils::hexDecode(plain, general, sizeof general), 16u);
    EXPECT_EQ(mine, std::vector<uint8_t>(general, general + 16));
}

TEST_F(KeyDerivationTest, ValidHexPasswordsAreBoundedPairs)
{
    struct Case {
        std::string text;
        bool valid;
    };
    std::string pairs171;
    for (int i = 0; i < 171; ++i)
        pairs171 += i == 0 ? "AB" : ":AB";
    const Case cases[] = {
        {std::string(512, 'a'), true},
        {std::string(514, 'a'), false},
        {"AB:CD", true},
        {pairs171, true},
        {pairs171 + ":AB", false},
        {"AB:", false},
        {":AB", false},
        {"A", false},
        {"", false},
        {"GG", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Crypto::isValidHexPassword(c.text.c_str()), c.valid) << c.text;
    EXPECT_FALSE(Crypto::isValidHexPassword(nullptr));
}

TEST_F(KeyDerivationTest, DeriveKeyFromPasswordChecksItsArguments)
{
    uint8_t key[32];
    const uint8_t bytes[] = {0xAB, 0xCD};
    EXPECT_EQ(Crypto::deriveKeyFromPassword(bytes, 2, key), 32);
    EXPECT_EQ(hexOf(key, 32), keyOfABCD);
    EXPECT_EQ(Crypto::deriveKeyFromPassword(bytes, 2, nullptr), 0);
    EXPECT_EQ(Crypto::deriveKeyFromPassword(nullptr, 2, key), 0);
}

// Expected bytes from an independent step-by-step model: Python's hashlib for both PBKDF2 runs and
// the command-line tool's "enc -aes-256-ecb -nopad" for each 511-byte feed.
constexpr const char* stream600Sha256 = "CCD6CB0D14BD70E03CA647FF4F9D4FF9A218CF7674B5AADCBB861AC48CD3F168";
constexpr const char* stream600Start = "4827D1360EB6AFC2D3F2C27C5438ACE9F1CC77078D54A2383619434C24EC7847";

std::string sha256Hex(const uint8_t* bytes, size_t n)
{
    uint8_t digest[32];
    unsigned int size = 0;
    EVP_Digest(bytes, n, digest, &size, EVP_sha256(), nullptr);
    return hexOf(digest, size);
}

TEST_F(KeyDerivationTest, PassphraseStreamMatchesAnIndependentModel)
{
    const std::string passphrase = "correct horse battery staple";
    std::unique_ptr<uint8_t[]> stream;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(passphrase.data(), passphrase.size(), 600, stream));
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(hexOf(stream.get(), 32), stream600Start);
    EXPECT_EQ(sha256Hex(stream.get(), 600), stream600Sha256);

    // Shorter requests are prefixes of longer ones.
    std::unique_ptr<uint8_t[]> shorter;
    ASSERT_TRUE(Crypto::createRandomBytesFromPassphrase(passphrase.data(), passphrase.size(), 100, shorter));
    EXPECT_EQ(std::memcmp(shorter.get(), stream.get(), 100), 0);
}

TEST_F(KeyDerivationTest, CertificateAndKeyTogetherBindTheStream)
{
    Identity id = makeIdentity();
    const std::string passphrase = "group secret";
    auto streamOf = [&](const char* cert, const char* key) {
        std::unique_ptr<uint8_t[]> out;
        if (!Crypto::createRandomBytesFromPassphrase(passphrase.data(), passphrase.size(), 64, out, cert, key))
            return std::string("failed");
        return hexOf(out.get(), 64);
    };
    const std::string plain = streamOf(nullptr, nullptr);
    const std::string bound = streamOf(id.certificatePem.c_str(), id.keyPem.c_str());
    EXPECT_NE(bound, plain);
    EXPECT_EQ(streamOf(id.certificatePem.c_str(), id.keyPem.c_str()), bound); // deterministic
    EXPECT_EQ(streamOf(id.certificatePem.c_str(), nullptr), plain); // a certificate alone is ignored
    EXPECT_EQ(streamOf(id.certificatePem.c_str(), ""), plain);
    EXPECT_EQ(streamOf("@certstore://none", id.keyPem.c_str()), "failed");
}

TEST_F(KeyDerivationTest, NothingWantedGivesNothing)
{
    std::unique_ptr<uint8_t[]> out(new uint8_t[1]);
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase("x", 1, 0, out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(Crypto::createRandomBytesFromPassphrase(nullptr, 5, 10, out));
    EXPECT_EQ(out, nullptr);
}

} // namespace

} // namespace KeyDerivationTests
