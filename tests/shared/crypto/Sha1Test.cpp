#include "shared/crypto/Sha1.hpp"
#include "shared/text/Encoding.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Sha1Tests {

TEST(Sha1, KnownDigests)
{
    const struct {
        std::string input;
        const char* hex;
    } cases[] = {
        {"", "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709"},
        {"abc", "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983E441C3BD26EBAAE4AA1F95129E5E54670F1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        unsigned char digest[20] = {};
        EXPECT_EQ(Crypto::sha1(reinterpret_cast<const unsigned char*>(c.input.data()), c.input.size(), digest), digest);
        EXPECT_EQ(Utils::hexEncode(digest, sizeof(digest)), c.hex);
    }
}

TEST(Sha1, NullOutputOrMissingInputGivesNull)
{
    unsigned char digest[20];
    EXPECT_EQ(Crypto::sha1(reinterpret_cast<const unsigned char*>("abc"), 3, nullptr), nullptr);
    EXPECT_EQ(Crypto::sha1(nullptr, 3, digest), nullptr);
    EXPECT_EQ(Crypto::sha1(nullptr, 0, digest), digest);
}

} // namespace Sha1Tests
