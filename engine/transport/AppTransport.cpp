#include "engine/transport/AppTransport.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <system_error>

#include "shared/Utils.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/IBuffer.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/net/OutboundGate.hpp"
#include "shared/packets/IPooledPacket.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

namespace {

constexpr const char* tag = "AppTrans";
constexpr const char* readerTag = "Engine";

} // namespace

// What became of the datagrams handed over, numbered 1, 2 ... in the order they were. One is settled
// once the device took it or it was lost (dropped, discarded, refused by the device, or in a write
// a close gave up on). A mark stands for the datagrams handed over since the mark before it: it is
// passed once they are all settled and none of them was lost. The last few marks keep their own
// flag (the owner asks about its latest); an older one counts every loss up to it.
struct AppTransport::Ledger {
    struct Mark {
        std::uint64_t after = 0; // the mark before
        std::uint64_t upTo = 0;
        bool lost = false;
    };
    static constexpr std::size_t markCount = 4;

    std::mutex lock;
    std::uint64_t handed = 0; // under lock
    std::uint64_t unsettledFrom = 0; // under lock: the first datagram queued or being written; 0: none
    Mark marks[markCount]; // under lock: the latest ones, newest at latest
    std::size_t latest = 0; // under lock
    bool lostPastMarks = false; // under lock: one handed over after the latest mark was lost
    std::uint64_t firstLost = 0; // under lock: 0: none
    std::atomic<std::uint64_t> dropped{0};

    std::uint64_t handOver()
    {
        const std::lock_guard<std::mutex> hold(lock);
        return ++handed;
    }
    // Caller holds lock.
    void lose(std::uint64_t first, std::uint64_t last)
    {
        if (firstLost == 0 || first < firstLost)
            firstLost = first;
        if (last > marks[latest].upTo)
            lostPastMarks = true;
        for (Mark& mark : marks) {
            if (first <= mark.upTo && last > mark.after)
                mark.lost = true;
        }
    }
    void loseOne(std::uint64_t sequence)
    {
        const std::lock_guard<std::mutex> hold(lock);
        lose(sequence, sequence);
    }
    std::uint64_t takeMark()
    {
        const std::lock_guard<std::mutex> hold(lock);
        const std::uint64_t before = marks[latest].upTo;
        latest = (latest + 1) % markCount;
        marks[latest] = Mark{before, handed, lostPastMarks};
        lostPastMarks = false;
        return handed;
    }
    // What became of the datagrams after `from` up to `to`. A loss is known by the marks that hold
    // it, so one in a mark that reaches into the stretch counts against it: a loss of a stretch
    // beside it can turn a whole stretch's answer into notAllLeft, never the other way.
    IDatagramSocketConnection::OutboundFate fate(std::uint64_t from, std::uint64_t to)
    {
        using Fate = IDatagramSocketConnection::OutboundFate;
        const std::lock_guard<std::mutex> hold(lock);
        if (unsettledFrom != 0 && unsettledFrom <= to)
            return Fate::waiting;
        if (to <= from)
            return Fate::left;
        std::uint64_t oldestKept = marks[latest].upTo;
        for (const Mark& mark : marks) {
            if (mark.upTo == 0)
                continue;
            oldestKept = std::min(oldestKept, mark.after);
            if (mark.lost && mark.upTo > from && mark.after < to)
                return Fate::notAllLeft;
        }
        if (lostPastMarks && to > marks[latest].upTo)
            return Fate::notAllLeft;
        if (from < oldestKept && firstLost != 0 && firstLost <= std::min(to, oldestKept))
            return Fate::notAllLeft;
        return Fate::left;
    }
    bool settled()
    {
        const std::lock_guard<std::mutex> hold(lock);
        return unsettledFrom == 0;
    }
};

// What one start shares with its two threads. A thread that outlives its stop (a host call that
// did not return in time) keeps the run alive, never the transport: everything such a thread
// touches once the host lets it go is the run's own (its buffers, its queue, its locks) or the
// device's, which the run holds. What belongs to the owner (its receiver, the pool a datagram's
// buffer comes from, the packets still queued) is touched only under a lock that the stop takes
// before it returns, and the stop lets go of it there: a thread the host returns later finds none
// of it.
class AppTransport::Run : public HostNetworkDevice::WithdrawalListener {
public:
    Run(RefPtr<HostNetworkDevice> device, std::shared_ptr<Ledger> ledger, IPacketReceiver* receiver,
        std::uint64_t context)
        : device(std::move(device)), ledger(std::move(ledger)), receiver(receiver), context(context)
    {
    }
    // The last reference may go on a thread the stop left behind, after the owner and its pools
    // are gone: by then the stop has released the queue and the buffer held for a read.
    ~Run() override = default;

    // Calls the owner's receiver, unless stop() has let it go.
    template <class Call> void toReceiver(Call call)
    {
        const std::lock_guard<std::recursive_mutex> hold(receiverLock);
        if (receiver != nullptr)
            call(*receiver, context);
    }
    // The reader's buffer for the next datagram, taken from the owner's pool before the host is
    // asked for one: one read when the pool is spent would be a datagram lost, while one left
    // unread stays with the host. False when the owner has no room (or let go): nothing is read.
    bool holdReadBuffer()
    {
        const std::lock_guard<std::recursive_mutex> hold(receiverLock);
        if (receiver == nullptr)
            return false;
        if (heldBuffer != nullptr)
            return true;
        // The reservation and the get that takes it are one step, in a scope of their own: what
        // the scope holds goes back before the lock is let go, never after a late read.
        const BufferPool::BatchScope buffers;
        if (receiver->onPacketReceiverRoom(context, 1) == 0)
            return false;
        heldBuffer = receiver->onPacketReceiverAllocateReferencedBuffer(context, nullptr, readBufferBytes);
        return heldBuffer != nullptr;
    }
    // The datagram the host read into the run's own area goes to the owner in the buffer held for
    // it; nothing when the stop let the owner go meanwhile.
    void deliver(const unsigned char* bytes, int count)
    {
        const std::lock_guard<std::recursive_mutex> hold(receiverLock);
        if (receiver == nullptr || heldBuffer == nullptr)
            return;
        ReferencedBuffer* buffer = heldBuffer;
        heldBuffer = nullptr;
        buffer->assign(bytes, static_cast<std::size_t>(count));
        receiver->onPacketReceived(context, buffer);
    }
    // The buffer held for a read that will not come, back to its pool while the owner is there.
    void releaseReadBuffer()
    {
        const std::lock_guard<std::recursive_mutex> hold(receiverLock);
        if (heldBuffer != nullptr) {
            heldBuffer->release();
            heldBuffer = nullptr;
        }
    }
    // The reader's end, or the stop that did not wait for it: whichever comes first tells.
    void reportDisconnected()
    {
        const std::lock_guard<std::recursive_mutex> hold(receiverLock);
        if (receiver == nullptr || disconnectReported)
            return;
        disconnectReported = true;
        receiver->onPacketReceiverDisconnected(context);
    }
    // The unregistering thread: the owner learns of it now, not when the host lets a read go;
    // what waits for the writer is discarded, and so is whatever the owner sends from now on.
    void onDeviceWithdrawn() override
    {
        noteWithdrawn();
        end();
        discardQueued("as the device was withdrawn");
        reportDisconnected();
    }
    void noteWithdrawn()
    {
        if (!withdrawn.exchange(true))
            getLogger()->w(readerTag, "{%p} device %u was unregistered: the transport is disconnected",
                           static_cast<void*>(this), static_cast<unsigned>(device->id()));
    }
    // Once this returns the run's threads never call the receiver again, nor touch its pool: the
    // buffer held for a read still in the host goes back now.
    void forgetReceiver()
    {
        const std::lock_guard<std::recursive_mutex> hold(receiverLock);
        releaseReadBuffer();
        receiver = nullptr;
    }
    // A thread that stop() left behind: counted on the device until that thread ends.
    void leaveBehind(ThreadState Run::*thread)
    {
        const std::lock_guard<std::mutex> hold(lock);
        ThreadState& state = this->*thread;
        if (!state.ended && !state.leftBehind) {
            state.leftBehind = true;
            device->noteOverdue(1);
        }
    }

    void end()
    {
        const std::lock_guard<std::mutex> hold(lock);
        running = false;
        changed.notify_all();
    }
    // False when the queue is full (the caller keeps the packet, lost).
    bool push(IPooledPacket* packet, std::uint64_t sequence, std::size_t& waiting)
    {
        const std::lock_guard<std::mutex> hold(lock);
        waiting = queued;
        if (queued == writeQueueLimit)
            return false;
        queue[(head + queued) % writeQueueLimit] = {packet, sequence};
        if (++queued == 1)
            changed.notify_all();
        noteUnsettled();
        return true;
    }
    // The next datagram to write, copied into the run's own area and its packet given back to its
    // pool under the lock, so that a stop which releases the queue after this never returns while
    // a packet is still being taken: a write that outlives the stop (and the owner's pools) holds
    // nothing of the owner's. False once the run ended and nothing waits.
    bool pop(std::size_t& size)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return queued > 0 || !running; });
        if (queued == 0)
            return false;
        const Queued next = queue[head];
        head = (head + 1) % writeQueueLimit;
        --queued;
        inWrite = next.sequence;
        size = std::min(next.packet->size(), sizeof writeBuffer);
        std::memcpy(writeBuffer, next.packet->data(), size);
        releasePooledPacket(next.packet);
        noteUnsettled();
        return true;
    }
    // The write pop() began came back: taken by the device or not. Nothing once a close gave up on
    // it (abandonWrite).
    void written(bool taken)
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (inWrite == 0)
            return;
        if (!taken)
            ledger->loseOne(inWrite);
        inWrite = 0;
        noteUnsettled();
    }
    // A close that leaves the writer in the host: its write is not known to have left.
    void abandonWrite()
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (inWrite == 0)
            return;
        ledger->loseOne(inWrite);
        inWrite = 0;
        noteUnsettled();
    }
    // What waits for the writer, given back unsent, counted (on the transport and among the
    // closes' discards) and said in a line; returns how many.
    std::size_t discardQueued(const char* why)
    {
        std::size_t released = 0;
        {
            const std::lock_guard<std::mutex> hold(lock);
            released = queued;
            if (queued > 0) {
                const std::uint64_t first = queue[head].sequence;
                const std::uint64_t last = queue[(head + queued - 1) % writeQueueLimit].sequence;
                while (queued > 0) {
                    releasePooledPacket(queue[head].packet);
                    head = (head + 1) % writeQueueLimit;
                    --queued;
                }
                {
                    const std::lock_guard<std::mutex> account(ledger->lock);
                    ledger->lose(first, last);
                }
                noteUnsettled();
            }
        }
        if (released > 0) {
            ledger->dropped.fetch_add(released);
            CloseBound::countDiscarded(released);
            getLogger()->w(tag, "{%p} device %u: %zu queued datagrams discarded unsent %s", static_cast<void*>(this),
                           static_cast<unsigned>(device->id()), released, why);
        }
        return released;
    }
    // Waits the pause, or less when the run ends meanwhile.
    void pause(int milliseconds)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return !running.load(); });
    }
    // Only the thread's own mark comes off the device: a reader that ends must not clear the
    // mark of a writer still in the host.
    void markEnded(ThreadState Run::*thread)
    {
        const std::lock_guard<std::mutex> hold(lock);
        ThreadState& state = this->*thread;
        state.ended = true;
        changed.notify_all();
        if (state.leftBehind) {
            state.leftBehind = false;
            device->noteOverdue(-1);
        }
    }
    bool hasEnded(ThreadState Run::*thread)
    {
        const std::lock_guard<std::mutex> hold(lock);
        return (this->*thread).ended;
    }

    const RefPtr<HostNetworkDevice> device;
    const std::shared_ptr<Ledger> ledger;
    std::atomic<bool> running{true};
    std::atomic<bool> withdrawn{false};
    OstrelSemaphore readerStarted;
    unsigned char readArea[readBufferBytes]; // reader thread only: the host reads into it
    unsigned char writeBuffer[65536]; // writer thread only (pop() fills it): the largest datagram
    LogThrottle readFailureLines; // reader thread only
    LogThrottle writeFailureLines; // writer thread only
    LogThrottle dropLines; // under lock
    ThreadState reader; // under lock
    ThreadState writer; // under lock
    std::mutex lock;

private:
    struct Queued {
        IPooledPacket* packet;
        std::uint64_t sequence;
    };
    // Under lock: where the first datagram not yet settled is, for the ledger.
    void noteUnsettled()
    {
        const std::lock_guard<std::mutex> hold(ledger->lock);
        ledger->unsettledFrom = inWrite != 0 ? inWrite : queued > 0 ? queue[head].sequence : 0;
    }

    std::condition_variable changed;
    Queued queue[writeQueueLimit] = {};
    std::size_t head = 0;
    std::size_t queued = 0;
    std::uint64_t inWrite = 0; // under lock: the datagram the writer is giving the device; 0: none
    // Held whenever a thread of the run touches what the owner has (its receiver, its pool); the
    // stop takes it to let them go. Recursive: a receiver may stop the transport from its call.
    std::recursive_mutex receiverLock;
    bool disconnectReported = false; // under receiverLock
    IPacketReceiver* receiver; // under receiverLock
    ReferencedBuffer* heldBuffer = nullptr; // under receiverLock: from the owner's pool, for the next read
    const std::uint64_t context;
};

namespace {

// A host that claims more than the buffer holds would have us read past it.
int readFromDevice(HostNetworkDevice& device, unsigned char* buffer, int timeoutMs)
{
    const int count = device.read(buffer, AppTransport::readBufferBytes, timeoutMs);
    if (count > static_cast<int>(AppTransport::readBufferBytes)) {
        getLogger()->e(tag, "device %u read %d bytes into a buffer of %zu", static_cast<unsigned>(device.id()), count,
                       AppTransport::readBufferBytes);
        return -1;
    }
    return count;
}

} // namespace

AppTransport::AppTransport(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext,
                           RefPtr<HostNetworkDevice> device)
    : IDatagramSocketConnection(id, queueItemKind, receiver, receiverContext), device(std::move(device)),
      ledger(std::make_shared<Ledger>())
{
    getLogger()->i(tag, "ctor() %p", static_cast<void*>(this));
}

AppTransport::AppTransport(const char* id, int queueItemKind, IPacketReceiver* receiver, std::uint64_t receiverContext,
                           NetworkDeviceCallback deviceCallback, std::uint16_t deviceId)
    : AppTransport(id, queueItemKind, receiver, receiverContext,
                   RefPtr<HostNetworkDevice>(new HostNetworkDevice(deviceId, deviceCallback)))
{
}

AppTransport::~AppTransport()
{
    stop();
    getLogger()->i(tag, "~dtor() %p", static_cast<void*>(this));
}

bool AppTransport::start()
{
    {
        const std::lock_guard<std::mutex> hold(runLock);
        if (run)
            return true;
    }
    // A close begun and not finished ends first: its threads are let go before new ones start.
    finishClose();
    getLogger()->i(tag, "start() %p", static_cast<void*>(this));
    if (device->start() != 0)
        return false;
    RefPtr<Run> starting(new Run(device, ledger, receiver, receiverContext));
    // A withdrawal between the device's start and this finds no run to tell: the start fails as
    // one the withdrawal overtook.
    if (!device->addWithdrawalListener(RefPtr<HostNetworkDevice::WithdrawalListener>(starting.get()))) {
        device->stop();
        return false;
    }
    try {
        reader = std::thread(&AppTransport::readerThread, starting);
        writer = std::thread(&AppTransport::writerThread, starting);
    } catch (const std::system_error&) {
        getLogger()->e(tag, "{%p} cannot start reader and writer threads", static_cast<void*>(this));
        starting->end();
        device->removeWithdrawalListener(starting.get());
        if (writer.joinable())
            writer.join();
        device->stop();
        if (reader.joinable())
            reader.join();
        return false;
    }
    starting->readerStarted.wait();
    const std::lock_guard<std::mutex> hold(runLock);
    run = std::move(starting);
    return true;
}

bool AppTransport::stop()
{
    getLogger()->i(tag, "stop() %p", static_cast<void*>(this));
    {
        const CloseBound::Scope close;
        (void)beginClose();
    }
    finishClose();
    return true;
}

bool AppTransport::beginClose()
{
    RefPtr<Run> ending;
    {
        const std::lock_guard<std::mutex> hold(runLock);
        if (!run)
            return static_cast<bool>(closing);
        ending = std::move(run);
        closing = ending;
    }
    // A device that already kept a thread past an earlier close gets no more waiting: its other
    // groups' closes would add up, here and on the thread that finishes them.
    closingOverdue = device->isOverdue();
    device->removeWithdrawalListener(ending.get());
    ending->end();
    // What is queued goes to the device, here only within the close's bound: the rest has until
    // finishMs after the close, off the owner's queue.
    if (!closingOverdue)
        (void)CloseBound::waitUntil([&] { return ending->hasEnded(&Run::writer); });
    finishByMs = CloseBound::finishDeadline().at();
    ending->reportDisconnected();
    // From here on neither thread touches the receiver or its pool, wherever the host holds it.
    ending->forgetReceiver();
    return true;
}

void AppTransport::finishClose()
{
    RefPtr<Run> ending;
    {
        const std::lock_guard<std::mutex> hold(runLock);
        ending = std::move(closing);
    }
    if (!ending)
        return;
    const bool writerEnded = endThread(writer, *ending, &Run::writer, "writer", closingOverdue ? 0 : finishByMs);
    // Whatever is left is released here, while its pools are there; a write still in the host
    // is not known to have left.
    ending->abandonWrite();
    ending->discardQueued(writerEnded ? "as the transport closes"
                                      : "as the transport closes (its writer is still in a call of the host's)");
    device->stop();
    endThread(reader, *ending, &Run::reader, "reader", closingOverdue ? 0 : CloseBound::nowMs() + readerStopWaitMs);
}

bool AppTransport::endThread(std::thread& thread, Run& ending, ThreadState Run::*state, const char* what,
                             std::int64_t untilMs)
{
    if (!thread.joinable())
        return true;
    // From a receiver callback on the reader itself the thread ends on its own.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
        return true;
    }
    if (CloseBound::waitUntil([&] { return ending.hasEnded(state); }, CloseBound::Deadline(untilMs))) {
        thread.join();
        return true;
    }
    getLogger()->w(tag, "{%p} device %u: the %s is still in a call of the host's, left to end on its own",
                   static_cast<void*>(this), static_cast<unsigned>(device->id()), what);
    ending.leaveBehind(state);
    thread.detach();
    return false;
}

void AppTransport::enqueue(ReferencedBuffer* buffer)
{
    getLogger()->i(tag, "enqueue(referenced buffer) %p", static_cast<void*>(this));
    if (buffer != nullptr) {
        buffer->release();
    }
}

void AppTransport::send(IPooledPacket* packet)
{
    if (packet == nullptr) {
        return;
    }
    const std::lock_guard<std::mutex> hold(runLock);
    const std::uint64_t sequence = ledger->handOver();
    std::size_t waiting = 0;
    const bool running = run && !device->isWithdrawn();
    if (running && run->push(packet, sequence, waiting))
        return;
    releasePooledPacket(packet);
    ledger->loseOne(sequence);
    ledger->dropped.fetch_add(1);
    if (!running)
        return;
    const std::lock_guard<std::mutex> lines(run->lock);
    if (const char* note = run->dropLines.admit(Utils::getMonotonicMs()))
        getLogger()->w(tag, "{%p} device %u is not taking datagrams: %zu waiting, one more dropped%s",
                       static_cast<void*>(this), static_cast<unsigned>(device->id()), waiting, note);
}

bool AppTransport::isQueueEmpty()
{
    return ledger->settled();
}

std::uint64_t AppTransport::outboundMark()
{
    return ledger->takeMark();
}

IDatagramSocketConnection::OutboundFate AppTransport::outboundFate(std::uint64_t from, std::uint64_t to)
{
    return ledger->fate(from, to);
}

std::uint64_t AppTransport::droppedWrites() const
{
    return ledger->dropped.load();
}

int AppTransport::receive(IBuffer* buffer, int timeoutMs)
{
    // Its own area: the reader thread may be reading into its buffer at the same time.
    unsigned char bytes[readBufferBytes];
    const int count = readFromDevice(*device, bytes, timeoutMs);
    if (count == HostNetworkDevice::withdrawn)
        return -1;
    if (count < 1) {
        return count;
    }
    if (buffer != nullptr) {
        buffer->assign(bytes, static_cast<std::size_t>(count));
    }
    return count;
}

void AppTransport::readerThread(RefPtr<Run> run)
{
    platformSetThreadName("appTransRdr");
    getLogger()->d(readerTag, "{%p} starting reader", static_cast<void*>(run.get()));
    run->readerStarted.notify();
    run->toReceiver(
        [](IPacketReceiver& receiver, std::uint64_t context) { receiver.onPacketReceiverConnected(context); });

    const unsigned deviceId = run->device->id();
    int pauseMs = 0;
    while (run->running) {
        if (!run->holdReadBuffer()) {
            pauseMs =
                pauseMs == 0 ? AppTransport::firstReadPauseMs : std::min(2 * pauseMs, AppTransport::lastReadPauseMs);
            run->pause(pauseMs);
            continue;
        }
        // The host reads into the run's own area: a read it returns after the stop (and the
        // owner) are gone writes nothing of theirs.
        const std::int64_t began = Utils::getMonotonicMs();
        const int count = readFromDevice(*run->device, run->readArea, AppTransport::readTimeoutMs);
        if (count == HostNetworkDevice::withdrawn) {
            run->noteWithdrawn();
            break;
        }
        if (!run->running)
            break;
        if (count >= 1) {
            pauseMs = 0;
            run->deliver(run->readArea, count);
            continue;
        }
        const std::int64_t now = Utils::getMonotonicMs();
        if (count < 0) {
            if (const char* note = run->readFailureLines.admit(now))
                getLogger()->w(readerTag, "{%p} device %u read failed (%d)%s", static_cast<void*>(run.get()), deviceId,
                               count, note);
        }
        // A read that waited for data before it found none is followed by the next at once; one
        // that failed or came back at once waits first, or a failing device would be called
        // without end.
        if (count == 0 && now - began >= AppTransport::readTimeoutMs / 2) {
            pauseMs = 0;
            continue;
        }
        pauseMs = pauseMs == 0 ? AppTransport::firstReadPauseMs : std::min(2 * pauseMs, AppTransport::lastReadPauseMs);
        run->pause(pauseMs);
    }

    // Only while the owner is there: a stop that let it go gave the buffer back itself.
    run->releaseReadBuffer();
    run->reportDisconnected();
    getLogger()->d(readerTag, "{%p} done", static_cast<void*>(run.get()));
    run->markEnded(&Run::reader);
    platformForgetThreadName();
}

void AppTransport::writerThread(RefPtr<Run> run)
{
    platformSetThreadName("appTransWrt");
    std::size_t size = 0;
    while (run->pop(size)) {
        OutboundGate::pass();
        const int result = run->device->write(run->writeBuffer, size);
        run->written(result >= 0);
        if (result == HostNetworkDevice::withdrawn) {
            run->discardQueued("as the device was withdrawn");
            break;
        }
        if (result < 0) {
            if (const char* note = run->writeFailureLines.admit(Utils::getMonotonicMs()))
                getLogger()->w(tag, "{%p} device %u write failed (%d)%s", static_cast<void*>(run.get()),
                               static_cast<unsigned>(run->device->id()), result, note);
        }
    }
    run->markEnded(&Run::writer);
    platformForgetThreadName();
}
