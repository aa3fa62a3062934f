/*
 * Tests reference counting, the generic object pool, the buffer pool with its per-thread batch
 * scopes, and the packet allocator built on pools. Objects are taken, given back by a put or by
 * their last release, and taken again, while the tests compare pointers and pool statistics to see
 * what was reused, deleted or refused. Batch scopes put off returns and take buffers ahead, so
 * exact totals are read after a scope has ended. The threaded tests join their workers before
 * reading the final statistics, and check sums and limits that hold however the threads
 * interleave.
 */
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/memory/ThreadsafeObjectPool.hpp"
#include "shared/packets/PacketAllocator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace PoolTests {

namespace {

// Counts calls of destroy() in an int owned by the test, which must outlive the object. A plain
// int is enough even for the threaded test, because the final release comes after the joins.
class Counted : public ReferenceCountedObject {
public:
    explicit Counted(int& destroyed) : destroyed_(destroyed) {}
    void destroy() override
    {
        // Counted before the base call, as the object may no longer exist once that returns.
        ++destroyed_;
        ReferenceCountedObject::destroy();
    }

private:
    int& destroyed_;
};

TEST(ReferenceCountedObject, LastReleaseDestroysOnce)
{
    int destroyed = 0;
    auto* object = new Counted(destroyed);
    EXPECT_EQ(object->count(), 0);
    // addRef() gives the count from before the call: 0 for the first reference, 1 for the second.
    // A new object starts with no references, so its creator must add one to hold it.
    EXPECT_EQ(object->addRef(), 0);
    EXPECT_EQ(object->addRef(), 1);
    object->release();
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->count(), 1);
    object->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(ReferenceCountedObject, ExtraReleaseIsUndoneSoTheLastReleaseStillDestroys)
{
    int destroyed = 0;
    auto* object = new Counted(destroyed);
    object->release(); // nobody holds it: logged, not destroyed, count unchanged
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(object->count(), 0);
    // Had the extra release left the count at -1, this call would return -1, and the matching
    // release would not be the one that goes from one to zero.
    EXPECT_EQ(object->addRef(), 0);
    object->release();
    EXPECT_EQ(destroyed, 1);
}

TEST(ReferenceCountedObject, RefPtrHoldsOneReference)
{
    int destroyed = 0;
    {
        RefPtr<Counted> a(new Counted(destroyed));
        EXPECT_EQ(a->count(), 1);
        RefPtr<Counted> b = a;
        EXPECT_EQ(a->count(), 2);
        // A move hands the reference over, so the count stays at 2 and b ends up empty. At the end
        // of the block only c and a give one back, and the second of these destroys the object.
        RefPtr<Counted> c = std::move(b);
        EXPECT_FALSE(b);
        EXPECT_EQ(a->count(), 2);
    }
    EXPECT_EQ(destroyed, 1);
}

TEST(ReferenceCountedObject, ConcurrentReleasesDestroyExactlyOnce)
{
    int destroyed = 0;
    auto* object = new Counted(destroyed);
    constexpr int kThreads = 8;
    constexpr int kPerThread = 10000;
    object->addRef(); // the test's own reference keeps it alive while the threads run
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < kPerThread; ++i) {
                object->addRef();
                object->release();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Each thread adds and drops 10000 references, so the count moves between 1 and 9 and must
    // settle at 1. A lost update would leave another number here.
    EXPECT_EQ(object->count(), 1);
    object->release();
    EXPECT_EQ(destroyed, 1);
}

// A pooled object whose footprint the test chooses; counts resets and deletions.
struct Probe : IPooledObject {
    // Static, so both values carry over between tests until a new ProbePool resets them.
    // Constructing a second ProbePool in a test would wipe the counts of the first.
    static inline std::atomic<int> deleted{0};
    static inline std::uint64_t nextFootprint = 100;
    // The footprint is fixed at construction; changing nextFootprint affects only probes made
    // afterwards.
    Probe() : footprint(nextFootprint) {}
    ~Probe() override { ++deleted; }
    void reset() override { ++resets; }
    std::uint64_t footprintBytes() const override { return footprint; }
    std::uint64_t footprint;
    int resets = 0;
};

// Takes the base interface, so one helper serves the probe pool, the buffer pools and the
// allocator's packet pool.
PoolStats statsOf(IPoolBase& pool)
{
    PoolStats s;
    pool.getStats(s);
    return s;
}

// A fresh pool of probes with the probe counters reset.
struct ProbePool : ThreadsafeObjectPool<Probe> {
    ProbePool()
    {
        Probe::deleted = 0;
        Probe::nextFootprint = 100;
    }
    PoolStats stats() { return statsOf(*this); }
};

TEST(ThreadsafeObjectPool, HandsOutTheMostRecentlyReturnedFirst)
{
    ProbePool pool;
    Probe* a = pool.getObject();
    Probe* b = pool.getObject();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->pool, &pool);
    pool.put(a);
    pool.put(b);
    // Last in, first out: b went back after a, so b comes out first.
    EXPECT_EQ(pool.get(), b);
    EXPECT_EQ(pool.get(), a);
    PoolStats s = pool.stats();
    EXPECT_EQ(s.cacheHits, 2u);
    EXPECT_EQ(s.cacheMisses, 2u);
    // Allocations count every object handed out, new or reused: 2 misses + 2 hits = 4. With 2
    // releases that leaves 2 active.
    EXPECT_EQ(s.allocations, 4u);
    EXPECT_EQ(s.releases, 2u);
    EXPECT_EQ(s.activeObjects, 2u);
    EXPECT_EQ(a->resets, 3); // on the miss, on the put and on the hit
    a->releaseToPool();
    b->releaseToPool();
    EXPECT_EQ(pool.stats().pooledObjects, 2u);
    // Two pooled probes of 100 bytes each. releaseToPool() finds its way back through the object's
    // pool pointer, with the same effect as put().
    EXPECT_EQ(pool.stats().pooledBytes, 200u);
}

TEST(ThreadsafeObjectPool, ActiveLimitDeniesAndRecovers)
{
    ProbePool pool;
    pool.setMaxActiveObjects(2);
    Probe* a = pool.getObject();
    Probe* b = pool.getObject();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(pool.getObject(), nullptr);
    PoolStats s = pool.stats();
    EXPECT_EQ(s.allocationDenials, 1u);
    // The refused request is not an allocation. The denial percentage is taken against
    // allocations, 1 / 2 = 50%, not against the three requests made.
    EXPECT_EQ(s.allocations, 2u);
    EXPECT_FLOAT_EQ(s.denialPercentage, 50.0f);
    EXPECT_EQ(pool.statsString(),
              "ALC:2, RLS:0, DEN:1 (50.00%), MPL:0, PLD:0, ACT:2, MAC:2, HIT:0 (0.00%), MIS:2 (100.00%), PB:0");
    pool.put(a);
    // One return brings the active count under the limit again, and the returned object itself is
    // handed out.
    EXPECT_EQ(pool.getObject(), a);
    pool.put(a);
    pool.put(b);
}

TEST(ThreadsafeObjectPool, ObjectCountLimitKeepsTheFirstAndDeletesTheRest)
{
    ProbePool pool;
    pool.setMaxPooledObjects(1);
    Probe* a = pool.getObject();
    Probe* b = pool.getObject();
    pool.put(a);
    pool.put(b);
    PoolStats s = pool.stats();
    // A return counts as a release even when the pool deletes the object for lack of space. From
    // here on b points to a deleted probe and must not be used.
    EXPECT_EQ(s.releases, 2u);
    EXPECT_EQ(s.pooledObjects, 1u);
    EXPECT_EQ(Probe::deleted, 1);
    EXPECT_EQ(pool.getObject(), a);
    pool.put(a);
}

TEST(ThreadsafeObjectPool, ByteLimitReplacesTheCountLimit)
{
    ProbePool pool;
    pool.setMaxPooledObjects(1);
    // With the count limit alone only one probe would be kept. Once a byte limit is set, the count
    // limit of 1 no longer applies.
    pool.setMaxPooledBytes(250);
    std::vector<Probe*> out;
    for (int i = 0; i < 3; ++i) {
        out.push_back(pool.getObject());
    }
    for (Probe* p : out) {
        pool.put(p);
    }
    PoolStats s = pool.stats();
    EXPECT_EQ(s.pooledObjects, 2u); // 100 + 100 fit in 250, a third does not
    EXPECT_EQ(s.pooledBytes, 200u);
    EXPECT_EQ(Probe::deleted, 1);
}

TEST(ThreadsafeObjectPool, StatisticsStartAtZeroAndClearKeepsCounters)
{
    ProbePool pool;
    pool.setMaxPooledObjects(7);
    pool.setMaxActiveObjects(9);
    // With no allocations yet the percentages must print as 0.00% rather than come from a division
    // by zero.
    EXPECT_EQ(pool.statsString(),
              "ALC:0, RLS:0, DEN:0 (0.00%), MPL:7, PLD:0, ACT:0, MAC:9, HIT:0 (0.00%), MIS:0 (0.00%), PB:0");
    Probe* a = pool.getObject();
    Probe* b = pool.getObject();
    pool.put(a);
    pool.put(b);
    // Clearing deletes the pooled objects and zeroes their count and bytes, but the running totals
    // of allocations, releases and misses stay.
    pool.clear();
    EXPECT_EQ(Probe::deleted, 2);
    PoolStats s = pool.stats();
    EXPECT_EQ(s.pooledObjects, 0u);
    EXPECT_EQ(s.pooledBytes, 0u);
    EXPECT_EQ(s.allocations, 2u);
    EXPECT_EQ(s.releases, 2u);
    EXPECT_EQ(s.cacheMisses, 2u);
    Probe* c = pool.getObject();
    EXPECT_NE(c, nullptr); // a miss again: the free list is gone
    EXPECT_EQ(pool.stats().cacheMisses, 3u);
    pool.put(c);
    // Putting null is ignored: releases stay at 3, two from before the clear and one for c.
    pool.put(nullptr);
    EXPECT_EQ(pool.stats().releases, 3u);
}

TEST(ThreadsafeObjectPool, ConcurrentUseNeverPassesTheActiveLimit)
{
    ProbePool pool;
    constexpr std::uint64_t kLimit = 4;
    pool.setMaxActiveObjects(kLimit);
    std::atomic<int> out{0};
    std::atomic<int> maxOut{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5000; ++i) {
                Probe* p = pool.getObject();
                if (p == nullptr) {
                    continue;
                }
                const int now = ++out;
                int seen = maxOut.load();
                // Raises the recorded maximum to now. A failed exchange reloads seen, so the loop
                // ends as soon as another thread has stored a value at least as high.
                while (now > seen && !maxOut.compare_exchange_weak(seen, now)) {}
                // Must come before the return to the pool. The other way round, another thread
                // could take the freed slot and count itself first, showing five out under a limit
                // of four.
                --out;
                p->releaseToPool();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_LE(maxOut.load(), static_cast<int>(kLimit));
    PoolStats s = pool.stats();
    EXPECT_EQ(s.activeObjects, 0u);
    EXPECT_EQ(s.allocations, s.cacheHits + s.cacheMisses);
    // A miss creates a probe only when none is free. At most four are out at once and nothing
    // limits how many are kept, so no more than four are ever made.
    EXPECT_LE(s.cacheMisses, kLimit);
    // 6 threads times 5000 tries: each try ends as either an allocation or a denial.
    EXPECT_EQ(s.allocations + s.allocationDenials, 30000u);
}

TEST(BufferPool, GetSizesCopiesAndResets)
{
    BufferPool pool;
    ReferencedBuffer* b = pool.get(nullptr, 1500);
    ASSERT_NE(b, nullptr);
    // A buffer from the pool already carries the caller's reference, unlike a bare counted object,
    // so one release() sends it back.
    EXPECT_EQ(b->count(), 1);
    EXPECT_EQ(b->size(), 1500u);
    EXPECT_EQ(b->bytes.capacity(), 1501u);
    EXPECT_EQ(b->attachment.length(), 0u);
    EXPECT_EQ(b->tag, 0u);
    EXPECT_EQ(b->pool, &pool);

    const unsigned char address[128] = {2, 0, 1, 2};
    b->attachment.assign(address, sizeof(address));
    b->tag = 3;
    // Read while the test still holds the buffer, to compare with what the pool adds up after the
    // release. 1501 and 129 are each one more than the 1500 and 128 bytes stored.
    const std::uint64_t footprint = b->footprintBytes();
    EXPECT_EQ(footprint, 1501u + 129u + 152u);
    b->release();
    PoolStats s = statsOf(pool);
    EXPECT_EQ(s.pooledObjects, 1u);
    EXPECT_EQ(s.pooledBytes, footprint);

    const unsigned char hello[5] = {'h', 'e', 'l', 'l', 'o'};
    ReferencedBuffer* again = pool.get(hello, sizeof(hello));
    ASSERT_EQ(again, b); // reused, with its grown storage
    EXPECT_EQ(again->size(), 5u);
    EXPECT_EQ(again->bytes.capacity(), 1501u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(again->data()), 5), "hello");
    EXPECT_EQ(again->attachment.length(), 0u);
    EXPECT_EQ(again->tag, 0u);
    s = statsOf(pool);
    EXPECT_EQ(s.pooledBytes, 0u);
    EXPECT_EQ(s.cacheHits, 1u);

    again->tag = 3;
    // Assigning new contents also clears the tag, without a trip through the pool.
    again->assign(hello, 2);
    EXPECT_EQ(again->tag, 0u);
    again->addRef();
    again->release();
    EXPECT_EQ(statsOf(pool).releases, 1u); // only the last release returns it
    again->release();
    EXPECT_EQ(statsOf(pool).releases, 2u);
}

TEST(BufferPool, LimitsAndLifoOrder)
{
    BufferPool pool;
    pool.setMaxActiveObjects(2);
    ReferencedBuffer* a = pool.get(nullptr, 10);
    ReferencedBuffer* b = pool.get(nullptr, 10);
    EXPECT_EQ(pool.get(nullptr, 10), nullptr);
    a->release();
    b->release();
    ReferencedBuffer* c = pool.get(nullptr, 10);
    EXPECT_EQ(c, b);
    c->release();

    BufferPool small;
    small.setMaxPooledObjects(1);
    ReferencedBuffer* x = small.get(nullptr, 10);
    ReferencedBuffer* y = small.get(nullptr, 10);
    x->release();
    y->release();
    PoolStats s = statsOf(small);
    EXPECT_EQ(s.pooledObjects, 1u);
    // y finds the single place taken by x and is not kept, yet its return still counts as a
    // release.
    EXPECT_EQ(s.releases, 2u);
}

TEST(BufferPool, ConcurrentGetAndRelease)
{
    BufferPool pool;
    pool.setMaxPooledObjects(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&pool, t] {
            unsigned char data[64];
            std::fill(std::begin(data), std::end(data), static_cast<unsigned char>(t));
            for (int i = 0; i < 5000; ++i) {
                // Sizes run from 58 to 64 bytes, so reused buffers keep changing length.
                ReferencedBuffer* b = pool.get(data, sizeof(data) - (i % 7));
                ASSERT_NE(b, nullptr);
                // Each thread fills its data with its own number. Another number here would mean
                // that two threads were given the same buffer.
                ASSERT_EQ(b->data()[0], t);
                b->release();
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    PoolStats s = statsOf(pool);
    EXPECT_EQ(s.activeObjects, 0u);
    EXPECT_LE(s.pooledObjects, 8u);
}

// Batched gets and puts must read, once the scopes end, exactly as the same gets and puts one by one:
// the limit of active buffers holds inside a scope, held returns and unused taken buffers come back,
// and another pool on the same thread is not caught by the scope.
TEST(BufferPool, BatchScopesKeepLimitsAndCounts)
{
    BufferPool pool;
    BufferPool other;
    pool.setMaxActiveObjects(40);
    pool.setMaxPooledObjects(30);
    std::vector<ReferencedBuffer*> out;
    for (int i = 0; i < 40; ++i) {
        out.push_back(pool.get(nullptr, 10));
    }
    for (ReferencedBuffer* b : out) {
        b->release(); // 30 kept, 10 freed
    }
    out.clear();
    PoolStats s = statsOf(pool);
    ASSERT_EQ(s.pooledObjects, 30u);

    {
        BufferPool::BatchScope scope(&pool);
        // Its end must leave the outer scope working: it closes first, and the outer one still has
        // returns to hand back.
        BufferPool::BatchScope nested; // does nothing beside the first
        for (int i = 0; i < 45; ++i) {
            ReferencedBuffer* b = pool.get(nullptr, 10);
            if (i < 40) {
                ASSERT_NE(b, nullptr) << i;
                out.push_back(b);
            } else {
                EXPECT_EQ(b, nullptr) << i; // the limit holds with buffers taken ahead
            }
        }
        ReferencedBuffer* elsewhere = other.get(nullptr, 10);
        elsewhere->release();
        EXPECT_EQ(statsOf(other).pooledObjects, 1u); // returned at once, not held by the scope
        for (ReferencedBuffer* b : out) {
            b->release();
        }
        out.clear();
        ReferencedBuffer* again = pool.get(nullptr, 10); // taken ahead before the puts: one is left
        ASSERT_NE(again, nullptr);
        again->release();
    }
    // Read after the scope has closed, when its held returns are in the totals: 40 + 40 + 1 = 81
    // allocations and as many releases. The 5 denials are i = 40 to 44, and the pooled limit again
    // keeps 30 of the buffers.
    s = statsOf(pool);
    EXPECT_EQ(s.activeObjects, 0u);
    EXPECT_EQ(s.allocations, s.releases);
    EXPECT_EQ(s.allocations, s.cacheHits + s.cacheMisses);
    EXPECT_EQ(s.allocationDenials, 5u);
    EXPECT_EQ(s.pooledObjects, 30u);
}

// The lock-free room hint follows every way buffers leave and come back, batches included.
TEST(BufferPool, RoomHintFollowsTakesAndReturns)
{
    BufferPool unlimited;
    EXPECT_TRUE(unlimited.hasRoomFor(1000000));

    BufferPool pool;
    pool.setMaxActiveObjects(20);
    EXPECT_TRUE(pool.hasRoomFor(20));
    EXPECT_FALSE(pool.hasRoomFor(21));
    std::vector<ReferencedBuffer*> out;
    for (int i = 0; i < 15; ++i) {
        out.push_back(pool.get(nullptr, 10));
    }
    // 15 of 20 are out, so five more fit and a sixth does not.
    EXPECT_TRUE(pool.hasRoomFor(5));
    EXPECT_FALSE(pool.hasRoomFor(6));
    {
        // Taken ahead counts as out until the scope gives back what it did not hand out.
        BufferPool::BatchScope scope(&pool);
        ReferencedBuffer* b = pool.get(nullptr, 10);
        ASSERT_NE(b, nullptr);
        // 16 are handed out, so at most four places could be left, and buffers taken ahead may
        // make it fewer. The exact number is checked only after the scope.
        EXPECT_FALSE(pool.hasRoomFor(5));
        out.push_back(b);
    }
    EXPECT_TRUE(pool.hasRoomFor(4));
    EXPECT_FALSE(pool.hasRoomFor(5));
    {
        BufferPool::BatchScope scope(&pool);
        for (ReferencedBuffer* b : out) {
            b->release(); // held by the scope: still out
        }
        // All 16 have been released, but the pool does not see them until the scope closes; then
        // the whole room of 20 is back.
        EXPECT_FALSE(pool.hasRoomFor(5));
    }
    EXPECT_TRUE(pool.hasRoomFor(20));
}

// A reader waiting for room is woken by the put that makes it, not before; without one its wait
// ends with its time.
TEST(BufferPool, WaitForRoomEndsWithThePutThatMakesIt)
{
    BufferPool pool;
    pool.setMaxActiveObjects(10);
    std::vector<ReferencedBuffer*> out;
    for (int i = 0; i < 10; ++i) {
        out.push_back(pool.get(nullptr, 10));
    }
    // All ten are out and nobody returns one, so the wait runs out and reports failure.
    EXPECT_FALSE(pool.waitForRoom(1, 20));

    // -1 means still waiting, 0 that the time ran out, 1 that room was found.
    std::atomic<int> outcome{-1};
    std::thread waiter([&] { outcome.store(pool.waitForRoom(4, 60000) ? 1 : 0); });
    for (int i = 0; i < 3; ++i) {
        out.back()->release();
        out.pop_back();
    }
    // Gives the waiter time to start and to return wrongly. The check holds whether it began to
    // wait before or after the three releases.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(outcome.load(), -1) << "three free of the four it waits for";
    out.back()->release();
    out.pop_back();
    waiter.join(); // a missed wake-up would hang here for a minute
    EXPECT_EQ(outcome.load(), 1);
    // With room already there, even a wait of zero succeeds. The four places are still free
    // because waiting for room takes no buffers.
    EXPECT_TRUE(pool.waitForRoom(4, 0));
    for (ReferencedBuffer* b : out) {
        b->release();
    }
}

// A scope per thread, as receive threads and the queue that returns their buffers use them.
TEST(BufferPool, BatchScopesAcrossThreads)
{
    BufferPool pool;
    pool.setMaxActiveObjects(256);
    std::mutex mutex;
    std::vector<ReferencedBuffer*> handed;
    std::atomic<int> producersLeft{3};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 400; ++round) {
                // Opened anew each round, so buffers taken ahead but not used go back every 20
                // gets instead of staying with the thread and using up the limit.
                BufferPool::BatchScope scope;
                for (int i = 0; i < 20; ++i) {
                    const unsigned char value = static_cast<unsigned char>(t);
                    ReferencedBuffer* b = pool.get(&value, 1);
                    if (b == nullptr) {
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    handed.push_back(b);
                }
            }
            --producersLeft;
        });
    }
    threads.emplace_back([&] {
        for (;;) {
            // Read before the swap. Read afterwards, a producer could add its last buffers and
            // finish in between, and this thread would leave with them still in the list.
            const bool last = producersLeft.load() == 0;
            std::vector<ReferencedBuffer*> batch;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Swapping empties the shared list in one step, so the releases below run without
                // the lock and do not hold up the producers.
                batch.swap(handed);
            }
            BufferPool::BatchScope scope(&pool);
            for (ReferencedBuffer* b : batch) {
                ASSERT_LT(b->data()[0], 3);
                b->release();
            }
            // Both conditions are needed: a last batch that still held buffers is followed by one
            // more pass that finds the list empty.
            if (last && batch.empty()) {
                return;
            }
            std::this_thread::yield();
        }
    });
    for (auto& t : threads) {
        t.join();
    }
    PoolStats s = statsOf(pool);
    EXPECT_EQ(s.activeObjects, 0u);
    EXPECT_EQ(s.allocations, s.releases);
    EXPECT_LE(s.cacheMisses, 256u + 16u * 3u);
}

// A reservation is real whichever pool the scope met first: a round that took a buffer of another
// pool (a discovery socket's) before it reserves on the inbound pool still has every buffer it was
// told it has, though another thread takes everything else meanwhile. A scope made for another
// pool, or with every lane used, sets nothing aside and says so.
TEST(BufferPool, AReservationIsRealWhateverPoolTheScopeMetFirst)
{
    // What the scope has met before the reservation. The table below gives, for each case, how
    // many of the 32 buffers asked for must really be set aside.
    enum class First { nothing, otherPool, samePool, scopeForOther, lanesFull };
    const struct {
        const char* name;
        First first;
        std::size_t setAside;
    } cases[] = {{"nothing", First::nothing, 32},
                 {"another pool", First::otherPool, 32},
                 {"the same pool", First::samePool, 32},
                 {"a scope made for another pool", First::scopeForOther, 0},
                 {"every lane used", First::lanesFull, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pools are declared outside the inner block, so the scope closes while they still
        // exist and the active counts can be checked after it.
        BufferPool inbound;
        inbound.setMaxActiveObjects(100);
        BufferPool others[4];
        std::vector<ReferencedBuffer*> drained;
        {
            BufferPool::BatchScope scope(c.first == First::scopeForOther ? &others[0] : nullptr);
            if (c.first == First::otherPool || c.first == First::scopeForOther) {
                others[0].get(nullptr, 10)->release();
            } else if (c.first == First::samePool) {
                inbound.get(nullptr, 10)->release();
            } else if (c.first == First::lanesFull) {
                for (BufferPool& other : others)
                    other.get(nullptr, 10)->release();
            }
            const std::size_t reserved = inbound.reserve(32);
            EXPECT_EQ(reserved, c.setAside);
            EXPECT_EQ(inbound.reservedOnThisThread(), c.setAside);
            // Another thread takes every buffer left.
            std::thread([&] {
                // Runs on a thread without the scope, so it gets only what is not set aside, until
                // the limit of 100 refuses it: 68 buffers when 32 are reserved, all 100 when none
                // are.
                while (ReferencedBuffer* b = inbound.get(nullptr, 10))
                    drained.push_back(b);
            }).join();
            int failed = 0;
            for (std::size_t i = 0; i < reserved; ++i) {
                ReferencedBuffer* b = inbound.get(nullptr, 10);
                // Failures are counted and checked once after the loop. With nothing reserved the
                // loop does not run at all.
                failed += b == nullptr ? 1 : 0;
                if (b != nullptr)
                    b->release();
            }
            EXPECT_EQ(failed, 0);
            EXPECT_EQ(drained.size() + c.setAside, 100u);
        }
        for (ReferencedBuffer* b : drained)
            b->release();
        EXPECT_EQ(statsOf(inbound).activeObjects, 0u);
        for (BufferPool& other : others)
            EXPECT_EQ(statsOf(other).activeObjects, 0u);
    }
}

TEST(PacketAllocator, HandsOutPacketsByKind)
{
    PacketAllocator allocator;
    IPooledPacket* rtp = allocator.allocatePacket(0);
    ASSERT_NE(rtp, nullptr);
    auto* packet = dynamic_cast<RtpPacket*>(rtp);
    ASSERT_NE(packet, nullptr);
    // The allocator lends its own decode area to each RTP packet it hands out; the packet only
    // points to it.
    EXPECT_EQ(packet->decodeArea, allocator.decodeArea());
    IPooledPacket* blob = allocator.allocatePacket(1);
    ASSERT_NE(dynamic_cast<BlobPacket*>(blob), nullptr);
    // Kinds other than 0 and 1, negative ones included, give null.
    EXPECT_EQ(allocator.allocatePacket(2), nullptr);
    EXPECT_EQ(allocator.allocatePacket(-1), nullptr);

    releasePooledPacket(rtp);
    releasePooledPacket(blob);
    PoolStats s = statsOf(allocator.rtpPool());
    EXPECT_EQ(s.pooledObjects, 1u);
    EXPECT_EQ(s.pooledBytes, RtpPacket::kObjectFootprint);

    // A reused packet is reset: it does not keep the decode area from before unless re-lent.
    RtpPacket* direct = allocator.rtpPool().getObject();
    EXPECT_EQ(direct, packet);
    // Taken straight from the pool, the packet skips the allocator's step that lends the area, so
    // the pointer stays null after the reset.
    EXPECT_EQ(direct->decodeArea, nullptr);
    direct->releaseToPool();

    allocator.rtpPool().setMaxActiveObjects(1);
    IPooledPacket* one = allocator.allocatePacket(0);
    // A refusal by the pool comes through the allocator as null, so callers must check for it even
    // with a valid kind.
    EXPECT_EQ(allocator.allocatePacket(0), nullptr);
    releasePooledPacket(one);
}

} // namespace

} // namespace PoolTests
