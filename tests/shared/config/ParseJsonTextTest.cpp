// The one reader of every JSON text from a host, a peer, a device or a file: the same value and the
// same errors as the JSON library's own parse, a depth limit on top, and a cost in proportion to
// the text whatever its shape (an array of a million empty objects reads like any other megabytes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/config/ConfigurationObjectBase.hpp"

namespace ParseJsonTextTests {

namespace {

using ConfigurationObjects::JsonNestedTooDeeply;
using ConfigurationObjects::kMaxJsonDepth;
using ConfigurationObjects::parseJsonText;
using nlohmann::json;

std::string arrayOf(const std::string& element, size_t count)
{
    std::string text;
    text.reserve(count * (element.size() + 1) + 2);
    text += '[';
    for (size_t i = 0; i < count; ++i) {
        if (i > 0)
            text += ',';
        text += element;
    }
    text += ']';
    return text;
}

// levels containers opened, one inside the other.
std::string opening(size_t levels, bool objects)
{
    std::string open;
    for (size_t i = 0; i < levels; ++i)
        open += objects ? "{\"k\":" : "[";
    return open;
}

// levels containers, one inside the other, around a 1.
std::string nested(size_t levels, bool objects)
{
    return opening(levels, objects) + "1" + std::string(levels, objects ? '}' : ']');
}

// The containers around the deepest value of a parsed tree, walked without recursion.
size_t depthOf(const json& root)
{
    size_t deepest = 0;
    std::vector<std::pair<const json*, size_t>> pending{{&root, 0}};
    while (!pending.empty()) {
        const auto [value, depth] = pending.back();
        pending.pop_back();
        if (!value->is_structured()) {
            deepest = std::max(deepest, depth);
            continue;
        }
        deepest = std::max(deepest, depth + 1);
        for (const json& inner : *value)
            pending.emplace_back(&inner, depth + 1);
    }
    return deepest;
}

// Wide arrays, as a host's event, a relay message or a gateway's description can be: the read ends
// with every element, the million-element ones included. Reading such an array used to cost the
// square of its length (a million empty objects: hours), so this test ends only when the cost is
// linear; it measures no time.
TEST(ParseJsonText, WideArraysReadWhole)
{
    const struct {
        const char* element;
        json expected;
    } shapes[] = {{"{}", json::object()}, {"7", 7}};
    for (const auto& shape : shapes) {
        for (const size_t count : {size_t(10000), size_t(100000), size_t(1000000)}) {
            SCOPED_TRACE(std::string(shape.element) + " x " + std::to_string(count));
            const json value = parseJsonText(arrayOf(shape.element, count));
            ASSERT_TRUE(value.is_array());
            ASSERT_EQ(count, value.size());
            EXPECT_EQ(shape.expected, value.front());
            EXPECT_EQ(shape.expected, value.back());
        }
    }
    // A wide object of objects cost the same square: 200,000 keys.
    std::string keys = "{";
    for (int i = 0; i < 200000; ++i)
        keys += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "\":{}";
    keys += '}';
    const json value = parseJsonText(keys);
    EXPECT_EQ(200000u, value.size());
    EXPECT_EQ(json::object(), value.at("199999"));
}

// The value, or the error, is the one nlohmann::json::parse gives: repeated keys, numbers at the
// edges of their types (1e400 is refused as out of range), escapes, white space, and every kind of
// malformed text.
TEST(ParseJsonText, SameValueAndErrorsAsTheLibrarysParse)
{
    const std::vector<std::string> texts = {
        R"({"a":1,"b":{"c":[null,true,false,{},[]]},"a":2})",
        R"([0,-1,1.5,-0.0,1e308,18446744073709551615,-9223372036854775808,18446744073709551616])",
        "[1e400]",
        R"(["\u00e9\ud83d\ude00\n\"\\", ""])",
        " \t\r\n 5 \n",
        R"("x")",
        R"({"k":[{"k":[{"k":[]}]},{}],"l":{}})",
        "",
        "   ",
        "{} x",
        "{}}",
        "[1,]",
        "[1 2]",
        R"({"a":})",
        R"({"a" 1})",
        "{1:2}",
        "/* c */ {}",
        "{} // c",
        "[",
        "nul",
        "\"\xFF\"",
        "[\"abc",
        "[01]",
        "[1e]",
        std::string("[1,\0 2]", 7),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        json expected;
        std::string expectedError;
        try {
            expected = json::parse(text, nullptr, true, false);
        } catch (const json::exception& error) {
            expectedError = error.what();
        }
        if (expectedError.empty()) {
            const json value = parseJsonText(text);
            EXPECT_EQ(expected.dump(), value.dump());
            EXPECT_EQ(expected.type(), value.type());
        } else {
            try {
                (void)parseJsonText(text);
                ADD_FAILURE() << "read";
            } catch (const json::exception& error) {
                EXPECT_EQ(expectedError, error.what());
            }
        }
    }
}

// Nesting at the limit reads (arrays, objects, and a run of siblings each at the limit, so closing
// a container gives its level back); one level more is refused with the reason the host and the
// logs see, before anything is built below the limit (a text that never closes is refused for its
// depth, not its end); a syntax error met before the limit is passed stays a syntax error.
TEST(ParseJsonText, DepthAtTheLimitReadsAndOnePastIsRefused)
{
    const size_t limit = kMaxJsonDepth;
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        EXPECT_EQ(limit, depthOf(parseJsonText(nested(limit, objects))));
        // Siblings: the outer array is one level, so each inner one gets limit - 1.
        const json siblings = parseJsonText(arrayOf(nested(limit - 1, objects), 100));
        EXPECT_EQ(100u, siblings.size());
        EXPECT_EQ(limit, depthOf(siblings));
        for (const std::string& deep : {nested(limit + 1, objects), arrayOf(nested(limit, objects), 2),
                                        opening(200000, objects), opening(limit + 1, objects) + "x"}) {
            try {
                (void)parseJsonText(deep);
                ADD_FAILURE() << "read " << deep.substr(0, 40);
            } catch (const JsonNestedTooDeeply& error) {
                EXPECT_STREQ("JSON nested more than 512 levels deep", error.what());
            }
        }
    }
    // The refusal is a json::exception, so a caller that catches the parser's errors refuses it too.
    EXPECT_THROW((void)parseJsonText(nested(limit + 1, false)), json::exception);
    EXPECT_THROW((void)parseJsonText("[[x" + std::string(limit, '[')), json::parse_error);

    // Another limit, as the callers that set their own pass it.
    EXPECT_EQ(json(5), parseJsonText("5", 0));
    EXPECT_THROW((void)parseJsonText("[]", 0), JsonNestedTooDeeply);
    EXPECT_EQ(2u, depthOf(parseJsonText(R"([{"a":1},[2]])", 2)));
    try {
        (void)parseJsonText(R"([{"a":[]}])", 2);
        ADD_FAILURE() << "read";
    } catch (const JsonNestedTooDeeply& error) {
        EXPECT_STREQ("JSON nested more than 2 levels deep", error.what());
    }
}

} // namespace

} // namespace ParseJsonTextTests
