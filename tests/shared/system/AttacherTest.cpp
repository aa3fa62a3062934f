/*
 * Checks that an attacher owns what is attached to it: an object is deleted once on detach, on
 * detachAll or when the attacher itself goes, and objects that are not attached are left alone.
 * The tests hand over heap objects whose destructors leave a trace, in a list of names or an
 * atomic counter, and compare that trace with list(). The trace is declared before the attacher in
 * each test, because the attacher's destructor may still delete objects that write to it.
 */
#include "shared/system/Attacher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace AttacherTests {

namespace {

// Records its own destruction, so tests see exactly which objects were deleted and how often.
class Tracked : public IAttachable {
public:
    Tracked(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    ~Tracked() override { log.push_back(name); }

private:
    // Held by reference, so the list must outlive every object, those the attacher deletes last
    // included.
    std::vector<std::string>& log;
    std::string name;
};

} // namespace

TEST(Attacher, AttachTwiceKeepsOneEntryAndDetachDeletesOnce)
{
    std::vector<std::string> deleted;
    Attacher attacher;
    auto* a = new Tracked(deleted, "a");
    attacher.attach(a);
    attacher.attach(a);
    ASSERT_EQ(attacher.list().size(), 1u);

    attacher.detach(a);
    EXPECT_TRUE(attacher.list().empty());
    EXPECT_EQ(deleted, std::vector<std::string>{"a"});

    // No longer attached: a second detach must not touch it (it is gone).
    attacher.detach(a);
    EXPECT_EQ(deleted.size(), 1u);
}

TEST(Attacher, DetachMiddleKeepsOrderAndUnknownObjectIsIgnored)
{
    std::vector<std::string> deleted;
    Attacher attacher;
    auto* a = new Tracked(deleted, "a");
    auto* b = new Tracked(deleted, "b");
    auto* c = new Tracked(deleted, "c");
    attacher.attach(a);
    attacher.attach(b);
    attacher.attach(c);

    attacher.detach(b);
    EXPECT_EQ(attacher.list(), (std::vector<IAttachable*>{a, c}));
    EXPECT_EQ(deleted, std::vector<std::string>{"b"});

    // Lives on the stack, so a detach that deleted it would be an error in itself. Its own name
    // reaches the log only at the end of the scope, after the checks below.
    Tracked outsider(deleted, "outsider");
    attacher.detach(&outsider);
    EXPECT_EQ(attacher.list().size(), 2u);
    EXPECT_EQ(deleted.size(), 1u);
}

TEST(Attacher, DetachAllAndDestructionDeleteEverything)
{
    std::vector<std::string> deleted;
    {
        Attacher attacher;
        attacher.attach(new Tracked(deleted, "a"));
        attacher.attach(new Tracked(deleted, "b"));
        attacher.detachAll();
        EXPECT_TRUE(attacher.list().empty());
        EXPECT_EQ(deleted, (std::vector<std::string>{"a", "b"}));

        attacher.attach(new Tracked(deleted, "c"));
        // A null is not entered: the list holds just "c" afterwards.
        attacher.attach(nullptr);
        EXPECT_EQ(attacher.list().size(), 1u);
    }
    // "c" was still attached when the scope closed, so the attacher's destructor deleted it; "a"
    // and "b" appear once each and are not deleted again.
    EXPECT_EQ(deleted, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Attacher, ConcurrentAttachAndDetachLoseNothing)
{
    class Counted : public IAttachable {
    public:
        // Counts living objects: up here, down in the destructor, from whichever thread deletes
        // the object.
        explicit Counted(std::atomic<int>& count) : count(count) { ++count; }
        ~Counted() override { --count; }

    private:
        std::atomic<int>& count;
    };

    std::atomic<int> alive{0};
    {
        Attacher attacher;
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int n = 0; n < 500; ++n) {
                    auto* object = new Counted(alive);
                    attacher.attach(object);
                    // Even n are detached again by the thread that attached them, 250 of its 500,
                    // while the other threads change the same list. Four threads thus leave 4 *
                    // 250 = 1000 objects attached and alive.
                    if (n % 2 == 0) {
                        attacher.detach(object);
                    }
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        EXPECT_EQ(attacher.list().size(), 4u * 250u);
        EXPECT_EQ(alive.load(), 1000);
    }
    EXPECT_EQ(alive.load(), 0);
}

} // namespace AttacherTests
