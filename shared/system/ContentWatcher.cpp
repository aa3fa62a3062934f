#include "shared/system/ContentWatcher.hpp"

#include <limits>
#include <sys/stat.h>

#include "shared/logging/Logger.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/CommandRunner.hpp"

namespace {

constexpr const char* logTag = "ContentWatcher";

} // namespace

ContentWatcher::~ContentWatcher()
{
    stop();
}

void ContentWatcher::start(const std::string& watchedName, int32_t interval, void* ownerPointer, Callback cb)
{
    if (onWatcherThread() || running.load() || thread.joinable()) {
        getLogger()->e(logTag, "{%p} start() while running for '%s'", static_cast<void*>(this), name.c_str());
        return;
    }
    name = watchedName;
    intervalSeconds = interval;
    owner = ownerPointer;
    callback = std::move(cb);
    seenBefore = false;
    lastModified = {};
    lastSize = 0;
    completedSignal.reset();
    wakeSignal.reset();
    running.store(true);
    thread = std::thread(&ContentWatcher::run, this);
}

void ContentWatcher::stop()
{
    if (onWatcherThread()) {
        // Joining would wait for the calling thread itself; the loop ends after this look.
        getLogger()->e(logTag, "{%p} stop() called from the watcher's own callback", static_cast<void*>(this));
        running.store(false);
        return;
    }
    if (!thread.joinable())
        return;
    running.store(false);
    wakeSignal.notify();
    completedSignal.wait();
    thread.join();
    // Thread ids are reused once a thread has been joined.
    workerId = std::thread::id();
}

bool ContentWatcher::onWatcherThread() const
{
    return workerId.load() == std::this_thread::get_id();
}

void ContentWatcher::run()
{
    workerId = std::this_thread::get_id();
    platformSetThreadName("contentWatcher");
    getLogger()->d(logTag, "started for '%s'", name.c_str());
    const int64_t waitMs = static_cast<int64_t>(intervalSeconds) * 1000;
    do {
        poll();
        if (!running.load())
            break;
        if (waitMs > 0)
            wakeSignal.waitFor(static_cast<int>(std::min<int64_t>(waitMs, std::numeric_limits<int>::max())));
        else
            wakeSignal.wait();
    } while (running.load());
    completedSignal.notify();
    getLogger()->d(logTag, "completed for '%s'", name.c_str());
}

void ContentWatcher::poll()
{
    if (!name.empty() && name[0] == '@')
        pollCommand();
    else
        pollFile();
}

void ContentWatcher::pollCommand()
{
    // A failed or timed-out command yields the empty text, handed over like any other output;
    // the owner ignores empty output.
    const std::string output = Utils::runCommand(getLogger(), logTag, name.substr(1), commandTimeoutMs);
    callback(this, ntChanged, owner, output.data(), output.size());
}

void ContentWatcher::pollFile()
{
    struct stat status;
    if (stat(name.c_str(), &status) != 0) {
        getLogger()->w(logTag, "stat() failed for '%s'", name.c_str());
        return;
    }
    // Nanoseconds and size both count: two writes within one second differ in at least one of
    // them on any file system with fine timestamps.
    const bool same = seenBefore && status.st_mtim.tv_sec == lastModified.tv_sec
                      && status.st_mtim.tv_nsec == lastModified.tv_nsec && status.st_size == lastSize;
    if (!same) {
        if (!seenBefore) {
            getLogger()->d(logTag, "'%s' changed for the first time", name.c_str());
            callback(this, ntFirstSeen, owner, nullptr, 0);
        } else {
            getLogger()->d(logTag, "'%s' changed", name.c_str());
            callback(this, ntChanged, owner, nullptr, 0);
        }
    }
    seenBefore = true;
    lastModified = status.st_mtim;
    lastSize = status.st_size;
}
