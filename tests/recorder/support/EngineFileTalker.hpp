// A host of the engine library that plays one audio file into a transmission, as an operator's
// console would: it sees the library through ostrel.h alone. The program of EngineFileTalker.cpp
// runs it beside orld; a test of the library runs it in its own process to see what it reports.
//
// One G.711 mu-law group of 20 ms frames at 8000 Hz mono, joined on "lo"; once it is connected the
// file is transmitted as "BOB". The talk succeeds only when the transmission ended by itself (the
// file played to its end) with every datagram on the wire: onGroupTxEnded with status 2. Any other
// outcome is a failure, with the reason: among them status 3, an end reported while datagrams
// still waited to be sent (a starved sender, or a path closed first), whatever followed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "ostrel.h"

namespace EngineFileTalker {

namespace detail {

inline std::mutex lock;
inline std::condition_variable changed;
inline bool engineStarted = false;
inline bool connected = false;
inline std::string txEnd; // the detail of the transmission's end or failure; empty until then
inline bool stopped = false;

inline void note(bool& flag)
{
    std::lock_guard<std::mutex> hold(lock);
    flag = true;
    changed.notify_all();
}

inline void noteEnd(const char* kind, const char* detail)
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
inline std::string escaped(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

// The status of an end's {"groupTxDetail":{...,"status":N,...}}; 0 when it has none.
inline int endStatus(const std::string& outcome)
{
    const std::size_t at = outcome.find("\"status\":");
    return at == std::string::npos ? 0 : std::atoi(outcome.c_str() + at + 9);
}

} // namespace detail

// Sets the library up, talks the file and shuts the library down: 0 on success, else 1 with the
// reason in why.
inline int talk(const std::string& multicastAddress, int port, const std::string& file,
                const std::string& dataDirectory, std::string& why)
{
    using namespace detail;
    {
        std::lock_guard<std::mutex> hold(lock);
        engineStarted = connected = stopped = false;
        txEnd.clear();
    }
    const auto fail = [&why](const std::string& what) {
        why = what;
        ostrelShutdown();
        return 1;
    };
    OstrelEventCallbacks callbacks;
    std::memset(&callbacks, 0, sizeof callbacks);
    callbacks.onEngineStarted = [](const char*) { note(engineStarted); };
    callbacks.onEngineStopped = [](const char*) { note(stopped); };
    callbacks.onGroupConnected = [](const char*, const char*) { note(connected); };
    callbacks.onGroupTxEnded = [](const char*, const char* extra) { noteEnd("ended", extra); };
    callbacks.onGroupTxFailed = [](const char*, const char* extra) { noteEnd("failed", extra); };
    ostrelRegisterEventCallbacks(&callbacks);

    const std::string address = escaped(multicastAddress);
    const std::string portText = std::to_string(port);
    const std::string policy =
        R"({"dataDirectory":")" + escaped(dataDirectory)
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
                              + address + R"(","port":)" + portText + R"(},"tx":{"address":")" + address
                              + R"(","port":)" + portText + "}}";
    if (ostrelCreateGroup(group.c_str()) != 0 || ostrelJoinGroup("file-talker") != 0)
        return fail("the group could not be created and joined");
    if (!waitFor([] { return connected; }, std::chrono::seconds(60)))
        return fail("the group did not connect");

    const std::string params = R"({"priority":3,"alias":"BOB","audioUri":{"uri":"file://)" + escaped(file) + R"("}})";
    if (ostrelBeginGroupTxAdvanced("file-talker", params.c_str()) != 0)
        return fail("the transmission was not queued");
    if (!waitFor([] { return !txEnd.empty(); }, std::chrono::seconds(120)))
        return fail("the transmission did not end");
    std::string outcome;
    {
        std::lock_guard<std::mutex> hold(lock);
        outcome = txEnd;
    }
    // The end of the file ends the transmission with status 2 once every datagram has left;
    // anything else is a failure.
    if (outcome.rfind("ended ", 0) != 0 || endStatus(outcome) != 2)
        return fail("the transmission ended badly: " + outcome);

    ostrelLeaveGroup("file-talker");
    ostrelStop();
    waitFor([] { return stopped; }, std::chrono::seconds(60));
    if (ostrelShutdown() != 0) {
        why = "the library did not shut down";
        return 1;
    }
    return 0;
}

} // namespace EngineFileTalker
