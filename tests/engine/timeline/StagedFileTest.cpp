#include "engine/timeline/StagedFile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "shared/system/FileUtils.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace StagedFileTests {

namespace {

std::vector<std::string> namesIn(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool stage(StagedFile& staged, const std::string& path, const std::string& text)
{
    return staged.open(path) && staged.write(text.data(), text.size()) && staged.startWriteback();
}

} // namespace

// Several files staged at once, as a save worker's batch: none is seen under its name before its
// commit, each commit shows the whole text, and the last of two stagings of one name wins.
TEST(StagedFile, NamedOnlyWhenCommittedAndWhole)
{
    TemporaryDirectory dir;
    StagedFile a;
    StagedFile b;
    StagedFile again;
    ASSERT_TRUE(stage(a, dir.path("a.json"), "first"));
    ASSERT_TRUE(stage(b, dir.path("b.json"), "second"));
    ASSERT_TRUE(stage(again, dir.path("a.json"), "third"));
    EXPECT_EQ(3u, namesIn(dir.path()).size());
    EXPECT_FALSE(std::filesystem::exists(dir.path("a.json")));

    EXPECT_EQ(StagedFile::Result::committed, a.commit());
    EXPECT_EQ("first", Utils::readFile(dir.path("a.json")));
    EXPECT_EQ(StagedFile::Result::committed, b.commit());
    EXPECT_EQ(StagedFile::Result::committed, again.commit());
    EXPECT_EQ("third", Utils::readFile(dir.path("a.json")));
    EXPECT_EQ((std::vector<std::string>{"a.json", "b.json"}), namesIn(dir.path()));
    EXPECT_FALSE(a.isOpen());
}

// Whatever ends a staged file without its name leaves no temporary behind and the earlier file
// under that name as it was: a discard, the object's end, or a rename that cannot be made.
TEST(StagedFile, FailedOrAbandonedLeavesNothingAndKeepsTheEarlierFile)
{
    TemporaryDirectory dir;
    {
        StagedFile kept;
        ASSERT_TRUE(stage(kept, dir.path("kept.json"), "kept"));
        ASSERT_EQ(StagedFile::Result::committed, kept.commit());
    }
    {
        StagedFile dropped;
        ASSERT_TRUE(stage(dropped, dir.path("kept.json"), "dropped"));
        dropped.discard();
        EXPECT_FALSE(dropped.isOpen());
        StagedFile forgotten;
        ASSERT_TRUE(stage(forgotten, dir.path("kept.json"), "forgotten"));
    }
    std::filesystem::create_directories(dir.path("taken/inside"));
    StagedFile blocked;
    ASSERT_TRUE(stage(blocked, dir.path("taken"), "blocked"));
    EXPECT_EQ(StagedFile::Result::notNamed, blocked.commit());
    EXPECT_EQ(StagedFile::Result::notOnDisk, blocked.commit()) << "nothing left to commit";

    EXPECT_EQ("kept", Utils::readFile(dir.path("kept.json")));
    EXPECT_EQ((std::vector<std::string>{"kept.json", "taken"}), namesIn(dir.path()));
    errno = 0;
    StagedFile nowhere;
    EXPECT_FALSE(nowhere.open(dir.path("missing/x.json")));
    EXPECT_EQ(ENOENT, errno);
    EXPECT_FALSE(nowhere.open(dir.path("")));
    EXPECT_EQ(EISDIR, errno);
}

} // namespace StagedFileTests
