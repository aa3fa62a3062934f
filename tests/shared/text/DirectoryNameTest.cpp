/*
 * Runs a table of strings through Utils::isUsableFileNamePrefix: separators, control characters
 * and overlong text are refused, while empty and dots-only prefixes pass.
 */
#include "shared/text/DirectoryName.hpp"

#include <gtest/gtest.h>

#include <string>

namespace DirectoryNameTests {

namespace {

struct NameCase {
    std::string text;
    bool usableAsPrefix;
};

} // namespace

TEST(DirectoryName, FilePrefixesThatLeaveTheFolderAreRefused)
{
    // The explicit length 3 keeps the NUL inside the string. 200 bytes pass and 255 do not, so the
    // limit lies between.
    const NameCase cases[] = {
        {"G1", true},
        {"site1-", true},
        {"a.b", true},
        {"x.", true},
        {"Ärger", true},
        {"", true},
        {".x", true},
        {".", true},
        {"..", true},
        {"../x", false},
        {"a/b", false},
        {"a\\b", false},
        {"x\ty", false},
        {"x\ny", false},
        {std::string("x\0y", 3), false},
        {"x\x7fy", false},
        {std::string(255, 'a'), false},
        {std::string(256, 'a'), false},
        {std::string(200, 'a'), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::isUsableFileNamePrefix(c.text), c.usableAsPrefix) << "'" << c.text << "'";
    }
}

} // namespace DirectoryNameTests
