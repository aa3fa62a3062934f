#include "shared/net/HttpResponse.hpp"
#include "shared/net/Url.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace HttpResponseHeadTests {

namespace {

struct Field {
    std::string name; // "-" for a continuation line
    std::string value;
    bool operator==(const Field&) const = default;
};

struct Head {
    int result = 0;
    int minorVersion = -1;
    int status = 0;
    std::string reason;
    std::vector<Field> fields;
};

Head parse(const std::string& text, size_t capacity = 64, size_t lastLength = 0)
{
    Head head;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    std::vector<Utils::HttpHeaderField> fields(capacity);
    size_t count = capacity;
    head.result = Utils::parseHttpResponseHead(text.data(), text.size(), &head.minorVersion, &head.status, &reason,
                                               &reasonLength, fields.data(), &count, lastLength);
    if (reason != nullptr)
        head.reason.assign(reason, reasonLength);
    for (size_t i = 0; i < count; ++i) {
        const Utils::HttpHeaderField& f = fields[i];
        EXPECT_TRUE(f.value >= text.data() && f.value + f.valueLength <= text.data() + text.size());
        head.fields.push_back(
            {f.name != nullptr ? std::string(f.name, f.nameLength) : "-", std::string(f.value, f.valueLength)});
    }
    return head;
}

const std::string goodHead = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";

} // namespace

TEST(HttpResponseHead, ResponseTable)
{
    const struct {
        const char* what;
        std::string text;
        size_t capacity;
        int result;
        int status;
        const char* reason;
        std::vector<Field> fields;
    } cases[] = {
        {"whole response", goodHead, 64, 38, 200, "OK", {{"Content-Length", "5"}}},
        {"1.0, 204, no reason", "HTTP/1.0 204\r\n\r\n", 64, 16, 204, "", {}},
        {"spaces around the status", "HTTP/1.1  404  Not Found\r\n\r\n", 64, 28, 404, "Not Found", {}},
        {"lone LF line ends", "HTTP/1.1 200 OK\nA: 1\n\n", 64, 22, 200, "OK", {{"A", "1"}}},
        {"trailing blanks go, inner stay",
         "HTTP/1.1 200 OK\r\nA: x  y \t \r\n\r\n",
         64,
         31,
         200,
         "OK",
         {{"A", "x  y"}}},
        {"bytes 0x80-0xFF are ordinary",
         "HTTP/1.1 200 OK\r\nA: \x80\xff\r\n\r\n",
         64,
         26,
         200,
         "OK",
         {{"A", "\x80\xff"}}},
        {"continuation line",
         "HTTP/1.1 200 OK\r\nA: 1\r\n  more\r\n\r\n",
         64,
         33,
         200,
         "OK",
         {{"A", "1"}, {"-", "  more"}}},
        {"cut after the first byte of a field", "HTTP/1.1 200 OK\r\nA", 64, -2, 200, "OK", {}},
        {"fewer than 9 bytes", "HTTP/1.1", 64, -2, 0, "", {}},
        {"space in a field name", "HTTP/1.1 200 OK\r\nA B: 1\r\n\r\n", 64, -1, 200, "OK", {}},
        {"empty field name", "HTTP/1.1 200 OK\r\n: 1\r\n\r\n", 64, -1, 200, "OK", {}},
        {"HTTP/2.0", "HTTP/2.0 200 OK\r\n\r\n", 64, -1, 0, "", {}},
        {"letter in the status", "HTTP/1.1 2x0 OK\r\n\r\n", 64, -1, 0, "", {}},
        {"reason not after a space", "HTTP/1.1 200OK\r\n\r\n", 64, -1, 200, "", {}},
        {"0x01 in a value", "HTTP/1.1 200 OK\r\nA: \x01\r\n\r\n", 64, -1, 200, "OK", {}},
        {"CR without LF", "HTTP/1.1 200 OK\rX\r\n\r\n", 64, -1, 200, "", {}},
        {"three fields, room for two",
         "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n",
         2,
         -1,
         200,
         "OK",
         {{"A", "1"}, {"B", "2"}}},
        {"only spaces after the version", "HTTP/1.1      ", 64, -2, 0, "", {}},
    };
    for (const auto& c : cases) {
        const Head head = parse(c.text, c.capacity);
        EXPECT_EQ(head.result, c.result) << c.what;
        EXPECT_EQ(head.status, c.status) << c.what;
        EXPECT_EQ(head.reason, c.reason) << c.what;
        EXPECT_EQ(head.fields, c.fields) << c.what;
    }
    EXPECT_EQ(parse(goodHead).minorVersion, 1);
    EXPECT_EQ(parse("HTTP/1.0 204\r\n\r\n").minorVersion, 0);
}

TEST(HttpResponseHead, EveryPrefixOfAGoodHeadIsIncompleteAndLastLengthNeverReadsBeyond)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: a\r\n b\r\n\r\n";
    for (size_t n = 0; n < head.size(); ++n) {
        // A copy of exactly n bytes: the sanitizer sees any read past its end.
        const std::string prefix = head.substr(0, n);
        std::vector<char> bytes(prefix.begin(), prefix.end());
        EXPECT_EQ(parse(std::string(bytes.begin(), bytes.end())).result, -2) << n;
        for (size_t last : {size_t{1}, n, n + 100})
            EXPECT_EQ(parse(prefix, 64, last).result, -2) << n << " last " << last;
    }
    EXPECT_EQ(parse(head).result, static_cast<int>(head.size()));
    // The previous length marks where to look for the blank line; any value finds it.
    for (size_t last : {size_t{1}, head.size() - 3, head.size()})
        EXPECT_EQ(parse(head, 64, last).result, static_cast<int>(head.size())) << last;
    // Nothing but the outputs is required: null buffers and outputs are refused, not read.
    int minor = 0;
    int status = 0;
    const char* reason = nullptr;
    size_t reasonLength = 0;
    size_t count = 0;
    EXPECT_EQ(Utils::parseHttpResponseHead(nullptr, 0, &minor, &status, &reason, &reasonLength, nullptr, &count, 0),
              -2);
    EXPECT_EQ(Utils::parseHttpResponseHead(head.data(), head.size(), nullptr, &status, &reason, &reasonLength, nullptr,
                                           &count, 0),
              -1);
}

TEST(HttpResponseHead, HeaderBlockWithoutStatusLine)
{
    const std::string block = "HOST: 239.255.255.250:1900\r\nNT: upnp:rootdevice\r\n\r\nrest";
    Utils::HttpHeaderField fields[4];
    size_t count = 4;
    EXPECT_EQ(Utils::parseHttpHeaderBlock(block.data(), block.size(), fields, &count, 0), 51);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(std::string(fields[1].value, fields[1].valueLength), "upnp:rootdevice");
    count = 4;
    EXPECT_EQ(Utils::parseHttpHeaderBlock(block.data(), 30, fields, &count, 0), -2);
}

TEST(SplitUrl, UrlTable)
{
    const struct {
        const char* url;
        int result;
        const char* scheme;
        const char* username;
        const char* password;
        const char* host;
        int port;
        const char* path;
        const char* query;
        const char* fragment;
    } cases[] = {
        {"https://user:secret@device.local:8443/raw/tww?x=1#top", 0, "https", "user", "secret", "device.local", 8443,
         "raw/tww", "x=1", "top"},
        {"http://10.0.0.1:99999", 0, "http", nullptr, nullptr, "10.0.0.1", 0, nullptr, nullptr, nullptr},
        {"http://10.0.0.1:8080/a", 0, "http", nullptr, nullptr, "10.0.0.1", 8080, "a", nullptr, nullptr},
        // Stray characters before a path are no port: they once became one digit each, and wrapped.
        {"http://h:8x/a", 0, "http", nullptr, nullptr, "h", 0, "a", nullptr, nullptr},
        {"http://h:99999999999999999999/a", 0, "http", nullptr, nullptr, "h", 0, "a", nullptr, nullptr},
        {"http://h:-1", 0, "http", nullptr, nullptr, "h", 0, nullptr, nullptr, nullptr},
        {"/relative/path?q", 0, nullptr, nullptr, nullptr, nullptr, 0, "relative/path", "q", nullptr},
        {"host:80/path", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"://h", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://user@h/", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://@h/", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http:///path", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://h:", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
        {"http://:80", -1, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr},
    };
    auto text = [](const char* p) { return p != nullptr ? std::string(p) : std::string("(none)"); };
    for (const auto& c : cases) {
        std::string buffer = c.url;
        Utils::UrlParts parts;
        ASSERT_EQ(Utils::splitUrl(&parts, buffer.data()), c.result) << c.url;
        if (c.result != 0)
            continue;
        EXPECT_EQ(text(parts.scheme), text(c.scheme)) << c.url;
        EXPECT_EQ(text(parts.username), text(c.username)) << c.url;
        EXPECT_EQ(text(parts.password), text(c.password)) << c.url;
        EXPECT_EQ(text(parts.host), text(c.host)) << c.url;
        EXPECT_EQ(parts.port, c.port) << c.url;
        EXPECT_EQ(text(parts.path), text(c.path)) << c.url;
        EXPECT_EQ(text(parts.query), text(c.query)) << c.url;
        EXPECT_EQ(text(parts.fragment), text(c.fragment)) << c.url;
    }
    Utils::UrlParts parts;
    EXPECT_EQ(Utils::splitUrl(&parts, nullptr), -1);
    EXPECT_EQ(Utils::splitUrl(nullptr, nullptr), -1);
}

} // namespace HttpResponseHeadTests
