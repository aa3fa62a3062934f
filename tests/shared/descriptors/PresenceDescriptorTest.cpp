/*
 * Exercises the presence descriptor in both directions, from object to JSON and from JSON text to
 * object. The writing tests go through a helper that serializes and parses again, so they compare
 * values and not spacing. The reading tests show two levels of failure: text that is not one JSON
 * value is refused and leaves the object as it was, while valid JSON with wrong content succeeds
 * and falls back to defaults key by key. A successful read replaces what the object held before,
 * which several tests use by reading twice into one descriptor.
 */
#include "shared/descriptors/PresenceDescriptor.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace PresenceDescriptorTests {

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {

// Serializes compactly and parses the result. Even a default descriptor writes eleven keys, so an
// empty object is reported as a failure. EXPECT_NE does not stop the test, and the parse still
// runs.
json written(const PresenceDescriptor& descriptor)
{
    const std::string text = descriptor.serialize(-1);
    EXPECT_NE(text, "{}");
    return json::parse(text);
}

// Marks a location value that was not given. The writer leaves such a key out instead of writing
// the marker number.
constexpr double u = Location::unset;

// The five doubles share one type, so swapped arguments would compile. The order is latitude,
// longitude, altitude, direction, speed.
Location locationOf(uint32_t ts, double latitude, double longitude, double altitude, double direction, double speed)
{
    Location location;
    location.ts = ts;
    location.latitude = latitude;
    location.longitude = longitude;
    location.altitude = altitude;
    location.direction = direction;
    location.speed = speed;
    return location;
}

} // namespace

// Which optional parts come out as null, and what the others hold, as the writer decides it.
TEST(PresenceDescriptor, NullWritingRules)
{
    // Latitude and longitude decide together: if either is unset the whole location is null, even
    // when the rest is filled. With both present, the others are dropped one by one. For example
    // (0, 0.0, -1.5, u, u, u) gives just two keys, because latitude 0.0 is a real position while
    // ts 0 counts as not given.
    const struct {
        const char* name;
        Location location;
        json expected;
    } locations[] = {
        {"unset location", Location(), nullptr},
        {"latitude unset, the rest set", locationOf(5, u, 2.0, 3.0, 4.0, 5.0), nullptr},
        {"longitude unset", locationOf(0, 1.0, u, u, u, u), nullptr},
        {"latitude and longitude only", locationOf(0, 0.0, -1.5, u, u, u), {{"latitude", 0.0}, {"longitude", -1.5}}},
        {"full location",
         locationOf(9, 1.0, 2.0, 3.0, 4.0, 5.0),
         {{"ts", 9}, {"latitude", 1.0}, {"longitude", 2.0}, {"altitude", 3.0}, {"direction", 4.0}, {"speed", 5.0}}},
    };
    for (const auto& c : locations) {
        PresenceDescriptor descriptor;
        descriptor.location = c.location;
        EXPECT_EQ(written(descriptor).at("location"), c.expected) << c.name;
    }

    // Connectivity and power hold three integers each: {type, strength, rating}, {source, state, level}.
    const struct {
        const char* name;
        int32_t values[3];
        json connectivity;
        json power;
    } triples[] = {
        {"all zero", {0, 0, 0}, nullptr, nullptr},
        {"first zero", {0, 7, 8}, nullptr, nullptr},
        {"last zero", {1, 2, 0}, {{"type", 1}, {"strength", 2}, {"rating", 0}}, nullptr},
        {"middle zero", {1, 0, 3}, {{"type", 1}, {"strength", 0}, {"rating", 3}}, nullptr},
        {"all set",
         {1, 2, -3},
         {{"type", 1}, {"strength", 2}, {"rating", -3}},
         {{"source", 1}, {"state", 2}, {"level", -3}}},
    };
    for (const auto& c : triples) {
        PresenceDescriptor descriptor;
        descriptor.connectivity.type = c.values[0];
        descriptor.connectivity.strength = c.values[1];
        descriptor.connectivity.rating = c.values[2];
        descriptor.power.source = c.values[0];
        descriptor.power.state = c.values[1];
        descriptor.power.level = c.values[2];
        const json j = written(descriptor);
        EXPECT_EQ(j.at("connectivity"), c.connectivity) << c.name;
        EXPECT_EQ(j.at("power"), c.power) << c.name;
    }

    // Unlike the three parts above, an empty alias list is written as [] and never as null.
    EXPECT_EQ(written(PresenceDescriptor()).at("groupAliases"), json::array());
}

TEST(PresenceDescriptor, SelfKeyOnlyWhenSet)
{
    PresenceDescriptor descriptor;
    EXPECT_FALSE(written(descriptor).contains("self"));
    // A false "self" is left out entirely, while a false "announceOnReceive" is still written. A
    // reader has to treat a missing "self" as false.
    EXPECT_EQ(descriptor.serialize(-1),
              R"({"announceOnReceive":false,"comment":"","connectivity":null,"custom":"","disposition":0,)"
              R"("groupAliases":[],"identity":{"avatar":"","displayName":"","nodeId":"","userId":""},)"
              R"("location":null,"nextUpdate":0,"power":null,"ts":0})");
    descriptor.self = true;
    EXPECT_EQ(written(descriptor)["self"], true);
}

TEST(PresenceDescriptor, SampleValues)
{
    PresenceDescriptor descriptor;
    descriptor.fillWithExampleValues();
    // This type fills itself with sample values without reporting it through the flag, so the flag
    // cannot be used to tell sample data from real data.
    EXPECT_FALSE(descriptor.isExampleFilled());
    const json j = written(descriptor);
    EXPECT_EQ(j["comment"], "This is a comment");
    EXPECT_EQ(j["custom"], "{}");
    EXPECT_EQ(j["self"], true);
    EXPECT_EQ(j["ts"], 123);
    EXPECT_EQ(j["disposition"], 123);
    // The sample power comes out as null, as happens when at least one of its three numbers is 0.
    EXPECT_EQ(j["power"], nullptr);
    EXPECT_EQ(j["identity"], (json{{"nodeId", ""}, {"userId", ""}, {"displayName", ""}, {"avatar", ""}}));
    ASSERT_EQ(j["groupAliases"].size(), 1u);
    EXPECT_EQ(j["groupAliases"][0], (json{{"groupId", "{123-456}"}, {"alias", "MYALIAS"}, {"status", 0}}));
    EXPECT_EQ(j["location"]["ts"], 123456);
    // Comparing doubles for equality works here because nlohmann::json prints enough digits for
    // the same double to be read back.
    EXPECT_EQ(j["location"]["latitude"], 123.456);
    EXPECT_EQ(j["connectivity"], (json{{"type", 1}, {"strength", 2}, {"rating", 3}}));
}

TEST(PresenceDescriptor, ReadsAWholeDescriptor)
{
    PresenceDescriptor d;
    // Some keys are left out on purpose: the second alias has no "alias" or "status", the location
    // no altitude or direction, and the connectivity no rating. Each must read as its default
    // without failing the whole.
    ASSERT_TRUE(d.deserialize(R"({"self":true,"ts":1700000000,"nextUpdate":1700000030,
        "identity":{"nodeId":"{a}","userId":"u","displayName":"Dee","avatar":"x"},
        "comment":"c","disposition":4,"groupAliases":[{"groupId":"g1","alias":"A1","status":3},{"groupId":"g2"}],
        "location":{"ts":2,"latitude":10.5,"longitude":-20.25,"speed":3},"custom":"{\"k\":1}",
        "announceOnReceive":true,"connectivity":{"type":2,"strength":50},"power":{"source":1,"state":1,"level":80}})"));
    EXPECT_TRUE(d.self);
    EXPECT_EQ(d.ts, 1700000000u);
    EXPECT_EQ(d.nextUpdate, 1700000030u);
    EXPECT_EQ(d.identity.displayName, "Dee");
    ASSERT_EQ(d.groupAliases.size(), 2u);
    EXPECT_EQ(d.groupAliases[0].status, 3);
    EXPECT_EQ(d.groupAliases[1].groupId, "g2");
    EXPECT_EQ(d.groupAliases[1].alias, "");
    EXPECT_EQ(d.location.ts, 2u);
    EXPECT_EQ(d.location.latitude, 10.5);
    EXPECT_EQ(d.location.altitude, Location::unset);
    EXPECT_EQ(d.location.speed, 3.0);
    EXPECT_EQ(d.custom, "{\"k\":1}");
    EXPECT_TRUE(d.announceOnReceive);
    EXPECT_EQ(d.connectivity.type, 2);
    EXPECT_EQ(d.connectivity.strength, 50);
    EXPECT_EQ(d.connectivity.rating, 0);
    EXPECT_EQ(d.power.level, 80);

    // What it writes reads back the same.
    PresenceDescriptor back;
    // The round trip holds because the power here has no zero. A level of 0 would be written as a
    // null power, and source and state would not come back.
    ASSERT_TRUE(back.deserialize(d.serialize(-1)));
    EXPECT_EQ(back, d);
}

TEST(PresenceDescriptor, LocationWithoutLongitudeKeepsWhatWasRead)
{
    PresenceDescriptor d;
    // The location is read in a fixed order, and a missing longitude ends it there. ts 7 and
    // latitude 1.25 are kept, altitude 9 is present but not taken, and the outer keys after the
    // location are still read.
    ASSERT_TRUE(d.deserialize(R"({"location":{"ts":7,"latitude":1.25,"altitude":9},"comment":"after",
                                  "connectivity":{"type":1}})"));
    EXPECT_EQ(d.location.ts, 7u);
    EXPECT_EQ(d.location.latitude, 1.25);
    EXPECT_EQ(d.location.longitude, Location::unset);
    EXPECT_EQ(d.location.altitude, Location::unset); // not reached
    EXPECT_EQ(d.comment, "after");
    EXPECT_EQ(d.connectivity.type, 1);
    EXPECT_EQ(written(d)["location"], nullptr);

    // A latitude that is not a number ends the read just the same.
    ASSERT_TRUE(d.deserialize(R"({"location":{"latitude":"1","longitude":2},"custom":"x"})"));
    EXPECT_EQ(d.location.latitude, Location::unset);
    // The longitude 2 is valid but comes after the latitude in reading order, so it stays unset.
    // The 1.25 from the first read is gone too, since each read starts from a cleared object.
    EXPECT_EQ(d.location.longitude, Location::unset);
    EXPECT_EQ(d.custom, "x");
}

TEST(PresenceDescriptor, TextEntryPoints)
{
    PresenceDescriptor d;
    d.comment = "kept";
    // The refused texts are null, empty, followed by extra text, commented and cut short. None of
    // them may touch the object, which the unchanged comment proves at the end.
    EXPECT_FALSE(d.deserialize(static_cast<const char*>(nullptr)));
    EXPECT_FALSE(d.deserialize(""));
    EXPECT_FALSE(d.deserialize("{\"comment\":\"x\"} trailing"));
    EXPECT_FALSE(d.deserialize("{\"comment\": /* no */ \"x\"}"));
    EXPECT_FALSE(d.deserialize("{\"comment\":"));
    EXPECT_EQ(d.comment, "kept");

    // An array is valid JSON, so the read succeeds and resets everything. The return value
    // therefore tells whether the text could be parsed, not whether it held a descriptor.
    EXPECT_TRUE(d.deserialize("[]"));
    EXPECT_EQ(d, PresenceDescriptor());
}

TEST(PresenceDescriptor, BadContentFallsBackPerKey)
{
    PresenceDescriptor d;
    // The list starts with two items so that the check below shows it being emptied and not merely
    // left empty.
    d.groupAliases.resize(2);
    ASSERT_TRUE(d.deserialize(R"({"groupAliases":5,"comment":"c","ts":"12","disposition":true,
                                  "identity":{"nodeId":5,"userId":"u"},"power":[1,2,3],
                                  "connectivity":{"type":"1","strength":4.9}})"));
    EXPECT_TRUE(d.groupAliases.empty());
    EXPECT_EQ(d.comment, "c");
    // Text is never turned into a number, so "12" gives 0. A boolean does count as a number for
    // disposition, where true gives 1, and a real is cut towards zero, so strength 4.9 gives 4.
    EXPECT_EQ(d.ts, 0u);
    EXPECT_EQ(d.disposition, 1u);
    EXPECT_EQ(d.identity.nodeId, "");
    EXPECT_EQ(d.identity.userId, "u");
    EXPECT_EQ(d.power, Power());
    EXPECT_EQ(d.connectivity.type, 0);
    EXPECT_EQ(d.connectivity.strength, 4);

    // Items have no required key, so no element fails: one that is not an object reads as a
    // default item.
    ASSERT_TRUE(d.deserialize(R"({"groupAliases":[{"groupId":"g","status":65537},7]})"));
    ASSERT_EQ(d.groupAliases.size(), 2u);
    // Only the low 16 bits of the status are kept: 65537 is 65536 + 1 and reads as 1.
    EXPECT_EQ(d.groupAliases[0].status, 1);
    EXPECT_EQ(d.groupAliases[1], PresenceDescriptorGroupItem());
}

TEST(PresenceDescriptor, InvalidUtf8IsReplacedAndTheDescriptorKept)
{
    PresenceDescriptor d;
    // C3 needs a continuation byte after it, and 28 is a plain "(". Only the C3 is replaced, and
    // the parenthesis must not be swallowed with it.
    d.identity.displayName = "\xc3\x28";
    EXPECT_EQ(json::parse(d.serialize(-1))["identity"]["displayName"], "\xef\xbf\xbd(");
}

// Descriptors come from other nodes: nesting is read like any other wrong value, and a hostile
// depth is refused as unreadable text instead of exhausting the stack.
TEST(PresenceDescriptor, DeeplyNestedValues)
{
    // Builds balanced brackets, so nested(2) is "[[]]". The text is valid JSON at any depth, and
    // only the depth can cause a refusal.
    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    PresenceDescriptor d;
    const std::string shallow = nested(100);
    ASSERT_TRUE(d.deserialize("{\"custom\":" + shallow + ",\"identity\":" + shallow + ",\"groupAliases\":[" + shallow
                              + "],\"comment\":\"still read\"}"));
    EXPECT_EQ(d.custom, "");
    EXPECT_EQ(d.identity, Identity());
    // The nested array is itself the one element of the list. It is not an object and so reads as
    // one default item.
    ASSERT_EQ(d.groupAliases.size(), 1u);
    EXPECT_EQ(d.comment, "still read");

    EXPECT_FALSE(d.deserialize("{\"custom\":" + nested(300000) + ",\"comment\":\"x\"}"));
    // The text still comes from the shallow read above, so the refused one changed nothing.
    EXPECT_EQ(d.comment, "still read");
}

} // namespace PresenceDescriptorTests
