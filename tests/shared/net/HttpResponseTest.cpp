/*
 * Checks how a raw HTTP response text is split into version, status code, reason, headers and
 * body, and which parsed responses pass as a completed WebSocket handshake. The parser tests
 * compare the fields with literal expectations. The handshake tests build a response text, send it
 * through the same parser and hand the result to the validator together with a key, so a parser
 * change can break them too. One test changes OpenSSL's default properties for the whole process
 * and has to put them back before anything else needs a digest.
 */
#include "shared/net/HttpResponse.hpp"

#include <chrono>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>

namespace HttpResponseTests {

using Utils::HttpResponse;

TEST(HttpResponse, ParsesCrLfHeadHeadersAndBody)
{
    const HttpResponse r = Utils::parseHttpResponse("HTTP/1.1 101 Switching Protocols\r\n"
                                                    "Upgrade: websocket\r\n"
                                                    "CONNECTION:\t Upgrade \r\n"
                                                    "no colon here\r\n"
                                                    "X-Dup: first\r\n"
                                                    "x-dup: second\r\n"
                                                    "Location: http://h:1/p\r\n"
                                                    "\r\n"
                                                    "body line 1\r\nbody line 2");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.statusCode, 101);
    EXPECT_EQ(r.reason, "Switching Protocols");
    // Six lines follow the status line. The one without a colon is dropped, and the two X-Dup
    // lines fall together under one lower-case name, which leaves upgrade, connection, x-dup and
    // location.
    EXPECT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(Utils::getHttpHeader(r, "upgrade"), "websocket");
    // The tab before the value and the space after it are both trimmed.
    EXPECT_EQ(Utils::getHttpHeader(r, "connection"), "Upgrade");
    EXPECT_EQ(Utils::getHttpHeader(r, "x-dup"), "second");
    // Only the first ':' separates name and value.
    EXPECT_EQ(Utils::getHttpHeader(r, "location"), "http://h:1/p");
    // Names are looked up exactly as stored (lower case).
    EXPECT_EQ(Utils::getHttpHeader(r, "Upgrade"), "");
    EXPECT_EQ(r.body, "body line 1\r\nbody line 2");
}

TEST(HttpResponse, StatusLineAndHeadEdgeCases)
{
    // A status that is no number, only starts like one ("30x") or does not fit an int gives 0, yet
    // the reason after it is still taken. Directly after the blank line one more line ending is
    // dropped: in "A: 1\n\n\n\nrest" the first \n ends the header, the second is the blank line,
    // the third is dropped and the body is "\nrest". An empty status line does not stop the
    // headers after it from being read, and an empty header name still counts as a header.
    const struct {
        const char* text;
        const char* version;
        int status;
        const char* reason;
        size_t headers;
        const char* body;
    } cases[] = {
        {"", "", 0, "", 0, ""},
        {"HTTP/1.1", "HTTP/1.1", 0, "", 0, ""},
        {"HTTP/1.1 200", "HTTP/1.1", 200, "", 0, ""},
        {"HTTP/1.1 200\r\n", "HTTP/1.1", 200, "", 0, ""},
        {"HTTP/1.0 abc Not a number\n\n", "HTTP/1.0", 0, "Not a number", 0, ""},
        {"HTTP/1.1 99999999999 Big\n\n", "HTTP/1.1", 0, "Big", 0, ""},
        {"HTTP/1.1 30x Partial\n\n", "HTTP/1.1", 0, "Partial", 0, ""},
        {"  HTTP/1.1   302   Found it  \nA: b\n", "HTTP/1.1", 302, "Found it", 1, ""},
        {"HTTP/1.1 200 OK\nA: 1\n\nrest", "HTTP/1.1", 200, "OK", 1, "rest"},
        {"HTTP/1.1 200 OK\nA: 1\n\r\n\r\nrest", "HTTP/1.1", 200, "OK", 1, "rest"},
        {"HTTP/1.1 200 OK\nA: 1\n\n\n\nrest", "HTTP/1.1", 200, "OK", 1, "\nrest"},
        {"HTTP/1.1 200 OK\n: empty name\n\n", "HTTP/1.1", 200, "OK", 1, ""},
        {"\r\nA: 1\r\n\r\n", "", 0, "", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const HttpResponse r = Utils::parseHttpResponse(c.text);
        EXPECT_EQ(r.version, c.version);
        EXPECT_EQ(r.statusCode, c.status);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.headers.size(), c.headers);
        EXPECT_EQ(r.body, c.body);
    }
}

namespace {

// RFC 6455, section 1.3.
const char* const kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// Belongs to kKey alone: the same value is refused when it is checked against another key.
const char* const kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// An empty argument leaves its whole header line out, so "" stands for a missing header, not for
// one with an empty value. The "\r\n" added at the end is the blank line that closes the head.
HttpResponse upgradeResponse(const std::string& upgrade, const std::string& connection, const std::string& accept)
{
    std::string text = "HTTP/1.1 101 Switching Protocols\r\n";
    if (!upgrade.empty()) {
        text += "Upgrade: " + upgrade + "\r\n";
    }
    if (!connection.empty()) {
        text += "Connection: " + connection + "\r\n";
    }
    if (!accept.empty()) {
        text += "Sec-WebSocket-Accept: " + accept + "\r\n";
    }
    return Utils::parseHttpResponse(text + "\r\n");
}

} // namespace

TEST(HttpResponse, WebSocketUpgradeAcceptsRfcExampleInAnyCase)
{
    const char* const upgrades[] = {"websocket", "WebSocket", "WEBSOCKET"};
    const char* const connections[] = {"upgrade", "Upgrade", "UPGRADE"};
    for (const char* upgrade : upgrades) {
        for (const char* connection : connections) {
            // Starts with text in it, so that the check below shows that a success clears what an
            // earlier call left behind.
            std::string error = "stale";
            EXPECT_TRUE(Utils::validateWebSocketUpgrade(upgradeResponse(upgrade, connection, kAccept), kKey, error))
                << upgrade << " / " << connection;
            EXPECT_EQ(error, "");
        }
    }
}

TEST(HttpResponse, WebSocketUpgradeReportsFirstFailedCheck)
{
    // The checks run in the order Upgrade, Connection, accept value, and the first failure decides
    // the text: the "h2c" row fails all three but reports Upgrade alone. The accept value is
    // compared with its case, unlike the two header values above it, so the upper-cased copy is
    // refused, as is the copy without its final "=".
    const struct {
        const char* upgrade;
        const char* connection;
        const char* accept;
        std::string error;
    } cases[] = {
        {"", "Upgrade", kAccept, "missing or invalid Upgrade header"},
        {"websockets", "Upgrade", kAccept, "missing or invalid Upgrade header"},
        {"h2c", "", "", "missing or invalid Upgrade header"},
        {"websocket", "", kAccept, "missing or invalid Connection header"},
        {"websocket", "keep-alive, Upgrade", kAccept, "missing or invalid Connection header"},
        {"websocket", "close", kAccept, "missing or invalid Connection header"},
        {"websocket", "Upgrade", "", std::string("invalid WebSocket-Accept header\nExpected: ") + kAccept + "\nGot: "},
        {"websocket", "Upgrade", "S3PPLMBITXAQ9KYGZZHZRBK+XOO=",
         std::string("invalid WebSocket-Accept header\nExpected: ") + kAccept + "\nGot: S3PPLMBITXAQ9KYGZZHZRBK+XOO="},
        {"websocket", "Upgrade", "s3pPLMBiTxaQ9kYGzzhZRbK+xOo",
         std::string("invalid WebSocket-Accept header\nExpected: ") + kAccept + "\nGot: s3pPLMBiTxaQ9kYGzzhZRbK+xOo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.upgrade) + " / " + c.connection + " / " + c.accept);
        std::string error;
        EXPECT_FALSE(Utils::validateWebSocketUpgrade(upgradeResponse(c.upgrade, c.connection, c.accept), kKey, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(HttpResponse, WebSocketAcceptDependsOnTheKey)
{
    std::string error;
    EXPECT_FALSE(Utils::validateWebSocketUpgrade(upgradeResponse("websocket", "Upgrade", kAccept),
                                                 "AQIDBAUGBwgJCgsMDQ4PEA==", error));
    // Searching with the "\nGot: " prefix makes sure the value is reported as the received one,
    // since the message carries an expected value as well.
    EXPECT_NE(error.find("\nGot: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);
}

TEST(HttpResponse, WebSocketUpgradeFailsWhenTheDigestCannotBeComputed)
{
    // Only FIPS implementations allowed, and no FIPS provider loaded: SHA-1 cannot be fetched.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
    const std::string zeroDigestAccept = "AAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    std::string error;
    // The property setting outlasts this test, so the result is only stored here and judged after
    // the defaults are back. Left in place, it would also make the last check below fail.
    const bool accepted =
        Utils::validateWebSocketUpgrade(upgradeResponse("websocket", "Upgrade", zeroDigestAccept), kKey, error);
    EXPECT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(error, "cannot compute the expected WebSocket-Accept value");

    // And with the digest available again the RFC example passes.
    EXPECT_TRUE(Utils::validateWebSocketUpgrade(upgradeResponse("websocket", "Upgrade", kAccept), kKey, error));
}

TEST(HttpResponse, LongHeadOfLinesWithoutColonParsesInLinearTime)
{
    // A hostile or broken server can send a large head; each line's ':' is looked for in that line
    // only. Searching to the end of the text from every line reads the rest of the head once per
    // line: for these sixteen megabytes that is minutes, against well under a second for one
    // pass, so the bound below tells the two apart on any machine, however busy.
    std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
    const std::string filler = "abc\r\n";
    // Five bytes a line make about 3.4 million lines, none of which becomes a header, so the size
    // check below expects just the Upgrade line.
    while (head.size() < (16u << 20))
        head += filler;
    head += "Upgrade: websocket\r\n\r\nbody";
    const auto start = std::chrono::steady_clock::now();
    const Utils::HttpResponse response = Utils::parseHttpResponse(head);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.statusCode, 101);
    EXPECT_EQ(Utils::getHttpHeader(response, "upgrade"), "websocket");
    EXPECT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.body, "body");
    EXPECT_LT(elapsed, std::chrono::seconds(20));
}

} // namespace HttpResponseTests
