/*
 * Sets up GroupCrypto objects from hexadecimal passwords and checks what they hold and whether two
 * of them can read each other's data. Every setup() replaces the previous result, even when the
 * new password is empty or refused, so two tests set a good password first to show that nothing
 * old survives. Where the IV table is read, setup() is called with true as its third argument.
 */
#include "engine/groups/GroupCrypto.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "shared/crypto/KeyDerivation.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace GroupCryptoTests {

namespace {

const std::string password = "0123456789abcdef0123456789ABCDEF";

// Encrypts with one set and decrypts with the other, as two peers of a group do.
std::string roundTrip(const GroupCrypto& sender, const GroupCrypto& receiver, const std::string& text)
{
    // process() is told no output size, so the buffer must be big enough beforehand: 18 characters
    // of text get 82 bytes.
    std::vector<unsigned char> cipher(text.size() + 64);
    const std::size_t n =
        sender.encryptor()->process(reinterpret_cast<const unsigned char*>(text.data()), text.size(), 0, cipher.data());
    if (n == 0) {
        return "<encrypt failed>";
    }
    std::vector<unsigned char> plain(n + 32);
    const std::size_t m = receiver.decryptor()->process(cipher.data(), n, 0, plain.data());
    // Under a wrong password, a failed decryption and garbage both differ from the payload, so
    // either satisfies the EXPECT_NE below.
    if (m == 0) {
        return "<decrypt failed>";
    }
    return std::string(reinterpret_cast<const char*>(plain.data()), m);
}

} // namespace

TEST(GroupCrypto, EmptyPasswordLeavesTheGroupInTheClear)
{
    GroupCrypto crypto;
    ASSERT_TRUE(crypto.setup(this, password, false, "", ""));
    ASSERT_TRUE(crypto.isSet());
    // A later set-up with no password drops the earlier transformers.
    EXPECT_TRUE(crypto.setup(this, "", true, "", ""));
    // An empty password is accepted, yet nothing is set: only the return value tells this from a
    // refused password.
    EXPECT_FALSE(crypto.isSet());
    EXPECT_EQ(crypto.encryptor(), nullptr);
    EXPECT_EQ(crypto.decryptor(), nullptr);
    EXPECT_EQ(crypto.ivTable(), nullptr);
}

TEST(GroupCrypto, RefusedPasswordsLeaveNothingSetAndSaySo)
{
    // Characters that are not hex digits, odd lengths, and 514 valid digits (257 bytes), which can
    // only be refused for their length.
    const std::string refused[] = {"zz", "abc", "a", "0g", std::string(514, 'a')};
    for (const auto& text : refused) {
        ScopedCapturingLogger capture;
        GroupCrypto crypto;
        ASSERT_TRUE(crypto.setup(this, password, true, "", ""));
        EXPECT_FALSE(crypto.setup(this, text, false, "", "")) << text;
        EXPECT_FALSE(crypto.isSet()) << text;
        EXPECT_EQ(crypto.ivTable(), nullptr) << text;
        char expected[64];
        std::snprintf(expected, sizeof(expected), "{%p} crypto password invalid", static_cast<void*>(this));
        EXPECT_EQ(capture.logger.count(ILogger::levelError, "Group", expected), 1) << text;
    }
}

TEST(GroupCrypto, PeersWithOnePasswordUnderstandEachOther)
{
    for (const bool table : {false, true}) {
        GroupCrypto a;
        GroupCrypto b;
        ASSERT_TRUE(a.setup(&a, password, table, "", ""));
        ASSERT_TRUE(b.setup(&b, password, table, "", ""));
        EXPECT_EQ(roundTrip(a, b, "talk group payload"), "talk group payload") << table;

        GroupCrypto other;
        ASSERT_TRUE(other.setup(&other, "00112233", table, "", ""));
        EXPECT_NE(roundTrip(a, other, "talk group payload"), "talk group payload") << table;
    }
}

TEST(GroupCrypto, IvTableIsTheSameForOnePasswordAndFollowsTheLengthRule)
{
    GroupCrypto a;
    ASSERT_TRUE(a.setup(&a, password, true, "", ""));
    ASSERT_NE(a.ivTable(), nullptr);

    // The key as every peer derives it from the password bytes.
    std::vector<uint8_t> bytes;
    ASSERT_GT(Crypto::decodeHexPasswordBytes(password.c_str(), bytes), 0u);
    std::array<uint8_t, 32> key{};
    ASSERT_EQ(Crypto::deriveKeyFromPassword(bytes.data(), static_cast<uint32_t>(bytes.size()), key.data()), 32);
    // Byte 3 of the key is left out of the sum. Key bytes 1, 2, 3, 4, 5 would give 8192 + 1 + 2 +
    // 3 + 5 = 8203; the largest possible size is 9212.
    EXPECT_EQ(a.ivTableSize(), 8192u + key[0] + key[1] + key[2] + key[4]);

    GroupCrypto again;
    ASSERT_TRUE(again.setup(&again, password, true, "", ""));
    // Must hold before memcmp, which reads this many bytes from both tables.
    ASSERT_EQ(again.ivTableSize(), a.ivTableSize());
    EXPECT_EQ(std::memcmp(again.ivTable(), a.ivTable(), a.ivTableSize()), 0);
}

} // namespace GroupCryptoTests
