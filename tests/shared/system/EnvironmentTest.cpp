/*
 * Checks how environment variables are read as raw buffers, strings and booleans, and how $@{NAME}
 * references in a text are expanded. The tests change the real process environment through a
 * fixture that records the names it touches and removes them after the test. Expansion is tried on
 * nested values first, then on its limits: long values, cycles and texts that keep growing.
 */
#include "shared/system/Environment.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace EnvironmentTests {

namespace {

// Sets variables for one test and removes them afterwards, so tests do not see each other's.
class Environment : public ::testing::Test {
protected:
    void set(const char* name, const char* value)
    {
        ::setenv(name, value, 1);
        // Recorded even when the name is already there; a second unsetenv of the same name does no
        // harm.
        names_.emplace_back(name);
    }
    void unset(const char* name)
    {
        ::unsetenv(name);
        names_.emplace_back(name);
    }
    void TearDown() override
    {
        for (const auto& n : names_)
            ::unsetenv(n.c_str());
    }

private:
    std::vector<std::string> names_;
};

TEST_F(Environment, GetEnvCopiesAndNeverWritesPastTheBuffer)
{
    set("OST_T_VALUE", "abcdef");
    unset("OST_T_UNSET");

    // Filled with '#' before a call, so a byte the call did not write can be told from one it did.
    char buffer[16];
    std::memset(buffer, '#', sizeof(buffer));
    ASSERT_TRUE(Utils::getEnv("OST_T_VALUE", buffer, sizeof(buffer)));
    EXPECT_STREQ(buffer, "abcdef");

    std::memset(buffer, '#', sizeof(buffer));
    EXPECT_FALSE(Utils::getEnv("OST_T_UNSET", buffer, sizeof(buffer)));
    EXPECT_EQ(buffer[0], '#'); // untouched

    // Too long for the buffer: cut, terminated, nothing beyond size.
    std::memset(buffer, '#', sizeof(buffer));
    // Size 4 leaves room for three characters and the terminator, and a cut value still counts as
    // found.
    ASSERT_TRUE(Utils::getEnv("OST_T_VALUE", buffer, 4));
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[4], '#');

    // With size 1 only the terminator fits.
    ASSERT_TRUE(Utils::getEnv("OST_T_VALUE", buffer, 1));
    EXPECT_EQ(buffer[0], '\0');
    buffer[0] = '#';
    // Size 0 has no room even for a terminator, so the call fails. The '#' is put back first
    // because the call before wrote '\0' there.
    EXPECT_FALSE(Utils::getEnv("OST_T_VALUE", buffer, 0));
    EXPECT_EQ(buffer[0], '#');
    EXPECT_FALSE(Utils::getEnv(nullptr, buffer, sizeof(buffer)));
}

TEST_F(Environment, GetEnvString)
{
    set("OST_T_VALUE", "v");
    set("OST_T_EMPTY", "");
    unset("OST_T_UNSET");
    EXPECT_EQ(Utils::getEnvString("OST_T_VALUE", "d"), "v");
    EXPECT_EQ(Utils::getEnvString("OST_T_EMPTY", "d"), "");
    EXPECT_EQ(Utils::getEnvString("OST_T_UNSET", "d"), "d");
    // A null default gives an empty string; building a std::string from the null pointer would be
    // undefined.
    EXPECT_EQ(Utils::getEnvString("OST_T_UNSET", nullptr), "");
}

TEST_F(Environment, GetEnvBool)
{
    // The default counts only for an unset variable. A variable that is set but not recognised,
    // such as "" or " 1" with its leading space, is false even when the default is true.
    const struct {
        const char* value; // null: unset
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"yes", false, true}, {"True", false, true}, {"1", false, true},    {"t", false, true},
        {"Y", false, true},   {"no", true, false},   {"0", true, false},    {"false", true, false},
        {"", true, false},    {" 1", true, false},   {nullptr, true, true}, {nullptr, false, false},
    };
    for (const auto& c : cases) {
        if (c.value != nullptr)
            set("OST_T_BOOL", c.value);
        else
            unset("OST_T_BOOL");
        EXPECT_EQ(Utils::getEnvBool("OST_T_BOOL", c.defaultValue), c.expected)
            << "value '" << (c.value ? c.value : "(unset)") << "' default " << c.defaultValue;
    }
}

TEST_F(Environment, ExpandReplacesEveryReference)
{
    set("OST_T_DIR", "/var/lib/x");
    set("OST_T_NESTED", "$@{OST_T_DIR}/sub");
    set("OST_T_C", "c");
    set("OST_T_A", "$@{OST_T_C}");
    set("OST_T_B", "$@{OST_T_C}");
    unset("OST_T_UNSET");
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"$@{OST_T_DIR}/a:$@{OST_T_DIR}/b", "/var/lib/x/a:/var/lib/x/b"},
        {"[$@{OST_T_UNSET}]", "[]"},
        {"keep $@{OST_T_DIR without brace", "keep $@{OST_T_DIR without brace"},
        {"${OST_T_DIR} and $OST_T_DIR", "${OST_T_DIR} and $OST_T_DIR"},
        {"$@{OST_T_NESTED}/f", "/var/lib/x/sub/f"},
        {"$@{OST_T_A}$@{OST_T_B}", "cc"}, // a shared variable is not a cycle
        {"no references", "no references"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::expandEnvironmentReferences(c.text), c.expected) << c.text;
    EXPECT_EQ(Utils::expandEnvironmentReferences(nullptr), "");
    EXPECT_EQ(Utils::expandEnvironmentReferences(std::string("$@{OST_T_C}")), "c");
}

TEST_F(Environment, ExpandCutsValuesAt511Characters)
{
    // Of the 600 characters 511 remain, and the text around the reference is kept whole.
    const std::string longValue(600, 'v');
    set("OST_T_LONG", longValue.c_str());
    EXPECT_EQ(Utils::expandEnvironmentReferences("<$@{OST_T_LONG}>"), "<" + std::string(511, 'v') + ">");
}

TEST_F(Environment, ExpandEndsOnCycles)
{
    set("OST_T_SELF", "x$@{OST_T_SELF}");
    set("OST_T_PING", "a$@{OST_T_PONG}");
    set("OST_T_PONG", "b$@{OST_T_PING}");
    set("OST_T_INTO", "i$@{OST_T_SELF}");
    set("OST_T_OK", "ok");
    // A variable on a cycle counts as unset; everything around it is still expanded.
    const struct {
        // PING loses its own "a" too, since the whole variable counts as unset. INTO only leads to
        // a cycle, so it keeps its "i" and just SELF becomes empty.
        const char* text;
        const char* expected;
    } cases[] = {
        {"[$@{OST_T_SELF}]", "[]"},
        {"[$@{OST_T_PING}|$@{OST_T_OK}]", "[|ok]"},
        {"[$@{OST_T_INTO}]", "[i]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::expandEnvironmentReferences(c.text), c.expected) << c.text;
}

TEST_F(Environment, ExpandEndsWhenValuesBuildReferencesWithTheirSurroundings)
{
    // The value only forms a reference together with the text after it, so it re-creates itself
    // without any variable referring to another.
    set("OST_T_OPEN", "$@{");
    const std::string once = Utils::expandEnvironmentReferences("$@{OST_T_OPEN}OST_T_OPEN}");
    // The resulting text is left open; the call has to return, with at most 65536 characters.
    EXPECT_LE(once.size(), 64u * 1024u);

    // Doubling at every level: the result is bounded instead of growing to 2^30 copies.
    char name[32];
    char value[80];
    // D0 names D1 twice and so on down to D29, which names D30 twice.
    for (int i = 0; i < 30; ++i) {
        std::snprintf(name, sizeof(name), "OST_T_D%d", i);
        std::snprintf(value, sizeof(value), "$@{OST_T_D%d}$@{OST_T_D%d}", i + 1, i + 1);
        set(name, value);
    }
    set("OST_T_D30", "0123456789");
    const std::string doubled = Utils::expandEnvironmentReferences("$@{OST_T_D0}");
    // D28 gives two D29, hence four D30 of ten characters: 40 in all, far below the bound.
    EXPECT_LE(doubled.size(), 64u * 1024u);
    // A short chain of the same shape still expands completely.
    EXPECT_EQ(Utils::expandEnvironmentReferences("$@{OST_T_D28}"), "0123456789012345678901234567890123456789");
}

} // namespace

} // namespace EnvironmentTests
