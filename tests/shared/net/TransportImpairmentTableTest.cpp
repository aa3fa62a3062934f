/*
 * Checks ImpairmentTable, a file of loss and jitter values that an outside tool may edit while
 * lookups run. The tests work in a TableScope directory, change the file through ordinary writes
 * and compare what the lookups return. A lookup opens or creates the file when needed and yields
 * the largest of the caller's value, the named entry, the "*" entry and 0; without a usable table
 * only the caller's value and 0 count. Further tests cover repaired and refused files, the choice
 * of path, threads and snapshot scopes.
 */
#include "shared/net/TransportImpairmentTable.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace TransportImpairmentTableTests {

namespace {

using Bytes = std::vector<unsigned char>;

// A file that cannot be opened reads as empty, so the size check of a caller reports it.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncating makes the file exactly as long as bytes, which lets tests build tables that are too
// short or too long.
void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes one entry into the file the way an outside tool does: through the file, not our mapping.
void writeEntry(const std::string& path, int index, const std::string& name, int32_t lossRx, int32_t lossTx,
                int32_t jitterRx, int32_t jitterTx)
{
    // Zeroing first pads a short name with null characters; a name that fills the whole field is
    // stored without a terminator.
    ImpairmentEntry entry{};
    std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof(entry.name)));
    entry.lossRx = lossRx;
    entry.lossTx = lossTx;
    entry.jitterRx = jitterRx;
    entry.jitterTx = jitterTx;
    // Without O_CREAT the file must already exist, so tests first map the table or write a header.
    // The assertion below leaves only this helper, not the calling test.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    // With a 16-byte header and 80-byte entries, entry 3 starts at 16 + 3 * 80 = 256. Writing past
    // the end extends the file.
    const off_t offset = static_cast<off_t>(sizeof(ImpairmentTableHeader) + index * sizeof(ImpairmentEntry));
    EXPECT_EQ(pwrite(fd, &entry, sizeof(entry), offset), static_cast<ssize_t>(sizeof(entry)));
    close(fd);
}

// After the four magic bytes come the version, 1, and at byte 8 the entry count, 64, both
// little-endian.
const Bytes kFreshHeader = {0x4D, 0x49, 0x54, 0x56, 1, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0};

// The size is 16 + 64 * 80 = 5136. The loop uses ASSERT so that a table full of leftovers reports
// its first wrong byte and not thousands of them.
void expectFreshTable(const std::string& path)
{
    const Bytes file = readFile(path);
    ASSERT_EQ(file.size(), 5136u);
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 16), kFreshHeader);
    for (size_t i = 16; i < file.size(); ++i) {
        ASSERT_EQ(file[i], 0) << "byte " << i;
    }
}

// A fresh directory for one test's table file and a capture of what the test logs; both go away
// with the test.
struct TableScope {
    // Only the directory is created; nothing stands at path until a test or a lookup puts it
    // there.
    TableScope()
    {
        char pattern[] = "/tmp/impair-test-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/table";
    }
    ~TableScope()
    {
        // The error_code overload keeps a filesystem error from throwing out of the destructor.
        // remove_all also takes nested directories and removes links without following them.
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    std::string directory;
    std::string path;
    // A table declared after its scope is destroyed before it, so the capture and the directory
    // outlast the table.
    ScopedCapturingLogger capture;
};

} // namespace

TEST(TransportImpairmentTable, FirstLookupCreatesAValidEmptyTable)
{
    TableScope scope;
    ImpairmentTable table(scope.path);
    EXPECT_EQ(table.getImpairment(0, false, "group:a", impairmentLoss), 0);
    EXPECT_EQ(table.getImpairment(15, true, "group:a", impairmentJitter), 15);
    // A negative value from the caller is raised to 0, also when no entry matches.
    EXPECT_EQ(table.getImpairment(-5, true, "group:a", impairmentLoss), 0);
    EXPECT_EQ(table.getImpairment(-5, false, nullptr, impairmentJitter), 0);
    EXPECT_TRUE(table.isMapped());
    expectFreshTable(scope.path);

    struct stat info {};
    ASSERT_EQ(stat(scope.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_TRUE(scope.capture.logger.lines().empty());
}

TEST(TransportImpairmentTable, LookupIsMaximumOfCallerNamedWildcardAndZero)
{
    TableScope scope;
    ImpairmentTable table(scope.path);
    // Maps the table before any lookup, because writeEntry needs an existing file.
    ASSERT_TRUE(table.openImpairmentTable());
    // Written after mapping: the running table sees the tool's values at once.
    writeEntry(scope.path, 3, "group:A", 1, 20, 2, 40);
    writeEntry(scope.path, 7, "*", 0, 30, 0, 25);

    // Expected values follow from the two entries above: transmit loss for "group:A" is max(0, 20,
    // 30) = 30, its receive loss max(0, 1, 0) = 1, and a caller's 50 beats both entries. An empty
    // or null key still gets the "*" entry.
    const struct {
        int32_t value;
        bool transmit;
        const char* key;
        ImpairmentKind kind;
        int32_t expected;
    } withWildcard30[] = {
        {0, true, "group:A", impairmentLoss, 30},   {0, true, "group:B", impairmentLoss, 30},
        {0, false, "group:A", impairmentLoss, 1},   {0, false, "group:B", impairmentLoss, 0},
        {50, true, "group:A", impairmentLoss, 50},  {0, true, "group:A", impairmentJitter, 40},
        {0, true, "group:B", impairmentJitter, 25}, {0, false, "group:A", impairmentJitter, 2},
        {0, true, "", impairmentLoss, 30},          {0, true, nullptr, impairmentLoss, 30},
        {0, true, "group:", impairmentLoss, 30},    {0, true, "group:AB", impairmentLoss, 30},
    };
    for (const auto& c : withWildcard30) {
        SCOPED_TRACE(std::string(c.key ? c.key : "(null)") + (c.transmit ? " tx" : " rx") + " kind "
                     + std::to_string(c.kind));
        EXPECT_EQ(table.getImpairment(c.value, c.transmit, c.key, c.kind), c.expected);
    }
    // Both values of a side from one read: each from its own fields of the named and "*" entries.
    const ImpairmentValues tx = table.getImpairments(0, 0, true, "group:A");
    EXPECT_EQ(tx.loss, 30);
    EXPECT_EQ(tx.jitter, 40);
    const ImpairmentValues rx = table.getImpairments(0, 50, false, "group:A");
    EXPECT_EQ(rx.loss, 1);
    EXPECT_EQ(rx.jitter, 50);

    // With the wildcard lowered to 10, the named 20 decides for "group:A". The earlier 30 must not
    // linger.
    writeEntry(scope.path, 7, "*", 0, 10, 0, 0);
    EXPECT_EQ(table.getImpairment(0, true, "group:A", impairmentLoss), 20);
    EXPECT_EQ(table.getImpairment(0, true, "group:B", impairmentLoss), 10);

    // Negative entry values never push the result below the caller's value or 0.
    writeEntry(scope.path, 3, "group:A", -40, -40, -40, -40);
    writeEntry(scope.path, 7, "*", -40, -40, -40, -40);
    EXPECT_EQ(table.getImpairment(-3, true, "group:A", impairmentLoss), 0);
    EXPECT_EQ(table.getImpairment(7, false, "group:A", impairmentJitter), 7);
}

TEST(TransportImpairmentTable, FirstMatchingEntryWinsAndLongKeysCompareFirst48Characters)
{
    TableScope scope;
    ImpairmentTable table(scope.path);
    ASSERT_TRUE(table.openImpairmentTable());
    // Exactly fills the name field, so the stored name has no terminator and a comparison must
    // stop at 48 characters.
    const std::string name48(48, 'k');
    writeEntry(scope.path, 0, name48, 0, 0, 0, 11);
    writeEntry(scope.path, 1, name48, 0, 0, 0, 99); // shadowed by entry 0
    // The last of the 64 entries, so a search that ends one short would miss it.
    writeEntry(scope.path, 63, "group:last", 0, 5, 0, 0);

    EXPECT_EQ(table.getImpairment(0, true, (name48 + "tail-beyond-the-name").c_str(), impairmentJitter), 11);
    EXPECT_EQ(table.getImpairment(0, true, name48.c_str(), impairmentJitter), 11);
    // A key of 47 characters is only a prefix of the stored name and must not match: the result is
    // 0, not 11.
    EXPECT_EQ(table.getImpairment(0, true, name48.substr(0, 47).c_str(), impairmentJitter), 0);
    EXPECT_EQ(table.getImpairment(0, true, "group:last", impairmentLoss), 5);
}

TEST(TransportImpairmentTable, BadHeaderOrSizeIsRepaired)
{
    TableScope scope;
    // The cases with a valid header change one property each, so a check that is left out shows up
    // under its own label.
    const struct {
        const char* what;
        Bytes content;
    } cases[] = {
        {"ten bytes", Bytes(10, 0xAB)},
        {"other magic",
         [] {
             Bytes b(5136, 0x11);
             b[0] = 0x4E;
             return b;
         }()},
        {"other version",
         [] {
             Bytes b(kFreshHeader);
             b[4] = 2;
             // Non-zero filler after the header shows whether the repair also clears the old
             // entries.
             b.resize(5136, 0x22);
             return b;
         }()},
        {"other entry count",
         [] {
             Bytes b(kFreshHeader);
             b[8] = 63;
             b.resize(5136, 0x33);
             return b;
         }()},
        {"too long",
         [] {
             Bytes b(kFreshHeader);
             b.resize(9000, 0);
             return b;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(scope.path, c.content);
        // A new table for each case, so that its first lookup has to examine the file just
        // written.
        ImpairmentTable table(scope.path);
        EXPECT_EQ(table.getImpairment(4, true, "*", impairmentLoss), 4);
        expectFreshTable(scope.path);
    }

    // A valid header keeps its entries.
    writeFile(scope.path, kFreshHeader);
    // The file held only its 16 header bytes and now has 96, still less than a full table. The 9
    // read below shows that a short file with a valid header keeps its entries.
    writeEntry(scope.path, 0, "*", 0, 0, 9, 0);
    ImpairmentTable table(scope.path);
    EXPECT_EQ(table.getImpairment(0, false, "x", impairmentJitter), 9);
}

TEST(TransportImpairmentTable, UnsafeFilesAreNeverMappedOrChanged)
{
    TableScope scope;
    const std::string target = scope.directory + "/target";
    const Bytes targetContent(100, 0x5A);

    const struct {
        const char* what;
        void (*plant)(const std::string& path, const std::string& target);
    } cases[] = {
        {"symbolic link to a file",
         [](const std::string& p, const std::string& t) { ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0); }},
        {"dangling symbolic link",
         [](const std::string& p, const std::string& t) {
             // The loop has just written the target; it is removed here so that the link points to
             // nothing.
             ASSERT_EQ(unlink(t.c_str()), 0);
             ASSERT_EQ(symlink(t.c_str(), p.c_str()), 0);
         }},
        {"hard link", [](const std::string& p, const std::string& t) { ASSERT_EQ(link(t.c_str(), p.c_str()), 0); }},
        {"another user's file",
         [](const std::string& p, const std::string&) {
             writeFile(p, Bytes(10, 0));
             // Giving a file to another user needs elevated privileges; without them the assertion
             // fails and the loop ends the test. The open mode set next leaves ownership, not
             // permissions, as the ground for refusal.
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         }},
        {"FIFO", [](const std::string& p, const std::string&) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"directory", [](const std::string& p, const std::string&) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
    };
    int refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case planted. A link is removed itself, not its target.
        std::filesystem::remove_all(scope.path);
        // Written anew for each case, since the dangling link case deletes it.
        writeFile(target, targetContent);
        c.plant(scope.path, target);
        // An ASSERT inside a plant function leaves only that function, so the test has to stop
        // itself here.
        if (::testing::Test::HasFatalFailure()) {
            return;
        }

        ImpairmentTable table(scope.path);
        // Repeated lookups return the caller's value raised to at least 0, and give a repeated
        // warning the chance to show.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(table.getImpairment(12, true, "group:a", impairmentLoss), 12);
            EXPECT_EQ(table.getImpairment(-1, true, "group:a", impairmentJitter), 0);
        }
        EXPECT_FALSE(table.isMapped());
        struct stat info {};
        // The target must still be missing: opening through the link with creation would have made
        // it.
        if (std::string(c.what) == "dangling symbolic link") {
            EXPECT_NE(lstat(target.c_str(), &info), 0) << "the link's target was created";
        } else {
            EXPECT_EQ(readFile(target), targetContent); // not resized, not rewritten
        }
        if (std::string(c.what) == "another user's file") {
            EXPECT_EQ(readFile(scope.path), Bytes(10, 0));
        }
        // Logged once per table, not per lookup.
        ++refusals;
        const auto lines = scope.capture.logger.lines();
        // The capture belongs to the whole test, so its lines add up over the cases: one after the
        // first, two after the second.
        ASSERT_EQ(lines.size(), static_cast<size_t>(refusals));
        EXPECT_EQ(lines.back().level, ILogger::levelWarning);
        EXPECT_NE(lines.back().text.find("'" + scope.path + "' is not a regular file owned by this user"),
                  std::string::npos)
            << lines.back().text;
    }
}

TEST(TransportImpairmentTable, UnopenablePathRetriesSilentlyUntilItWorks)
{
    TableScope scope;
    const std::string nested = scope.directory + "/later/table";
    ImpairmentTable table(nested);
    // A missing parent directory is not a refusal: it logs nothing, and the next lookup tries
    // again without a pause.
    EXPECT_EQ(table.getImpairment(3, false, "k", impairmentLoss), 3);
    EXPECT_FALSE(table.isMapped());
    EXPECT_TRUE(scope.capture.logger.lines().empty());

    ASSERT_EQ(mkdir((scope.directory + "/later").c_str(), 0700), 0);
    EXPECT_EQ(table.getImpairment(3, false, "k", impairmentLoss), 3);
    EXPECT_TRUE(table.isMapped());
    expectFreshTable(nested);
}

TEST(TransportImpairmentTable, ConcurrentFirstLookupsMapOnceWhileAToolWrites)
{
    TableScope scope;
    ImpairmentTable table(scope.path);
    // Eight threads may set this at once, hence the atomic; the gtest checks wait until they have
    // joined.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int n = 0; n < 2000; ++n) {
                const int32_t v = table.getImpairment(5, true, "group:x", impairmentLoss);
                // Only two results are valid: the caller's 5 before the tool's write and the
                // entry's 60 after it. Anything else would be a mixed or half-read entry.
                if (v != 5 && v != 60) {
                    bad = true;
                }
            }
        });
    }
    // The first lookup creates the file, and writeEntry can only open an existing one, so the
    // write waits for the mapping.
    while (!table.isMapped()) {
        std::this_thread::yield();
    }
    writeEntry(scope.path, 0, "group:x", 0, 60, 0, 0);
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(bad.load());
    // The threads may all have finished before the write, so this lookup is the one that proves it
    // arrives.
    EXPECT_EQ(table.getImpairment(5, true, "group:x", impairmentLoss), 60);
}

TEST(TransportImpairmentTable, PathComesFromEnvironmentOrTemporaryDirectory)
{
    TableScope scope;
    const char* const saved[] = {"VTQ_IMPAIR_PATH", "TMP", "TEMP", "TMPDIR", "USERPROFILE"};
    // Holds copies, because a pointer from getenv may become invalid once the environment changes.
    std::vector<std::pair<std::string, std::string>> restore;
    for (const char* name : saved) {
        if (const char* value = std::getenv(name)) {
            restore.emplace_back(name, value);
        }
        unsetenv(name);
    }

    // The trailing slashes must not appear in the result; a single separator is expected before
    // the file name.
    setenv("TMP", (scope.directory + "//").c_str(), 1);
    EXPECT_EQ(getImpairmentTablePath(), scope.directory + "/vtq-transport-impair");
    // An empty variable counts as not set, so the temporary directory still decides.
    setenv("VTQ_IMPAIR_PATH", "", 1);
    EXPECT_EQ(getImpairmentTablePath(), scope.directory + "/vtq-transport-impair");
    setenv("VTQ_IMPAIR_PATH", scope.path.c_str(), 1);
    EXPECT_EQ(getImpairmentTablePath(), scope.path);

    // The process-wide lookups use that path (this is the only test that touches them).
    EXPECT_EQ(getLossImpairment(0, true, "group:g"), 0);
    expectFreshTable(scope.path);
    // Four different values, so that a mix-up of direction or of loss and jitter gives a wrong
    // number.
    writeEntry(scope.path, 0, "group:g", 7, 8, 9, 10);
    EXPECT_EQ(getLossImpairment(0, false, "group:g"), 7);
    EXPECT_EQ(getLossImpairment(0, true, "group:g"), 8);
    EXPECT_EQ(getJitterImpairment(0, false, "group:g"), 9);
    EXPECT_EQ(getJitterImpairment(0, true, "group:g"), 10);
    EXPECT_EQ(getJitterImpairment(15, true, "group:other"), 15);

    // Variables that were not set before have no entry in restore, so all are cleared first and
    // the saved ones put back after.
    for (const char* name : saved) {
        unsetenv(name);
    }
    for (const auto& [name, value] : restore) {
        setenv(name.c_str(), value.c_str(), 1);
    }
}

TEST(TransportImpairmentTable, AToolRewritingTheFileNeverCrashesALookup)
{
    TableScope scope;
    ImpairmentTable table(scope.path);
    ASSERT_TRUE(table.openImpairmentTable());
    writeEntry(scope.path, 0, "group:a", 0, 40, 0, 0);
    EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 40);

    // The ordinary way to rewrite a file: truncate it, then write. Between the two, and with a
    // shorter file, a lookup finds no complete table and applies only the caller's value.
    for (size_t length : {size_t{0}, size_t{10}, size_t{16}, kImpairmentTableSize - 1}) {
        SCOPED_TRACE(length);
        // Mode "wb" empties the existing file in place while the table is already in use.
        FILE* tool = std::fopen(scope.path.c_str(), "wb");
        ASSERT_NE(tool, nullptr);
        const Bytes partial(length, 0);
        if (!partial.empty())
            std::fwrite(partial.data(), 1, partial.size(), tool);
        std::fclose(tool);
        // Neither the 40 read earlier nor a partial table may count here, so the caller's 5 comes
        // back unchanged.
        EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 5);
        EXPECT_EQ(table.getImpairment(-3, false, "*", impairmentJitter), 0);
    }

    // Once the tool has written the whole table again, lookups follow it.
    Bytes whole(kImpairmentTableSize, 0);
    // A table of zeros alone would lack a valid header, so the header is copied in before the file
    // is written.
    std::copy(kFreshHeader.begin(), kFreshHeader.end(), whole.begin());
    writeFile(scope.path, whole);
    writeEntry(scope.path, 3, "group:a", 0, 70, 0, 0);
    EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 70);
}

// A receive round holds a snapshot scope: its lookups share one read of the file, and a tool's
// change shows from the next round on. Other threads are not bound by it.
TEST(TransportImpairmentTable, ASnapshotScopeReadsTheTableOnceForItsThread)
{
    TableScope scope;
    ImpairmentTable table(scope.path);
    ASSERT_TRUE(table.openImpairmentTable());
    writeEntry(scope.path, 0, "group:a", 0, 40, 0, 0);
    {
        // The scope names no table; it applies to lookups made by this thread while it lives.
        ImpairmentSnapshotScope round;
        EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 40);
        // Changes the file in the middle of the round. The checks below still expect 40 on this
        // thread.
        writeEntry(scope.path, 0, "group:a", 0, 60, 0, 0);
        {
            // An inner scope joins the round already running and does not take a new reading.
            ImpairmentSnapshotScope nested;
            EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 40);
        }
        // Still 40 after the inner scope has ended, so only the end of the outermost scope may
        // release the snapshot.
        EXPECT_EQ(table.getImpairments(0, 7, true, "group:a").loss, 40);
        EXPECT_EQ(table.getImpairments(0, 7, true, "group:a").jitter, 7);
        int32_t elsewhere = 0;
        // A new thread holds no scope and reads the 60 now in the file. join makes its result
        // visible before the check.
        std::thread([&] { elsewhere = table.getImpairment(5, true, "group:a", impairmentLoss); }).join();
        EXPECT_EQ(elsewhere, 60);
    }
    EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 60);
    {
        // A table cut short when the round began applies no impairment for the round.
        std::FILE* tool = std::fopen(scope.path.c_str(), "wb");
        ASSERT_NE(tool, nullptr);
        std::fclose(tool);
        // Begins only after the file was emptied, so the round starts without a table.
        ImpairmentSnapshotScope round;
        EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 5);
        writeEntry(scope.path, 0, "group:a", 0, 60, 0, 0);
        // A snapshot without a table lasts for the round as well: the entry written above is not
        // looked at.
        EXPECT_EQ(table.getImpairment(5, true, "group:a", impairmentLoss), 5);
    }
}

TEST(TransportImpairmentTable, RefusedFileIsLookedAtAgainOnlyAfterAPause)
{
    // Every lookup of a group's packets would otherwise queue on the mutex for system calls.
    TableScope scope;
    // A FIFO at the path makes the first lookup refuse the file, which starts the pause.
    ASSERT_EQ(mkfifo(scope.path.c_str(), 0600), 0);
    ImpairmentTable table(scope.path);
    EXPECT_EQ(table.getImpairment(4, true, "group:a", impairmentLoss), 4);
    EXPECT_FALSE(table.isMapped());

    // The obstacle goes: lookups right after still use no table...
    ASSERT_EQ(unlink(scope.path.c_str()), 0);
    // Taken before the loop, so the time measured below includes all 100 lookups.
    const auto removed = std::chrono::steady_clock::now();
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(table.getImpairment(4, true, "group:a", impairmentLoss), 4);
    }
    // On a slow machine the pause may run out during the loop and a lookup may then map the table,
    // so the check counts only within half the pause. The values above hold either way, as a new
    // table is empty.
    if (std::chrono::steady_clock::now() - removed < std::chrono::milliseconds(ImpairmentTable::refusalRetryMs / 2)) {
        EXPECT_FALSE(table.isMapped());
    }
    // ...and a lookup after the pause creates and uses it.
    std::this_thread::sleep_for(std::chrono::milliseconds(ImpairmentTable::refusalRetryMs + 50));
    EXPECT_EQ(table.getImpairment(4, true, "group:a", impairmentLoss), 4);
    EXPECT_TRUE(table.isMapped());
    expectFreshTable(scope.path);
}

} // namespace TransportImpairmentTableTests
