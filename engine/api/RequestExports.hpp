// The one pattern behind every queued request export: gate, copies, one debug line, a task named
// after the export on "apiCallQ" (or the pacer's topology lane) that calls the engine with the
// copies when it runs.
//
//     return RequestExports::queue("ostrelJoinGroup", Gate::started, Route::topologyLane, [&] {
//         std::string id = RequestExports::copyText(groupId);
//         RequestExports::logLine("ostrelJoinGroup(%s)", id.c_str());
//         return RequestExports::Prepared::of([id = std::move(id)](IRequestEngine& engine) {
//             engine.joinGroup(id.c_str());
//         });
//     });
#pragma once

#include <cstdarg>
#include <exception>
#include <string>
#include <utility>

#include "engine/api/InterfaceFrame.hpp"
#include "engine/api/RequestEngine.hpp"
#include "shared/tasks/TaskExecutor.hpp"

namespace RequestExports {

enum class Gate { initialized, started };
enum class Route {
    apiCallQueue, // back of "apiCallQ"
    apiCallQueueFront, // front of "apiCallQ", ahead of the requests already waiting
    topologyLane, // the pacer's lane 1, in front of "apiCallQ"
};

// What an export made after the gate: a task to queue, or the result to return at once.
struct Prepared {
    int result = arOk;
    TaskExecutor::Task task;

    static Prepared fail(int code) { return Prepared{code, nullptr}; }
    // The call is made on "apiCallQ" with the engine of that moment.
    template <class Call> static Prepared of(Call&& call)
    {
        return Prepared{arOk, [call = std::forward<Call>(call)]() mutable {
                            if (IRequestEngine* engine = Interface::requestEngine())
                                call(*engine);
                        }};
    }
};

// A null text becomes empty.
inline std::string copyText(const char* text)
{
    return text == nullptr ? std::string() : std::string(text);
}

// The export's debug line under the interface's tag, formatted only when debug lines are written.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Hands the task to its route: 0 when taken, -4 (with a warning naming the export) when not.
int submit(const char* exportName, Route route, TaskExecutor::Task task);

int checkGate(const char* exportName, Gate gate);

// Called as a new "apiCallQ" is made: its refusals start with none held back.
void startRefusalLines();

// A hold on the process's state, the gate, then prepare (copies, debug line, task), then submit.
// Nothing thrown leaves: a failed allocation gives -4.
template <class Prepare> int queue(const char* exportName, Gate gate, Route route, Prepare&& prepare) noexcept
{
    try {
        const Interface::GlobalsHold hold;
        if (!hold)
            return arNotInitialized;
        const int gated = checkGate(exportName, gate);
        if (gated != arOk)
            return gated;
        Prepared prepared = prepare();
        if (prepared.result != arOk)
            return prepared.result;
        return submit(exportName, route, std::move(prepared.task));
    } catch (const std::exception&) {
        return arGeneralFailure;
    } catch (...) {
        return arGeneralFailure;
    }
}

} // namespace RequestExports
