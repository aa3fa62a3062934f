// A host of libostrel.so whose devices misbehave around their unregistration, one case per run,
// named by the program's argument:
// - "stuck-write": a network device's write never returns until the host lets it go; beside it the
//   host unregisters the device, shuts the library down and releases it, all while the write is
//   held; then starts a new life, lets the write go, and has the new life carry a group's
//   datagram through a device of its own before it ends it.
// - "main-queue": a microphone's start (on "engineMainQ") unregisters a network device whose read
//   is at that moment asking for the audio devices, which waits for that queue.
// - "start-under-way": a network device is unregistered while its start is under way, once with
//   the start answered during the unregister and once only after it returned.
//
// The verdict is the answers, the calls the devices saw and the process's survival, never time: a
// call that does not return is given a minute, far beyond any machine's slowness, before the
// program gives up. The times measured are printed.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostSupport.hpp"
#include "ostrel.h"

namespace {

using namespace HostSupport;

constexpr std::chrono::seconds aMinute(60);

std::string policyFor(const char* directory)
{
    return std::string("{\"dataDirectory\":\"") + directory
           + "/data\",\"networking\":{\"defaultNic\":\"lo\"},"
             "\"internals\":{\"watchdog\":{\"enabled\":false}},"
             "\"audio\":{\"hardwareEnabled\":false,\"internalRate\":8000,\"internalChannels\":1},"
             "\"timelines\":{\"disableSigningAndVerification\":true},"
             "\"security\":{\"certificate\":{\"certificate\":\"host\",\"key\":\"host\"}}}";
}

// Per group id, the events the host heard.
struct GroupEvents {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen; // (event, group id)

    void note(const char* event, const char* id)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        seen.emplace_back(event, id != nullptr ? id : "");
    }
    int count(const char* event, const std::string& id)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return static_cast<int>(std::count(seen.begin(), seen.end(), std::make_pair(std::string(event), id)));
    }
};
GroupEvents events;

void registerEvents()
{
    OstrelEventCallbacks callbacks{};
    callbacks.onGroupCreated = [](const char* id, const char*) { events.note("created", id); };
    callbacks.onGroupConnected = [](const char* id, const char*) { events.note("connected", id); };
    callbacks.onGroupConnectFailed = [](const char* id, const char*) { events.note("connectFailed", id); };
    callbacks.onGroupDisconnected = [](const char* id, const char*) { events.note("disconnected", id); };
    callbacks.onGroupLeft = [](const char* id, const char*) { events.note("left", id); };
    CHECK(ostrelRegisterEventCallbacks(&callbacks) == 0);
}

// Runs the call on a thread of its own and answers its result once it returned; gives the whole
// program up when it has not within a minute.
template <class Call> auto returnsWithinAMinute(const char* what, Call call)
{
    std::atomic<bool> returned{false};
    decltype(call()) result{};
    const auto began = Clock::now();
    std::thread caller([&] {
        result = call();
        returned = true;
    });
    if (!eventually([&] { return returned.load(); }, aMinute)) {
        std::fprintf(stderr, "%s did not return\n", what);
        giveUp("a call that should not wait for the host's code did not return");
    }
    caller.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    std::printf("%s: returned after %lld ms\n", what, static_cast<long long>(ms));
    std::fflush(stdout);
    return result;
}

void startLibrary(const std::string& policy)
{
    registerEvents();
    if (ostrelInitialize(policy.c_str(), "{}", nullptr) != 0 || ostrelStart() != 0)
        giveUp("the library did not start");
}

void endLibrary()
{
    CHECK(returnsWithinAMinute("ostrelShutdown", [] { return ostrelShutdown(); }) == 0);
    CHECK(returnsWithinAMinute("ostrelWin32LibraryDeinit", [] { return ostrelWin32LibraryDeinit(); }) == 1);
}

// A raw group on the host's network device of that name, joined; true once connected.
void joinRawGroup(const std::string& id, const char* device)
{
    const std::string group = R"({"id":")" + id + R"(","type":3,"appTransport":{"enabled":true,"id":")" + device
                              + R"("},"rx":{"address":"239.1.2.3","port":40000},)"
                                R"("tx":{"address":"239.1.2.3","port":40000}})";
    CHECK(ostrelCreateGroup(group.c_str()) == 0);
    CHECK(ostrelJoinGroup(id.c_str()) == 0);
}

void waitForEvent(const char* event, const std::string& id)
{
    if (!eventually([&] { return events.count(event, id) >= 1; }, aMinute)) {
        std::fprintf(stderr, "no %s event for %s\n", event, id.c_str());
        giveUp("an event did not come");
    }
}

// A device that reads nothing (it waits a little of the time-out, as a quiet link would) and takes
// every write; it counts its calls by operation and those made after the test's mark.
struct DeviceLog {
    std::mutex mutex;
    std::condition_variable changed;
    int calls[4] = {};
    int callsAfterMark = 0;
    bool marked = false;
    std::vector<std::vector<uint8_t>> writes;

    void enter(int operation, const void* buffer, size_t size)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (operation >= 0 && operation < 4)
            ++calls[operation];
        callsAfterMark += marked ? 1 : 0;
        if (operation == 2 && buffer != nullptr)
            writes.emplace_back(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + size);
        changed.notify_all();
    }
    int count(int operation)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return calls[operation];
    }
    void mark()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        marked = true;
    }
    int afterMark()
    {
        const std::lock_guard<std::mutex> hold(mutex);
        return callsAfterMark;
    }
};

void quietRead(int64_t timeoutMs)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(timeoutMs, 20)));
}

// ---- stuck-write ----

DeviceLog stuckLog;
std::mutex stuckMutex;
std::condition_variable stuckChanged;
bool writeReleased = false;
int writesReturning = 0;

int stuckDevice(uint16_t, int operation, const char*, void* buffer, size_t size, int64_t timeoutMs, int64_t, int64_t)
{
    stuckLog.enter(operation, buffer, size);
    if (operation == 3)
        quietRead(timeoutMs);
    if (operation != 2)
        return 0;
    std::unique_lock<std::mutex> hold(stuckMutex);
    stuckChanged.wait(hold, [] { return writeReleased; });
    ++writesReturning;
    return static_cast<int>(size);
}

DeviceLog goodLog;

int goodDevice(uint16_t, int operation, const char*, void* buffer, size_t size, int64_t timeoutMs, int64_t, int64_t)
{
    goodLog.enter(operation, buffer, size);
    if (operation == 3)
        quietRead(timeoutMs);
    return operation == 2 ? static_cast<int>(size) : 0;
}

void stuckWrite(const std::string& policy)
{
    startLibrary(policy);
    const int device = ostrelNetworkDeviceRegister(R"({"name":"Stuck"})", stuckDevice);
    CHECK(device > 0);
    joinRawGroup("STUCK", "stuck");
    waitForEvent("connected", "STUCK");
    static const uint8_t datagram[] = {1, 2, 3, 4};
    CHECK(ostrelSendGroupRaw("STUCK", datagram, sizeof datagram, "{}") == 0);
    if (!eventually([] { return stuckLog.count(2) == 1; }, aMinute))
        giveUp("the datagram never reached the device");

    // Unregister, shutdown and release, each while the write is held in the host.
    CHECK(returnsWithinAMinute("ostrelNetworkDeviceUnregister beside the stuck write",
                               [device] { return ostrelNetworkDeviceUnregister(device); })
          == 0);
    stuckLog.mark();
    waitForEvent("disconnected", "STUCK");
    endLibrary();

    // A new life while the write is still held: the library sets up again and connects a group
    // through a device of its own; then the host lets the old write go.
    startLibrary(policy);
    CHECK(ostrelNetworkDeviceRegister(R"({"name":"Good"})", goodDevice) > 0);
    joinRawGroup("GOOD", "good");
    waitForEvent("connected", "GOOD");
    {
        const std::lock_guard<std::mutex> hold(stuckMutex);
        CHECK(writesReturning == 0);
        writeReleased = true;
    }
    stuckChanged.notify_all();
    if (!eventually(
            [] {
                const std::lock_guard<std::mutex> hold(stuckMutex);
                return writesReturning == 1;
            },
            aMinute))
        giveUp("the released write did not return");
    static const uint8_t second[] = {5, 6, 7};
    CHECK(ostrelSendGroupRaw("GOOD", second, sizeof second, "{}") == 0);
    CHECK(eventually([] { return goodLog.count(2) == 1; }, aMinute));
    {
        const std::lock_guard<std::mutex> hold(goodLog.mutex);
        CHECK(goodLog.writes.size() == 1 && goodLog.writes[0] == std::vector<uint8_t>(second, second + sizeof second));
    }
    endLibrary();
    CHECK(stuckLog.afterMark() == 0);
}

// ---- main-queue ----

DeviceLog otherLog;
std::atomic<int> otherId{0};
std::atomic<bool> readMustAsk{false};
std::atomic<bool> readAsking{false};
std::atomic<bool> readAsked{false};
std::atomic<size_t> audioListLength{0};

int otherDevice(uint16_t, int operation, const char*, void* buffer, size_t size, int64_t timeoutMs, int64_t, int64_t)
{
    otherLog.enter(operation, buffer, size);
    if (operation != 3)
        return 0;
    if (!readMustAsk.exchange(false)) {
        quietRead(timeoutMs);
        return 0;
    }
    // Allowed off "engineMainQ", and answered there: this read now waits for that queue.
    readAsking = true;
    audioListLength = std::strlen(ostrelGetAudioDevices());
    readAsked = true;
    return 0;
}

std::atomic<int> microphoneStarts{0};
std::atomic<int> unregisterAnswer{-100};
std::atomic<bool> unregisterReturned{false};
std::atomic<int> nextInstance{1};
std::atomic<int> microphoneId{-1};

// The audio devices, a microphone and a speaker.
int audioDevice(uint16_t deviceId, uint16_t, int operation, int)
{
    if (operation == 1)
        return nextInstance++;
    if (deviceId != microphoneId || operation != 3 || microphoneStarts++ != 0)
        return 0;
    // On "engineMainQ": once the other device's read is on its way to that queue, unregister it.
    readMustAsk = true;
    if (!eventually([] { return readAsking.load(); }, aMinute))
        giveUp("the other device was not read");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    unregisterAnswer = ostrelNetworkDeviceUnregister(otherId);
    otherLog.mark();
    unregisterReturned = true;
    return 0;
}

void unregisterOnMainQueue(const std::string& policy)
{
    startLibrary(policy);
    otherId = ostrelNetworkDeviceRegister(R"({"name":"Other"})", otherDevice);
    CHECK(otherId > 0);
    joinRawGroup("OTHER", "other");
    waitForEvent("connected", "OTHER");
    microphoneId = ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":1})", audioDevice);
    const int output = ostrelAudioDeviceRegister(R"({"samplingRate":8000,"channels":1,"direction":2})", audioDevice);
    CHECK(microphoneId > 0 && output > 0);
    char group[512];
    std::snprintf(group, sizeof group,
                  R"({"id":"AUDIO","type":1,"interfaceName":"lo","timeline":{"enabled":false},)"
                  R"("audio":{"enabled":true,"inputId":%d,"outputId":%d},"txAudio":{"encoder":1,"framingMs":20},)"
                  R"("rx":{"address":"127.0.0.1","port":%u},"tx":{"address":"127.0.0.1","port":%u}})",
                  microphoneId.load(), output, unusedPort(), unusedPort());
    CHECK(ostrelCreateGroup(group) == 0);
    CHECK(ostrelJoinGroup("AUDIO") == 0);
    waitForEvent("connected", "AUDIO");
    CHECK(ostrelBeginGroupTx("AUDIO", 0, 0) == 0);
    if (!eventually([] { return microphoneStarts.load() > 0; }, aMinute))
        giveUp("the microphone was not started");
    if (!eventually([] { return unregisterReturned.load(); }, aMinute))
        giveUp("the unregister on \"engineMainQ\" did not return");
    std::printf("unregister from the microphone's start on \"engineMainQ\" answered %d\n", unregisterAnswer.load());
    CHECK(unregisterAnswer == 0);
    // The read got its answer once the queue was free again, and the device heard nothing more.
    CHECK(eventually([] { return readAsked.load(); }, aMinute));
    CHECK(audioListLength > 0);
    waitForEvent("disconnected", "OTHER");
    CHECK(otherLog.count(1) == 1);
    CHECK(ostrelEndGroupTx("AUDIO") == 0);
    endLibrary();
    CHECK(otherLog.afterMark() == 0);
}

// ---- start-under-way ----

// A device whose start returns 0 only once the unregister has been called and 300 ms more have
// passed (well within the unregister's wait on any machine but a stalled one), or only once the
// unregister has returned.
struct SlowStart {
    const char* name;
    bool untilReturned;
    DeviceLog log;
    std::atomic<bool> unregisterCalled{false};
    std::atomic<bool> unregisterReturned{false};

    int handle(int operation, int64_t timeoutMs)
    {
        log.enter(operation, nullptr, 0);
        if (operation == 3)
            quietRead(timeoutMs);
        if (operation != 0)
            return 0;
        if (untilReturned) {
            eventually([this] { return unregisterReturned.load(); }, aMinute);
        } else {
            eventually([this] { return unregisterCalled.load(); }, aMinute);
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return 0;
    }
};

SlowStart slowStarts[] = {{"AnsweredDuring", false, {}, {}, {}}, {"AnsweredAfter", true, {}, {}, {}}};

template <int index>
int slowDevice(uint16_t, int operation, const char*, void*, size_t, int64_t timeoutMs, int64_t, int64_t)
{
    return slowStarts[index].handle(operation, timeoutMs);
}

void startUnderWay(const std::string& policy)
{
    startLibrary(policy);
    const OstrelNetworkDeviceCallback callbacks[] = {slowDevice<0>, slowDevice<1>};
    for (int i = 0; i < 2; ++i) {
        SlowStart& slow = slowStarts[i];
        const std::string descriptor = std::string(R"({"name":")") + slow.name + "\"}";
        const int device = ostrelNetworkDeviceRegister(descriptor.c_str(), callbacks[i]);
        CHECK(device > 0);
        std::string group = slow.name;
        joinRawGroup(group, slow.name);
        if (!eventually([&] { return slow.log.count(0) == 1; }, aMinute))
            giveUp("the device was not started");
        slow.unregisterCalled = true;
        CHECK(returnsWithinAMinute("ostrelNetworkDeviceUnregister during the start",
                                   [device] { return ostrelNetworkDeviceUnregister(device); })
              == 0);
        slow.log.mark();
        slow.unregisterReturned = true;
        CHECK(eventually([&] { return slow.log.count(1) == 1; }, aMinute));
        CHECK(ostrelLeaveGroup(group.c_str()) == 0);
        waitForEvent("left", group);
    }
    endLibrary();
    for (SlowStart& slow : slowStarts) {
        std::printf("%s: %d start(s), %d stop(s), %d call(s) after the unregister returned\n", slow.name,
                    slow.log.count(0), slow.log.count(1), slow.log.afterMark());
        CHECK(slow.log.count(0) == 1);
        CHECK(slow.log.count(1) == 1);
    }
    // A start answered only after the unregister returned is followed by its stop and nothing else.
    CHECK(slowStarts[1].log.afterMark() == 1);
}

} // namespace

int main(int argc, char** argv)
{
    const std::string which = argc > 1 ? argv[1] : "";
    char directory[] = "/tmp/ostrel-unregister-XXXXXX";
    if (mkdtemp(directory) == nullptr)
        return 2;
    const std::string policy = policyFor(directory);
    if (which == "stuck-write")
        stuckWrite(policy);
    else if (which == "main-queue")
        unregisterOnMainQueue(policy);
    else if (which == "start-under-way")
        startUnderWay(policy);
    else
        giveUp("name a case: stuck-write, main-queue or start-under-way");
    return finish(directory);
}
