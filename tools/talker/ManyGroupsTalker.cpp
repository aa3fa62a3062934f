/*
 * Sends many simulated transmissions at once from several threads that keep to one common tick
 * grid. The constructor deals out the groups and sizes each thread's buffers; start() then sets
 * the first tick and launches run() for each range. On every tick run() has schedule() fill
 * message slots for its groups, and sendAll() passes them to the kernel. A thread changes only its
 * own Thread and its own range of groups_, so no locks are needed. wait() belongs after start()
 * and gathers the totals.
 */
#include "tools/talker/ManyGroupsTalker.hpp"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>

namespace Talker {

namespace {

// sendmmsg takes at most this many messages a call (UIO_MAXIOV).
constexpr size_t maxBatch = 1024;

double threadCpuSecs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double millis(ManyGroupsTalker::Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

std::string ManyGroupsTalker::groupAddress(size_t i)
{
    return "239.20." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

uint16_t ManyGroupsTalker::groupPort(size_t i)
{
    return static_cast<uint16_t>(30000 + i);
}

std::vector<sockaddr_in> ManyGroupsTalker::groupDestinations(size_t count)
{
    std::vector<sockaddr_in> out;
    for (size_t i = 0; i < count; ++i)
        out.push_back(Sender::destination(groupAddress(i).c_str(), groupPort(i)));
    return out;
}

ManyGroupsTalker::ManyGroupsTalker(std::vector<sockaddr_in> destinations, const Options& options)
    : options_(options), destinations_(std::move(destinations)), groups_(destinations_.size())
{
    size_t count = options_.threads;
    if (count == 0) {
        const size_t cores = std::max(1u, std::thread::hardware_concurrency());
        // Rounds up: 2500 groups ask for (2500 + 999) / 1000 = 3 threads, or fewer on a machine
        // with fewer cores.
        count = std::min((groups_.size() + groupsPerThread - 1) / groupsPerThread, cores);
    }
    // With no groups, the inner max keeps clamp's upper bound from falling below its lower one.
    count = std::clamp<size_t>(count, 1, std::max<size_t>(1, groups_.size()));
    Transmission shape;
    shape.frames = options_.frames;
    slotBytes_ = (maxDatagramBytes(shape) + 63) / 64 * 64;
    const size_t perTick = static_cast<size_t>(std::max(1, shape.trailers));
    for (size_t i = 0; i < count; ++i) {
        auto t = std::make_unique<Thread>(options_.interfaceAddress, options_.seed * 7919u + static_cast<uint32_t>(i));
        // Multiplying before dividing leaves no gap or overlap: 10 groups on 3 threads give [0,
        // 3), [3, 6) and [6, 10).
        t->first = groups_.size() * i / count;
        t->end = groups_.size() * (i + 1) / count;
        // The trailer tick is the fullest: every group of the thread may end at once.
        const size_t slots = (t->end - t->first) * perTick;
        // schedule() writes to slot n without a bounds check, so all three vectors must hold the
        // fullest tick from the start.
        t->buffer.resize(slots * slotBytes_);
        t->messages.resize(slots);
        t->vectors.resize(slots);
        // The sender's IP identification is taken from a counter all sockets share; with the
        // don't-fragment bit, which loopback never needs cleared, the threads do not contend
        // for it.
        const int probe = IP_PMTUDISC_DO;
        ::setsockopt(t->socket.fd(), IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
        for (size_t g = t->first; g < t->end; ++g)
            next(*t, groups_[g], options_.staggered ? static_cast<long>(g % 50) : 0);
        t->figures.groups = t->end - t->first;
        threads_.push_back(std::move(t));
    }
}

ManyGroupsTalker::~ManyGroupsTalker()
{
    // Without the flag, the joins would last until the threads ended by themselves. Destroying a
    // std::thread that is still joinable would terminate the process.
    stop();
    for (auto& t : threads_)
        if (t->thread.joinable())
            t->thread.join();
}

bool ManyGroupsTalker::ok() const
{
    return std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t->socket.ok(); });
}

ManyGroupsTalker::Clock::time_point ManyGroupsTalker::start()
{
    // A little ahead, so that every thread is waiting when the first tick is due.
    start_ = Clock::now() + std::chrono::milliseconds(5);
    // The threads read start_ without a lock, which works because it is set before they are
    // created.
    for (auto& t : threads_)
        t->thread = std::thread([this, &t] { run(*t); });
    return start_;
}

void ManyGroupsTalker::next(Thread& t, Group& group, long tick)
{
    group.transmission = randomTransmission(t.random);
    group.transmission.frames = options_.frames;
    group.startTick = tick;
}

// With 100 frames, a pause of 50 and start tick 7, ticks 7 to 106 yield one datagram each, tick
// 107 yields the trailers, and the next transmission starts on tick 107 + 1 + 50 = 158. A group
// that is pausing or done returns n unchanged.
size_t ManyGroupsTalker::schedule(Thread& t, size_t g, long tick, size_t n)
{
    Group& group = groups_[g];
    const long frame = tick - group.startTick;
    if (group.done || frame < 0 || frame > options_.frames)
        return n;
    const Transmission& tx = group.transmission;
    const size_t first = static_cast<size_t>(frame);
    const size_t end = frame < options_.frames ? first + 1 : datagramCount(tx);
    for (size_t k = first; k < end; ++k, ++n) {
        uint8_t* slot = t.buffer.data() + n * slotBytes_;
        t.vectors[n].iov_base = slot;
        t.vectors[n].iov_len = writeDatagram(tx, k, slot);
        t.messages[n] = mmsghdr{};
        t.messages[n].msg_hdr.msg_name = const_cast<sockaddr_in*>(&destinations_[g]);
        t.messages[n].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        t.messages[n].msg_hdr.msg_iov = &t.vectors[n];
        t.messages[n].msg_hdr.msg_iovlen = 1;
    }
    if (frame == options_.frames) {
        // Written out, so the next transmission may replace it now.
        t.finished.push_back({tx.txId, static_cast<uint64_t>(tx.frames) * static_cast<uint64_t>(tx.frameBytes)});
        const long nextTick = tick + 1 + options_.pauseFrames;
        if (nextTick < options_.ticks)
            next(t, group, nextTick);
        else
            group.done = true;
    }
    return n;
}

// sendmmsg may send only part of a batch, and reports an error only when the first message fails.
// If index 3 of 10 fails, the calls return 3, then -1, then 6, and 9 count as sent.
size_t ManyGroupsTalker::sendAll(Thread& t, size_t count)
{
    size_t done = 0, sent = 0;
    while (done < count) {
        const auto n = static_cast<unsigned>(std::min(maxBatch, count - done));
        const int result = ::sendmmsg(t.socket.fd(), &t.messages[done], n, 0);
        if (result > 0) {
            done += static_cast<size_t>(result);
            sent += static_cast<size_t>(result);
        } else {
            ++done; // the first of the batch failed: the others still go
        }
    }
    return sent;
}

void ManyGroupsTalker::run(Thread& t)
{
    const double cpuStart = threadCpuSecs();
    // Groups in this range that are not yet done; with finishUnderway the loop ends when this
    // reaches zero, not at a fixed tick.
    size_t running = t.end - t.first;
    for (long tick = 0; !stopping_.load(std::memory_order_relaxed); ++tick) {
        if (options_.finishUnderway ? running == 0 : tick >= options_.ticks)
            break;
        const Clock::time_point due = start_ + tick * framePeriod;
        const Clock::time_point before = Clock::now();
        if (before < due) {
            std::this_thread::sleep_until(due);
            t.figures.maxOversleepMs = std::max(t.figures.maxOversleepMs, millis(Clock::now() - due));
        } else if (tick > 0) {
            ++t.figures.lateTicks;
            t.figures.maxLateMs = std::max(t.figures.maxLateMs, millis(before - due));
        }
        const size_t finishedBefore = t.finished.size();
        size_t n = 0;
        for (size_t g = t.first; g < t.end; ++g) {
            // done is never cleared once set, so comparing it before and after counts each group's
            // end exactly once.
            const bool wasDone = groups_[g].done;
            n = schedule(t, g, tick, n);
            running -= !wasDone && groups_[g].done ? 1 : 0;
        }
        t.scheduled += n;
        const Clock::time_point sendStart = Clock::now();
        t.sent += sendAll(t, n);
        t.lastSent = Clock::now();
        t.figures.sendSecs += std::chrono::duration<double>(t.lastSent - sendStart).count();
        // schedule() records a finished transmission before its trailers go out, so the time is
        // taken only after sendAll().
        if (t.finished.size() != finishedBefore)
            t.lastTrailer = t.lastSent;
        t.figures.ticks = tick + 1;
    }
    t.figures.cpuSecs = threadCpuSecs() - cpuStart;
}

ManyGroupsTalker::Figures ManyGroupsTalker::wait()
{
    Figures out;
    for (auto& t : threads_) {
        // The counters below are plain fields, so they may be read only once the thread has ended.
        if (t->thread.joinable())
            t->thread.join();
        out.scheduled += t->scheduled;
        out.sent += t->sent;
        out.transmissions += t->finished.size();
        out.finished.insert(out.finished.end(), t->finished.begin(), t->finished.end());
        out.lastTrailer = std::max(out.lastTrailer, t->lastTrailer);
        // The threads run side by side, so the longest time counts, not the sum.
        out.nominalSecs =
            std::max(out.nominalSecs, std::chrono::duration<double>(framePeriod * t->figures.ticks).count());
        // A thread stopped before its first tick never set lastSent, so it has no elapsed time to
        // offer.
        if (t->figures.ticks > 0)
            out.elapsedSecs = std::max(out.elapsedSecs, std::chrono::duration<double>(t->lastSent - start_).count());
        out.threads.push_back(t->figures);
    }
    return out;
}

} // namespace Talker
