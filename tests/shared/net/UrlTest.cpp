/*
 * Table-driven tests feed URL strings to Utils::parseUrl and compare its verdict and the four
 * outputs it fills through references. One table covers where scheme, host, port and path are cut;
 * the other keeps the URL fixed and varies the port text. Outputs are compared for refused URLs as
 * well as accepted ones.
 */
#include "shared/net/Url.hpp"

#include <gtest/gtest.h>

namespace UrlTests {

namespace {

struct UrlCase {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    // 0 stands for a port that is missing, empty, refused or really 0, so ok alone tells a refusal
    // apart.
    unsigned port;
    const char* path;
};

} // namespace

TEST(Url, SplitsSchemeHostPortAndPath)
{
    const UrlCase cases[] = {
        {"wss://relay.example.test:8443/a/b", true, "wss", "relay.example.test", 8443, "/a/b"},
        {"wss://relay.example.test/a/b", true, "wss", "relay.example.test", 0, "/a/b"},
        {"https://h:443", true, "https", "h", 443, ""},
        {"relay.example.test:80/x", true, "", "relay.example.test", 80, "/x"},
        {"relay.example.test", true, "", "relay.example.test", 0, ""},
        {"wss://h:65535/", true, "wss", "h", 65535, "/"},
        {"wss://h: 8443/p", true, "wss", "h", 8443, "/p"}, // white space may lead the digits
        {"wss://h:\t 80", true, "wss", "h", 80, ""},
        {"wss://h:0", true, "wss", "h", 0, ""},
        {"wss://h:/p", true, "wss", "h", 0, "/p"}, // empty port: caller's default
        {"wss://h:8443:99/p", false, "wss", "h", 0, "/p"}, // first ':' ends the host
        {"ws://[::1]:80/", false, "ws", "[", 0, "/"}, // brackets are not special
        {"", true, "", "", 0, ""},
        {"://", true, "", "", 0, ""},
        {"/only/path", true, "", "", 0, "/only/path"},
        {"a://b://c", true, "a", "b", 0, "//c"}, // only the first "://" separates
    };
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.url);
        // No case expects these start values, so an output that parseUrl leaves unwritten fails
        // its comparison.
        std::string scheme = "junk";
        std::string host = "junk";
        std::string path = "junk";
        unsigned port = 12345;
        EXPECT_EQ(Utils::parseUrl(c.url, scheme, host, port, path), c.ok);
        EXPECT_EQ(scheme, c.scheme);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(path, c.path);
    }
}

TEST(Url, RefusesPortsThatAreNotAllDigitsOrOutOfRange)
{
    // 65536 is one past the 65535 accepted above, and the run of nines overflows 64 bits. "80 "
    // fails although " 8443" passes: white space may come before the digits but not after them.
    const char* const badPorts[] = {
        "70000", "65536", "abc", "80abc", " 80x", "80 ", " ", "-1", "+80", "0x50", "99999999999999999999999", "8\t"};
    for (const char* bad : badPorts) {
        const std::string url = std::string("wss://relay:") + bad + "/ws";
        SCOPED_TRACE(url);
        std::string scheme;
        std::string host;
        std::string path;
        unsigned port = 1;
        EXPECT_FALSE(Utils::parseUrl(url, scheme, host, port, path));
        EXPECT_EQ(port, 0u);
        // The rest is still taken, so the caller can report which URL it refused.
        EXPECT_EQ(scheme, "wss");
        EXPECT_EQ(host, "relay");
        EXPECT_EQ(path, "/ws");
    }
}

} // namespace UrlTests
