#include "shared/crypto/Md5.hpp"

#include <gtest/gtest.h>

#include <string>

namespace Md5Tests {

namespace {

// Expected digests were computed independently with coreutils md5sum (upper-cased).
struct Md5Case {
    std::string input;
    const char* expected;
};

} // namespace

TEST(Md5, MatchesIndependentDigests)
{
    const Md5Case cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
        {"Alpha|KEY1|239.1.2.3|239.1.2.3", "564CD8B4D070101C5B0961A913FE0E1D"},
        // Lengths around the padding boundaries: the length field fits in the last block only
        // below 56 bytes, and 64 fills a block exactly.
        {std::string(55, 'x'), "04364420E25C512FD958A70738AA8F72"},
        {std::string(56, 'x'), "668A72D5BA17F08E62DABCAFAD6DB14B"},
        {std::string(63, 'x'), "7DC2CA208106A2F703567BDFF99D8981"},
        {std::string(64, 'x'), "C1BB4F81D892B2D57947682AEB252456"},
        {std::string(65, 'x'), "1BC932052302D074BDEC39795FE00CF6"},
        {std::string(1000000, 'x'), "EC78DBD963D2FC01E51176ED4DEC299E"},
        {std::string("\x00\xff\x80\x7f", 4), "35913419231430075897C28E5E159B65"},
    };
    for (const Md5Case& c : cases) {
        EXPECT_EQ(Crypto::md5Hex(c.input), c.expected) << "input length " << c.input.size();
        EXPECT_EQ(Crypto::md5Hex(c.input.data(), c.input.size()), c.expected);
    }
}

TEST(Md5, NullDataDigestsTheEmptyMessage)
{
    EXPECT_EQ(Crypto::md5Hex(nullptr, 0), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Crypto::md5Hex(nullptr, 12), "D41D8CD98F00B204E9800998ECF8427E");
}

} // namespace Md5Tests
