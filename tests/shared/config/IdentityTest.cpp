/*
 * Checks that an Identity reads its four texts leniently, writes them back and can be cleared.
 * Each test starts from a filled identity, so an empty member afterwards shows that it was reset.
 * Readable JSON replaces the old contents, while unreadable text leaves them alone.
 */
#include "shared/config/Identity.hpp"

#include <gtest/gtest.h>

#include <string>

namespace IdentityTests {

using ConfigurationObjects::Identity;

namespace {

Identity identityOf(const char* nodeId, const char* userId, const char* displayName, const char* avatar)
{
    Identity identity;
    identity.nodeId = nodeId;
    identity.userId = userId;
    identity.displayName = displayName;
    identity.avatar = avatar;
    return identity;
}

Identity someone()
{
    return identityOf("{4e4b1c9e-0000-4000-8000-000000000001}", "u7", "Dispatcher", "a");
}

} // namespace

TEST(Identity, ReadingTakesOnlyTexts)
{
    // A value that is not a text becomes an empty one without affecting its neighbours, and an
    // array counts as an object without keys.
    const struct {
        const char* text;
        Identity expected;
    } cases[] = {
        {"{}", Identity()},
        {"[\"x\"]", Identity()},
        {R"({"nodeId":5,"userId":"u","displayName":null,"avatar":true})", identityOf("", "u", "", "")},
        {R"({"nodeId":"{n}","userId":"u","displayName":"D","avatar":"A"})", identityOf("{n}", "u", "D", "A")},
    };
    for (const auto& c : cases) {
        Identity identity = someone();
        ASSERT_TRUE(identity.deserialize(c.text)) << c.text;
        EXPECT_EQ(identity, c.expected) << c.text;
    }
}

TEST(Identity, UnreadableTextKeepsThePreviousIdentity)
{
    // The cast gives the list one element type, since a bare nullptr would not match the texts.
    for (const char* text : {static_cast<const char*>(nullptr), "", "{\"nodeId\":\"x\"", "{} // c"}) {
        Identity identity = someone();
        EXPECT_FALSE(identity.deserialize(text));
        EXPECT_EQ(identity, someone());
    }
}

TEST(Identity, WritesFourTextsAndHasNoSample)
{
    Identity identity = someone();
    identity.fillWithExampleValues();
    // Filling with examples changes nothing.
    EXPECT_EQ(identity, someone());
    EXPECT_FALSE(identity.isExampleFilled());
    EXPECT_EQ(Identity().serialize(-1), R"({"avatar":"","displayName":"","nodeId":"","userId":""})");
    identity.clear();
    EXPECT_EQ(identity, Identity());
}

} // namespace IdentityTests
