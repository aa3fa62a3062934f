// The transaction ids of one relay link: hands them out, remembers until when an answer is due,
// forgets a transaction when its answer arrives and reports those whose time ran out. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "shared/text/IClock.hpp"

class TransactionManager {
public:
    // Called once per expired transaction with its id and the user pointer given to begin; the
    // result is not used.
    using Callback = bool (*)(std::uint32_t transactionId, void* user);
    // null: the process's monotonic clock.
    explicit TransactionManager(IClock* clock = nullptr);
    // Replaces the clock (null: the process's) before any transaction begins.
    void setClock(IClock* value);
    // Forgets pending transactions without calling them back.
    virtual ~TransactionManager();
    TransactionManager(const TransactionManager&) = delete;
    TransactionManager& operator=(const TransactionManager&) = delete;

    // A new id: never 0 and never one still pending; due timeoutMs from now.
    std::uint32_t begin(Callback callback, void* user, std::uint32_t timeoutMs);
    // Forgets the transaction; nothing when it is not pending.
    void complete(std::uint32_t transactionId);
    // Forgets every pending transaction; ids keep counting on.
    void reset();
    // Forgets every transaction whose deadline is not after now and calls it back, in ascending id
    // order. The callbacks run after the lock is released, so one may use this manager again.
    void checkTimeouts();

    std::size_t pendingCount() const;

protected:
    // The last id handed out.
    std::uint32_t counter = 0; // guarded by mutex

private:
    struct Entry {
        std::uint32_t id;
        Callback callback;
        void* user;
        std::uint64_t deadline;
    };

    std::uint64_t now() const;

    IClock* clock; // never null
    mutable std::mutex mutex;
    std::map<std::uint32_t, Entry> pending; // guarded by mutex
};
