// Polling helpers for tests of thread-owning components: wait for a condition with a generous
// limit instead of sleeping a fixed time and hoping the other thread was scheduled meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

// How long a wait gives up after by default: far beyond what any state takes to come about on an
// idle machine, and still enough on one loaded a hundred times over. Only a test that is failing
// waits it out.
inline constexpr std::chrono::milliseconds eventuallyDefaultLimit{60000};

// Waits until predicate holds or limit has passed; returns the predicate's last value.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = eventuallyDefaultLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// For a condition reached through many steps whose total time grows with the machine's load (a
// chain of disk syncs, say): waits until predicate holds, giving up only once progress() (a count
// that grows with each step) has stood still for stallLimit. Returns the predicate's last value.
template <typename Predicate, typename Progress>
bool eventuallyWhileProgressing(Predicate predicate, Progress progress,
                                std::chrono::milliseconds stallLimit = eventuallyDefaultLimit)
{
    auto seen = progress();
    auto deadline = std::chrono::steady_clock::now() + stallLimit;
    while (!predicate()) {
        const auto now = progress();
        if (now != seen) {
            seen = now;
            deadline = std::chrono::steady_clock::now() + stallLimit;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            return predicate();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// For a call that must not hang (a stop, a detach): runs it on a thread of its own and says whether
// it came back within limit. Only a call that hangs waits the limit out; then release() (a driven
// clock let run, say) may end what holds it, and the call is joined either way, so that it ends
// before the objects it uses go.
inline bool returnsWithin(const std::function<void()>& call, std::chrono::milliseconds limit = eventuallyDefaultLimit,
                          const std::function<void()>& release = {})
{
    std::atomic<bool> returned{false};
    std::thread calling([&] {
        call();
        returned.store(true);
    });
    const bool prompt = eventually([&] { return returned.load(); }, limit);
    if (!prompt && release)
        release();
    calling.join();
    return prompt;
}
