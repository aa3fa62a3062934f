#include "recorder/OrlMain.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "recorder/OrlCommandLine.hpp"
#include "recorder/OrlConsole.hpp"
#include "recorder/OrlProcess.hpp"
#include "recorder/OrlServer.hpp"
#include "recorder/OrlService.hpp"
#include "recorder/OrlSignals.hpp"
#include "recorder/OrlStopGuard.hpp"
#include "recorder/OstrelApi.hpp"
#include "shared/Utils.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/platform/OpenFileLimit.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/ContentWatcher.hpp"
#include "shared/tasks/TaskExecutor.hpp"

namespace {

const char* const TAG = "main";

#ifdef NDEBUG
const char* const buildType = "[RELEASE]";
#else
const char* const buildType = "[DEBUG]";
#endif
const char* const platformName = "linux_x64";
const char* const productName = "Vellumar Ostrel Recorder";
const char* const productDescription = "Records the voice groups named in its groups configuration";

void exitHook()
{
    if (ostrelApi().libraryDeinit != nullptr)
        ostrelApi().libraryDeinit();
}

const char* versionText()
{
    const char* version = ostrelApi().getVersion != nullptr ? ostrelApi().getVersion() : nullptr;
    return version != nullptr ? version : "0.0.0";
}

void applyLogLevel(int level)
{
    if (ostrelApi().setLogLevel != nullptr)
        ostrelApi().setLogLevel(level);
    if (level >= 0 && level <= 4)
        getLogger()->setLevel(level);
}

std::string makeInstanceId()
{
    std::string out;
    for (char c : Utils::generateUuid())
        if (c != '-' && c != '{' && c != '}')
            out += c;
    return out;
}

bool canOpen(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// Whether -logfd: names a descriptor the log can be written to; says why not on stderr. A closed
// or read-only one would swallow every line, fatal ones included, and the run would look silent.
bool logDescriptorUsable(int fd)
{
    if (fd < 0) {
        std::fprintf(stderr, "orld: -logfd: needs the number of a file descriptor open for writing\n");
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        std::fprintf(stderr, "orld: -logfd:%d: file descriptor %d is not open\n", fd, fd);
        return false;
    }
    if ((flags & O_ACCMODE) == O_RDONLY) {
        std::fprintf(stderr, "orld: -logfd:%d: file descriptor %d is open for reading only\n", fd, fd);
        return false;
    }
    return true;
}

// The engine takes a value below 1 for these as "not given", so 0 meant as "no limit" would keep
// 1,000 recordings, or groom at another pace than asked, without a word at its ordinary level.
void warnOfTimelineValuesTakenAsDefaults(const ConfigurationObjects::EnginePolicyTimelines& timelines)
{
    const ConfigurationObjects::EnginePolicyTimelines defaults;
    const struct {
        const char* key;
        int32_t value;
        int32_t used;
    } limits[] = {
        {"maxEvents", timelines.maxEvents, defaults.maxEvents},
        {"maxEventAgeSecs", timelines.maxEventAgeSecs, defaults.maxEventAgeSecs},
        {"groomingIntervalSecs", timelines.groomingIntervalSecs, defaults.groomingIntervalSecs},
    };
    for (const auto& limit : limits) {
        if (limit.value < 1)
            getLogger()->w(TAG,
                           "enginePolicy timelines %s of %d is below 1 - the default of %d is used (there is no "
                           "'no limit')",
                           limit.key, limit.value, limit.used);
    }
}

void listNetworkInterfaces()
{
    ILogger* log = getLogger();
    for (const NetworkInterfaceInfo& nic : Utils::getNetworkInterfaces()) {
        if (!log->isLevelEnabled(ILogger::levelFatal))
            continue;
        log->f(TAG,
               "name='%s' (%s), description=%s, family=%d, addresses='%s', available=%d, loopBack=%d, "
               "supportsMulticast=%d",
               nic.name, nic.friendlyName, nic.description, nic.family, nic.addressesText().c_str(),
               nic.available ? 1 : 0, nic.isLoopback ? 1 : 0, nic.supportsMulticast ? 1 : 0);
    }
}

// The hung-stop guard's view of one stop, from the moment it was asked for (during the start or
// after it) to its end. Used by one thread at a time: the start's monitor, then the stop's.
struct StopWatch {
    explicit StopWatch(int64_t askedMs) : askedMs(askedMs), guard(askedMs) {}
    int64_t askedMs;
    OrlStopGuard guard;
    bool closeNoted = false;
    bool startNoted = false;
    bool rebuildNoted = false;
};

// Written straight to the log's descriptor, not through the logger, whose queue may be what hangs;
// time-stamped as the log's lines are.
void endHungStop(int64_t ranMs)
{
    const int64_t nowMs = Utils::getEpochMs();
    const time_t seconds = static_cast<time_t>(nowMs / 1000);
    struct tm local {};
    localtime_r(&seconds, &local);
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "%4d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(nowMs % 1000));
    std::fflush(stdout);
    const int fd = getLogger()->getOutputFd();
    dprintf(fd >= 0 ? fd : STDOUT_FILENO, "\n\n%s ERROR: killing process due to hung shutdown after %lld ms\n\n", stamp,
            static_cast<long long>(ranMs));
    platformAbort();
}

// One look of the guard: takes the engine's activity, ends the process when the stop has hung, and
// says once when it lets the stop run past its usual time. starting: the start, cut short for this
// stop, still runs.
void guardStop(StopWatch& watch, bool starting)
{
    OrlStopGuard& guard = watch.guard;
    uint64_t inProgress = 0;
    uint64_t begun = 0;
    uint64_t groupsEnded = 0;
    uint64_t closing = 0;
    auto* readActivity = ostrelApi().getTimelineSaveActivity;
    auto* readGroups = ostrelApi().getGroupActivity;
    auto* readClose = ostrelApi().getIndexCloseActivity;
    auto* readRebuild = ostrelApi().getIndexRebuildActivity;
    const bool read = readActivity != nullptr && readActivity(&inProgress, &begun) == 0;
    // Read before the call: as an argument beside groupsEnded, the order of the two is unspecified
    // and the count could be passed before it was read.
    const bool readEnded = readGroups != nullptr && readGroups(&groupsEnded) == 0;
    const bool readClosing = readClose != nullptr && readClose(&closing) == 0;
    uint64_t rebuilds = 0;
    uint64_t rebuildSteps = 0;
    const bool readRebuilds = readRebuild != nullptr && readRebuild(&rebuilds, &rebuildSteps) == 0;
    const int64_t nowMs = Utils::getMonotonicMs();
    guard.takeStart(nowMs, starting);
    guard.takeGroupActivity(nowMs, readEnded, groupsEnded);
    guard.takeIndexClose(nowMs, readClosing, closing);
    guard.takeRebuild(nowMs, readRebuilds, rebuilds, rebuildSteps);
    const bool wasExtended = guard.extended();
    if (guard.expired(nowMs, read, inProgress, begun) && (starting || orlProcess().shuttingDown.load())) {
        endHungStop(nowMs - watch.askedMs);
        return;
    }
    if (starting && guard.extended() && !watch.startNoted) {
        watch.startNoted = true;
        getLogger()->w(TAG,
                       "stop still waiting for the start to end (cut short: a rebuild of the index ends after "
                       "its batch) - waiting up to %lld ms in all",
                       static_cast<long long>(OrlStopGuard::maxStopMs));
    } else if (guard.extended() && guard.closing() && !watch.closeNoted) {
        watch.closeNoted = true;
        getLogger()->w(
            TAG, "stop still closing the index (its last writes wait for the disk) - the close may run up to %lld ms",
            static_cast<long long>(OrlStopGuard::maxCloseMs));
    } else if (guard.extended() && guard.rebuilding() && !watch.rebuildNoted) {
        watch.rebuildNoted = true;
        getLogger()->w(TAG,
                       "stop still waiting for the rebuild of the index to end its batch under way - waiting up "
                       "to %lld ms in all while it moves",
                       static_cast<long long>(OrlStopGuard::maxStopMs));
    } else if (guard.extended() && !wasExtended && !starting) {
        getLogger()->w(TAG,
                       "stop still saving recordings (%llu in progress) or leaving and deleting groups "
                       "(%llu done) - waiting up to %lld ms in all",
                       static_cast<unsigned long long>(inProgress), static_cast<unsigned long long>(groupsEnded),
                       static_cast<long long>(OrlStopGuard::maxStopMs));
    }
}

// Waits 100 ms for a signal; one that comes while stopping is only noted.
void noteSignalsWhileStopping()
{
    if (OrlSignals::waitFor(100)) {
        int number = OrlSignals::drain();
        if (number != 0)
            getLogger()->w(TAG, "signal %d received while stopping - ignored", number);
    }
}

// Ends the process when the stop takes 10 s or more, or longer while the engine still saves
// recordings, works through its groups or closes its index (see OrlStopGuard); a signal arriving
// meanwhile is only noted.
void hungShutdownGuard(StopWatch& watch)
{
    while (orlProcess().shuttingDown.load()) {
        guardStop(watch, false);
        noteSignalsWhileStopping();
    }
}

// Every group holds descriptors of its own; at the usual soft limit a few hundred groups already
// lose recordings. The server warns when the groups need more than the limit allows.
void raiseOpenFileLimit()
{
    const OpenFileLimit limit = platformRaiseOpenFileLimit();
    orlProcess().openFileLimit = limit.soft;
    const auto shown = [](uint64_t value) { return static_cast<unsigned long long>(value); };
    if (limit.raised)
        getLogger()->i(TAG, "open file limit raised from %llu to %llu", shown(limit.previous), shown(limit.soft));
    else if (limit.error != 0)
        getLogger()->w(TAG, "open file limit stays at %llu, the hard limit being %llu (errno=%d)", shown(limit.soft),
                       shown(limit.hard), limit.error);
    else
        getLogger()->i(TAG, "open file limit is %llu", shown(limit.soft));
}

// A stop asked for during the start is a stop from that moment: the engine cuts its start short
// (it no longer waits for another process's lock on the index, and a rebuild of the index after an
// unclean stop ends after its batch, to go on at the next start), the start ends soon, and the
// stop, guarded as ever, follows. The guard watches the rest of the start as part of the stop, on
// the same clock; watch is handed on to the stop's guard.
void cutStartShortOnStop(const std::atomic<bool>& starting, std::optional<StopWatch>& watch)
{
    while (starting.load()) {
        OrlSignals::waitFor(100);
        if (!orlProcess().quit.load())
            continue;
        if (!starting.load())
            return;
        watch.emplace(Utils::getMonotonicMs());
        getLogger()->i(TAG, "stop asked for during the start - the start is cut short (no wait for the index's lock, "
                            "a rebuild of the index stops after its batch)");
        // Asked for before the engine's start began (its initialization under way), the cut is
        // refused, and asked for again until the start has begun and takes it.
        auto* const cut = ostrelApi().cutStartShort;
        bool taken = cut == nullptr || cut() == 0;
        // The signal that asked for the stop; any other is noted as one while stopping.
        OrlSignals::drain();
        while (starting.load()) {
            guardStop(*watch, true);
            noteSignalsWhileStopping();
            if (!taken)
                taken = cut() == 0;
        }
        return;
    }
}

// Whether the file is as it was when it was loaded: the configuration watcher's first look finds
// it so, and need not load it again.
bool unchangedSince(const std::string& path, const struct stat& loaded)
{
    struct stat now {};
    return ::stat(path.c_str(), &now) == 0 && now.st_size == loaded.st_size
           && now.st_mtim.tv_sec == loaded.st_mtim.tv_sec && now.st_mtim.tv_nsec == loaded.st_mtim.tv_nsec;
}

void runUntilQuit(int64_t maxRunSecs)
{
    if (maxRunSecs <= 0) {
        getLogger()->i(TAG, "reached non-interactive running state");
        while (!orlProcess().quit.load())
            OrlSignals::waitFor(1000);
        return;
    }
    int64_t deadline = Utils::getMonotonicMs() + maxRunSecs * 1000;
    while (!orlProcess().quit.load()) {
        int64_t left = deadline - Utils::getMonotonicMs();
        if (left <= 0)
            break;
        OrlSignals::waitFor(static_cast<int>(left < 1000 ? left : 1000));
    }
}

} // namespace

bool loadConfiguration(const std::string& path, ConfigurationObjects::OrlServerConfiguration& configuration,
                       const OrlConfigurationOverrides& overrides)
{
    ILogger* log = getLogger();
    configuration.clear();
    if (path.empty()) {
        log->f(TAG, "no configuration file - aborting");
        return false;
    }
    try {
        std::string text = Utils::readFile(path);
        // A policy that is not an object reads as the defaults, and the engine would then fail
        // for reasons that do not name it.
        nlohmann::json raw;
        if (ConfigurationObjects::parseJson(text.c_str(), raw) && raw.is_object()) {
            auto policy = raw.find("enginePolicy");
            if (policy != raw.end() && !policy->is_object()) {
                log->e(TAG, "enginePolicy in '%s' cannot be read: it must be a JSON object (found %s)", path.c_str(),
                       policy->type_name());
                return false;
            }
        }
        if (!configuration.deserialize(text)) {
            log->e(TAG, "exception while loading configuration from '%s'", path.c_str());
            return false;
        }
        if (overrides.id)
            configuration.id = *overrides.id;
        if (configuration.id.empty()) {
            std::string host = Utils::getHostName();
            if (host.size() > 255)
                host.resize(255);
            std::string generated = host.empty() ? std::string() : host + ".";
            generated += Utils::generateUuid();
            configuration.id = generated;
            log->w(TAG, "configuration did not specify an id - generated '%s'", generated.c_str());
        }
        configuration.id = Utils::sanitizeFileName(configuration.id.c_str());
        std::string& reportFile = configuration.statusReport.fileName;
        reportFile = Utils::expandEnvironmentReferences(Utils::replaceAll(reportFile, "${id}", configuration.id));
        if (overrides.certStore)
            configuration.certStoreFileName = *overrides.certStore;
        if (overrides.certStorePassword)
            configuration.certStorePasswordHex = *overrides.certStorePassword;
        const std::string& nicName = configuration.enginePolicy.networking.defaultNic;
        if (!nicName.empty()) {
            NetworkInterfaceInfo nic;
            if (!Utils::findNic(nicName.c_str(), 2, nic)) {
                log->f(TAG, "interface '%s' not found found - the following nics are present:", nicName.c_str());
                listNetworkInterfaces();
                return false;
            }
        }
        configuration.enginePolicy.timelines.enabled = true;
        warnOfTimelineValuesTakenAsDefaults(configuration.enginePolicy.timelines);
        return true;
    } catch (const std::exception&) {
        log->e(TAG, "exception while loading configuration from '%s'", path.c_str());
        return false;
    }
}

bool loadQuaystoneOverride(const std::string& path)
{
    auto relay = std::make_unique<ConfigurationObjects::Quaystone>();
    std::string text = Utils::readFile(path);
    if (text.empty() || !relay->deserialize(text)) {
        orlProcess().quaystoneOverride.reset();
        return false;
    }
    orlProcess().quaystoneOverride = std::move(relay);
    return true;
}

int orlMain(int argc, char** argv)
{
    OrlSignals::install();
    std::atexit(exitHook);
    if (ostrelApi().libraryInit != nullptr)
        ostrelApi().libraryInit();
    // One logger for the process: the engine library's, so that both copies of the foundation
    // write through the same lock, level and output.
    if (ostrelApi().getLoggerNative != nullptr) {
        if (void* engineLogger = ostrelApi().getLoggerNative())
            setLogger(static_cast<ILogger*>(engineLogger));
    }

    if (!platformInitialize()) {
        std::printf("ERROR: Platform initialization failed!\n");
        return 1;
    }
    OrlProcess& process = orlProcess();
    process.programStartMs = Utils::getEpochMs();
    process.version = versionText();
    platformSetThreadName("main");
    ILogger* log = getLogger();

    char buffer[1024];
    if (Utils::getEnv("OSTREL_LOG_LEVEL", buffer, sizeof(buffer)) && buffer[0] != '\0')
        applyLogLevel(Utils::toInt(buffer, 0));
    if (Utils::getEnv("OSTREL_LOG_SYSLOG", buffer, sizeof(buffer)))
        log->setSyslog(buffer[0] == 'Y' || buffer[0] == 'y');

    OrlCommandLine commandLine = OrlCommandLine::parse(argc, argv);
    if (commandLine.action == OrlCommandLine::Action::badValue) {
        std::fprintf(stderr, "orld: %s: %s\n", commandLine.badArgument.c_str(), commandLine.badValueReason.c_str());
        platformCleanup();
        return 1;
    }
    if (commandLine.logLevel)
        applyLogLevel(*commandLine.logLevel);
    if (commandLine.logFd) {
        if (!logDescriptorUsable(*commandLine.logFd)) {
            platformCleanup();
            return 1;
        }
        log->setOutputFd(*commandLine.logFd);
    }
    if (commandLine.noSyslog)
        log->forceSyslogOff();
    bool removed = true;
    for (int i = 0; i < commandLine.removeServiceCount; ++i) {
        const bool ok = OrlService::uninstallService(OrlService::serviceName);
        std::printf("%s\n", ok ? "removed!" : "failed to remove");
        removed = removed && ok;
    }

    switch (commandLine.action) {
    case OrlCommandLine::Action::version:
        std::printf("%s\n", process.version.c_str());
        return 0;
    case OrlCommandLine::Action::svcinstall:
        std::printf("%s\n", OrlService::installService(OrlService::serviceName, productName, productDescription, 5)
                                ? "installed!"
                                : "failed to install");
        return 1;
    case OrlCommandLine::Action::usage:
        std::printf("%s\n", OrlCommandLine::usageLine());
        platformCleanup();
        return 1;
    case OrlCommandLine::Action::badValue: // answered above, before the log is set up
        return 1;
    case OrlCommandLine::Action::run:
        break;
    }
    std::fflush(stdout);
    // Removing the service is all that was asked for: a recorder started here on the default
    // configuration would record beside the service, which goes on until it is stopped.
    if (commandLine.removeServiceCount > 0) {
        platformCleanup();
        return removed ? 0 : 1;
    }

    std::string instanceId = makeInstanceId();
    // Where the log goes, so that a log kept apart from standard output begins with what ran.
    const int bannerFd = commandLine.logFd ? *commandLine.logFd : STDOUT_FILENO;
    std::string dashes(81, '-');
    dprintf(bannerFd, "%s\n", dashes.c_str());
    dprintf(bannerFd, "%s version %s %s for %s\n", productName, process.version.c_str(), buildType, platformName);
    dprintf(bannerFd, "Copyright (c) Vellumar. All rights reserved.\n");
    dprintf(bannerFd, "Build time: %s @ %s\n", __DATE__, __TIME__);
    dprintf(bannerFd, "Revision: %s.%s.%s\n", "0", "0", "0");
    dprintf(bannerFd, "Instance: %s\n", instanceId.c_str());
    dprintf(bannerFd, "%s\n", dashes.c_str());

    log->i(TAG, "VTQ ORL [%s]/%s/[%s] [%s @ %s] [%s] [%s]", process.version.c_str(), buildType, platformName, __DATE__,
           __TIME__, instanceId.c_str(), Crypto::openSslVersion().c_str());
    if (!Utils::isProcessElevated())
        log->w(TAG, "not running with administrative privileges - your mileage may vary!");
    raiseOpenFileLimit();
    if (OrlSignals::hangupIgnored())
        log->i(TAG, "SIGHUP is ignored, as it was when the process started (nohup)");

    std::string path = commandLine.configurationPath;
    if (!commandLine.configurationGiven) {
        path = Utils::getProgramDataDirectory("Vellumar/orld") + "/orld_conf.json";
        if (!canOpen(path))
            path.clear();
    }
    OrlConfigurationOverrides overrides{commandLine.idOverride, commandLine.certStoreOverride,
                                        commandLine.certStorePasswordOverride};
    ConfigurationObjects::OrlServerConfiguration configuration;
    log->i(TAG, "loading configuration from '%s'", path.c_str());
    struct stat loadedFile {};
    const bool loadedFileSeen = ::stat(path.c_str(), &loadedFile) == 0;
    if (!loadConfiguration(path, configuration, overrides)) {
        log->f(TAG, "failed to load configuration '%s'", path.c_str());
        platformCleanup();
        return 1;
    }
    if (commandLine.quaystoneOverridePath && !loadQuaystoneOverride(*commandLine.quaystoneOverridePath)) {
        log->f(TAG, "failed to load QS override file '%s'", commandLine.quaystoneOverridePath->c_str());
        platformCleanup();
        return 1;
    }

    const std::string& nicName = configuration.enginePolicy.networking.defaultNic;
    NetworkInterfaceInfo nic;
    if (!nicName.empty() && Utils::findNic(nicName.c_str(), 2, nic))
        log->i(TAG, "nic: name='%s', family=%d, addresses='%s', available=%d, loopBack=%d, supportsMulticast=%d",
               nic.name, nic.family, nic.addressesText().c_str(), nic.available ? 1 : 0, nic.isLoopback ? 1 : 0,
               nic.supportsMulticast ? 1 : 0);
    else
        log->i(TAG, "nic: ALL");

    auto server = std::make_unique<OrlServer>(configuration);
    std::atomic<bool> starting{true};
    // The stop's, from when it was asked for: during the start, or once the run ends.
    std::optional<StopWatch> stopWatch;
    TaskExecutor startMonitor;
    startMonitor.setName("startMonitor");
    startMonitor.start(0);
    startMonitor.submit("main", [&starting, &stopWatch] { cutStartShortOnStop(starting, stopWatch); });
    bool started = server->start();
    starting = false;
    startMonitor.stop();

    ContentWatcher configurationWatcher;
    configurationWatcher.start(
        path, configuration.serviceConfigurationFileCheckSecs, nullptr,
        [path, overrides, loadedFileSeen, loadedFile](ContentWatcher*, ContentWatcher::NotificationType_t type, void*,
                                                      const void*, size_t) {
            // Loaded a moment ago: its lines would all be said twice.
            if (type == ContentWatcher::ntFirstSeen && loadedFileSeen && unchangedSince(path, loadedFile))
                return;
            ConfigurationObjects::OrlServerConfiguration scratch;
            if (!loadConfiguration(path, scratch, overrides))
                getLogger()->e(TAG, "policy file changed but cannot be loaded");
        });

    if (started) {
        if (commandLine.interactive && commandLine.maxRunSecs <= 0) {
            OrlConsole::consoleLoop(server.get());
        } else {
            log->i(TAG, "running in non-interactive mode");
            runUntilQuit(commandLine.maxRunSecs);
        }
    }

    configurationWatcher.stop();
    // The signal that ended the run is consumed here, or the hung-stop guard would take it for a
    // second one.
    OrlSignals::drain();
    log->d(TAG, "stopping...");
    process.shuttingDown = true;
    TaskExecutor stopMonitor;
    stopMonitor.setName("stopMonitor");
    stopMonitor.start(0);
    if (!stopWatch)
        stopWatch.emplace(Utils::getMonotonicMs());
    stopMonitor.submit("main", [&stopWatch] { hungShutdownGuard(*stopWatch); });
    server->stop();
    server.reset();
    process.shuttingDown = false;
    log->d(TAG, "stopped");
    stopMonitor.stop();
    platformCleanup();
    // A server that could not start is a failed run: a service manager restarts it.
    return started ? 0 : 1;
}
