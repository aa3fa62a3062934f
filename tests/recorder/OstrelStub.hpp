// A stand-in for the engine library's exports that records every call and lets a test raise the
// engine's events through the callback table the recorder registered.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "recorder/OstrelApi.hpp"

// Replaces the process-wide function table with lambdas that note calls as text and answer with
// results the test sets beforehand. The constructor saves the real table and installs the stub's,
// and the destructor puts the saved one back, so the stub must outlive the code that calls through
// it. One stub may exist at a time, because the lambdas find it through a single static pointer.
// Events run on the thread that raises them, through the callback table registered last.
struct OstrelStub {
    // Guards calls alone; the strings, the callback table and the results are read and written
    // without it.
    std::mutex mutex;
    std::vector<std::string> calls; // "create <json>", "delete <id>", "join <id>", ...
    std::string policyJson;
    std::string fipsJson;
    OrlEventCallbacks table;
    int initializeResult = 0;
    int startResult = 0;
    int stopResult = 0;
    int createResult = 0;
    int joinResult = 0;
    int openCertStoreResult = 0;
    int fipsResult = 0;
    // False makes a successful stop return 0 with no stopped event, so a test can withhold that
    // event or raise it later.
    bool stoppedEventOnStop = true;
    // The four counters are atomic, so a test can change them while another thread reads them
    // through the table.
    std::atomic<uint64_t> saveFailures{0};
    std::atomic<uint64_t> rowsUnwritten{0};
    std::atomic<uint64_t> groomedRowsWaiting{0};
    std::atomic<uint64_t> rebuildWaiting{0};

    static OstrelStub*& current()
    {
        static OstrelStub* stub = nullptr;
        return stub;
    }

    void record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // The swap empties the list under the lock, so each call is handed out once and the next take
    // starts after it.
    std::vector<std::string> takeCalls()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // Only group-topology calls, in order.
    std::vector<std::string> takeGroupCalls()
    {
        std::vector<std::string> out;
        // Takes the whole list, so other calls are dropped too: from "start", "create {}", "join
        // a" it returns the last two, and "start" is gone for later takes.
        for (std::string& call : takeCalls())
            if (call.rfind("create ", 0) == 0 || call.rfind("delete ", 0) == 0 || call.rfind("join ", 0) == 0)
                out.push_back(std::move(call));
        return out;
    }

    void raiseEngine(size_t slot)
    {
        // An event with no registered callback is skipped; slot must be a valid index into the
        // table.
        if (auto* cb = reinterpret_cast<OstrelPayloadCallback>(table.slots[slot]))
            cb("");
    }
    void raiseGroup(size_t slot, const char* id)
    {
        if (auto* cb = reinterpret_cast<OstrelGroupCallback>(table.slots[slot]))
            cb(id, "{}");
    }
    // An event with a payload, as the asset events are.
    void raiseGroupPayload(size_t slot, const char* id, const char* payload)
    {
        using Callback = void (*)(const char*, const char*, const char*);
        if (auto* cb = reinterpret_cast<Callback>(table.slots[slot]))
            cb(id, payload, "");
    }

    OstrelApi api()
    {
        // Lambdas without captures convert to plain function pointers, which is why each reaches
        // the stub through current().
        OstrelApi a;
        a.initialize = [](const char* policy, const char*, const char*) {
            OstrelStub* s = current();
            s->record("initialize");
            s->policyJson = policy != nullptr ? policy : "";
            return s->initializeResult;
        };
        a.start = [] {
            OstrelStub* s = current();
            s->record("start");
            // The started event arrives before start returns, and record has released the lock by
            // then, so the callback may call the table again.
            if (s->startResult == 0)
                s->raiseEngine(OrlEventCallbacks::onEngineStarted);
            return s->startResult;
        };
        a.stop = [] {
            OstrelStub* s = current();
            s->record("stop");
            if (s->stopResult == 0 && s->stoppedEventOnStop)
                s->raiseEngine(OrlEventCallbacks::onEngineStopped);
            return s->stopResult;
        };
        a.shutdown = [] {
            current()->record("shutdown");
            return 0;
        };
        a.registerEventCallbacks = [](const void* table) {
            // Copies the table, so the caller's may go away afterwards; the registration itself is
            // not added to calls.
            current()->table = *static_cast<const OrlEventCallbacks*>(table);
            return 0;
        };
        a.createGroup = [](const char* json) {
            // Recorded before the result is returned, so a refused create still shows in calls.
            current()->record(std::string("create ") + json);
            return current()->createResult;
        };
        a.deleteGroup = [](const char* id) {
            current()->record(std::string("delete ") + id);
            return 0;
        };
        a.joinGroup = [](const char* id) {
            // Joining raises no event, even on success; a test reports the connection itself with
            // raiseGroup.
            current()->record(std::string("join ") + id);
            return current()->joinResult;
        };
        a.openCertStore = [](const char* file, const char*) {
            current()->record(std::string("openCertStore ") + file);
            return current()->openCertStoreResult;
        };
        a.setFipsCrypto = [](const char* json) {
            current()->fipsJson = json;
            current()->record("setFipsCrypto");
            return current()->fipsResult;
        };
        a.getTimelineSaveFailures = [](uint64_t* failed) {
            *failed = current()->saveFailures.load();
            return 0;
        };
        a.getTimelineRowsUnwritten = [](uint64_t* rows) {
            *rows = current()->rowsUnwritten.load();
            return 0;
        };
        a.getTimelineIndexWaits = [](uint64_t* groomed, uint64_t* rebuild) {
            *groomed = current()->groomedRowsWaiting.load();
            *rebuild = current()->rebuildWaiting.load();
            return 0;
        };
        a.setLogLevel = [](int) { return 0; };
        a.getVersion = [] { return "0.0.0-test"; };
        return a;
    }

    OstrelStub()
    {
        // Set before the table is swapped, so no stubbed function can run while the pointer is
        // null.
        current() = this;
        saved = ostrelApi();
        ostrelApi() = api();
    }
    ~OstrelStub()
    {
        ostrelApi() = saved;
        current() = nullptr;
    }
    OstrelStub(const OstrelStub&) = delete;
    OstrelStub& operator=(const OstrelStub&) = delete;

private:
    OstrelApi saved;
};
