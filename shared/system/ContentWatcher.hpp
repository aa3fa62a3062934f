// A thread ("contentWatcher") that looks at a file, or runs a command, every interval and calls
// back: for a file when its modification time or size changed (type 0 the first time it is seen,
// 1 after that), for a name beginning with "@" with the output of the command that follows it,
// at every look whether or not the output changed (the owner compares).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <sys/types.h>
#include <thread>

#include "shared/tasks/OstrelSemaphore.hpp"

class ContentWatcher {
public:
    enum NotificationType_t : int {
        ntFirstSeen = 0, // a file seen for the first time
        ntChanged = 1, // a file changed, and every delivery of a command's output
    };

    // data and length: the command's output (not NUL-terminated), or null and 0 for a file.
    using Callback = std::function<void(ContentWatcher* watcher, NotificationType_t type, void* owner, const void* data,
                                        size_t length)>;

    static constexpr int64_t commandTimeoutMs = 15000;

    ContentWatcher() = default;
    ContentWatcher(const ContentWatcher&) = delete;
    ContentWatcher& operator=(const ContentWatcher&) = delete;
    virtual ~ContentWatcher();

    // Looks at once and then every intervalSeconds (0 or less: no further looks until stop). Not
    // while the watcher runs: stop it first.
    void start(const std::string& name, int32_t intervalSeconds, void* owner, Callback callback);
    // Finishes a look in progress (a command included), ends and joins the thread. Not from the
    // callback.
    void stop();

    bool isRunning() const { return running.load(); }

private:
    void run();
    bool onWatcherThread() const;
    void poll();
    void pollCommand();
    void pollFile();

    std::string name;
    void* owner = nullptr;
    int32_t intervalSeconds = 0;
    std::atomic<bool> running{false};
    Callback callback;
    std::thread thread;
    // Written by the thread itself first thing (the std::thread object may still be being
    // assigned then), so that a call from the callback can be told apart; cleared after the join.
    std::atomic<std::thread::id> workerId{};
    OstrelSemaphore completedSignal;
    OstrelSemaphore wakeSignal;

    // What the last successful look at the file saw; only the watcher's thread uses these.
    bool seenBefore = false;
    struct timespec lastModified = {};
    off_t lastSize = 0;
};
