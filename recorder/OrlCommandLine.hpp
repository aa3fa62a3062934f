#pragma once

// The recorder's command line.

#include <cstdint>
#include <optional>
#include <string>

struct OrlCommandLine {
    enum class Action {
        run, // go on and run the recorder
        version, // print the version, exit 0
        usage, // unknown argument: print the usage line, exit 1
        badValue, // a known switch with a value it cannot take: say why (badValueReason), exit 1
        svcinstall, // install the service, exit 1
    };

    Action action = Action::run;
    std::string configurationPath; // empty: the default path
    bool configurationGiven = false;
    std::optional<std::string> idOverride;
    std::optional<std::string> certStoreOverride;
    std::optional<std::string> certStorePasswordOverride;
    std::optional<std::string> quaystoneOverridePath;
    int64_t maxRunSecs = 0; // 0: until stopped
    bool interactive = false;
    std::optional<int> logLevel; // from -loglevel: / -ll:
    std::optional<int> logFd; // -1 when -logfd: is not followed by a number
    bool noSyslog = false;
    int removeServiceCount = 0; // -svcremove seen (before any other action)
    std::string badArgument;
    std::string badValueReason;

    // Beyond a century the run's deadline in milliseconds would near the end of its counter.
    static constexpr int64_t maxRunSecsLimit = 100LL * 365 * 24 * 3600;

    static const char* usageLine();

    // Reads argv[1..argc-1]. The value of -csp: is overwritten in argv once copied, so the password
    // does not stay readable in the process's argument memory. -svcremove is only counted: the
    // caller removes the service, then carries out a later -svcinstall or --version, or exits.
    static OrlCommandLine parse(int argc, char** argv);
};
