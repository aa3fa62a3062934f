// A host's own network device as a group's transport, through the exported functions and the real
// engine: the host registers the device by name, a group names it as its application transport,
// and the group's datagrams pass through the device's one callback in both directions.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include "ostrel.h"
#include "shared/logging/ILogger.hpp"
#include "tests/engine/api/HostEventLog.hpp"
#include "tests/engine/api/LibraryTestFixture.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/G711TestPacket.hpp"
#include "tests/shared/support/RtpInactivity.hpp"
#include "tests/shared/support/SilenceWav.hpp"
#include "tools/talker/SendTimes.hpp"
#include "tools/talker/SplitJudge.hpp"

namespace HostNetworkDeviceTests {

namespace {

using Bytes = std::vector<uint8_t>;

// One call of the device callback as the host saw it.
struct DeviceCall {
    int operation = -1;
    std::string json;
    size_t size = 0;
    int64_t timeoutMs = 0;
    Bytes written; // operation 2 only
};

// The host's device: it hands out the datagrams queued for it, one per read, and waits like a real
// device (at most the read's time-out) when it has none; a stop wakes a waiting read.
class HostDevice {
public:
    static HostDevice& instance()
    {
        static HostDevice device;
        return device;
    }

    void reset(int startResult)
    {
        std::lock_guard<std::mutex> hold(mutex);
        calls.clear();
        pending.clear();
        refuseStart = startResult;
        stopping = false;
        readsInFlight = 0;
    }
    void deliver(const Bytes& datagram)
    {
        std::lock_guard<std::mutex> hold(mutex);
        pending.push_back(datagram);
        changed.notify_all();
    }
    std::vector<DeviceCall> seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return calls;
    }
    size_t count(int operation)
    {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        for (const DeviceCall& call : calls)
            n += call.operation == operation ? 1 : 0;
        return n;
    }
    int inFlight()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return readsInFlight;
    }
    std::vector<Bytes> writes()
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<Bytes> out;
        for (const DeviceCall& call : calls) {
            if (call.operation == 2)
                out.push_back(call.written);
        }
        return out;
    }

    static int callback(uint16_t, int operation, const char* json, void* buffer, size_t size, int64_t timeoutMs,
                        int64_t, int64_t)
    {
        return instance().handle(operation, json, buffer, size, timeoutMs);
    }

private:
    int handle(int operation, const char* json, void* buffer, size_t size, int64_t timeoutMs)
    {
        std::unique_lock<std::mutex> hold(mutex);
        DeviceCall call{operation, json != nullptr ? json : "(null)", size, timeoutMs, {}};
        if (operation == 2 && buffer != nullptr)
            call.written.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
        calls.push_back(call);
        switch (operation) {
        case 0:
            stopping = false;
            return refuseStart;
        case 1:
            stopping = true;
            changed.notify_all();
            return 0;
        case 3: {
            ++readsInFlight;
            changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] { return stopping || !pending.empty(); });
            int result = 0;
            if (!stopping && !pending.empty() && pending.front().size() <= size) {
                std::memcpy(buffer, pending.front().data(), pending.front().size());
                result = static_cast<int>(pending.front().size());
                pending.pop_front();
            }
            --readsInFlight;
            return result;
        }
        default:
            return 0;
        }
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DeviceCall> calls;
    std::deque<Bytes> pending;
    int refuseStart = 0;
    bool stopping = false;
    int readsInFlight = 0;
};

// A 20 ms G.711 mu-law packet of a talker with no talker header, or the header-only trailer that
// ends its transmission.
Bytes g711(uint16_t seq, bool end = false)
{
    return g711TestPacket(seq, 0x0BADCAFE, static_cast<uint8_t>(0x80 | (seq & 0x3f)), nullptr, end);
}

class HostNetworkDeviceTest : public LibraryTestSupport::LibraryTest {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(LibraryTest::SetUp());
        capture.setLevel(ILogger::levelDebug);
        policy = {{"dataDirectory", dir.path("data")},
                  {"networking", {{"defaultNic", "lo"}}},
                  {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
                  {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
                  {"timelines", {{"storageRoot", dir.path("timelines")}, {"disableSigningAndVerification", true}}},
                  {"internals", {{"watchdog", {{"enabled", false}}}}}};
        ASSERT_NO_FATAL_FAILURE(start(policy, R"({"nodeId":"{00112233-4455-6677-8899-aabbccddeeff}"})"));
    }
    // Registers the host's device under name and makes (but does not join) a group of the type that
    // names transportId as its application transport.
    void deviceAndGroup(int startResult, const char* name, const std::string& transportId, int type)
    {
        HostDevice::instance().reset(startResult);
        const std::string descriptor = std::string(R"({"name":")") + name + R"(","manufacturer":"host"})";
        deviceId = ostrelNetworkDeviceRegister(descriptor.c_str(), &HostDevice::callback);
        ASSERT_GT(deviceId, 0);
        nlohmann::json group = {{"id", groupId},
                                {"type", type},
                                {"appTransport", {{"enabled", true}, {"id", transportId}}},
                                {"rx", {{"address", "239.1.2.3"}, {"port", 40000}}},
                                {"tx", {{"address", "239.1.2.3"}, {"port", 40000}}}};
        if (type == 1) {
            group["audio"] = {{"enabled", false}};
            group["txAudio"] = {{"encoder", 1}, {"framingMs", 20}};
            group["timeline"] = {{"enabled", true}};
        }
        ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("created", groupId) == 1; }, patience));
    }

    void joinConnected()
    {
        ASSERT_EQ(0, ostrelJoinGroup(groupId.c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", groupId) == 1; }, patience));
    }

    // A raw group joined on a device of its own, connected.
    static void joinedRawGroup(const std::string& id, const char* device)
    {
        const nlohmann::json group = {{"id", id}, {"type", 3}, {"appTransport", {{"enabled", true}, {"id", device}}}};
        ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
        ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", id) == 1; }, patience));
    }

    size_t warnings(const std::string& tag, const std::string& part)
    {
        size_t n = 0;
        for (const CapturedLine& line : capture.lines())
            n += line.level == ILogger::levelWarning && line.tag == tag && line.text.find(part) != std::string::npos;
        return n;
    }

    // A talk of ten 20 ms frames without a talker header and its trailer, handed to the device back
    // to back; when each was handed over.
    static Talker::SendTimes deliverTalk(HostDevice& device)
    {
        Talker::SendTimes times(11);
        for (uint16_t seq = 1; seq <= 10; ++seq) {
            device.deliver(g711(seq));
            times.sent();
        }
        device.deliver(g711(11, true));
        times.sent();
        return times;
    }

    // The group's recordings of that talk (the host's ended events) once they hold its samples, each
    // a received one: one recording, or split only where the handing over itself paused for the
    // inactivity time (a test thread a loaded machine leaves without CPU does).
    std::vector<nlohmann::json> expectTalkKept(const std::string& id, const Talker::SendTimes& times)
    {
        const auto endedEvents = [&] {
            std::vector<nlohmann::json> out;
            for (const HostEventLog::Event& event : HostEventLog::named("timelineEventEnded", id))
                out.push_back(nlohmann::json::parse(event.json));
            return out;
        };
        const auto samples = [&] {
            uint64_t n = 0;
            for (const nlohmann::json& event : endedEvents())
                n += event["audio"].value("samples", uint64_t{0});
            return n;
        };
        EXPECT_TRUE(eventually([&] { return samples() >= 1600; }, patience)) << samples() << " of 1600 samples";
        std::vector<nlohmann::json> ended = endedEvents();
        std::vector<Talker::KeptRecording> kept;
        for (const nlohmann::json& event : ended) {
            EXPECT_EQ(1, event.value("direction", 0)) << event.dump();
            EXPECT_EQ(1, event.value("type", 0));
            kept.push_back(
                Talker::KeptRecording::ofSamples(event.value("id", ""), event["audio"].value("samples", uint64_t{0}),
                                                 event.value("started", int64_t{0}), event.value("ended", int64_t{0})));
        }
        std::stable_sort(kept.begin(), kept.end(), [](const Talker::KeptRecording& a, const Talker::KeptRecording& b) {
            return a.startedMs < b.startedMs;
        });
        Talker::SentAudio sent;
        sent.samples.assign(1600, 0);
        sent.frames = 10;
        sent.frameSamples = 160;
        sent.times = times;
        const Talker::SplitVerdict verdict =
            Talker::judgeSplits(sent, kept, rtpInactivityMs(policy, nlohmann::json(), false));
        EXPECT_TRUE(verdict.accepted) << verdict.explanation;
        return ended;
    }

    nlohmann::json policy;
    const std::string groupId = "netdev";
    int deviceId = 0;
    static constexpr uint8_t nodeIdBytes[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
};

TEST_F(HostNetworkDeviceTest, RawGroupMovesExactDatagramsThroughTheDeviceAndLeavingStopsIt)
{
    deviceAndGroup(0, "HostNet", "hostnet", 3);
    joinConnected();
    HostDevice& device = HostDevice::instance();

    // Started once, then read with the whole buffer and the half-second wait.
    ASSERT_TRUE(eventually([&] { return device.count(3) >= 1; }, patience));
    const std::vector<DeviceCall> early = device.seen();
    ASSERT_GE(early.size(), 2u);
    EXPECT_EQ(0, early[0].operation);
    EXPECT_EQ("{}", early[0].json);
    for (size_t i = 1; i < early.size(); ++i) {
        EXPECT_EQ(3, early[i].operation);
        EXPECT_EQ(4096u, early[i].size);
        EXPECT_EQ(500, early[i].timeoutMs);
        EXPECT_EQ("{}", early[i].json);
    }

    const uint8_t sent[] = {0xde, 0xad, 0x00, 0xbe, 0xef, 0x7f};
    ASSERT_EQ(0, ostrelSendGroupRaw(groupId.c_str(), sent, sizeof sent, "{}"));
    ASSERT_TRUE(eventually([&] { return !device.writes().empty(); }, patience));
    EXPECT_EQ((std::vector<Bytes>{Bytes(sent, sent + sizeof sent)}), device.writes());

    const Bytes arriving = {0x01, 0x02, 0x03, 0x00, 0xff};
    device.deliver(arriving);
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("rawReceived", groupId) == 1; }, patience));
    EXPECT_EQ(arriving, HostEventLog::named("rawReceived", groupId)[0].bytes);

    // The leave stops the device and waits for its reader, off the main queue: nothing reads once
    // that is over.
    ASSERT_EQ(0, ostrelLeaveGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("left", groupId) == 1; }, patience));
    EXPECT_TRUE(eventually([&] { return device.count(1) == 1 && device.inFlight() == 0; }, patience));
    const size_t reads = device.count(3);
    // A second join starts the same device again.
    ASSERT_EQ(0, ostrelJoinGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return device.count(0) == 2 && device.count(3) > reads; }, patience));
    EXPECT_EQ(1u, HostEventLog::count("left", groupId));
}

TEST_F(HostNetworkDeviceTest, AudioGroupRecordsATransmissionTheDeviceDeliversAndSendsItsBlobsThroughIt)
{
    deviceAndGroup(0, "HostNet", "hostnet", 1);
    joinConnected();
    HostDevice& device = HostDevice::instance();

    // Received (direction 1), with all ten packets' audio.
    const Talker::SendTimes times = deliverTalk(device);
    ASSERT_FALSE(expectTalkKept(groupId, times).empty());

    // A blob leaves as one datagram: the host's RTP header with the blob routing extension (version
    // 1, the blob's payload type, this node as source, no target), then the blob.
    const uint8_t blob[] = {'h', 'o', 's', 't', 0x00, 0x01};
    const nlohmann::json info = {
        {"payloadType", 66},
        {"rtpHeader", {{"pt", 100}, {"marker", true}, {"seq", 0x1234}, {"ssrc", 0x01020304}, {"ts", 0x0A0B0C0D}}}};
    ASSERT_EQ(0, ostrelSendGroupBlob(groupId.c_str(), blob, sizeof blob, info.dump().c_str()));
    ASSERT_TRUE(eventually([&] { return device.writes().size() == 1; }, patience));
    Bytes expected = {0x90, 0x80 | 100, 0x12, 0x34, 0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02,
                      0x03, 0x04,       0x07, 0x79, 0x00, 0x09, 0x01, 0x00, 66};
    expected.insert(expected.end(), nodeIdBytes, nodeIdBytes + sizeof nodeIdBytes);
    expected.insert(expected.end(), 16 + 1, 0x00); // no target, then the padding to whole words
    expected.insert(expected.end(), blob, blob + sizeof blob);
    EXPECT_EQ(expected, device.writes()[0]);
}

TEST_F(HostNetworkDeviceTest, DeviceThatRefusesToStartIsNeverReadAndNeverConnects)
{
    deviceAndGroup(-1, "Refuser", "REFUSER", 3);
    ASSERT_EQ(0, ostrelJoinGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("connectFailed", groupId) == 1; }, patience));
    EXPECT_EQ(1u, HostEventLog::count("joined", groupId));
    EXPECT_EQ(0u, HostEventLog::count("connected", groupId));
    const std::vector<DeviceCall> calls = HostDevice::instance().seen();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0, calls[0].operation);
}

TEST_F(HostNetworkDeviceTest, UnknownDeviceNameFailsTheJoinAndALaterJoinFindsTheDevice)
{
    deviceAndGroup(0, "HostNet", "OtherNet", 3);
    ASSERT_EQ(0, ostrelJoinGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("joinFailed", groupId) == 1; }, patience));
    EXPECT_EQ(0u, HostEventLog::count("joined", groupId));
    EXPECT_EQ(1, capture.count(ILogger::levelFatal, "Group",
                               "cannot create direct datagram socket connection for 'OtherNet'"));
    EXPECT_TRUE(HostDevice::instance().seen().empty());
    ASSERT_EQ(0, ostrelLeaveGroup(groupId.c_str()));

    // The group was left unjoined: once the device exists, joining again works.
    ASSERT_GE(ostrelNetworkDeviceRegister(R"({"name":"othernet"})", &HostDevice::callback), 0);
    joinConnected();
    EXPECT_EQ(1u, HostEventLog::count("joinFailed", groupId));
    EXPECT_EQ(0u, HostEventLog::count("left", groupId));
    EXPECT_EQ(1u, HostEventLog::count("joined", groupId));
}

// A device whose writes each take three seconds (until the test lets them go) and whose reads find
// nothing; and one whose reads fail at once.
struct StalledDevice {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;

    static int callback(uint16_t, int operation, const char*, void*, size_t size, int64_t timeoutMs, int64_t, int64_t)
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (operation == 2) {
            changed.wait_for(hold, std::chrono::seconds(3), [] { return released; });
            return static_cast<int>(size);
        }
        if (operation == 3)
            changed.wait_for(hold, std::chrono::milliseconds(timeoutMs), [] { return released; });
        return 0;
    }
    static void release()
    {
        std::lock_guard<std::mutex> hold(mutex);
        released = true;
        changed.notify_all();
    }
    // Holds the writes again (a run repeated in one process finds them let go by the last), and
    // lets them go when the test ends, however it ends.
    struct Held {
        Held()
        {
            std::lock_guard<std::mutex> hold(mutex);
            released = false;
        }
        ~Held() { release(); }
    };
};

std::atomic<uint64_t> failingReads{0};

int failingDevice(uint16_t, int operation, const char*, void*, size_t, int64_t, int64_t, int64_t)
{
    if (operation != 3)
        return 0;
    failingReads.fetch_add(1);
    return -1;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(HostNetworkDeviceTest, StalledAndFailingDevicesCostOnlyTheirOwnGroups)
{
    const StalledDevice::Held stalled;
    deviceAndGroup(0, "HostNet", "hostnet", 1);
    joinConnected();
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Stalled"})", &StalledDevice::callback), 0);
    ASSERT_GT(ostrelNetworkDeviceRegister(R"({"name":"Failing"})", &failingDevice), 0);
    joinedRawGroup("stalled", "stalled");
    joinedRawGroup("failing", "failing");

    // The stalled device holds its writer on the first datagram; the queue behind it fills, and
    // what does not fit is dropped and said so.
    const uint8_t datagram[] = {1, 2, 3, 4};
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(0, ostrelSendGroupRaw("stalled", datagram, sizeof datagram, "{}"));
    ASSERT_TRUE(eventually([&] { return warnings("AppTrans", "is not taking datagrams") >= 1; }, patience));

    // The failing device's reads are spaced out: a window of a second and a half sees a handful.
    const uint64_t readsBefore = failingReads.load();
    const double cpuBefore = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const uint64_t reads = failingReads.load() - readsBefore;
    std::cout << "failing device: " << reads << " reads and " << (cpuSeconds() - cpuBefore) / 1.5
              << " of a core over 1.5 s" << std::endl;
    EXPECT_LT(reads, 40u);
    EXPECT_GE(warnings("Engine", "read failed (-1)"), 1u);
    EXPECT_LE(warnings("Engine", "read failed (-1)"), 2u) << "one throttled line";

    // Meanwhile the healthy device's group records what its device delivers.
    const Talker::SendTimes times = deliverTalk(HostDevice::instance());
    ASSERT_FALSE(expectTalkKept(groupId, times).empty());
}

TEST_F(HostNetworkDeviceTest, OnceUnregisterReturnsTheDeviceIsNeverCalledAndItsGroupIsDisconnected)
{
    deviceAndGroup(0, "HostNet", "hostnet", 3);
    joinConnected();
    HostDevice& device = HostDevice::instance();
    const uint8_t datagram[] = {9, 8, 7};
    ASSERT_EQ(0, ostrelSendGroupRaw(groupId.c_str(), datagram, sizeof datagram, "{}"));
    ASSERT_TRUE(eventually([&] { return device.writes().size() == 1 && device.count(3) >= 1; }, patience));

    ASSERT_EQ(0, ostrelNetworkDeviceUnregister(deviceId));
    const size_t callsAtReturn = device.seen().size();
    EXPECT_EQ(0, device.inFlight());
    EXPECT_EQ(1u, device.count(1)) << "stopped before unregister returned";
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("disconnected", groupId) == 1; }, patience));

    // Nothing the group does afterwards reaches the device: sends, a leave, a join, a deletion.
    ASSERT_EQ(0, ostrelSendGroupRaw(groupId.c_str(), datagram, sizeof datagram, "{}"));
    ASSERT_EQ(0, ostrelLeaveGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("left", groupId) == 1; }, patience));
    ASSERT_EQ(0, ostrelJoinGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("joinFailed", groupId) == 1; }, patience));
    ASSERT_EQ(0, ostrelDeleteGroup(groupId.c_str()));
    ASSERT_TRUE(eventually([&] { return HostEventLog::count("deleted", groupId) == 1; }, patience));
    EXPECT_EQ(callsAtReturn, device.seen().size());
}

// A device whose reads stay in the host until the test lets them go, whatever stops the device; its
// writes take everything.
struct DeafReader {
    static inline std::mutex mutex;
    static inline std::condition_variable changed;
    static inline bool released = false;
    static inline int readsHeld = 0;

    static int callback(uint16_t, int operation, const char*, void*, size_t size, int64_t, int64_t, int64_t)
    {
        std::unique_lock<std::mutex> hold(mutex);
        if (operation == 2)
            return static_cast<int>(size);
        if (operation == 3) {
            ++readsHeld;
            changed.wait(hold, [] { return released; });
            --readsHeld;
        }
        return 0;
    }
    static int held()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return readsHeld;
    }
    // Lets every read go when the test ends, however it ends.
    struct Release {
        Release()
        {
            std::lock_guard<std::mutex> hold(mutex);
            released = false;
        }
        ~Release()
        {
            std::lock_guard<std::mutex> hold(mutex);
            released = true;
            changed.notify_all();
        }
    };
};

int txStatus(const char* event, const std::string& id, size_t index)
{
    const nlohmann::json detail = nlohmann::json::parse(HostEventLog::named(event, id).at(index).json);
    return detail["groupTxDetail"].value("status", 0);
}

TEST_F(HostNetworkDeviceTest, AReadThatIgnoresItsStopKeepsNeitherTheDisconnectNorTheTransmitFailureWaiting)
{
    const DeafReader::Release releaseAtEnd;
    const int deaf = ostrelNetworkDeviceRegister(R"({"name":"Deaf"})", &DeafReader::callback);
    ASSERT_GT(deaf, 0);
    const nlohmann::json group = {{"id", "deaf"},
                                  {"type", 1},
                                  {"audio", {{"enabled", false}}},
                                  {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                  {"appTransport", {{"enabled", true}, {"id", "deaf"}}}};
    ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
    ASSERT_EQ(0, ostrelJoinGroup("deaf"));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("connected", "deaf") == 1; }, patience));
    ASSERT_TRUE(eventually([] { return DeafReader::held() == 1; }, patience));
    writeSilenceWav(dir.path("silence.wav"));
    const std::string endless = R"({"audioUri":{"uri":")" + dir.path("silence.wav") + R"(","repeatCount":-1}})";
    ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("deaf", endless.c_str()));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("txStarted", "deaf") == 1; }, patience));

    ASSERT_EQ(0, ostrelNetworkDeviceUnregister(deaf));
    // Everything below happens while the host still holds the read.
    ASSERT_TRUE(eventually([] { return HostEventLog::count("disconnected", "deaf") == 1; }, patience));
    // The transmission under way ends saying it has no path, and so does the next one.
    ASSERT_TRUE(eventually([] { return HostEventLog::count("txEnded", "deaf") == 1; }, patience));
    EXPECT_EQ(-3, txStatus("txEnded", "deaf", 0));
    ASSERT_EQ(0, ostrelBeginGroupTxAdvanced("deaf", endless.c_str()));
    ASSERT_TRUE(eventually([] { return HostEventLog::count("txFailed", "deaf") == 1; }, patience));
    EXPECT_EQ(-3, txStatus("txFailed", "deaf", 0));
    EXPECT_EQ(1u, HostEventLog::count("txStarted", "deaf"));
    EXPECT_EQ(1, DeafReader::held());
}

// Initialise checks the signing pair's files; whatever is copied over them afterwards, before the
// first recording group is made, the pair it checked is the one every recording is signed with: a
// recording and a host's event verify and carry that certificate, and no save counts as failed.
class SigningPairTest : public LibraryTestSupport::LibraryTest {};

TEST_F(SigningPairTest, FilesReplacedAfterInitialiseDoNotChangeThePairThatSigns)
{
    const CryptoTestSupport::Identity checked = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity other = CryptoTestSupport::makeIdentity({.subject = {{"CN", "other"}}});
    const struct {
        const char* what;
        bool certificate;
        bool key;
    } cases[] = {{"certificate", true, false}, {"key", false, true}, {"both-by-a-matching-pair", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string certificateFile = dir.path(std::string(c.what) + ".pem");
        const std::string keyFile = dir.path(std::string(c.what) + ".key");
        CryptoTestSupport::writeFile(certificateFile, checked.certificatePem);
        CryptoTestSupport::writeFile(keyFile, checked.keyPem);
        const nlohmann::json policy = {
            {"dataDirectory", dir.path(std::string("data-") + c.what)},
            {"networking", {{"defaultNic", "lo"}}},
            {"security",
             {{"certificate", {{"certificate", "@file://" + certificateFile}, {"key", "@file://" + keyFile}}}}},
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", {{"storageRoot", dir.path(std::string("timelines-") + c.what)}}},
            {"internals", {{"watchdog", {{"enabled", false}}}}}};
        uint64_t failedBefore = 0;
        ASSERT_EQ(0, ostrelGetTimelineSaveFailures(&failedBefore));
        ASSERT_NO_FATAL_FAILURE(start(policy));
        if (c.certificate)
            CryptoTestSupport::writeFile(certificateFile, other.certificatePem);
        if (c.key)
            CryptoTestSupport::writeFile(keyFile, other.keyPem);

        HostDevice& device = HostDevice::instance();
        device.reset(0);
        const int deviceId =
            ostrelNetworkDeviceRegister(R"({"name":"Signed","manufacturer":"host"})", &HostDevice::callback);
        ASSERT_GT(deviceId, 0);
        const std::string id = std::string("signed-") + c.what;
        const nlohmann::json group = {{"id", id},
                                      {"type", 1},
                                      {"appTransport", {{"enabled", true}, {"id", "signed"}}},
                                      {"rx", {{"address", "239.1.2.3"}, {"port", 40000}}},
                                      {"tx", {{"address", "239.1.2.3"}, {"port", 40000}}},
                                      {"audio", {{"enabled", false}}},
                                      {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
                                      {"timeline", {{"enabled", true}}}};
        ASSERT_EQ(0, ostrelCreateGroup(group.dump().c_str()));
        ASSERT_EQ(0, ostrelJoinGroup(id.c_str()));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("connected", id) == 1; }, patience));
        for (uint16_t seq = 1; seq <= 10; ++seq)
            device.deliver(g711(seq));
        device.deliver(g711(11, true));
        ASSERT_EQ(0, ostrelAddGroupTimelineEvent(id.c_str(), R"({"note":1})", nullptr, 0));
        ASSERT_TRUE(eventually([&] { return HostEventLog::count("timelineEventEnded", id) == 2; }, patience));

        // Both files, once their saves are done.
        std::string recording;
        std::string eventFile;
        ASSERT_TRUE(eventually(
            [&] {
                uint64_t inProgress = 1;
                uint64_t begun = 0;
                ostrelGetTimelineSaveActivity(&inProgress, &begun);
                if (inProgress != 0)
                    return false;
                for (const HostEventLog::Event& ended : HostEventLog::named("timelineEventEnded", id)) {
                    const std::string uri = nlohmann::json::parse(ended.json).value("uri", std::string());
                    if (uri.rfind("file://", 0) != 0)
                        return false;
                    (uri.find(".json") != std::string::npos ? eventFile : recording) = uri.substr(7);
                }
                return !recording.empty() && !eventFile.empty();
            },
            patience));

        EXPECT_EQ(0, ostrelVerifyRiff(recording.c_str()));
        const nlohmann::json described = nlohmann::json::parse(ostrelGetRiffDescriptor(recording.c_str()));
        EXPECT_EQ(checked.certificatePem, described.value("certPem", std::string()));

        // A JSON event's signature covers the compact event object the file holds first.
        const std::string text = CryptoTestSupport::readWholeFile(eventFile);
        const std::string head = "{\"ostrelEvent\":";
        const size_t signature = text.rfind(",\"signature\":");
        ASSERT_TRUE(text.rfind(head, 0) == 0 && signature != std::string::npos) << text;
        const std::string signedText = text.substr(head.size(), signature - head.size());
        const nlohmann::json block = nlohmann::json::parse(text)["signature"];
        EXPECT_EQ(checked.certificatePem, block.value("cert", std::string()));
        const nlohmann::json statement = {{"certificate", block.value("cert", std::string())},
                                          {"signature", block.value("sig", std::string())}};
        EXPECT_EQ(0, ostrelVerifySignature(reinterpret_cast<const uint8_t*>(signedText.data()), signedText.size(),
                                           statement.dump().c_str()));

        uint64_t failedAfter = 0;
        ASSERT_EQ(0, ostrelGetTimelineSaveFailures(&failedAfter));
        EXPECT_EQ(failedBefore, failedAfter);
        EXPECT_EQ(0, ostrelNetworkDeviceUnregister(deviceId));
        ASSERT_EQ(0, ostrelShutdown());
    }
}

} // namespace

} // namespace HostNetworkDeviceTests
