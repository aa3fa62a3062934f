#include "shared/crypto/Digester.hpp"

#include <string>

#include <gtest/gtest.h>

namespace DigesterTests {

namespace {

TEST(Digester, Sha256OfKnownMessagesWhateverTheChunking)
{
    struct Case {
        std::string message;
        const char* hex;
    };
    const Case cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {std::string(1000000, 'a'), "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    Crypto::Digester digester;
    for (const Case& c : cases) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, c.message.size() + 1}) {
            if (c.message.size() > 10000 && chunk < 64)
                continue;
            ASSERT_TRUE(digester.init());
            for (size_t at = 0; at < c.message.size(); at += chunk)
                ASSERT_TRUE(digester.update(c.message.data() + at, std::min(chunk, c.message.size() - at)));
            ASSERT_TRUE(digester.finalize());
            EXPECT_EQ(digester.digestSize(), 32u);
            EXPECT_EQ(digester.digestHex(), c.hex) << c.message.size() << " in chunks of " << chunk;
            ASSERT_NE(digester.digestBytes(), nullptr);
            EXPECT_EQ(digester.digestBytes()[0], std::stoul(std::string(c.hex, 2), nullptr, 16));
        }
    }
    digester.reset();
    EXPECT_EQ(digester.digestSize(), 0u);
    EXPECT_EQ(digester.digestBytes(), nullptr);
}

TEST(Digester, WorkBeforeInitIsRefused)
{
    Crypto::Digester digester;
    EXPECT_FALSE(digester.update("abc", 3));
    EXPECT_FALSE(digester.finalize());
    ASSERT_TRUE(digester.init());
    EXPECT_FALSE(digester.update(nullptr, 3));
    EXPECT_TRUE(digester.update(nullptr, 0));
}

} // namespace

} // namespace DigesterTests
