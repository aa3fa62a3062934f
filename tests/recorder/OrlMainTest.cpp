#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder/OrlStopGuard.hpp"
#include "shared/crypto/CertStore.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace OrlMainTests {

namespace {

using namespace std::chrono_literals;

// How long a test waits for orld to exit: past the longest stop orld's own guard lets run, after
// which orld ends itself. A loaded machine stretches a start or a stop far beyond an idle one's.
constexpr std::chrono::milliseconds exitLimit = std::chrono::milliseconds(OrlStopGuard::longestStopMs) + 60s;

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// orld's own queue watchdog, off in every configuration a test gives it (the tests of the real
// engine turn the engine's off too): on a starved machine the main queue can miss a probe for the
// 2 s the watchdog allows, and it would end orld. No test here is about a hung queue. A file that
// does not read as a JSON object, or that sets the internals itself, is left as it is.
void turnQueueWatchdogOff(const std::string& path)
{
    nlohmann::json configuration = nlohmann::json::parse(readAll(path), nullptr, false);
    if (!configuration.is_object() || configuration.contains("internals"))
        return;
    configuration["internals"] = {{"watchdog", {{"enabled", false}}}};
    std::ofstream(path) << configuration.dump();
}

// orld's main over a stand-in engine, run as a child with its output in a file.
class Orld {
public:
    Orld(const std::string& directory, std::vector<std::string> arguments, std::vector<std::string> environment = {},
         bool pipeInput = false, const char* program = ORLD_TEST_HOST, const rlimit* openFileLimit = nullptr,
         bool hangupIgnored = false)
        : output(directory + "/out-" + std::to_string(++counter) + ".txt")
    {
        int input[2] = {-1, -1};
        if (pipeInput && pipe2(input, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> env = environment;
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0)
                env.push_back(*e);
        std::vector<char*> argv = {const_cast<char*>(program)};
        for (std::string& a : arguments) {
            if (a.rfind("-cfg:", 0) == 0)
                turnQueueWatchdogOff(a.substr(5));
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        pid = fork();
        if (pid == 0) {
            dup2(out, 1);
            dup2(out, 2);
            if (pipeInput)
                dup2(input[0], 0);
            else
                dup2(open("/dev/null", O_RDONLY), 0);
            if (openFileLimit != nullptr && setrlimit(RLIMIT_NOFILE, openFileLimit) != 0)
                _exit(126);
            // What the test runner inherited (nohup, a CI job) is not what the test asks for.
            signal(SIGHUP, hangupIgnored ? SIG_IGN : SIG_DFL);
            execve(program, argv.data(), envp.data());
            _exit(127);
        }
        close(out);
        if (pipeInput) {
            close(input[0]);
            inputFd = input[1];
        }
    }
    ~Orld()
    {
        if (inputFd >= 0)
            close(inputFd);
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    std::string text() const { return readAll(output); }
    bool shows(const std::string& piece, std::chrono::milliseconds limit = eventuallyDefaultLimit) const
    {
        return eventually([&] { return text().find(piece) != std::string::npos; }, limit);
    }
    void type(const std::string& line) { ASSERT_EQ(ssize_t(line.size()), write(inputFd, line.data(), line.size())); }
    void closeInput()
    {
        close(inputFd);
        inputFd = -1;
    }
    // The wait status, or -1 when the child did not end within the limit.
    int wait(std::chrono::milliseconds limit = exitLimit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return status;
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }
    int exitCode(std::chrono::milliseconds limit = exitLimit)
    {
        int status = wait(limit);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid = -1;
    int inputFd = -1;

private:
    static inline int counter = 0;
    std::string output;
    bool reaped = false;
};

class OrlMainTest : public ::testing::Test {
protected:
    TemporaryDirectory directory;
    int files = 0;

    std::string configuration(const std::string& extra = "")
    {
        std::string path = directory.path() + "/orld_conf" + std::to_string(++files) + ".json";
        std::ofstream(path) << R"({"id":"test","configurationCheckSignalName":"","enginePolicy":{)" << extra << "}}";
        return "-cfg:" + path;
    }
};

TEST_F(OrlMainTest, ArgumentsAndConfigurationsThatEndAtOnce)
{
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::vector<std::string> shown;
    };
    const std::string missing = "-cfg:" + directory.path() + "/none.json";
    std::string store = directory.path() + "/store";
    std::ofstream(store) << "not a store";
    // A policy that is not an object read as the defaults; the engine then failed for another reason.
    const std::string stringPolicy = directory.path() + "/string-policy.json";
    std::ofstream(stringPolicy) << R"({"id":"test","configurationCheckSignalName":"","enginePolicy":"{}"})";
    const Case cases[] = {
        {{"--version"}, 0, {"9.9.9-test\n"}},
        {{"-fips"}, 1, {"usage: orld [-id:<id>] [-cfg:<config_file>]"}},
        {{"-bogus"}, 1, {"usage: orld"}},
        {{missing}, 1, {"failed to load configuration '" + missing.substr(5) + "'"}},
        {{configuration(R"("networking":{"defaultNic":"no-such-nic0"})")},
         1,
         {"interface 'no-such-nic0' not found found - the following nics are present:",
          "failed to load configuration"}},
        {{"-cfg:" + stringPolicy},
         1,
         {"enginePolicy in '" + stringPolicy + "' cannot be read: it must be a JSON object (found string)",
          "failed to load configuration '" + stringPolicy + "'"}},
        {{configuration(), "-cs:" + store}, 1, {"ostrelOpenCertStore() failed with error code -4"}},
        // A value a switch cannot take is refused, not read as 0 (no time limit, the fatal level).
        {{configuration(), "-mrs:abc"}, 1, {"orld: -mrs:abc: needs a whole number of seconds, 0 for no limit\n"}},
        {{configuration(), "-mrs:-5"}, 1, {"orld: -mrs:-5: needs a whole number of seconds, 0 for no limit\n"}},
        {{configuration(), "-mrs:5s"}, 1, {"orld: -mrs:5s: needs a whole number of seconds, 0 for no limit\n"}},
        {{configuration(), "-loglevel:9"}, 1, {"orld: -loglevel:9: needs a level from 0 (fatal) to 4 (debug)\n"}},
        {{configuration(), "-ll:-1"}, 1, {"orld: -ll:-1: needs a level from 0 (fatal) to 4 (debug)\n"}},
        {{configuration(), "-ll:"}, 1, {"orld: -ll:: needs a level from 0 (fatal) to 4 (debug)\n"}},
    };
    for (const Case& c : cases) {
        Orld orld(directory.path(), c.arguments);
        EXPECT_EQ(c.exitCode, orld.exitCode()) << c.arguments.back();
        std::string out = orld.text();
        for (const std::string& piece : c.shown)
            EXPECT_NE(std::string::npos, out.find(piece)) << c.arguments.back() << "\n" << out;
    }
}

TEST_F(OrlMainTest, LogDescriptorThatCannotBeWrittenIsRefusedAtStart)
{
    struct Case {
        std::string argument;
        std::string said;
    };
    // The child's standard input is /dev/null opened for reading.
    const Case cases[] = {
        {"-logfd:987", "orld: -logfd:987: file descriptor 987 is not open\n"},
        {"-logfd:0", "orld: -logfd:0: file descriptor 0 is open for reading only\n"},
        {"-logfd:two", "orld: -logfd: needs the number of a file descriptor open for writing\n"},
    };
    for (const Case& c : cases) {
        Orld orld(directory.path(), {configuration(), c.argument}, {}, false, ORLD_BINARY);
        EXPECT_EQ(1, orld.exitCode()) << c.argument;
        EXPECT_EQ(c.said, orld.text()) << c.argument;
    }
    // Standard error, open for writing, takes the log.
    Orld orld(directory.path(), {"-cfg:" + directory.path() + "/none.json", "-logfd:2"}, {}, false, ORLD_BINARY);
    EXPECT_EQ(1, orld.exitCode());
    EXPECT_TRUE(orld.shows("failed to load configuration '" + directory.path() + "/none.json'"));
}

// A log kept apart from standard output begins with the banner that says what ran.
TEST_F(OrlMainTest, BannerGoesWhereTheLogGoes)
{
    const std::string log = directory.path() + "/orld.log";
    Orld orld(directory.path(),
              {"-c", std::string("exec ") + ORLD_TEST_HOST + " " + configuration() + " -mrs:1 -logfd:3 3>" + log}, {},
              false, "/bin/sh");
    EXPECT_EQ(0, orld.exitCode());
    const std::string logged = readAll(log);
    EXPECT_NE(std::string::npos, logged.find("Instance: ")) << logged;
    EXPECT_LT(logged.find("Instance: "), logged.find("loading configuration from")) << logged;
    EXPECT_EQ(std::string::npos, orld.text().find("Instance: ")) << orld.text();
}

// The engine takes a timeline limit below 1 as not given: 0 meant as "no limit" keeps 1,000
// recordings. The start says so for each.
TEST_F(OrlMainTest, TimelineLimitsBelowOneAreWarnedOfAtStart)
{
    Orld orld(
        directory.path(),
        {configuration(R"("timelines":{"maxEvents":0,"maxEventAgeSecs":-1,"groomingIntervalSecs":0})"), "-mrs:1"});
    EXPECT_EQ(0, orld.exitCode());
    const std::string out = orld.text();
    for (const char* line :
         {"enginePolicy timelines maxEvents of 0 is below 1 - the default of 1000 is used (there is no 'no limit')",
          "enginePolicy timelines maxEventAgeSecs of -1 is below 1 - the default of 2592000 is used",
          "enginePolicy timelines groomingIntervalSecs of 0 is below 1 - the default of 1800 is used"})
        EXPECT_NE(std::string::npos, out.find(line)) << line << "\n" << out;

    Orld plain(directory.path(), {configuration(R"("timelines":{"maxEvents":5})"), "-mrs:1"});
    EXPECT_EQ(0, plain.exitCode());
    EXPECT_EQ(std::string::npos, plain.text().find("is below 1")) << plain.text();
}

TEST_F(OrlMainTest, WithoutAnyConfigurationTheDefaultPathIsEmpty)
{
    Orld orld(directory.path(), {});
    EXPECT_EQ(1, orld.exitCode());
    EXPECT_NE(std::string::npos, orld.text().find("no configuration file - aborting"));
    EXPECT_NE(std::string::npos, orld.text().find("failed to load configuration ''"));
}

TEST_F(OrlMainTest, ServiceInstallAndRemoveUseTheUnitDirectoryAndSystemctlGiven)
{
    std::string units = directory.path() + "/units";
    mkdir(units.c_str(), 0755);
    std::string systemctl = directory.path() + "/systemctl";
    std::ofstream(systemctl) << "#!/bin/sh\necho \"$@\" >> " << directory.path() << "/calls\n";
    chmod(systemctl.c_str(), 0755);
    std::vector<std::string> env = {"OSTREL_SYSTEMD_UNIT_DIR=" + units, "OSTREL_SYSTEMCTL=" + systemctl};
    std::string unit = units + "/VTQORL.service";

    Orld install(directory.path(), {"-svcinstall"}, env);
    EXPECT_EQ(1, install.exitCode());
    EXPECT_NE(std::string::npos, install.text().find("installed!\n"));
    std::string text = readAll(unit);
    EXPECT_NE(std::string::npos, text.find(std::string("ExecStart=\"") + ORLD_TEST_HOST + "\"\n"));
    for (const char* line :
         {"Restart=on-failure\n", "RestartSec=5\n", "StartLimitIntervalSec=0\n", "LimitNOFILE=1048576\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
    // systemd's own limit leaves orld's guard to decide, however long a stop it allows.
    const size_t timeout = text.find("\nTimeoutStopSec=");
    ASSERT_NE(std::string::npos, timeout) << text;
    EXPECT_GT(std::atoll(text.c_str() + timeout + 16) * 1000, OrlStopGuard::longestStopMs) << text;
    EXPECT_EQ("daemon-reload\nenable VTQORL.service\n", readAll(directory.path() + "/calls"));

    Orld again(directory.path(), {"-svcinstall"}, env);
    EXPECT_EQ(1, again.exitCode());
    EXPECT_NE(std::string::npos, again.text().find("failed to install\n"));
    EXPECT_NE(std::string::npos, again.text().find("CreateService failed (17)"));

    // Removal is all that is done: no recorder is started beside the service, whatever else the
    // command line holds. Removing what is not there fails.
    const std::string good = configuration();
    for (int exitCode : {0, 1}) {
        Orld remove(directory.path(), {"-svcremove", good}, env);
        EXPECT_EQ(exitCode, remove.exitCode());
        EXPECT_NE(std::string::npos, remove.text().find(exitCode == 0 ? "removed!\n" : "failed to remove\n"));
        EXPECT_EQ(std::string::npos, remove.text().find("loading configuration")) << remove.text();
        EXPECT_NE(0, access(unit.c_str(), F_OK));
    }
    // Removed and installed again in one run.
    Orld reinstall(directory.path(), {"-svcinstall"}, env);
    ASSERT_EQ(1, reinstall.exitCode());
    Orld both(directory.path(), {"-svcremove", "-svcinstall"}, env);
    EXPECT_EQ(1, both.exitCode());
    EXPECT_NE(std::string::npos, both.text().find("removed!\ninstalled!\n")) << both.text();
    EXPECT_EQ(0, access(unit.c_str(), F_OK));
}

// SIGHUP (a closed terminal, kill -HUP) is a stop like the others: the default action killed the
// process, losing the recording in progress and the clean close of the database.
TEST_F(OrlMainTest, SigtermSigintAndSighupEndEveryRunModeWithExitZero)
{
    struct Mode {
        const char* name;
        std::vector<std::string> arguments;
        bool console;
        const char* running;
    };
    const Mode modes[] = {
        {"service", {configuration()}, false, "reached non-interactive running state"},
        {"timed", {configuration(), "-mrs:600"}, false, "running in non-interactive mode"},
        {"console", {configuration(), "-interactive"}, true, "orld> "},
    };
    for (const Mode& mode : modes) {
        for (int number : {SIGTERM, SIGINT, SIGHUP}) {
            Orld orld(directory.path(), mode.arguments, {}, mode.console);
            ASSERT_TRUE(orld.shows(mode.running)) << mode.name << "\n" << orld.text();
            kill(orld.pid, number);
            EXPECT_EQ(0, orld.exitCode()) << mode.name << " " << number << "\n" << orld.text();
            // The one signal ended the run; the stop saw no second one.
            EXPECT_EQ(std::string::npos, orld.text().find("received while stopping")) << mode.name << " " << number;
        }
    }
}

// Whether the process's signal mask of the given kind ("SigIgn", "SigCgt") holds the signal.
bool signalInMask(pid_t pid, const std::string& kind, int number)
{
    std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(kind + ":", 0) == 0)
            return (std::stoull(line.substr(kind.size() + 1), nullptr, 16) >> (number - 1) & 1) != 0;
    return false;
}

// Started under nohup, SIGHUP stays ignored.
TEST_F(OrlMainTest, SighupIgnoredAtStartStaysIgnored)
{
    Orld orld(directory.path(), {configuration()}, {}, false, ORLD_TEST_HOST, nullptr, true);
    ASSERT_TRUE(orld.shows("reached non-interactive running state")) << orld.text();
    EXPECT_NE(std::string::npos, orld.text().find("SIGHUP is ignored, as it was when the process started (nohup)"));
    EXPECT_TRUE(signalInMask(orld.pid, "SigIgn", SIGHUP));
    EXPECT_FALSE(signalInMask(orld.pid, "SigCgt", SIGHUP));
    kill(orld.pid, SIGTERM);
    EXPECT_EQ(0, orld.exitCode()) << orld.text();
}

// At the usual soft limit of 1,024 descriptors a few hundred groups lose nearly every recording:
// orld raises its soft limit to the hard one, and warns when even that cannot cover its groups.
// A group holds one socket, a rejoin a second one a moment (at most 128 at once), and a recording
// being saved one file: 300 groups fit in 800.
TEST_F(OrlMainTest, OpenFileLimitIsRaisedAndTooManyGroupsForItAreWarnedOf)
{
    rlimit current{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &current));
    ASSERT_GE(current.rlim_max, rlim_t(800)) << "the test needs a hard limit of at least 800";
    struct Case {
        const char* what;
        int groups;
        rlimit limit;
        std::string shown;
        const char* warning; // null: none
    };
    const Case cases[] = {
        {"soft limit below the hard one",
         20,
         {64, current.rlim_max},
         "open file limit raised from 64 to " + std::to_string(current.rlim_max),
         nullptr},
        // 64 + 20 sockets + 20 rejoins + 20 saves at once.
        {"hard limit too low for the groups",
         20,
         {100, 100},
         "open file limit is 100",
         "open file limit of 100 cannot cover 20 groups (about 124 descriptors needed: 20 for their sockets, up to 20 "
         "for rejoins under way, 0 for relay connections, up to 20 for recordings saved at once, 64 for the rest)"},
        {"hard limit that covers the groups", 300, {800, 800}, "open file limit is 800", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string groups = directory.path() + "/groups" + std::to_string(c.groups) + ".json";
        nlohmann::json list = nlohmann::json::array();
        for (int i = 0; i < c.groups; ++i)
            list.push_back({{"id", "g" + std::to_string(i)}, {"type", 1}});
        std::ofstream(groups) << nlohmann::json{{"groups", list}}.dump();
        const std::string path = directory.path() + "/limits" + std::to_string(c.groups) + ".json";
        std::ofstream(path) << nlohmann::json{{"id", "limits"},
                                              {"configurationCheckSignalName", ""},
                                              {"groupsConfigurationFileName", groups},
                                              {"groupsConfigurationFileCheckSecs", 0},
                                              {"enginePolicy", nlohmann::json::object()}}
                                   .dump();
        Orld orld(directory.path(), {"-cfg:" + path, "-ll:4"}, {}, false, ORLD_TEST_HOST, &c.limit);
        ASSERT_TRUE(orld.shows("reached non-interactive running state")) << orld.text();
        EXPECT_TRUE(orld.shows(c.shown)) << orld.text();
        // The groups were taken in: the last of them was added.
        EXPECT_TRUE(orld.shows("processGroupsConfiguration adding group g" + std::to_string(c.groups - 1)))
            << orld.text();
        if (c.warning != nullptr) {
            EXPECT_TRUE(orld.shows(c.warning)) << orld.text();
        }
        // The soft limit in force, as the system shows it: "Max open files <soft> <hard> files".
        std::istringstream limits(readAll("/proc/" + std::to_string(orld.pid) + "/limits"));
        std::string soft;
        for (std::string line; std::getline(limits, line);)
            if (line.rfind("Max open files", 0) == 0)
                std::istringstream(line.substr(14)) >> soft;
        kill(orld.pid, SIGTERM);
        EXPECT_EQ(0, orld.exitCode()) << orld.text();
        EXPECT_EQ(c.warning != nullptr, orld.text().find("cannot cover") != std::string::npos) << orld.text();
        EXPECT_EQ(std::to_string(c.limit.rlim_max), soft);
    }
}

TEST_F(OrlMainTest, ConsoleAnswersHelpQuitsOnQAndRunsOnAfterEndOfInput)
{
    {
        Orld orld(directory.path(), {configuration(), "-interactive"}, {}, true);
        ASSERT_TRUE(orld.shows("orld> "));
        orld.type("?\n");
        EXPECT_TRUE(orld.shows("g.....................show groups\n"));
        orld.type("\n\ncfg\nq\n");
        EXPECT_EQ(0, orld.exitCode());
        EXPECT_NE(std::string::npos, orld.text().find("?.....................help\nq.....................quit\n"));
    }
    Orld orld(directory.path(), {configuration(), "-interactive"}, {}, true);
    ASSERT_TRUE(orld.shows("orld> "));
    orld.closeInput();
    std::this_thread::sleep_for(500ms);
    std::string text = orld.text();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(text, orld.text()) << "prompting after the end of input";
    EXPECT_EQ(-1, orld.wait(100ms));
    kill(orld.pid, SIGTERM);
    EXPECT_EQ(0, orld.exitCode());
}

TEST_F(OrlMainTest, CertificateStorePasswordIsNotLeftInTheArguments)
{
    Orld orld(directory.path(), {configuration(), "-mrs:600", "-csp:00112233SECRET"});
    ASSERT_TRUE(orld.shows("running in non-interactive mode"));
    std::string cmdline = readAll("/proc/" + std::to_string(orld.pid) + "/cmdline");
    EXPECT_EQ(std::string::npos, cmdline.find("SECRET"));
    EXPECT_NE(std::string::npos, cmdline.find("-csp:"));
    kill(orld.pid, SIGTERM);
    EXPECT_EQ(0, orld.exitCode());
    EXPECT_EQ(std::string::npos, orld.text().find("SECRET"));
}

TEST_F(OrlMainTest, HungStopIsEndedAfterTenSecondsAndASecondSignalIsIgnored)
{
    Orld orld(directory.path(), {configuration(), "-ll:4"}, {"ORLD_TEST_HANG_STOP=1"});
    ASSERT_TRUE(orld.shows("reached non-interactive running state"));
    auto stopped = std::chrono::steady_clock::now();
    kill(orld.pid, SIGTERM);
    ASSERT_TRUE(orld.shows("stopping..."));
    std::this_thread::sleep_for(300ms);
    kill(orld.pid, SIGTERM);
    int status = orld.wait();
    auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(WIFSIGNALED(status)) << orld.text();
    EXPECT_EQ(SIGABRT, WTERMSIG(status));
    EXPECT_GE(took, 9s);
    // Ended by the 10 s rule, not let run on towards the longest stop: orld's lines say which, and
    // the bound keeps clear of the longest stop by more than a loaded machine delays the end.
    EXPECT_EQ(std::string::npos, orld.text().find("stop still saving recordings")) << orld.text();
    EXPECT_LT(took, std::chrono::milliseconds(OrlStopGuard::maxStopMs));
    // Time-stamped as the log's lines are, and where they go.
    EXPECT_TRUE(
        std::regex_search(orld.text(), std::regex("\n\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} "
                                                  "ERROR: killing process due to hung shutdown after \\d+ ms\n")))
        << orld.text();
    EXPECT_NE(std::string::npos, orld.text().find("signal 15 received while stopping - ignored"));
}

// A stop asked for while the start runs is a stop from then on: orld has the engine cut its start
// short and stops within the guard's time, also when it was asked for before the engine's start
// had begun (the engine refuses a cut then, and orld asks again). A start that goes on regardless
// is work of the stop, as saves are, and is ended as a hung stop once the stop has run as long as
// such work may.
TEST_F(OrlMainTest, AStopDuringTheStartCutsItShortAndAStartThatGoesOnIsEndedByTheGuard)
{
    struct Case {
        const char* description;
        std::vector<std::string> environment;
        bool hangs;
    };
    const Case cases[] = {
        {"a start the engine cuts short", {"ORLD_TEST_START_MS=600000"}, false},
        {"a stop asked for while the engine initialises",
         {"ORLD_TEST_INITIALIZE_MS=1500", "ORLD_TEST_START_MS=600000"},
         false},
        {"a start that goes on regardless", {"ORLD_TEST_START_MS=600000", "ORLD_TEST_HANG_START=1"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Orld orld(directory.path(), {configuration(), "-ll:4"}, c.environment);
        ASSERT_TRUE(orld.shows("watchdog has been disabled in configuration"));
        const auto stopped = std::chrono::steady_clock::now();
        kill(orld.pid, SIGTERM);
        const int status = orld.wait();
        const auto took = std::chrono::steady_clock::now() - stopped;
        const std::string text = orld.text();
        EXPECT_NE(std::string::npos, text.find("stop asked for during the start - the start is cut short")) << text;
        if (c.hangs) {
            ASSERT_TRUE(WIFSIGNALED(status)) << text;
            EXPECT_EQ(SIGABRT, WTERMSIG(status));
            EXPECT_GE(took, std::chrono::milliseconds(OrlStopGuard::maxStopMs));
            EXPECT_LT(took, std::chrono::milliseconds(OrlStopGuard::longestStopMs));
            EXPECT_NE(std::string::npos, text.find("stop still waiting for the start to end")) << text;
            EXPECT_NE(std::string::npos, text.find("killing process due to hung shutdown after")) << text;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << text;
            EXPECT_EQ(0, WEXITSTATUS(status));
            EXPECT_LT(took, std::chrono::milliseconds(OrlStopGuard::hungStopMs));
            EXPECT_EQ(std::string::npos, text.find("killing process due to hung shutdown")) << text;
        }
    }
}

// The real engine library behind orld: the store it opens gives the engine its identity (the
// policy names none, and without one the engine does not start), after FIPS mode was set through
// the engine's own export.
TEST_F(OrlMainTest, RealEngineTakesItsIdentityFromTheStoreOpenedAfterFipsMode)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const std::string storePath = directory.path() + "/identity.store";
    {
        CertStore store;
        ASSERT_TRUE(store.create(storePath.c_str(), "00ff11"));
        ASSERT_TRUE(
            store.putCertificate("me", identity.certificatePem.c_str(), identity.keyPem.c_str(), "-enginedefault"));
    }
    const std::string path = directory.path() + "/real.json";
    std::ofstream(path) << nlohmann::json{{"id", "real"},
                                          {"configurationCheckSignalName", ""},
                                          {"certStoreFileName", storePath},
                                          {"certStorePasswordHex", "00ff11"},
                                          {"fipsCrypto", {{"enabled", true}, {"path", OSTREL_FIPS_MODULE_DIR}}},
                                          {"enginePolicy",
                                           {{"dataDirectory", directory.path() + "/data"},
                                            {"networking", {{"defaultNic", "lo"}}},
                                            {"internals", {{"watchdog", {{"enabled", false}}}}}}}}
                               .dump();

    IsolatedNetwork::run([&] {
        struct Case {
            const char* what;
            std::vector<std::string> extra;
            int exitCode;
        };
        const Case cases[] = {{"store password of the file", {}, 0}, {"wrong password", {"-csp:00ff12"}, 1}};
        for (const Case& c : cases) {
            std::vector<std::string> arguments = {"-cfg:" + path, "-ll:4"};
            arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
            Orld orld(directory.path(), arguments, {}, false, ORLD_BINARY);
            if (c.exitCode == 0) {
                ASSERT_TRUE(orld.shows("reached non-interactive running state")) << c.what << "\n" << orld.text();
                kill(orld.pid, SIGTERM);
            }
            EXPECT_EQ(c.exitCode, orld.exitCode()) << c.what << "\n" << orld.text();
            const std::string text = orld.text();
            EXPECT_NE(std::string::npos, text.find("loading fips module")) << c.what;
            EXPECT_EQ(c.exitCode != 0,
                      text.find("ostrelOpenCertStore() failed with error code -4") != std::string::npos)
                << c.what << "\n"
                << text;
        }
    });
}

// The real engine library behind orld: a signing key that cannot sign what the certificate
// verifies ends the start with a fatal line and exit code 1, before the engine starts.
TEST_F(OrlMainTest, RealEngineRefusesASigningKeyThatDoesNotMatchItsCertificate)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity();
    struct Case {
        const char* what;
        std::string key;
        int exitCode;
        const char* reason;
    };
    const Case cases[] = {
        {"its own key", identity.keyPem, 0, nullptr},
        {"another certificate's key", other.keyPem, 1, "X509_check_private_key() failed"},
        {"a truncated key", identity.keyPem.substr(0, identity.keyPem.size() - 40), 1,
         "PEM_read_bio_PrivateKey() failed"},
    };
    IsolatedNetwork::run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string path = directory.path() + "/signing" + std::to_string(++files) + ".json";
            std::ofstream(path) << nlohmann::json{{"id", "signing"},
                                                  {"configurationCheckSignalName", ""},
                                                  {"enginePolicy",
                                                   {{"dataDirectory", directory.path() + "/data"},
                                                    {"networking", {{"defaultNic", "lo"}}},
                                                    {"security",
                                                     {{"certificate",
                                                       {{"certificate", identity.certificatePem}, {"key", c.key}}}}},
                                                    {"internals", {{"watchdog", {{"enabled", false}}}}}}}}
                                       .dump();
            Orld orld(directory.path(), {"-cfg:" + path, "-ll:4"}, {}, false, ORLD_BINARY);
            if (c.exitCode == 0) {
                ASSERT_TRUE(orld.shows("reached non-interactive running state")) << orld.text();
                kill(orld.pid, SIGTERM);
            }
            EXPECT_EQ(c.exitCode, orld.exitCode()) << orld.text();
            const std::string text = orld.text();
            const std::string line = "timeline signing certificate and key cannot sign recordings: ";
            EXPECT_EQ(c.reason != nullptr, text.find(line) != std::string::npos) << text;
            if (c.reason != nullptr) {
                EXPECT_NE(std::string::npos, text.find(line + c.reason)) << text;
            }
        }
    });
}

// The real engine library behind orld: a signing pair given as certificate store references is
// resolved by the engine, which holds the store. An entry that does not exist, or has no key, would
// save every recording unsigned: the start is refused as it is for a pair given inline.
TEST_F(OrlMainTest, RealEngineRefusesASigningPairOfStoreEntriesThatCannotSign)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const std::string storePath = directory.path() + "/signing.store";
    {
        CertStore store;
        ASSERT_TRUE(store.create(storePath.c_str(), "00ff11"));
        ASSERT_TRUE(store.putCertificate("me", identity.certificatePem.c_str(), identity.keyPem.c_str(), ""));
        ASSERT_TRUE(store.putCertificate("keyless", identity.certificatePem.c_str(), "", ""));
    }
    struct Case {
        const char* what;
        const char* entry;
        bool store;
        const char* reason; // null: it starts
    };
    const Case cases[] = {
        {"an entry with its key", "me", true, nullptr},
        {"an entry the store does not hold", "missing", true, "the certificate store has no entry 'missing'"},
        {"an entry without a key", "keyless", true, "the engine cannot sign with them"},
        {"no store open", "me", false, "no certificate store is open for the entry 'me'"},
    };
    IsolatedNetwork::run([&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string reference = std::string("@certstore://") + c.entry;
            nlohmann::json configuration = {
                {"id", "signing"},
                {"configurationCheckSignalName", ""},
                {"enginePolicy",
                 {{"dataDirectory", directory.path() + "/data"},
                  {"networking", {{"defaultNic", "lo"}}},
                  {"security", {{"certificate", {{"certificate", reference}, {"key", reference}}}}},
                  {"internals", {{"watchdog", {{"enabled", false}}}}}}}};
            if (c.store) {
                configuration["certStoreFileName"] = storePath;
                configuration["certStorePasswordHex"] = "00ff11";
            }
            const std::string path = directory.path() + "/store-signing" + std::to_string(++files) + ".json";
            std::ofstream(path) << configuration.dump();
            Orld orld(directory.path(), {"-cfg:" + path, "-ll:4"}, {}, false, ORLD_BINARY);
            if (c.reason == nullptr) {
                ASSERT_TRUE(orld.shows("reached non-interactive running state")) << orld.text();
                kill(orld.pid, SIGTERM);
            }
            EXPECT_EQ(c.reason == nullptr ? 0 : 1, orld.exitCode()) << orld.text();
            const std::string text = orld.text();
            const std::string line = "timeline signing certificate and key cannot sign recordings: ";
            EXPECT_EQ(c.reason != nullptr, text.find(line) != std::string::npos) << text;
            if (c.reason != nullptr) {
                EXPECT_NE(std::string::npos, text.find(line + c.reason)) << text;
            }
        }
    });
}

// The real engine behind orld, its timeline storage root on a read-only mount: no recording could
// be kept there, so the start is refused as it is for an unusable database, instead of a run
// whose every recording fails.
TEST_F(OrlMainTest, StorageRootThatCannotBeWrittenIsRefusedAtStart)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const std::string readOnly = directory.path() + "/read-only";
    const std::string root = readOnly + "/timelines";
    ASSERT_EQ(0, mkdir(readOnly.c_str(), 0755));
    ASSERT_EQ(0, mkdir(root.c_str(), 0755));
    const std::string path = directory.path() + "/read-only-root.json";
    std::ofstream(path) << nlohmann::json{{"id", "read-only-root"},
                                          {"configurationCheckSignalName", ""},
                                          {"enginePolicy",
                                           {{"dataDirectory", directory.path() + "/data"},
                                            {"timelines", {{"storageRoot", root}}},
                                            {"networking", {{"defaultNic", "lo"}}},
                                            {"security",
                                             {{"certificate",
                                               {{"certificate", identity.certificatePem}, {"key", identity.keyPem}}}}},
                                            {"internals", {{"watchdog", {{"enabled", false}}}}}}}}
                               .dump();

    IsolatedNetwork::run([&] {
        ASSERT_EQ(0, mount(readOnly.c_str(), readOnly.c_str(), nullptr, MS_BIND, nullptr)) << std::strerror(errno);
        ASSERT_EQ(0, mount(nullptr, readOnly.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr))
            << std::strerror(errno);
        Orld orld(directory.path(), {"-cfg:" + path, "-ll:4"}, {}, false, ORLD_BINARY);
        const int code = orld.exitCode();
        if (code == -1)
            kill(orld.pid, SIGTERM);
        EXPECT_EQ(1, code) << orld.text();
        EXPECT_NE(std::string::npos, orld.text().find("timeline recording is off: storage root '" + root
                                                      + "' cannot be written (errno=" + std::to_string(EROFS) + ")"))
            << orld.text();
    });
}

TEST_F(OrlMainTest, StopThatIsStillSavingEndingGroupsOrClosingTheIndexRunsPastTheGuardUntilThatEnds)
{
    struct Case {
        const char* description;
        std::vector<std::string> environment;
        bool hangs;
        const char* extended;
    };
    const char* const saving = "stop still saving recordings (1 in progress)";
    const char* const endingGroups = "stop still saving recordings (0 in progress) or leaving and deleting groups (";
    const char* const closing = "stop still closing the index";
    const char* const rebuilding = "stop still waiting for the rebuild of the index to end its batch under way";
    const Case cases[] = {
        {"the stop ends once its index is closed", {"ORLD_TEST_CLOSE_MS=13000"}, false, closing},
        {"the stop closes its index after its saves",
         {"ORLD_TEST_SAVE_MS=8000", "ORLD_TEST_CLOSE_MS=6000"},
         false,
         closing},
        {"the stop ends once its saves are done", {"ORLD_TEST_SAVE_MS=13000"}, false, saving},
        {"the stop hangs after its saves", {"ORLD_TEST_SAVE_MS=12000", "ORLD_TEST_HANG_STOP=1"}, true, saving},
        {"the stop ends once its groups are left and deleted", {"ORLD_TEST_GROUPS_MS=13000"}, false, endingGroups},
        {"the stop hangs after its groups", {"ORLD_TEST_GROUPS_MS=12000", "ORLD_TEST_HANG_STOP=1"}, true, endingGroups},
        {"the stop ends once the rebuild's batch is done", {"ORLD_TEST_REBUILD_MS=16000"}, false, rebuilding},
        {"the rebuild stands still", {"ORLD_TEST_REBUILD_MS=6000", "ORLD_TEST_HANG_STOP=1"}, true, rebuilding},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.description);
        Orld orld(directory.path(), {configuration(), "-ll:4"}, c.environment);
        ASSERT_TRUE(orld.shows("reached non-interactive running state"));
        auto stopped = std::chrono::steady_clock::now();
        kill(orld.pid, SIGTERM);
        int status = orld.wait();
        auto took = std::chrono::steady_clock::now() - stopped;
        EXPECT_GE(took, 11s);
        EXPECT_NE(std::string::npos, orld.text().find(c.extended)) << orld.text();
        if (c.hangs) {
            ASSERT_TRUE(WIFSIGNALED(status)) << orld.text();
            EXPECT_EQ(SIGABRT, WTERMSIG(status));
            // Ended once the work had stopped, not let run on to the longest stop the guard allows:
            // the bound keeps clear of that by the whole time the work lasted.
            EXPECT_LT(took, std::chrono::milliseconds(OrlStopGuard::maxStopMs));
            EXPECT_NE(std::string::npos, orld.text().find("killing process due to hung shutdown"));
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << orld.text();
            EXPECT_EQ(0, WEXITSTATUS(status));
            EXPECT_EQ(std::string::npos, orld.text().find("killing process due to hung shutdown"));
        }
    }
}

} // namespace

} // namespace OrlMainTests
