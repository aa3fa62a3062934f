// Many groups talking at once, one G.711 talker per group: transmissions of `frames` 20 ms frames
// with their trailers one tick after the last frame, `pauseFrames` ticks of silence, then the next
// transmission (new stream, new transmission id). Staggered, group i starts on tick i % 50, so the
// groups' starts spread over the first second.
//
// The groups are dealt over sending threads in contiguous ranges, each thread with a socket of its
// own, so one group's datagrams always leave in order. Each thread keeps its own clock of absolute
// ticks: a tick that starts late is sent at once and the next is due at its own time again, so a
// late wake-up costs no rate in the long run, and no thread waits for another's batch. A tick's
// datagrams are written into the thread's buffer when due and go out in sendmmsg batches; nothing
// is allocated per datagram or kept per transmission but its Transmission.
//
// Over loopback, each multicast datagram is delivered to every receiver inside the sender's
// system call, so the senders carry the receivers' delivery cost as well.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/talker/Talker.hpp"

namespace Talker {

class ManyGroupsTalker {
public:
    using Clock = std::chrono::steady_clock;

    struct Options {
        int frames = 100; // per transmission: 2 s
        int pauseFrames = 50; // ticks between a transmission's trailers and the next one's first frame
        bool staggered = true; // otherwise every group starts on tick 0
        long ticks = 0; // no transmission starts on or after this tick
        // Transmissions under way at `ticks` are finished (trailers included); otherwise sending
        // ends there and they are left as they are.
        bool finishUnderway = false;
        size_t threads = 0; // 0: one per groupsPerThread groups, at most one per core
        uint32_t seed = 1;
        const char* interfaceAddress = "127.0.0.1";
    };

    // A transmission whose trailers were sent, with the samples its frames carried.
    struct Finished {
        uint32_t txId = 0;
        uint64_t samples = 0;
    };

    // Where a sending thread spent its time.
    struct ThreadFigures {
        size_t groups = 0;
        long ticks = 0;
        double cpuSecs = 0; // the thread's CPU time, the kernel's delivery included
        double sendSecs = 0; // wall time inside sendmmsg
        long lateTicks = 0; // ticks whose time had passed when the previous one was sent
        double maxLateMs = 0; // the most a tick started behind its time, for those
        double maxOversleepMs = 0; // the most a sleep to a tick ran past it
    };

    struct Figures {
        uint64_t scheduled = 0; // datagrams due in the ticks that ran
        uint64_t sent = 0;
        uint64_t transmissions = 0; // finished ones
        double nominalSecs = 0; // ticks run times the period
        double elapsedSecs = 0; // from the first tick to the last batch sent
        std::vector<Finished> finished;
        Clock::time_point lastTrailer{};
        std::vector<ThreadFigures> threads;

        double nominalRate() const { return nominalSecs > 0 ? static_cast<double>(scheduled) / nominalSecs : 0; }
        double achievedRate() const { return elapsedSecs > 0 ? static_cast<double>(sent) / elapsedSecs : 0; }
    };

    static constexpr size_t groupsPerThread = 1000;

    // The many-groups runs' addressing: group i on 239.20.<i / 250>.<i % 250 + 1>, port 30000 + i
    // (from 2,769 groups on, ports of the system's ephemeral range).
    static std::string groupAddress(size_t i);
    static uint16_t groupPort(size_t i);
    static std::vector<sockaddr_in> groupDestinations(size_t count);

    // One destination per group.
    ManyGroupsTalker(std::vector<sockaddr_in> destinations, const Options& options);
    ~ManyGroupsTalker();
    ManyGroupsTalker(const ManyGroupsTalker&) = delete;
    ManyGroupsTalker& operator=(const ManyGroupsTalker&) = delete;

    // False when a socket could not be made.
    bool ok() const;
    size_t threadCount() const { return threads_.size(); }

    // Starts the threads on a common first tick, which is returned.
    Clock::time_point start();
    // No tick begins after this call.
    void stop() { stopping_.store(true, std::memory_order_relaxed); }
    // Waits for the threads to end (`ticks` reached or stop()) and sums what they did.
    Figures wait();

private:
    struct Group {
        Transmission transmission;
        long startTick = 0; // tick of the current transmission's first frame
        bool done = false;
    };

    struct Thread {
        size_t first = 0, end = 0; // the groups [first, end)
        Sender socket;
        std::vector<uint8_t> buffer; // a slot of slotBytes per datagram of a tick
        std::vector<mmsghdr> messages;
        std::vector<iovec> vectors;
        std::mt19937 random;
        uint64_t scheduled = 0, sent = 0;
        std::vector<Finished> finished;
        Clock::time_point lastTrailer{}, lastSent{};
        ThreadFigures figures;
        std::thread thread;

        Thread(const char* interfaceAddress, uint32_t seed) : socket(interfaceAddress), random(seed) {}
    };

    void run(Thread& t);
    // Writes group g's datagrams due on `tick` into t's buffer from slot n on; the next free slot.
    size_t schedule(Thread& t, size_t g, long tick, size_t n);
    void next(Thread& t, Group& group, long tick);
    size_t sendAll(Thread& t, size_t count);

    const Options options_;
    const std::vector<sockaddr_in> destinations_;
    std::vector<Group> groups_;
    std::vector<std::unique_ptr<Thread>> threads_;
    size_t slotBytes_ = 0;
    Clock::time_point start_{};
    std::atomic<bool> stopping_{false};
};

} // namespace Talker
