/*
 * Checks how network addresses and transmit options are read from JSON and written with defaults
 * filled in. Table rows pair an input with its expected output, compared as parsed values so that
 * key order and spacing do not matter. The TCP options differ from the group options only in their
 * default ttl.
 */
#include "shared/config/NetworkAddress.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <vector>

namespace NetworkAddressTests {

using namespace ConfigurationObjects;
using nlohmann::json;
using namespace JsonTestSupport;

TEST(NetworkAddress, Table)
{
    struct Case {
        const char* input;
        const char* written;
    };
    // A port loses its fraction but is not limited to 65535: 70000.9 becomes 70000. The text
    // "5000" is no number and gives 0.
    const std::vector<Case> cases = {
        {"{}", R"({"address":"","port":0})"},
        {"null", R"({"address":"","port":0})"},
        {R"({"address":"239.1.1.1","port":5000})", R"({"address":"239.1.1.1","port":5000})"},
        {R"({"address":7,"port":"5000"})", R"({"address":"","port":0})"},
        {R"({"port":70000.9})", R"({"address":"","port":70000})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(readAndWrite<NetworkAddress>(c.input), json::parse(c.written)) << c.input;
}

// Booleans are treated differently by the two keys: true leaves the priority at 3, while false
// gives a ttl of 0.
TEST(NetworkTxOptions, GroupAndTcpDefaultsDiffer)
{
    struct Case {
        const char* input;
        const char* udp;
        const char* tcp;
    };
    const std::vector<Case> cases = {
        {"{}", R"({"priority":3,"ttl":1})", R"({"priority":3,"ttl":-1})"},
        {R"({"ttl":5})", R"({"priority":3,"ttl":5})", R"({"priority":3,"ttl":5})"},
        {R"({"priority":true,"ttl":false})", R"({"priority":3,"ttl":0})", R"({"priority":3,"ttl":0})"},
        {R"({"priority":1.7})", R"({"priority":1,"ttl":1})", R"({"priority":1,"ttl":-1})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readAndWrite<NetworkTxOptions>(c.input), json::parse(c.udp)) << c.input;
        EXPECT_EQ(readAndWrite<TcpNetworkTxOptions>(c.input), json::parse(c.tcp)) << c.input;
    }
    NetworkTxOptions o;
    o.fillWithExampleValues();
    EXPECT_FALSE(o.isExampleFilled());
    TcpNetworkTxOptions t;
    t.fillWithExampleValues();
    EXPECT_FALSE(t.isExampleFilled());
    EXPECT_EQ(t.ttl, -1);

    // The text entry points keep the TCP defaults too.
    t.ttl = 9;
    ASSERT_TRUE(t.deserialize(R"({"priority":0})"));
    EXPECT_EQ(t.ttl, -1);
    EXPECT_EQ(t.serialize(), R"({"priority":0,"ttl":-1})");
    t.ttl = 9;
    t.clear();
    EXPECT_EQ(t.ttl, -1);
    EXPECT_FALSE(t.deserialize("{"));
}

} // namespace NetworkAddressTests
