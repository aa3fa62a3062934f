#include "shared/text/DirectoryName.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    std::string text;
    bool usableAsDirectory;
    bool usableAsPrefix;
};

}  // namespace

TEST(DirectoryName, RefusesTextsThatEscapeOrHideTheFolder)
{
    const NameCase cases[] = {
        {"G1", true, true},
        {"site1-", true, true},
        {"a.b", true, true},
        {"x.", true, true},
        {"Ärger", true, true},
        {"", false, true},
        {".x", false, true},
        {".", false, true},
        {"..", false, true},
        {"../x", false, false},
        {"a/b", false, false},
        {"a\\b", false, false},
        {"x\ty", false, false},
        {"x\ny", false, false},
        {std::string("x\0y", 3), false, false},
        {"x\x7fy", false, false},
        {std::string(255, 'a'), true, false},
        {std::string(256, 'a'), false, false},
        {std::string(200, 'a'), true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Utils::isUsableDirectoryName(c.text), c.usableAsDirectory) << "'" << c.text << "'";
        EXPECT_EQ(Utils::isUsableFileNamePrefix(c.text), c.usableAsPrefix) << "'" << c.text << "'";
    }
}
