/*
 * Loads small shared libraries built for these tests and checks the loader's whole cycle:
 * configuration, load, the table the module fills, the lines it logs back through the host record,
 * and unload. Failed loads must leave nothing loaded and log a single fatal line. The remaining
 * tests call moduleLog directly to check its levels, the cutting of long text and its use from
 * several threads. Log output goes to a logger installed for the test, which has to outlive the
 * calls that write to it.
 */
#include "shared/system/LoadableModule.hpp"
#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace LoadableModuleTests {

namespace {

// The environment variable wins over the directory compiled in, and an empty variable counts as
// unset. If neither is there the result is empty, which CaptureWithModules reports.
std::string moduleDirectory()
{
    if (const char* dir = std::getenv("OSTREL_TEST_MODULE_DIR"); dir != nullptr && dir[0] != '\0') {
        return dir;
    }
#ifdef OSTREL_TEST_MODULE_DIR
    return OSTREL_TEST_MODULE_DIR;
#else
    return std::string();
#endif
}

std::string modulePath(const char* name)
{
    return moduleDirectory() + "/ostrel_test_" + name + ".so";
}

// Every test logs into its own capture, so it sees exactly the lines it caused.
class CaptureWithModules : public ScopedCapturingLogger {
public:
    // A non-fatal check, as the ASSERT macros contain a return and cannot be used in a
    // constructor. The test goes on and then fails on loading as well.
    CaptureWithModules()
    {
        EXPECT_FALSE(moduleDirectory().empty()) << "test modules not built (OSTREL_TEST_MODULE_DIR)";
    }
};

// Keeps only the length of the text an error line carries, which may be far longer than the
// capturing logger keeps.
class LengthRecordingLogger : public CapturingLogger {
public:
    void e(const char*, const char* fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        // Only with the format "%s" is the first argument known to be a string; reading it as a
        // pointer for another format would be undefined.
        if (std::strcmp(fmt, "%s") == 0)
            lastLength = std::strlen(va_arg(args, const char*));
        va_end(args);
    }
    // Stays 0 if no such line arrives, so a lost line fails the test too.
    size_t lastLength = 0;
};

bool startsWith(const std::string& text, const std::string& prefix)
{
    // compare clips the count to the length of text, so a text shorter than the prefix is unequal
    // and not an error.
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

TEST(LoadableModule, EntryReturningZeroLoadsAndFillsTable)
{
    // Declared before the module and therefore destroyed after it, so the logger is still in place
    // while the module goes away.
    CaptureWithModules capture;
    LoadableModule module;
    module.configuration.name = "ok";
    module.configuration.file = modulePath("ok_module");

    ASSERT_TRUE(module.load());
    EXPECT_TRUE(module.isLoaded());
    // Copied out first: the record is packed, so its members cannot be bound to references.
    const uint32_t recordSize = module.hostInterface.size;
    const auto logFunction = module.hostInterface.log;
    EXPECT_EQ(recordSize, 12u);
    EXPECT_EQ(logFunction, &moduleLog);
    ASSERT_EQ(module.functionTable.capacity(), 513u);
    // Copied bytewise, so the read depends on neither the type nor the alignment of the table's
    // storage.
    uint32_t marker = 0;
    std::memcpy(&marker, module.functionTable.data(), sizeof(marker));
    EXPECT_EQ(marker, 0x4F4B4D44u);

    // The module logged through the host record: type 3 is an information line under its tag.
    const auto lines = capture.logger.lines();
    // Exactly one line also means that a successful load logs nothing of its own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, ILogger::levelInformation);
    EXPECT_EQ(lines[0].tag, "OkModule");
    EXPECT_EQ(lines[0].text, "table area of 513 bytes");

    module.unload();
    EXPECT_FALSE(module.isLoaded());
}

TEST(LoadableModule, TakesItsConfigurationFromThePolicyEntry)
{
    CaptureWithModules capture;
    ConfigurationObjects::ExternalModule entry;
    // The path is put into the JSON text unescaped, so it must not contain quotes or backslashes.
    ASSERT_TRUE(entry.deserialize(R"({"name":"ok","file":")" + modulePath("ok_module")
                                  + R"(","configuration":{"bitrate":8000}})"));
    LoadableModule module;
    module.configuration = entry;
    ASSERT_TRUE(module.load());
    // The free-form part of the entry has to survive the assignment and the load.
    EXPECT_EQ(module.configuration.configuration["bitrate"], 8000);
}

TEST(LoadableModule, FailuresLogOneFatalLineAndLeaveNothingLoaded)
{
    struct Case {
        const char* file;
        // Only the start is compared, because the errno and what follows it depend on the system.
        std::string expectedPrefix;
    };
    // These strings must outlive the cases, which keep bare pointers into them.
    const std::string missing = moduleDirectory() + "/no_such_module.so";
    const std::string failing = modulePath("failing_module");
    const std::string noEntry = modulePath("no_entry_module");
    const Case cases[] = {
        {missing.c_str(), "LoadLibrary('" + missing + "') failed, errno="},
        // An entry without a file must not load the program itself as the module.
        {"", "LoadLibrary('') failed, errno="},
        {noEntry.c_str(), "cannot load symbol 'OstrelLM_XVT', errno="},
        {failing.c_str(), "OstrelLM_XVT() failed in '" + failing + "'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        CaptureWithModules capture;
        LoadableModule module;
        module.configuration.file = c.file;
        EXPECT_FALSE(module.load());
        // Matters most for the last two cases, where the library file exists and the load fails
        // only at its entry function.
        EXPECT_FALSE(module.isLoaded());

        const auto lines = capture.logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, ILogger::levelFatal);
        EXPECT_EQ(lines[0].tag, "Lm");
        EXPECT_TRUE(startsWith(lines[0].text, c.expectedPrefix)) << lines[0].text;
    }
}

TEST(LoadableModule, UnloadClearsDescriptorSlotWithoutDeletingIt)
{
    CaptureWithModules capture;
    LoadableModule module;
    module.configuration.file = modulePath("ok_module");
    ASSERT_TRUE(module.load());
    // The slot belongs to the owner; unload only forgets it.
    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    descriptor.samplingRate = 8000;
    // The descriptor lives on the stack, so an unload that deleted it would corrupt memory; its
    // value is read again afterwards to show that it is intact.
    module.codecDescriptor = &descriptor;
    module.unload();
    EXPECT_EQ(module.codecDescriptor, nullptr);
    EXPECT_FALSE(module.isLoaded());
    EXPECT_EQ(descriptor.samplingRate, 8000);
}

TEST(LoadableModule, ModuleLogMapsTypesToLevels)
{
    // Types outside the known ones, here 0 and -7, become errors, so that a line with a wrong type
    // is still seen.
    const struct {
        int32_t type;
        int level;
    } cases[] = {{1, ILogger::levelError}, {2, ILogger::levelDebug}, {3, ILogger::levelInformation},
                 {4, ILogger::levelDebug}, {0, ILogger::levelError}, {-7, ILogger::levelError}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        ScopedCapturingLogger capture;
        EXPECT_EQ(moduleLog(c.type, "Mod", "value %d", c.type), 0);
        const auto lines = capture.logger.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].tag, "Mod");
        EXPECT_EQ(lines[0].text, "value " + std::to_string(c.type));
    }
}

TEST(LoadableModule, ModuleLogCutsLongTextAndHonoursLevel)
{
    {
        LengthRecordingLogger logger;
        setLogger(&logger);
        const std::string longText(40000, 'x');
        moduleLog(1, "Mod", "%s", longText.c_str());
        // Taken out before the logger goes out of scope, or later lines would reach a destroyed
        // object.
        setLogger(nullptr);
        // Of the 40000 characters 32767 are left.
        EXPECT_EQ(logger.lastLength, 32767u);
    }

    ScopedCapturingLogger capture;
    // Type 4 is a debug line and falls below this level; type 3 is at the level and passes.
    capture.logger.setLevel(ILogger::levelInformation);
    moduleLog(4, "Mod", "debug");
    moduleLog(3, "Mod", "info");
    const auto lines = capture.logger.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "info");
}

TEST(LoadableModule, ModuleLogFromManyThreadsKeepsEveryLineWhole)
{
    ScopedCapturingLogger capture;
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int n = 0; n < kLines; ++n) {
                moduleLog(3, "Mod", "thread %d line %d %s", t, n, "payload-payload-payload");
            }
        });
    }
    for (auto& thread : threads) {
        // All threads must have finished before the lines are read, or the count of 1600 could
        // come up short.
        thread.join();
    }
    const auto lines = capture.logger.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> perThread(kThreads, 0);
    for (const auto& line : lines) {
        int t = -1;
        int n = -1;
        char tail[64] = {};
        // A line mixed from two threads would not parse or would have a wrong tail. The width 63
        // leaves room for the terminator in tail.
        ASSERT_EQ(std::sscanf(line.text.c_str(), "thread %d line %d %63s", &t, &n, tail), 3) << line.text;
        ASSERT_GE(t, 0);
        // Fatal checks, since t is used as an index just below.
        ASSERT_LT(t, kThreads);
        EXPECT_STREQ(tail, "payload-payload-payload");
        ++perThread[t];
    }
    // The total alone could hide a line lost by one thread and doubled by another.
    for (int count : perThread) {
        EXPECT_EQ(count, kLines);
    }
}

} // namespace LoadableModuleTests
