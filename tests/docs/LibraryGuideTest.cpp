// The host guide's JSON, taken from docs/library.md as it stands and run through the real library:
// its policy initialises an engine, its network device registers, and each of its groups is created,
// joined and connected. The creation statuses the guide lists are those the engine gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/timeline/EventSigner.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "engine/transport/AppTransport.hpp"
#include "ostrel.h"
#include "shared/logging/Logger.hpp"
#include "shared/net/CloseBound.hpp"
#include "tests/docs/FencedExamples.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/LoopbackSetup.hpp"
#include "tests/shared/support/SilenceWav.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"
#include "tests/shared/support/ThreadNames.hpp"

namespace LibraryGuideTests {

namespace {

using Json = nlohmann::json;

constexpr const char* guide = "docs/library.md";
constexpr std::chrono::milliseconds patience(30000);

std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A device that starts, takes every write and has nothing to read (it waits out each read's time-out).
int quietNetworkDevice(uint16_t, int operation, const char*, void* buffer, size_t size, int64_t timeoutMs, int64_t,
                       int64_t)
{
    if (operation == 2)
        return buffer != nullptr ? static_cast<int>(size) : -1;
    if (operation == 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 50)));
    return 0;
}

// A host speaker: every instance it is asked to create is instance 1.
int hostSpeaker(uint16_t, uint16_t, int operation, int)
{
    return operation == 1 ? 1 : 0;
}

// A network device that refuses to start: its group is joined and never connected.
int refusingNetworkDevice(uint16_t, int operation, const char*, void*, size_t, int64_t, int64_t, int64_t)
{
    return operation == 0 ? -1 : 0;
}

// The events the transmission test looks at, kept in the shared log.
int installTransmitCallbacks()
{
    OstrelEventCallbacks callbacks{};
    callbacks.onGroupCreated = [](const char* id, const char* extra) { HostEventLog::add("created", id, extra); };
    callbacks.onGroupCreateFailed = [](const char* id, const char* extra) {
        HostEventLog::add("createFailed", id, extra);
    };
    callbacks.onGroupJoined = [](const char* id, const char* extra) { HostEventLog::add("joined", id, extra); };
    callbacks.onGroupConnected = [](const char* id, const char* extra) { HostEventLog::add("connected", id, extra); };
    callbacks.onGroupConnectFailed = [](const char* id, const char* extra) {
        HostEventLog::add("connectFailed", id, extra);
    };
    callbacks.onGroupTxStarted = [](const char* id, const char* extra) { HostEventLog::add("txStarted", id, extra); };
    callbacks.onGroupTxFailed = [](const char* id, const char* extra) { HostEventLog::add("txFailed", id, extra); };
    return ostrelRegisterEventCallbacks(&callbacks);
}

// The guide's command that makes the identity, as one line.
std::string guideIdentityCommand()
{
    std::ifstream in(FencedExamples::sourcePath(guide));
    std::string line;
    std::string command;
    while (std::getline(in, line)) {
        if (command.empty() && line.rfind("    openssl req ", 0) != 0)
            continue;
        const bool continued = !line.empty() && line.back() == '\\';
        command += line.substr(0, continued ? line.size() - 1 : line.size());
        if (!continued)
            break;
    }
    return command;
}

// The guide's one policy, with its example folders replaced by the test's own, and the identity it
// names made there by the guide's command.
std::string guidePolicy(const TemporaryDirectory& dir)
{
    const std::vector<FencedExamples::Example> policies = FencedExamples::ofKind(guide, "policy");
    // Run as a reader would, with the openssl program on the path.
    std::string command = guideIdentityCommand();
    if (policies.size() != 1 || command.empty())
        return std::string();
    std::filesystem::create_directories(dir.path("etc"));
    command = replaceAll(command, "/etc/myhost", dir.path("etc"));
    if (CryptoTestSupport::runCommand(command + " 2>&1").first != 0)
        return std::string();
    std::string policy = replaceAll(policies[0].text, "/var/lib/myhost", dir.path("data"));
    return replaceAll(policy, "/etc/myhost", dir.path("etc"));
}

// Creates a group and waits for the answer: its creation status (1 created).
int createAndWait(const std::string& json, const std::string& id)
{
    if (ostrelCreateGroup(json.c_str()) != 0)
        return -1000;
    if (!eventually([&] { return HostEventLog::count("created", id) + HostEventLog::count("createFailed", id) > 0; },
                    patience))
        return -1001;
    const std::vector<HostEventLog::Event> failed = HostEventLog::named("createFailed", id);
    if (failed.empty())
        return 1;
    const Json detail = Json::parse(failed[0].json, nullptr, false);
    return detail.is_object() ? detail["groupCreationDetail"].value("status", -1002) : -1003;
}

// The library of a process that never set it up, set up with the policy and started, its events
// going to the host event log.
void startWith(const std::string& policy)
{
    LibraryTestSupport::returnToNeverSetUp();
    ASSERT_TRUE(ostrelWin32LibraryInit());
    ASSERT_EQ(0, HostEventLog::install());
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
}

// The position of an event in arrival order, or -1.
long positionOf(const std::string& name, const std::string& id)
{
    std::lock_guard<std::mutex> hold(HostEventLog::lock());
    const std::vector<HostEventLog::Event>& all = HostEventLog::events();
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].name == name && all[i].id == id)
            return static_cast<long>(i);
    return -1;
}

// The lines a host's log hook was handed.
struct HookLines {
    static inline std::mutex lock;
    static inline std::vector<std::string> lines;

    static void hook(int, const char*, const char* line)
    {
        const std::lock_guard<std::mutex> hold(lock);
        lines.emplace_back(line);
    }
    static bool has(const std::string& part)
    {
        const std::lock_guard<std::mutex> hold(lock);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& line) { return line.find(part) != std::string::npos; });
    }
    static void clear()
    {
        const std::lock_guard<std::mutex> hold(lock);
        lines.clear();
    }
};

TEST(LibraryGuideTest, GuidePolicyNetworkDeviceAndGroupsWorkAsShown)
{
    IsolatedNetwork::run([] {
        // The guide's multicast group talks over loopback.
        ASSERT_TRUE(LoopbackSetup::bringUp(true));
        LibraryTestSupport::returnToNeverSetUp();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        TemporaryDirectory dir("ostrel-guide");
        const std::string policy = guidePolicy(dir);
        ASSERT_FALSE(policy.empty()) << "the guide shows one policy and one command that makes its identity";
        ASSERT_EQ(0, HostEventLog::install());

        // The identity is what makes the policy work: without it the engine refuses to be set up,
        // and the host's log hook has the line that says so when the call returns.
        Json withoutIdentity = Json::parse(policy);
        withoutIdentity.erase("security");
        ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&HookLines::hook));
        EXPECT_EQ(-4, ostrelInitialize(withoutIdentity.dump().c_str(), "{}", nullptr));
        EXPECT_TRUE(HookLines::has("no default identity certificate and/or key provided"));
        ostrelSetLoggingOutputOverride(nullptr);
        ostrelShutdown();

        ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
        ASSERT_EQ(0, ostrelStart());

        const std::vector<FencedExamples::Example> devices = FencedExamples::ofKind(guide, "network-device");
        ASSERT_EQ(1u, devices.size());
        ASSERT_GT(ostrelNetworkDeviceRegister(devices[0].text.c_str(), &quietNetworkDevice), 0);

        const std::vector<FencedExamples::Example> groups = FencedExamples::ofKind(guide, "group");
        ASSERT_FALSE(groups.empty());
        for (const FencedExamples::Example& group : groups) {
            const std::string id = Json::parse(group.text).value("id", "");
            SCOPED_TRACE(group.file + ":" + std::to_string(group.line) + " group '" + id + "'");
            ASSERT_EQ(1, createAndWait(group.text, id));
            ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
            ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", id) == 1; }, patience));
            // The order the guide gives a host to wait by.
            EXPECT_LT(positionOf("joined", id), positionOf("connected", id));
        }
        EXPECT_EQ(0, ostrelShutdown());
    });
}

// The event the guide tells a host to wait for before transmitting: before onGroupConnected a
// transmission fails, after it the same request starts one.
TEST(LibraryGuideTest, TransmissionWaitsForConnectedNotJoined)
{
    IsolatedNetwork::run([] {
        ASSERT_TRUE(LoopbackSetup::bringUp(true));
        LibraryTestSupport::returnToNeverSetUp();
        ASSERT_TRUE(ostrelWin32LibraryInit());
        TemporaryDirectory dir("ostrel-guide");
        const std::string policy = guidePolicy(dir);
        ASSERT_FALSE(policy.empty());
        HostEventLog::install();
        ASSERT_EQ(0, installTransmitCallbacks());
        ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
        ASSERT_EQ(0, ostrelStart());
        writeSilenceWav(dir.path("announcement.wav"));
        const std::string request =
            R"({"alias":"HOST-1","audioUri":{"uri":")" + dir.path("announcement.wav") + R"(","repeatCount":0}})";

        ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Refuser"})", &refusingNetworkDevice), 0);
        const std::string stuck = R"({"id":"stuck","type":1,"txAudio":{"encoder":1},"audio":{"enabled":false},
                                     "appTransport":{"enabled":true,"id":"refuser"}})";
        ASSERT_EQ(1, createAndWait(stuck, "stuck"));
        ASSERT_EQ(0, ostrelJoinGroup("stuck"));
        ASSERT_TRUE(eventually([] { return HostEventLog::count("connectFailed", "stuck") == 1; }, patience));
        ASSERT_EQ(1u, HostEventLog::count("joined", "stuck"));
        ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("stuck", request.c_str()));
        ASSERT_TRUE(eventually([] { return HostEventLog::count("txFailed", "stuck") == 1; }, patience));
        const Json failed = Json::parse(HostEventLog::named("txFailed", "stuck")[0].json);
        EXPECT_EQ(-3, failed["groupTxDetail"].value("status", 0)) << failed.dump();

        const std::vector<FencedExamples::Example> groups = FencedExamples::ofKind(guide, "group");
        ASSERT_FALSE(groups.empty());
        ASSERT_EQ(1, createAndWait(groups[0].text, "example"));
        ASSERT_EQ(0, ostrelJoinGroup("example"));
        ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "example") == 1; }, patience));
        ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("example", request.c_str()));
        ASSERT_TRUE(eventually([] { return HostEventLog::count("txStarted", "example") == 1; }, patience));
        EXPECT_EQ(0u, HostEventLog::count("txFailed", "example"));
        EXPECT_EQ(0, ostrelShutdown());
    });
}

// The guide's own call that adds an event: its JSON text, unescaped.
std::string guideAddedEventJson()
{
    std::ifstream in(FencedExamples::sourcePath(guide));
    std::string line;
    const std::regex call(R"re(ostrelAddGroupTimelineEvent\("example", "((?:[^"\\]|\\.)*)")re");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, call))
            return replaceAll(m[1], "\\\"", "\"");
    return std::string();
}

// The guide's whole text on one line, for the figures its sentences give.
std::string guideText()
{
    std::ifstream in(FencedExamples::sourcePath(guide));
    std::string text;
    std::string line;
    while (std::getline(in, line))
        text += line + " ";
    return text;
}

// A figure the guide writes as "1,048,576" after the words given (a regex); -1 when it has none.
long guideFigure(const std::string& before)
{
    std::smatch m;
    const std::string text = guideText();
    if (!std::regex_search(text, m, std::regex(before + R"(\D*([0-9][0-9,]*))")))
        return -1;
    return std::stol(replaceAll(m[1], ",", ""));
}

// The guide's policy records nothing, so its identity need not load; a host that records must give
// one that does. A microphone takes at most the block the guide names.
TEST(LibraryGuideTest, IdentityAndMicrophoneBlockAsTheGuideBoundsThem)
{
    TemporaryDirectory dir("ostrel-guide");
    Json policy = Json::parse(guidePolicy(dir));
    ASSERT_TRUE(std::filesystem::remove(dir.path("etc/identity.pem")));
    Json recording = policy;
    recording["timelines"] = {{"enabled", true}, {"storageRoot", dir.path("timelines")}};
    LibraryTestSupport::returnToNeverSetUp();
    ASSERT_TRUE(ostrelWin32LibraryInit());
    EXPECT_EQ(-4, ostrelInitialize(recording.dump().c_str(), "{}", nullptr));
    ostrelShutdown();

    ASSERT_NO_FATAL_FAILURE(startWith(policy.dump()));
    const int microphone = ostrelAudioDeviceRegister("{\"samplingRate\":8000,\"channels\":1,\"direction\":1}",
                                                     LibraryTestSupport::idleAudioDevice);
    ASSERT_GT(microphone, 0);
    CapturingLogger capture;
    setLogger(&capture);
    std::vector<int16_t> block(65537);
    // Refused every time, said once in the guide's 10 seconds.
    for (int refused = 0; refused < 3; ++refused)
        EXPECT_EQ(-1, ostrelAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone), 1, block.data(), block.size()));
    EXPECT_EQ(1, capture.count(ILogger::levelError, "Engine",
                               "ostrelAudioDeviceWriteBuffer: block of 65537 samples for audio device "
                                   + std::to_string(microphone) + " is over the limit of 65536 - dropped"));
    EXPECT_EQ(10, guideFigure("at most one such line every"));
    EXPECT_EQ(0, ostrelAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone), 1, block.data(), block.size() - 1));
    // A null block with a count of 0, and a block for an id that is no microphone: 0.
    EXPECT_EQ(0, ostrelAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone), 1, nullptr, 0));
    EXPECT_EQ(0, ostrelAudioDeviceWriteBuffer(static_cast<uint16_t>(microphone + 100), 1, block.data(), 160));
    EXPECT_EQ(0, ostrelShutdown());
    setLogger(nullptr);
}

// The bounds the guide gives of what discovery keeps of a device are the engine's own (the
// discovery tests show each holding).
TEST(LibraryGuideTest, DiscoveryBoundsAreThoseTheGuideGives)
{
    EXPECT_EQ(static_cast<long>(DiscoveryManager::maxTableRows), guideFigure("all devices together are at most"));
    EXPECT_EQ(static_cast<long>(DiscoveryManager::maxAssetBytes), guideFigure("together are at most 4,096 rows and"));
    EXPECT_EQ(static_cast<long>(DiscoveryManager::maxAssetJsonBytes), guideFigure("a group's JSON at most"));
    EXPECT_EQ(static_cast<long>(DiscoveryManager::maxPeerFieldBytes), guideFigure("and an id at most"));
    EXPECT_EQ(static_cast<long>(DiscoveryManager::maxTableRows), guideFigure("at most its first"));
    EXPECT_EQ(LogThrottle::defaultIntervalMs / 1000,
              guideFigure("said once for the description with its counts, at most once every"));
}

// What the guide says of the identity and of a shutdown: an expired identity is accepted, signs
// and verifies; requests queued before ostrelShutdown are all carried out and saved before it
// returns.
TEST(LibraryGuideTest, AnExpiredIdentitySignsAndAShutdownRunsEveryQueuedRequestFirst)
{
    TemporaryDirectory dir("ostrel-guide");
    const CryptoTestSupport::Identity expired =
        CryptoTestSupport::makeIdentity({.notBefore = "20200101000000Z", .notAfter = "20210101000000Z"});
    Json policy = Json::parse(guidePolicy(dir));
    policy["security"]["certificate"] = {{"certificate", expired.certificatePem}, {"key", expired.keyPem}};
    policy["timelines"] = {{"enabled", true}, {"storageRoot", dir.path("timelines")}};
    ASSERT_NO_FATAL_FAILURE(startWith(policy.dump()));

    std::vector<int16_t> samples(800, 7);
    EventSigner signer;
    ASSERT_TRUE(signer.begin(expired.certificatePem.c_str(), expired.keyPem.c_str()));
    const std::string recording = dir.path("expired.wav");
    ASSERT_TRUE(RiffUtils::writeRiff(recording, 1, 8000, samples.data(), samples.size(), "{}", &signer));
    EXPECT_EQ(0, ostrelVerifyRiff(recording.c_str()));

    const std::string group = R"({"id":"notes","type":1,"txAudio":{"encoder":1},"audio":{"enabled":false},
                                  "appTransport":{"enabled":true,"id":"blackhole"},"timeline":{"enabled":true}})";
    ASSERT_EQ(1, createAndWait(group, "notes"));
    constexpr int queued = 300;
    for (int i = 0; i < queued; ++i)
        ASSERT_EQ(0, ostrelAddGroupTimelineEvent("notes", ("{\"n\":" + std::to_string(i) + "}").c_str(), nullptr, 0));
    EXPECT_EQ(0, ostrelShutdown());
    size_t saved = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path("timelines")))
        saved += entry.is_regular_file() && entry.path().extension() == ".json" ? 1 : 0;
    EXPECT_EQ(size_t(queued), saved);
}

// A network device that starts and waits out each read: its group connects.
int connectingNetworkDevice(uint16_t, int operation, const char*, void*, size_t, int64_t timeoutMs, int64_t, int64_t)
{
    if (operation == 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 50)));
    return 0;
}

// What the guide says of groups on a host's network device: a join that failed still ends with
// onGroupDisconnected, and a device registered again under its name does not bring back the groups
// its unregister disconnected; a leave and a join do.
TEST(LibraryGuideTest, GroupsOfAHostsNetworkDeviceDisconnectAsTheGuideSays)
{
    TemporaryDirectory dir("ostrel-guide");
    ASSERT_NO_FATAL_FAILURE(startWith(guidePolicy(dir)));
    writeSilenceWav(dir.path("announcement.wav"));
    const std::string request =
        R"({"alias":"HOST-1","audioUri":{"uri":")" + dir.path("announcement.wav") + R"(","repeatCount":0}})";
    const auto groupOn = [](const std::string& id, const std::string& device) {
        return R"({"id":")" + id + R"(","type":1,"txAudio":{"encoder":1},"audio":{"enabled":false},)"
               + R"("appTransport":{"enabled":true,"id":")" + device + R"("}})";
    };

    ASSERT_EQ(1, createAndWait(groupOn("orphan", "nowhere"), "orphan"));
    ASSERT_EQ(0, ostrelJoinGroup("orphan"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("joinFailed", "orphan") == 1; }, patience));
    ASSERT_EQ(0, ostrelDeleteGroup("orphan"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("deleted", "orphan") == 1; }, patience));
    EXPECT_EQ(1u, HostEventLog::count("disconnected", "orphan"));
    EXPECT_EQ(0u, HostEventLog::count("joined", "orphan"));

    const int device = ostrelNetworkDeviceRegister(R"({"name":"Radio"})", &connectingNetworkDevice);
    ASSERT_GT(device, 0);
    ASSERT_EQ(1, createAndWait(groupOn("radio", "radio"), "radio"));
    ASSERT_EQ(0, ostrelJoinGroup("radio"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "radio") == 1; }, patience));
    ASSERT_EQ(0, ostrelNetworkDeviceUnregister(device));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("disconnected", "radio") == 1; }, patience));
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Radio"})", &connectingNetworkDevice), 0);
    ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("radio", request.c_str()));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("txFailed", "radio") == 1; }, patience));
    EXPECT_EQ(-3, Json::parse(HostEventLog::named("txFailed", "radio")[0].json)["groupTxDetail"].value("status", 0));
    EXPECT_EQ(1u, HostEventLog::count("connected", "radio"));

    ASSERT_EQ(0, ostrelLeaveGroup("radio"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("left", "radio") == 1; }, patience));
    ASSERT_EQ(0, ostrelJoinGroup("radio"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "radio") == 2; }, patience));
    EXPECT_EQ(0, ostrelShutdown());
}

// The report of one query of the group's timeline.
Json queryOnce(const std::string& id, const std::string& query)
{
    const size_t asked = HostEventLog::count("timelineReport", id);
    if (ostrelQueryGroupTimeline(id.c_str(), query.c_str()) != 0
        || !eventually([&] { return HostEventLog::count("timelineReport", id) > asked; }, patience))
        return Json();
    return Json::parse(HostEventLog::named("timelineReport", id)[asked].json, nullptr, false);
}

// The guide's event, added as it shows, is what the guide's query lists, in the report it describes.
TEST(LibraryGuideTest, GuideQueryListsTheEventTheGuideAdds)
{
    TemporaryDirectory dir("ostrel-guide");
    Json policy = Json::parse(guidePolicy(dir));
    policy["timelines"] = {{"enabled", true}, {"storageRoot", dir.path("timelines")}};
    const std::string added = guideAddedEventJson();
    ASSERT_FALSE(added.empty());
    const std::vector<FencedExamples::Example> queries = FencedExamples::ofKind(guide, "timeline-query");
    const std::vector<FencedExamples::Example> groups = FencedExamples::ofKind(guide, "group");
    ASSERT_EQ(1u, queries.size());
    ASSERT_FALSE(groups.empty());
    ASSERT_NO_FATAL_FAILURE(startWith(policy.dump()));
    ASSERT_EQ(1, createAndWait(groups[0].text, "example"));

    const uint8_t bytes[] = {'n', 'o', 't', 'e', 0x00, 0xff};
    ASSERT_EQ(0, ostrelAddGroupTimelineEvent("example", added.c_str(), bytes, sizeof bytes));
    // The event's row is written after its file: ask until it is there.
    Json report;
    ASSERT_TRUE(eventually(
        [&] {
            const size_t asked = HostEventLog::count("timelineReport", "example");
            if (ostrelQueryGroupTimeline("example", queries[0].text.c_str()) != 0
                || !eventually([&] { return HostEventLog::count("timelineReport", "example") > asked; }, patience))
                return false;
            report = Json::parse(HostEventLog::named("timelineReport", "example")[asked].json, nullptr, false);
            return report.is_object() && report.value("count", 0) == 1;
        },
        patience))
        << report.dump();
    EXPECT_TRUE(report.value("success", false));
    ASSERT_EQ(1u, report["events"].size());
    EXPECT_TRUE(report.contains("started") && report.contains("ended") && report.contains("execMs")) << report.dump();
    const Json& event = report["events"][0];
    EXPECT_EQ(3, event.value("type", 0)) << report.dump();
    EXPECT_EQ(Json::parse(added), event["jsonAttachment"]);
    EXPECT_EQ("6E6F746500FF", event.value("blobAttachment", ""));

    // The event JSON's limit the guide gives: a text one byte longer is refused, nothing queued.
    const long jsonLimit = guideFigure("the event JSON at most 1 MiB");
    ASSERT_EQ(1048576, jsonLimit);
    const std::string overLimit = R"({"s":")" + std::string(static_cast<size_t>(jsonLimit) - 7, 'a') + R"("})";
    ASSERT_EQ(static_cast<size_t>(jsonLimit) + 1, overLimit.size());
    EXPECT_EQ(-1, ostrelAddGroupTimelineEvent("example", overLimit.c_str(), nullptr, 0));

    // A free statement's records stop at the guide's 10,000 rows, and the result says it was cut.
    const long rowLimit = guideFigure("The records stop at");
    ASSERT_EQ(10000, rowLimit);
    const Json cut = queryOnce("example", Json{{"sql", "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                                       "WHERE i <= "
                                                           + std::to_string(rowLimit) + ") SELECT i FROM n"}}
                                              .dump());
    EXPECT_TRUE(cut.value("success", false)) << cut.dump().substr(0, 300);
    EXPECT_TRUE(cut.value("truncated", false)) << cut.dump().substr(0, 300);
    EXPECT_EQ(rowLimit, cut.value("count", 0L));
    const Json whole = queryOnce("example", R"({"sql":"SELECT 1 AS one"})");
    EXPECT_TRUE(whole.value("success", false)) << whole.dump();
    EXPECT_FALSE(whole.contains("truncated")) << whole.dump();
    EXPECT_EQ(0, ostrelShutdown());
}

// Each row: a group and the status its creation answers. Every status of the guide's table has a
// row here, so that a status the engine changes or a row the guide loses shows.
struct CreationCase {
    const char* id;
    const char* json;
    int status;
};

const CreationCase creationCases[] = {
    {"", "", -1},
    {"", "{\"id\":", -5},
    {"relay-both", R"({"id":"relay-both","type":1,"audio":{"enabled":false},
                      "quaystones":[{"host":{"address":"127.0.0.1"}}],
                      "quaystoneCluster":{"quaystones":[{"host":{"address":"127.0.0.1"}}]}})",
     -2},
    {"twice", R"({"id":"twice","type":3})", 1},
    {"twice", R"({"id":"twice","type":3})", -3},
    {"a/b", R"({"id":"a/b","type":3,"rxCapture":{"enabled":true}})", -5},
    {"bad-password", R"({"id":"bad-password","type":3,"cryptoPassword":"not hex"})", -6},
    {"no-speaker", R"({"id":"no-speaker","type":1,"txAudio":{"encoder":1},"audio":{"outputId":999}})", -8},
    {"no-encoder", R"({"id":"no-encoder","type":1,"txAudio":{"encoder":9999},"audio":{"enabled":false}})", -9},
    {"no-transport-id", R"({"id":"no-transport-id","type":3,"appTransport":{"enabled":true}})", -11},
    {"input-hw", R"({"id":"input-hw","type":1,"audio":{"inputHardwareId":"hw:0"}})", -12},
    {"output-hw", R"({"id":"output-hw","type":1,"audio":{"outputHardwareId":"hw:0"}})", -13},
    // Without "txAudio" the encoder is 0, which no engine has; a group that does not send says so.
    {"no-tx-audio", R"({"id":"no-tx-audio","type":1,"audio":{"enabled":false}})", -9},
    {"receive-only", R"({"id":"receive-only","type":1,"txAudio":{"enabled":false},"audio":{"enabled":false}})", 1},
};

// The statuses of the guide's table of creation results.
std::set<int> guideStatuses()
{
    std::ifstream in(FencedExamples::sourcePath(guide));
    std::string line;
    bool inTable = false;
    std::set<int> statuses;
    const std::regex row(R"(^\| (-?\d+)(, (-?\d+))? \|)");
    while (std::getline(in, line)) {
        if (line.rfind("| status | meaning |", 0) == 0) {
            inTable = true;
        } else if (inTable && line.rfind("|", 0) != 0) {
            break;
        } else if (std::smatch m; inTable && std::regex_search(line, m, row)) {
            statuses.insert(std::stoi(m[1]));
            if (m[3].matched)
                statuses.insert(std::stoi(m[3]));
        }
    }
    return statuses;
}

TEST(LibraryGuideTest, CreationStatusesAreThoseTheGuideLists)
{
    TemporaryDirectory dir("ostrel-guide");
    Json policy = Json::parse(guidePolicy(dir));
    // No sound card of the machine's may stand in for the missing speaker.
    policy["audio"] = {{"hardwareEnabled", false}};
    ASSERT_NO_FATAL_FAILURE(startWith(policy.dump()));

    std::set<int> seen;
    for (const CreationCase& c : creationCases) {
        SCOPED_TRACE(std::string("group '") + c.id + "': " + c.json);
        HostEventLog::install();
        EXPECT_EQ(c.status, createAndWait(c.json, c.id));
        seen.insert(c.status);
    }

    // A host's own speaker stands in for the missing one when the group names it.
    const int named = ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", &hostSpeaker);
    ASSERT_GT(named, 0);
    HostEventLog::install();
    const std::string byId =
        R"({"id":"host-speaker","type":1,"txAudio":{"enabled":false},"audio":{"inputId":-1,"outputId":)"
        + std::to_string(named) + "}}";
    EXPECT_EQ(1, createAndWait(byId, "host-speaker"));

    // An id that names no device, or a microphone, gets no speaker; a host's device marked
    // "isDefault" serves a group that asks for the default, through the host's own callback.
    const int microphone =
        ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", &hostSpeaker);
    const int fallback = ostrelAudioDeviceRegister(
        R"({"samplingRate":8000,"channels":1,"direction":2,"isDefault":true,"name":"default"})", &hostSpeaker);
    ASSERT_GT(microphone, 0);
    ASSERT_GT(fallback, 0);
    for (const auto& [id, outputId, status] : {std::tuple<std::string, int, int>{"names-none", 999, -8},
                                               {"names-a-microphone", microphone, -8},
                                               {"asks-for-the-default", 0, 1}}) {
        SCOPED_TRACE(id);
        HostEventLog::install();
        const Json group = {{"id", id},
                            {"type", 1},
                            {"txAudio", {{"enabled", false}}},
                            {"audio", {{"inputId", -1}, {"outputId", outputId}}}};
        EXPECT_EQ(status, createAndWait(group.dump(), id));
    }
    EXPECT_EQ(0, ostrelShutdown());

    // The one status no configuration can be made to give here: a set-up step that fails.
    seen.insert(0);
    EXPECT_EQ(guideStatuses(), seen);
}

// What a host callback the test holds inside keeps, one set for each kind (Kind): a lock, the
// condition its waits use, and the test's release.
template <class Kind> struct HeldInHost {
    static inline std::mutex lock;
    static inline std::condition_variable changed;
    static inline bool released = false;

    template <class Read> static auto read(Read what)
    {
        const std::lock_guard<std::mutex> hold(lock);
        return what();
    }
    static void release()
    {
        const std::lock_guard<std::mutex> hold(lock);
        released = true;
        changed.notify_all();
    }
};

// A device whose first write stays in the host until the test lets it go. Its stop, which the
// unregister makes, has a thread of the host's unregister the same id at that very moment.
struct HeldWriter : HeldInHost<HeldWriter> {
    static inline bool writing = false;
    static inline int id = 0;
    static inline int secondResult = -100;
    static inline bool secondReturnedWhileWriting = false;

    static int callback(uint16_t, int operation, const char*, void*, size_t size, int64_t timeoutMs, int64_t, int64_t)
    {
        if (operation == 1) {
            std::thread second([] { secondResult = ostrelNetworkDeviceUnregister(id); });
            second.join();
            const std::lock_guard<std::mutex> hold(lock);
            secondReturnedWhileWriting = writing && !released;
        } else if (operation == 2) {
            std::unique_lock<std::mutex> hold(lock);
            writing = true;
            changed.notify_all();
            changed.wait(hold, [] { return released; });
            return static_cast<int>(size);
        } else if (operation == 3) {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 50)));
        }
        return 0;
    }
    static bool isWriting()
    {
        return read([] { return writing; });
    }
};

// What the guide says of unregistering: of two unregisters of one id at once, the second returns
// while the first still waits for a write; and a new life hands out the old life's ids again.
TEST(LibraryGuideTest, TwoUnregistersOfOneDeviceAndIdsOfANewLifeAreAsTheGuideSays)
{
    TemporaryDirectory dir("ostrel-guide");
    const std::string policy = guidePolicy(dir);
    ASSERT_FALSE(policy.empty());
    ASSERT_NO_FATAL_FAILURE(startWith(policy));
    HeldWriter::id = ostrelNetworkDeviceRegister(R"({"name":"Held"})", &HeldWriter::callback);
    ASSERT_GT(HeldWriter::id, 0);
    ASSERT_EQ(0, ostrelCreateGroup(R"({"id":"held","type":3,"appTransport":{"enabled":true,"id":"held"}})"));
    ASSERT_EQ(0, ostrelJoinGroup("held"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "held") == 1; }, patience));
    const uint8_t datagram[] = {1, 2, 3};
    ASSERT_EQ(0, ostrelSendGroupRaw("held", datagram, sizeof datagram, "{}"));
    ASSERT_TRUE(eventually([] { return HeldWriter::isWriting(); }, patience));

    EXPECT_EQ(0, ostrelNetworkDeviceUnregister(HeldWriter::id));
    HeldWriter::release();
    EXPECT_EQ(0, HeldWriter::secondResult);
    EXPECT_TRUE(HeldWriter::secondReturnedWhileWriting);

    ASSERT_EQ(0, ostrelShutdown());
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    EXPECT_EQ(HeldWriter::id, ostrelNetworkDeviceRegister(R"({"name":"Other"})", &quietNetworkDevice));
    EXPECT_EQ(0, ostrelShutdown());
}

// A device whose writes stay in the host until the test lets them go, counting every call it gets.
struct StuckWriter : HeldInHost<StuckWriter> {
    static inline int writing = 0;
    static inline int calls = 0;

    static int callback(uint16_t, int operation, const char*, void*, size_t size, int64_t timeoutMs, int64_t, int64_t)
    {
        std::unique_lock<std::mutex> hold(lock);
        ++calls;
        if (operation == 2) {
            ++writing;
            changed.notify_all();
            changed.wait(hold, [] { return released; });
            --writing;
            return static_cast<int>(size);
        }
        if (operation == 3)
            changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return released; });
        return 0;
    }
    // Afresh for each run of the test in one process.
    static void reset()
    {
        const std::lock_guard<std::mutex> hold(lock);
        released = false;
        writing = calls = 0;
    }
};

// What the guide says of a host device's writer and of calls that return late: the datagrams queued
// behind a write under way that the device has not taken 5 s after the leave are released unsent
// and counted; the write that comes back after a shutdown is followed by no other call.
TEST(LibraryGuideTest, ADeviceWriterLeftInTheHostLosesItsQueueCountedAndALateWriteIsTheLastCall)
{
    TemporaryDirectory dir("ostrel-guide");
    const std::string policy = guidePolicy(dir);
    ASSERT_FALSE(policy.empty());
    StuckWriter::reset();
    ASSERT_NO_FATAL_FAILURE(startWith(policy));
    HookLines::clear();
    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&HookLines::hook));
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Stuck"})", &StuckWriter::callback), 0);
    ASSERT_EQ(0, ostrelCreateGroup(R"({"id":"stuck","type":3,"appTransport":{"enabled":true,"id":"stuck"}})"));
    ASSERT_EQ(0, ostrelJoinGroup("stuck"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "stuck") == 1; }, patience));
    const uint8_t datagram[] = {1, 2, 3};
    ASSERT_EQ(0, ostrelSendGroupRaw("stuck", datagram, sizeof datagram, "{}"));
    ASSERT_TRUE(eventually([] { return StuckWriter::read([] { return StuckWriter::writing; }) == 1; }, patience));
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(0, ostrelSendGroupRaw("stuck", datagram, sizeof datagram, "{}"));
    // Sends are queued requests: the leave comes after them.
    ASSERT_EQ(0, ostrelLeaveGroup("stuck"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("left", "stuck") == 1; }, patience));
    EXPECT_TRUE(eventually([] { return HookLines::has(": 4 queued datagrams discarded unsent"); }, patience));
    EXPECT_EQ(CloseBound::finishMs / 1000, guideFigure("such a sender: what it has not given the device"));
    EXPECT_EQ(CloseBound::finishMs / 1000, guideFigure("the writer has until"));
    EXPECT_EQ(AppTransport::readerStopWaitMs, guideFigure("then the device's stop, then"));

    ASSERT_EQ(0, ostrelShutdown());
    const int calls = StuckWriter::read([] { return StuckWriter::calls; });
    StuckWriter::release();
    ASSERT_TRUE(eventually([] { return StuckWriter::read([] { return StuckWriter::writing; }) == 0; }, patience));
    ASSERT_TRUE(eventually([] { return threadsNamed("appTransWrt") == 0; }, patience));
    EXPECT_EQ(calls, StuckWriter::read([] { return StuckWriter::calls; }));
    ostrelSetLoggingOutputOverride(nullptr);
}

// What the guide says of a deinit: the log hook is dropped (the next life's lines do not reach it
// until it is set again), the callback table is kept.
TEST(LibraryGuideTest, ADeinitDropsTheLogHookAndKeepsTheCallbackTable)
{
    TemporaryDirectory dir("ostrel-guide");
    const std::string policy = guidePolicy(dir);
    ASSERT_FALSE(policy.empty());
    ASSERT_NO_FATAL_FAILURE(startWith(policy));
    HookLines::clear();
    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&HookLines::hook));
    ASSERT_EQ(0, ostrelLogMsg(2, "guide", "a line of the first life"));
    ASSERT_TRUE(eventually([] { return HookLines::has("a line of the first life"); }, patience));

    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
    ASSERT_TRUE(ostrelWin32LibraryInit());
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelStart());
    ASSERT_EQ(0, ostrelLogMsg(2, "guide", "a line of the second life"));
    // The creation's event follows the line on the same queue: once it is in, the line went by.
    ASSERT_EQ(1, createAndWait(R"({"id":"kept","type":3,"appTransport":{"enabled":true,"id":"blackhole"}})", "kept"));
    EXPECT_FALSE(HookLines::has("a line of the second life"));

    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&HookLines::hook));
    ASSERT_EQ(0, ostrelLogMsg(2, "guide", "a line once the hook is set again"));
    EXPECT_TRUE(eventually([] { return HookLines::has("a line once the hook is set again"); }, patience));
    EXPECT_EQ(0, ostrelShutdown());
    ostrelSetLoggingOutputOverride(nullptr);
}

// What the guide says of a cut asked for while no start runs: refused with the code it gives, in
// this life and across a deinit, and the engine it started then answers 0.
TEST(LibraryGuideTest, ACutWithNoStartRunningAnswersTheGuidesCode)
{
    const long refused = guideFigure("none runs \\(before `ostrelStart`, after a stop, in an earlier life\\) "
                                     "`ostrelCutStartShort` answers");
    ASSERT_GT(refused, 0) << "the guide gives no code";
    TemporaryDirectory dir("ostrel-guide");
    const std::string policy = guidePolicy(dir);
    ASSERT_FALSE(policy.empty());
    ASSERT_NO_FATAL_FAILURE(startWith(policy));
    ASSERT_EQ(0, ostrelStop());
    EXPECT_EQ(-refused, ostrelCutStartShort());
    EXPECT_EQ(1, ostrelWin32LibraryDeinit());
    ASSERT_TRUE(ostrelWin32LibraryInit());
    EXPECT_EQ(-refused, ostrelCutStartShort());
    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    EXPECT_EQ(-refused, ostrelCutStartShort());
    ASSERT_EQ(0, ostrelStart());
    EXPECT_EQ(0, ostrelCutStartShort());
    EXPECT_EQ(0, ostrelShutdown());
}

// A log hook whose first call stays inside until the test lets it go, and that counts how many of
// its calls were inside at once.
struct HeldHook : HeldInHost<HeldHook> {
    static inline int inside = 0;
    static inline int mostInside = 0;
    static inline bool heldOne = false;

    static void hook(int, const char*, const char*)
    {
        std::unique_lock<std::mutex> hold(lock);
        ++inside;
        mostInside = std::max(mostInside, inside);
        if (!heldOne) {
            heldOne = true;
            changed.wait(hold, [] { return released; });
        }
        --inside;
    }
    // Afresh for each run of the test in one process.
    static void reset()
    {
        const std::lock_guard<std::mutex> hold(lock);
        released = heldOne = false;
        inside = mostInside = 0;
    }
};

// What the guide says of a refused initialise: it returns while the hook is still inside, and the
// next life's lines reach the hook on another thread meanwhile, two calls at once.
TEST(LibraryGuideTest, AHookARefusedInitialiseLeftRunningMayBeCalledAgainBesideIt)
{
    TemporaryDirectory dir("ostrel-guide");
    const std::string policy = guidePolicy(dir);
    ASSERT_FALSE(policy.empty());
    HeldHook::reset();
    LibraryTestSupport::returnToNeverSetUp();
    ASSERT_TRUE(ostrelWin32LibraryInit());
    ASSERT_EQ(0, ostrelSetLoggingOutputOverride(&HeldHook::hook));
    EXPECT_EQ(-1, ostrelInitialize("{\"networking\":", "{}", nullptr));
    EXPECT_EQ(1, HeldHook::read([] { return HeldHook::inside; }));

    ASSERT_EQ(0, ostrelInitialize(policy.c_str(), "{}", nullptr));
    ASSERT_EQ(0, ostrelLogMsg(2, "guide", "beside the held hook"));
    EXPECT_TRUE(eventually([] { return HeldHook::read([] { return HeldHook::mostInside; }) == 2; }, patience));
    HeldHook::release();
    EXPECT_TRUE(eventually([] { return HeldHook::read([] { return HeldHook::inside; }) == 0; }, patience));
    EXPECT_EQ(0, ostrelShutdown());
    ostrelSetLoggingOutputOverride(nullptr);
}

// What the guide says of the certificates that make a recording trusted: an identity's own
// certificate is, the chain its file carries anchors nothing (another certificate of the same issuer
// does not verify), and recordings of an earlier pair answer -4 once another pair is initialised.
TEST(LibraryGuideTest, AnIdentitysChainAnchorsNothingAndAnEarlierPairsRecordingsAnswerMinusFour)
{
    TemporaryDirectory dir("ostrel-guide");
    const CryptoTestSupport::Identity issuer =
        CryptoTestSupport::makeCaIdentity({.subject = {{"CN", "guide issuer"}}, .serial = 21});
    const CryptoTestSupport::Identity mine =
        CryptoTestSupport::makeIdentity({.subject = {{"CN", "guide host"}}, .serial = 22, .issuer = &issuer});
    const CryptoTestSupport::Identity stranger =
        CryptoTestSupport::makeIdentity({.subject = {{"CN", "stranger"}}, .serial = 23, .issuer = &issuer});
    const CryptoTestSupport::Identity next = CryptoTestSupport::makeIdentity({.subject = {{"CN", "next host"}}});
    const auto record = [&](const std::string& name, const CryptoTestSupport::Identity& signer) {
        std::vector<int16_t> samples(800, 7);
        EventSigner eventSigner;
        EXPECT_TRUE(eventSigner.begin(signer.certificatePem.c_str(), signer.keyPem.c_str()));
        const std::string path = dir.path(name);
        EXPECT_TRUE(RiffUtils::writeRiff(path, 1, 8000, samples.data(), samples.size(), "{}", &eventSigner));
        return path;
    };
    const std::string byMine = record("mine.wav", mine);
    const std::string byStranger = record("stranger.wav", stranger);

    Json policy = Json::parse(guidePolicy(dir));
    policy["security"]["certificate"] = {{"certificate", mine.certificatePem + issuer.certificatePem},
                                         {"key", mine.keyPem}};
    ASSERT_NO_FATAL_FAILURE(startWith(policy.dump()));
    EXPECT_EQ(0, ostrelVerifyRiff(byMine.c_str()));
    EXPECT_EQ(-4, ostrelVerifyRiff(byStranger.c_str()));
    ASSERT_EQ(0, ostrelShutdown());

    policy["security"]["certificate"] = {{"certificate", next.certificatePem}, {"key", next.keyPem}};
    ASSERT_EQ(0, ostrelInitialize(policy.dump().c_str(), "{}", nullptr));
    EXPECT_EQ(-4, ostrelVerifyRiff(byMine.c_str()));
    EXPECT_EQ(0, ostrelShutdown());
}

} // namespace

} // namespace LibraryGuideTests
