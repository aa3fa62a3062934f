#include "shared/tasks/CallGate.hpp"

namespace {

// The gates a thread is inside, each with its depth (a callback that calls back in). Calls nest a
// few deep at most; a thread that would need more is refused rather than tracked wrongly.
struct OwnPass {
    const CallGate* gate = nullptr;
    int depth = 0;
};
constexpr int ownPassSlots = 8;
thread_local OwnPass ownPasses[ownPassSlots];

OwnPass* findOwnPass(const CallGate* gate)
{
    for (OwnPass& pass : ownPasses) {
        if (pass.gate == gate)
            return &pass;
    }
    return nullptr;
}

} // namespace

bool CallGate::enter()
{
    if (closed.load())
        return false;
    OwnPass* own = findOwnPass(this);
    if (own == nullptr)
        own = findOwnPass(nullptr);
    if (own == nullptr)
        return false;
    callsUnderWay.fetch_add(1);
    // A close that began meanwhile either sees this call and waits for it, or this call sees it.
    if (closed.load()) {
        endCall();
        return false;
    }
    own->gate = this;
    ++own->depth;
    return true;
}

void CallGate::leave()
{
    if (OwnPass* own = findOwnPass(this); own != nullptr && --own->depth == 0)
        own->gate = nullptr;
    endCall();
}

void CallGate::endCall()
{
    callsUnderWay.fetch_sub(1);
    if (closed.load()) {
        const std::lock_guard<std::mutex> hold(mutex);
        callLeft.notify_all();
    }
}

int CallGate::ownCalls() const
{
    const OwnPass* own = findOwnPass(this);
    return own == nullptr ? 0 : own->depth;
}

void CallGate::refuse()
{
    closed.store(true);
}

void CallGate::waitForCallsUnderWay()
{
    const int own = ownCalls();
    std::unique_lock<std::mutex> hold(mutex);
    callLeft.wait(hold, [&] { return callsUnderWay.load() <= own; });
}

bool CallGate::waitForCallsUnderWay(std::chrono::milliseconds limit)
{
    const int own = ownCalls();
    std::unique_lock<std::mutex> hold(mutex);
    return callLeft.wait_for(hold, limit, [&] { return callsUnderWay.load() <= own; });
}
