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

// A folder maker whose folder is removed again before it can look (as another hand may remove an
// empty folder at any moment) on its first vanishing calls; it notes each call's lastTry.
struct VanishingFolder {
    static inline int vanishing = 0;
    static inline std::vector<bool> calls;

    static bool make(const std::string& path, bool lastTry)
    {
        calls.push_back(lastTry);
        const std::string folder = std::filesystem::path(path).parent_path();
        std::filesystem::create_directories(folder);
        if (int(calls.size()) > vanishing)
            return true;
        std::filesystem::remove(folder);
        errno = ENOENT;
        return false;
    }
};

} // namespace

// A folder that is gone again between its making and its check is made again, a bounded number of
// times; any other refusal of the maker is final at once.
TEST(StagedFile, AFolderThatVanishesBeforeItIsCheckedIsMadeAgain)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("g/a.json");
    struct Case {
        int vanishing;
        bool opens;
        std::vector<bool> calls;
    };
    const Case cases[] = {
        {0, true, {false}},
        {2, true, {false, false, false}},
        {StagedFile::folderAttempts, false, {false, false, false, true}},
    };
    static_assert(StagedFile::folderAttempts == 4, "the table lists every try");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.vanishing);
        VanishingFolder::vanishing = c.vanishing;
        VanishingFolder::calls.clear();
        StagedFile staged;
        staged.setFolderMaker(&VanishingFolder::make);
        ASSERT_EQ(c.opens, stage(staged, path, "text"));
        EXPECT_EQ(c.calls, VanishingFolder::calls);
        if (c.opens) {
            EXPECT_EQ(StagedFile::Result::committed, staged.commit());
            EXPECT_EQ("text", Utils::readFile(path));
        } else {
            EXPECT_EQ(ENOENT, errno);
        }
        std::filesystem::remove_all(dir.path("g"));
    }

    StagedFile refused;
    refused.setFolderMaker([](const std::string&, bool) {
        VanishingFolder::calls.push_back(true);
        errno = EACCES;
        return false;
    });
    VanishingFolder::calls.clear();
    EXPECT_FALSE(refused.open(path));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(1u, VanishingFolder::calls.size());
}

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
