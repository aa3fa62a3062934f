/*
 * Checks the file and directory helpers against a real file system, inside a temporary directory
 * that the fixture makes for the test. The cases cover bounded reading, creating and deleting,
 * choosing the temporary directory, resolving a configured directory, listing, removing whole
 * trees and splitting path names. Much of it concerns what must not happen: blocking on a FIFO,
 * following a symbolic link out of a tree, or running out of descriptors in a deep one. Some tests
 * change state of the whole process, such as environment variables, the current directory or the
 * descriptor limit, and put it back before they check results or as they leave scope.
 */
#include "shared/system/FileUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <optional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/OpenDescriptors.hpp"
#include "tests/shared/support/ScopedEnvironmentVariable.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace FileUtilsTests {

namespace fs = std::filesystem;

namespace {

class FileUtilsFixture : public ::testing::Test {
protected:
    // Turns a name relative to the temporary directory into a full path; nothing is created by it.
    std::string path(const std::string& relative) const { return directory.path(relative); }

    // Replaces the file's content. The parent directory must exist already, as a failed open is
    // not reported. The stream closes on return, so the content can be read back at once.
    void writeFile(const std::string& relative, const std::string& content) const
    {
        std::ofstream out(path(relative), std::ios::binary);
        out << content;
    }

    // Directory entries come in no fixed order, so listings are sorted before they are compared.
    static std::vector<std::string> sorted(std::vector<std::string> names)
    {
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryDirectory directory{"ostrel-fileutils"};
    // Initialised from directory, so it has to stay declared after it.
    const std::string root = directory.path();
};

// Clears every variable the temporary directory may come from, then points TMP at dir.
struct TempDirectoryAt {
    explicit TempDirectoryAt(const std::string& dir)
        : tmp("TMP", dir.c_str()), temp("TEMP", nullptr), tmpdir("TMPDIR", nullptr), profile("USERPROFILE", nullptr)
    {
    }
    ScopedEnvironmentVariable tmp, temp, tmpdir, profile;
};

using FileUtils = FileUtilsFixture;

TEST_F(FileUtils, ReadFileStopsAtFirstNulAndIsEmptyWhenMissing)
{
    writeFile("plain", "line one\nline two\n");
    // The length 12 (6 + 1 + 5) is given because a plain literal would end at the NUL, and the
    // file would lack the part that must be cut.
    writeFile("nul", std::string("before\0after", 12));
    EXPECT_EQ(Utils::readFile(path("plain")), "line one\nline two\n");
    EXPECT_EQ(Utils::readFile(path("nul")), "before");
    EXPECT_EQ(Utils::readFile(path("missing")), "");
    EXPECT_EQ(Utils::readFile(root), ""); // a directory cannot be read as a file
}

TEST_F(FileUtils, ReadFileRefusesWhatIsNotABoundedRegularFileWithoutBlocking)
{
    // A FIFO with no writer: opening it for reading the ordinary way waits for a writer for ever.
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    // A sparse file far larger than anything worth reading into memory.
    const int sparse = open(path("sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(sparse, -1);
    // The cast comes before the shift because 1 << 40 does not fit an int. ftruncate only sets the
    // size, so this 1 TiB file takes almost no disk space.
    ASSERT_EQ(ftruncate(sparse, static_cast<off_t>(1) << 40), 0);
    close(sparse);
    // Just past the cap, still cheap to make.
    const int large = open(path("large").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_NE(large, -1);
    ASSERT_EQ(ftruncate(large, static_cast<off_t>(Utils::maxReadFileSize + 1)), 0);
    close(large);

    for (const char* name : {"fifo", "sparse", "large"}) {
        SCOPED_TRACE(name);
        // Read in a thread of its own, so that a blocked read shows as a timeout instead of
        // hanging the test program.
        auto reading = std::async(std::launch::async, [&] { return Utils::readFile(path(name)); });
        // The future of std::async waits for its thread when destroyed, so a reader that is still
        // blocked cannot simply be left behind.
        if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            // Release the blocked reader so the test can end, then fail.
            const int writer = open(path(name).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            reading.wait();
            if (writer != -1)
                close(writer);
            ADD_FAILURE() << "readFile blocked";
            continue;
        }
        // A refused file gives the same empty string as a missing one.
        EXPECT_EQ(reading.get(), "");
    }
}

TEST_F(FileUtils, RemoveDirectoryTreeHoldsFewDescriptorsHoweverDeepTheTree)
{
    // Far deeper than the descriptors left under the limit set below.
    const int levels = 400;
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    // The tree is built through descriptors relative to the last level, holding at most a parent,
    // its child and one file open.
    ASSERT_EQ(mkdirat(fd, "deep", 0755), 0);
    int current = openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_NE(current, -1);
    // Each round adds a file "f" and a directory "d" to the current level, then steps down into
    // "d".
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(current, "d", 0755), 0);
        const int file = openat(current, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_NE(file, -1);
        close(file);
        const int next = openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The parent is closed only after the child has been opened through it.
        close(current);
        current = next;
        ASSERT_NE(current, -1);
    }
    close(current);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Sixteen above what is open now: a removal that kept one descriptor open for each level would
    // fail long before level 400. Only the soft limit is lowered, so it can be raised again
    // without privileges.
    tight.rlim_cur = static_cast<rlim_t>(openDescriptorCount() + 16);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const int count = Utils::removeDirectoryTree(path("deep"));
    // Restored before the checks, so that neither they nor the cleanup run under the tight limit.
    setrlimit(RLIMIT_NOFILE, &saved);

    // 400 files, 400 directories "d" and "deep" itself make 801.
    EXPECT_EQ(count, levels + levels + 1);
    EXPECT_FALSE(fs::exists(path("deep")));
}

TEST_F(FileUtils, OpenFileGivesCloseOnExecHandleOrNull)
{
    FILE* file = Utils::openFile(path("new"), "wb");
    ASSERT_NE(file, nullptr);
    // Without this flag a program started by exec would inherit the open file.
    EXPECT_NE(fcntl(fileno(file), F_GETFD) & FD_CLOEXEC, 0);
    fputs("x", file);
    Utils::closeFile(file);
    // Null is accepted, so a caller may close whatever openFile gave back.
    Utils::closeFile(nullptr);
    EXPECT_EQ(Utils::readFile(path("new")), "x");
    // Mode "rb" does not create anything, and here even the parent directory is missing.
    EXPECT_EQ(Utils::openFile(path("missing/file"), "rb"), nullptr);
}

TEST_F(FileUtils, DeleteFileAndRemoveDirectoryReportZeroOnSuccess)
{
    writeFile("f", "x");
    fs::create_directory(path("d"));
    EXPECT_EQ(Utils::deleteFile(path("f")), 0);
    // The file is gone after the first call, so the second one has to report a failure.
    EXPECT_NE(Utils::deleteFile(path("f")), 0);
    EXPECT_EQ(Utils::removeDirectory(path("d")), 0);
    EXPECT_NE(Utils::removeDirectory(path("d")), 0);
}

TEST_F(FileUtils, MakeDirectoriesCreatesEveryLevelAndAcceptsExisting)
{
    const std::string deep = path("one/two/three");
    EXPECT_TRUE(Utils::makeDirectories(deep, 0755));
    EXPECT_TRUE(fs::is_directory(deep));
    // A directory that is already there counts as success, so callers need not look first.
    EXPECT_TRUE(Utils::makeDirectories(deep, 0755));

    // Backslashes separate components as well.
    EXPECT_TRUE(Utils::makeDirectories(root + "\\back\\slash", 0755));
    EXPECT_TRUE(fs::is_directory(path("back/slash")));

    // A file in the way is not the directory asked for.
    writeFile("file", "x");
    EXPECT_FALSE(Utils::makeDirectories(path("file"), 0755));
    EXPECT_FALSE(Utils::makeDirectories(path("file/below"), 0755));
    EXPECT_FALSE(Utils::makeDirectories("", 0755));
}

TEST_F(FileUtils, GetTempDirectoryTakesFirstSetVariableWithoutTrailingSeparators)
{
    // All four are cleared first, or the settings of the machine running the test would decide the
    // result. With none set the answer is "/tmp".
    ScopedEnvironmentVariable tmp("TMP", nullptr), temp("TEMP", nullptr), tmpdir("TMPDIR", nullptr),
        profile("USERPROFILE", nullptr);
    EXPECT_EQ(Utils::getTempDirectory(), "/tmp");
    {
        // Variables are added without taking the earlier ones away, so each answer shows which one
        // wins: TMPDIR over USERPROFILE, then TMP over TMPDIR.
        ScopedEnvironmentVariable set("USERPROFILE", "/home/profile/");
        EXPECT_EQ(Utils::getTempDirectory(), "/home/profile");
        ScopedEnvironmentVariable dir("TMPDIR", "/var/tmpdir//");
        EXPECT_EQ(Utils::getTempDirectory(), "/var/tmpdir");
        // A variable that is set but empty is passed over like an unset one.
        ScopedEnvironmentVariable emptyTemp("TEMP", "");
        EXPECT_EQ(Utils::getTempDirectory(), "/var/tmpdir");
        // Ends in a backslash and a slash; both count as trailing separators and are dropped.
        ScopedEnvironmentVariable first("TMP", "/first\\/");
        EXPECT_EQ(Utils::getTempDirectory(), "/first");
    }
}

TEST_F(FileUtils, ProgramDataDirectoryIsVarLib)
{
    // Null asks for the base directory itself; a name is joined to it with a slash.
    EXPECT_EQ(Utils::getProgramDataDirectory(nullptr), "/var/lib");
    EXPECT_EQ(Utils::getProgramDataDirectory("com.vellumar/orld"), "/var/lib/com.vellumar/orld");
}

TEST_F(FileUtils, ResolveDirectoryFallsBackToTemporaryDirectoryWithSuffix)
{
    TempDirectoryAt temp(root + "/tmp/");
    ScopedCapturingLogger log;

    // The setting is changed in place: an empty one becomes the temporary directory plus the
    // suffix, and the missing levels are created. The slash at the end of TMP does not show up
    // twice in the result.
    std::string empty;
    Utils::resolveDirectory(empty, "/com.vellumar.ostrel/engine");
    EXPECT_EQ(empty, root + "/tmp/com.vellumar.ostrel/engine");
    EXPECT_TRUE(fs::is_directory(empty));

    // Without a suffix the temporary directory itself is the result.
    std::string noSuffix;
    Utils::resolveDirectory(noSuffix, nullptr);
    EXPECT_EQ(noSuffix, root + "/tmp");
}

// A configured directory that cannot be used is refused, and nothing is made in the shared
// temporary directory instead, where a link planted by another user would lead the folders (and
// whatever the caller then writes) anywhere.
TEST_F(FileUtils, ResolveDirectoryRefusesAConfiguredDirectoryWithoutMakingOneElsewhere)
{
    TempDirectoryAt temp(root + "/tmp/");
    fs::create_directories(root + "/tmp/com.vellumar.ostrel");
    // The target of the link below. Had the fallback been used, the "timelines" folder would have
    // appeared in here.
    fs::create_directories(path("elsewhere"));
    fs::create_directory_symlink(path("elsewhere"), root + "/tmp/com.vellumar.ostrel/engine");
    writeFile("afile", "x");
    ScopedCapturingLogger log;

    struct Case {
        std::string configured;
        int level;
        std::string line;
    };
    // The two failures differ in level and text: a path that is itself a file is fatal, while a
    // path below a file is reported as not existing, at error level.
    const Case cases[] = {
        {path("afile"), ILogger::levelFatal, "directory '" + path("afile") + "' is not a directory"},
        {path("afile/sub"), ILogger::levelError, "directory '" + path("afile/sub") + "' does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        for (const char* suffix : {"/com.vellumar.ostrel/engine", "/com.vellumar.ostrel/engine/timelines"}) {
            // A fresh copy for each suffix, since the call overwrites its argument.
            std::string directory = c.configured;
            Utils::resolveDirectory(directory, suffix);
            // The emptied string is how the caller learns of the refusal.
            EXPECT_EQ("", directory);
        }
        // One line for each of the two suffixes. The capture is shared by both cases, but the path
        // in the line keeps their counts apart.
        EXPECT_EQ(2, log.logger.count(c.level, "Utils", c.line));
    }
    EXPECT_TRUE(fs::is_empty(path("elsewhere")));
    // Counts the entries of the temporary directory: still just the one folder made above.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(root + "/tmp"), fs::directory_iterator()));
}

TEST_F(FileUtils, ResolveDirectoryUsesPlainSettingUnchanged)
{
    // The suffix belongs to the fallback and to variables; a plain path is created and kept as it
    // stands.
    std::string plain = path("data/dir");
    Utils::resolveDirectory(plain, "/com.vellumar.ostrel/engine");
    EXPECT_EQ(plain, path("data/dir"));
    EXPECT_TRUE(fs::is_directory(plain));
}

TEST_F(FileUtils, ResolveDirectoryTakesEnvironmentVariableAndSuffix)
{
    // A leading "$" makes the rest of the setting a variable name. Its value replaces the text
    // and, unlike for a plain path, the suffix is appended.
    ScopedEnvironmentVariable value("OSTREL_TEST_DATA_DIR", path("fromenv").c_str());
    std::string text = "$OSTREL_TEST_DATA_DIR";
    Utils::resolveDirectory(text, "/com.vellumar.ostrel/engine");
    EXPECT_EQ(text, path("fromenv/com.vellumar.ostrel/engine"));
    EXPECT_TRUE(fs::is_directory(text));
}

TEST_F(FileUtils, ResolveDirectoryKeepsUnsetVariableNameAsRelativePath)
{
    ScopedEnvironmentVariable unset("OSTREL_TEST_UNSET_DIR", nullptr);
    // The unresolved name is a relative path, so the test moves into its own directory to have the
    // folder made there. The current directory belongs to the whole process and is set back before
    // the temporary directory goes away.
    const fs::path previous = fs::current_path();
    fs::current_path(root);
    std::string text = "$OSTREL_TEST_UNSET_DIR";
    Utils::resolveDirectory(text, "/suffix");
    fs::current_path(previous);
    // The text stays as it was, dollar sign included, and no suffix is added.
    EXPECT_EQ(text, "$OSTREL_TEST_UNSET_DIR");
    EXPECT_TRUE(fs::is_directory(path("$OSTREL_TEST_UNSET_DIR")));
}

TEST_F(FileUtils, ListFilesFiltersByExactExtension)
{
    for (const char* name : {"a.wav", "b.json", "c.WAV", "d"})
        writeFile(name, "x");
    // A directory is left out of the listing even though its name has a wanted extension.
    fs::create_directory(path("e.wav"));
    // The list of extensions ends with null. They are compared with case, so "c.WAV" does not
    // match "wav".
    const char* const wanted[] = {"wav", "json", nullptr};
    EXPECT_EQ(sorted(Utils::listFiles(root, wanted)), (std::vector<std::string>{"a.wav", "b.json"}));
    // Null instead of a list takes every file, also those without an extension. Extra slashes
    // after the directory do not matter.
    EXPECT_EQ(sorted(Utils::listFiles(root + "//", nullptr)),
              (std::vector<std::string>{"a.wav", "b.json", "c.WAV", "d"}));
    // A missing directory and an empty path both give an empty list, which looks the same as a
    // directory without files.
    EXPECT_TRUE(Utils::listFiles(path("missing"), nullptr).empty());
    EXPECT_TRUE(Utils::listFiles("", nullptr).empty());
}

// The recordings' upkeep deletes what these listings find: a link must not lead it elsewhere.
TEST_F(FileUtils, ListingsNeverFollowSymbolicLinks)
{
    writeFile("target.wav", "x");
    fs::create_directory(path("targetdir"));
    fs::create_symlink(path("target.wav"), path("link.wav"));
    fs::create_directory_symlink(path("targetdir"), path("linkdir"));
    // A link without a target must be left out too, not reported as an error or as a file.
    fs::create_symlink(path("nowhere"), path("dangling.wav"));
    EXPECT_EQ(sorted(Utils::listFiles(root, nullptr)), (std::vector<std::string>{"target.wav"}));
    EXPECT_EQ(sorted(Utils::listSubdirectories(root)), (std::vector<std::string>{".", "..", "targetdir"}));
    fs::create_directory(path("onlylinks"));
    fs::create_symlink(path("target.wav"), path("onlylinks/link.wav"));
    // A link does not count as a file, so a directory holding nothing else passes as having none.
    EXPECT_TRUE(Utils::directoryHasNoFiles(path("onlylinks")));
    // The directory listed may itself be reached through a link.
    EXPECT_EQ(sorted(Utils::listFiles(path("linkdir"), nullptr)), std::vector<std::string>{});
    // Shows that the empty list just before came from an empty directory and not from refusing the
    // link.
    writeFile("targetdir/in.wav", "x");
    EXPECT_EQ(sorted(Utils::listFiles(path("linkdir"), nullptr)), std::vector<std::string>{"in.wav"});
}

TEST_F(FileUtils, ListSubdirectoriesIncludesDotEntries)
{
    // "." and ".." are part of the result even for an empty directory, so a caller that walks down
    // a tree has to skip them or it would not end.
    EXPECT_EQ(sorted(Utils::listSubdirectories(root)), (std::vector<std::string>{".", ".."}));
    fs::create_directory(path("group"));
    writeFile("file", "x");
    EXPECT_EQ(sorted(Utils::listSubdirectories(root)), (std::vector<std::string>{".", "..", "group"}));
}

TEST_F(FileUtils, DirectoryHasNoFilesIgnoresSubdirectories)
{
    EXPECT_TRUE(Utils::directoryHasNoFiles(root));
    fs::create_directories(path("sub/inner"));
    writeFile("sub/inner/file", "x"); // files below a sub-directory do not count
    EXPECT_TRUE(Utils::directoryHasNoFiles(root));
    // A missing directory has no files either, so true does not prove that the directory exists.
    EXPECT_TRUE(Utils::directoryHasNoFiles(path("missing")));
    writeFile("file", "x");
    EXPECT_FALSE(Utils::directoryHasNoFiles(root));
}

TEST_F(FileUtils, RemoveDirectoryTreeCountsFilesDirectoriesAndItself)
{
    fs::create_directories(path("tree/empty"));
    writeFile("tree/one", "1");
    writeFile("tree/two", "2");
    // Two files, "empty" and "tree" itself.
    EXPECT_EQ(Utils::removeDirectoryTree(path("tree")), 4);
    EXPECT_FALSE(fs::exists(path("tree")));

    fs::create_directories(path("nested/a/b"));
    writeFile("nested/a/b/f", "x");
    writeFile("nested/a/g", "x");
    // Files f and g and directories b, a and nested make five; the slash at the end changes
    // nothing.
    EXPECT_EQ(Utils::removeDirectoryTree(path("nested") + "/"), 5);
    EXPECT_FALSE(fs::exists(path("nested")));

    // Nothing to list, but the directory itself is still counted.
    EXPECT_EQ(Utils::removeDirectoryTree(path("missing")), 1);
}

TEST_F(FileUtils, RemoveDirectoryTreeNeverFollowsSymbolicLinks)
{
    fs::create_directories(path("outside/deeper"));
    writeFile("outside/keep", "precious");
    writeFile("outside/deeper/keep", "precious");
    writeFile("outsidefile", "precious");

    fs::create_directories(path("tree/sub"));
    writeFile("tree/sub/f", "x");
    fs::create_directory_symlink(path("outside"), path("tree/linkdir"));
    fs::create_directory_symlink(path("outside"), path("tree/sub/linkdir2"));
    fs::create_symlink(path("outsidefile"), path("tree/linkfile"));

    // Links count as files: f, linkdir, linkdir2, linkfile; directories sub and tree.
    EXPECT_EQ(Utils::removeDirectoryTree(path("tree")), 6);
    // symlink_status looks at the entry itself, so a leftover link would be noticed as well.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path("tree"))));
    EXPECT_EQ(Utils::readFile(path("outside/keep")), "precious");
    EXPECT_EQ(Utils::readFile(path("outside/deeper/keep")), "precious");
    EXPECT_EQ(Utils::readFile(path("outsidefile")), "precious");

    // A tree root that is itself a link is not entered either.
    fs::create_directory_symlink(path("outside"), path("rootlink"));
    Utils::removeDirectoryTree(path("rootlink"));
    // With a slash at the end, path lookup goes through the link to the directory behind it, so
    // this spelling is tried separately.
    Utils::removeDirectoryTree(path("rootlink") + "/");
    EXPECT_EQ(Utils::readFile(path("outside/keep")), "precious");
    EXPECT_EQ(Utils::readFile(path("outside/deeper/keep")), "precious");
}

TEST_F(FileUtils, DeepTreesAreListedAndRemovedBeyondWindowsPathLimits)
{
    // A storage root far longer than 260 characters is listed like any other.
    const std::string component(100, 'd');
    // Four components of 100 characters plus their slashes add 404 characters to the root.
    std::string longRoot = root;
    for (int i = 0; i < 4; ++i)
        longRoot += "/" + component;
    ASSERT_TRUE(Utils::makeDirectories(longRoot, 0755));
    ASSERT_GT(longRoot.size(), 400u);
    std::ofstream(longRoot + "/rec.wav") << "x";
    // The file name has 205 characters, still below the usual limit of 255 for one name.
    std::ofstream(longRoot + "/" + std::string(200, 'n') + ".json") << "x";
    const char* const wanted[] = {"wav", "json", nullptr};
    EXPECT_EQ(Utils::listFiles(longRoot, wanted).size(), 2u);
    EXPECT_FALSE(Utils::directoryHasNoFiles(longRoot));

    // Deeper than any full path the system accepts: built level by level relative to the last.
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(mkdirat(fd, "deep", 0755), 0);
    int current = openat(fd, "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    const int levels = 50; // 50 * 201 characters > PATH_MAX
    for (int i = 0; i < levels; ++i) {
        ASSERT_EQ(mkdirat(current, std::string(200, 'x').c_str(), 0755), 0);
        const int file = openat(current, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_NE(file, -1);
        close(file);
        // Opened relative to the level above; a full path would be refused as too long after some
        // twenty levels.
        const int next = openat(current, std::string(200, 'x').c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(current);
        current = next;
        ASSERT_NE(current, -1);
    }
    close(current);
    // One file per level, the 50 sub-directories and "deep" itself; the removal opens one
    // descriptor per level and closes every one.
    const size_t descriptors = openDescriptorCount();
    EXPECT_EQ(Utils::removeDirectoryTree(path("deep")), levels + levels + 1);
    EXPECT_FALSE(fs::exists(path("deep")));
    // An equal count before and after shows that the removal leaked no descriptor.
    EXPECT_EQ(descriptors, openDescriptorCount());

    // Two files and four directories.
    EXPECT_EQ(Utils::removeDirectoryTree(root + "/" + component), 6);
    EXPECT_FALSE(fs::exists(root + "/" + component));
}

TEST_F(FileUtils, TakesPathNamesApart)
{
    struct Case {
        const char* path;
        const char* fileName;
        const char* withoutExtension;
        // Just the name of the directory directly above, not the path leading to it.
        const char* parent;
    };
    // Only the last dot starts an extension, and a dot in the first position starts none. Slashes
    // and backslashes both separate, and repeated ones count as one. A separator at the end leaves
    // the file name empty, yet the parent of "a/b/" is "a" and not "b".
    const Case cases[] = {
        {"root/group/event.wav", "event.wav", "event", "group"},
        {"event.wav", "event.wav", "event", ""},
        {"C:\\data\\group\\a.b.c", "a.b.c", "a.b", "group"},
        {"dir/.hidden", ".hidden", ".hidden", "dir"},
        {"dir/noext", "noext", "noext", "dir"},
        {"/var//group//event.json", "event.json", "event", "group"},
        {"group/", "", "", ""},
        {"/abc", "/abc", "/abc", ""}, // a separator in the first position does not count
        {"a/b/", "", "", "a"},
        {"", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(Utils::fileNameOf(c.path), c.fileName);
        EXPECT_EQ(Utils::fileNameWithoutExtension(c.path), c.withoutExtension);
        EXPECT_EQ(Utils::parentDirectoryName(c.path), c.parent);
    }
}

} // namespace

} // namespace FileUtilsTests
