// Polling helpers for tests of thread-owning components: wait for a condition with a generous
// limit instead of sleeping a fixed time and hoping the other thread was scheduled meanwhile.
#pragma once

#include <chrono>
#include <thread>

// Waits until predicate holds or limit has passed; returns the predicate's last value.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return predicate();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
