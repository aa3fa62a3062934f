// A host of the engine library that plays one audio file into a transmission, as an operator's
// console would: it sees libostrel.so through ostrel.h alone. The recorder's end-to-end test runs
// it beside orld.
//
//     ostrel_file_talker <multicast address> <port> <file> <data directory>
//
// One G.711 mu-law group of 20 ms frames at 8000 Hz mono, joined on "lo"; once it is connected the
// file is transmitted as "BOB", and the program exits 0 when the transmission has ended by itself
// (the file played to its end), 1 on any other outcome, with the reason on stderr.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "ostrel.h"

namespace {

std::mutex lock;
std::condition_variable changed;
bool engineStarted = false;
bool connected = false;
std::string txEnd; // the detail of the transmission's end or failure; empty until then
bool stopped = false;

void note(bool& flag)
{
    std::lock_guard<std::mutex> hold(lock);
    flag = true;
    changed.notify_all();
}

void noteEnd(const char* kind, const char* detail)
{
    std::lock_guard<std::mutex> hold(lock);
    if (txEnd.empty())
        txEnd = std::string(kind) + " " + (detail != nullptr ? detail : "");
    changed.notify_all();
}

// Waits for the condition (under the lock) for up to limit; false after that.
template <class Condition> bool waitFor(Condition condition, std::chrono::seconds limit)
{
    std::unique_lock<std::mutex> hold(lock);
    return changed.wait_for(hold, limit, condition);
}

// JSON string content: the paths come from the test's own temporary directory, but a quote or a
// backslash in one must not break the text.
std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

int fail(const char* what)
{
    std::fprintf(stderr, "ostrel_file_talker: %s\n", what);
    ostrelShutdown();
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <multicast address> <port> <file> <data directory>\n", argv[0]);
        return 2;
    }
    const std::string address = escaped(argv[1]);
    const std::string port = std::to_string(std::atoi(argv[2]));
    const std::string file = escaped(argv[3]);
    const std::string data = escaped(argv[4]);

    OstrelEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.onEngineStarted = [](const char*) { note(engineStarted); };
    callbacks.onEngineStopped = [](const char*) { note(stopped); };
    callbacks.onGroupConnected = [](const char*, const char*) { note(connected); };
    callbacks.onGroupTxEnded = [](const char*, const char* extra) { noteEnd("ended", extra); };
    callbacks.onGroupTxFailed = [](const char*, const char* extra) { noteEnd("failed", extra); };
    ostrelRegisterEventCallbacks(&callbacks);

    const std::string policy =
        R"({"dataDirectory":")" + data
        + R"(","database":{"type":2},"timelines":{"enabled":false},"networking":{"defaultNic":"lo"},)"
          // A transmission signs nothing: any text serves as the identity the engine requires.
          R"("security":{"certificate":{"certificate":"talker-certificate","key":"talker-key"}},)"
          R"("audio":{"hardwareEnabled":false,"internalRate":8000,"internalChannels":1},)"
          R"("internals":{"watchdog":{"enabled":false},"maxTxSecs":0}})";
    if (ostrelInitialize(policy.c_str(), "{}", "") != 0)
        return fail("the engine was not initialised");
    if (ostrelStart() != 0 || !waitFor([] { return engineStarted; }, std::chrono::seconds(60)))
        return fail("the engine did not start");

    const std::string group = R"({"id":"file-talker","type":1,"interfaceName":"lo","alias":"BOB",)"
                              R"("timeline":{"enabled":false},"audio":{"enabled":false},)"
                              R"("txAudio":{"encoder":1,"framingMs":20},)"
                              R"("rx":{"address":")"
                              + address + R"(","port":)" + port + R"(},"tx":{"address":")" + address + R"(","port":)"
                              + port + "}}";
    if (ostrelCreateGroup(group.c_str()) != 0 || ostrelJoinGroup("file-talker") != 0)
        return fail("the group could not be created and joined");
    if (!waitFor([] { return connected; }, std::chrono::seconds(60)))
        return fail("the group did not connect");

    const std::string params = R"({"priority":3,"alias":"BOB","audioUri":{"uri":"file://)" + file + R"("}})";
    if (ostrelBeginGroupTxAdvanced("file-talker", params.c_str()) != 0)
        return fail("the transmission was not queued");
    if (!waitFor([] { return !txEnd.empty(); }, std::chrono::seconds(120)))
        return fail("the transmission did not end");
    const std::string outcome = txEnd;
    // The end of the file ends the transmission with status 2; anything else is a failure.
    if (outcome.rfind("ended ", 0) != 0 || outcome.find("\"status\":2") == std::string::npos)
        return fail(("the transmission ended badly: " + outcome).c_str());

    ostrelLeaveGroup("file-talker");
    ostrelStop();
    waitFor([] { return stopped; }, std::chrono::seconds(60));
    return ostrelShutdown() == 0 ? 0 : 1;
}
