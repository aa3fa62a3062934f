// The bridge registry and the bridge graph through the Engine's requests: what "createBridge"
// accepts and refuses (with the detail and the line it reports), and which groups each group feeds
// as bridges and groups come and go.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/IBridgeNotifications.hpp"
#include "tests/engine/core/EngineEventTestSupport.hpp"
#include "tests/shared/support/LogLevels.hpp"

namespace EngineBridgesTests {

namespace {

using namespace EngineEventTesting;

// Keeps bridge events as text until a test takes them. The mutex is there because the engine
// reports from its own threads while the test thread reads.
class BridgeRecorder : public IBridgeNotifications {
public:
    void onBridgeCreated(const char* id, const char* extra) override { add("created", id, extra); }
    void onBridgeCreateFailed(const char* id, const char* extra) override { add("failed", id, extra); }
    void onBridgeDeleted(const char* id, const char* extra) override { add("deleted", id, extra); }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> taken;
        // The swap empties the list under the same lock that guards the adds, so an event is
        // returned once and none is lost in between.
        taken.swap(lines);
        return taken;
    }

private:
    void add(const char* event, const char* id, const char* extra)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A null argument appears as "<null>", for example "deleted|B2|<null>", which keeps it
        // apart from an empty string.
        lines.push_back(std::string(event) + "|" + shown(id) + "|" + shown(extra));
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// The order of the groups is kept, and it can show in the order of the targets.
std::string bridgeJson(const std::string& id, const std::vector<std::string>& groups)
{
    return nlohmann::json{{"id", id}, {"groups", groups}}.dump();
}

// Written out by hand because it is compared character by character with the engine's text. Status
// 1 means created, a negative one says why not. The id here can differ from the event's own: a
// duplicate is reported under its id with an empty one in the detail.
std::string detail(const std::string& id, int status)
{
    return R"({"bridgeCreationDetail":{"id":")" + id + R"(","status":)" + std::to_string(status) + "}}";
}

class EngineBridgesTest : public EngineEventTest {
protected:
    void SetUp() override
    {
        EngineEventTest::SetUp();
        engine->setBridgeNotificationSubscriber(&bridges);
        // The subscription has to be in force before a test creates its first bridge, or that
        // event would be missed.
        drain();
    }

    // A raw group (never joined) listening on its own port of one multicast address unless told.
    void createGroup(const std::string& id, int rxPort, const std::string& rxAddress = "239.42.0.1")
    {
        const nlohmann::json config = {{"id", id},
                                       {"type", Group::typeRaw},
                                       {"interfaceName", "lo"},
                                       {"rx", {{"address", rxAddress}, {"port", rxPort}}},
                                       {"tx", {{"address", rxAddress}, {"port", rxPort}}},
                                       {"timeline", {{"enabled", false}}}};
        ASSERT_TRUE(engine->createGroup(config.dump().c_str()));
        drain();
        // The request being accepted doesn't mean that the group exists, so the registry is asked
        // after the drain and the events are printed if it is absent.
        ASSERT_TRUE(hasGroup(id)) << id << ": " << testing::PrintToString(subscriber.events());
    }
    bool hasGroup(const std::string& id)
    {
        bool found = false;
        onMain([&] { found = engine->getGroup(id) != nullptr; });
        return found;
    }
    std::string create(const std::string& json)
    {
        EXPECT_TRUE(engine->createBridge(json.c_str()));
        drain();
        // Takes all events since the last take. A test that deletes a bridge must therefore take
        // that event first, or this finds two and returns "events: 2" instead of the line.
        const std::vector<std::string> lines = bridges.take();
        return lines.size() == 1 ? lines[0] : "events: " + std::to_string(lines.size());
    }
    // "A>B,C B>A,C ...": every registered group in id order with the groups it feeds.
    std::string targets()
    {
        std::string text;
        onMain([&] {
            // Only these ids are looked at; a test that uses another group name won't see it in
            // the text.
            for (const std::string id : {"A", "B", "C", "D", "E", "G1", "G2"}) {
                const Group* group = engine->getGroup(id);
                if (group == nullptr)
                    continue;
                std::string line = id + ">";
                // Targets stay in the engine's order, so comparisons check the order as well as
                // the members. A group that feeds none appears as "A>".
                for (size_t i = 0; i < group->getBridgeTargets().size(); ++i)
                    line += (i == 0 ? "" : ",") + group->getBridgeTargets()[i]->getId();
                text += (text.empty() ? "" : " ") + line;
            }
        });
        return text;
    }

    BridgeRecorder bridges;
};

// The cases run on one engine and build on each other: a refusal often depends on the bridges
// created further up.
TEST_F(EngineBridgesTest, CreationChecksInOrder)
{
    // The letter's code sets the port, 40065 for A to 40068 for D, so no two groups hear each
    // other.
    for (const std::string id : {"A", "B", "C", "D"})
        createGroup(id, 40000 + id[0]);
    std::vector<std::string> many;
    // 129 groups are one too many; the first 128 of them make the largest bridge accepted.
    for (int i = 0; i < 129; ++i)
        many.push_back("M" + std::to_string(i));
    const std::vector<std::string> most(many.begin(), many.begin() + 128);

    struct Case {
        std::string json;
        std::string event;
        std::string line; // the error line, empty for none
    };
    // B1 and B2 link A-B-C, so joining A and C again would close a loop and gives -9, also when C
    // is written "c": this check ignores case, as does the one for duplicates ("alpha", "ALPHA").
    // D is still outside, so B3 may add it. The M and P groups are not registered, which neither
    // stops a bridge nor hides the loop that Q would close with P.
    const Case cases[] = {
        {bridgeJson("B1", {"A", "B"}), "created|B1|" + detail("B1", 1), ""},
        {bridgeJson("B2", {"B", "C"}), "created|B2|" + detail("B2", 1), ""},
        {"", "failed||" + detail("", -1), "createBridge/empty configuration"},
        {"{", "failed||" + detail("", -5), ""},
        {bridgeJson("B1", {"C", "D"}), "failed|B1|" + detail("", -3), "createBridge/duplicate bridge"},
        {bridgeJson("X", {"A"}), "failed|X|" + detail("X", -6), "createBridge/insufficient groups"},
        {bridgeJson("X", many), "failed|X|" + detail("X", -7), "createBridge/too many groups"},
        {bridgeJson("X", {"E", "alpha", "ALPHA"}), "failed|X|" + detail("X", -8), "createBridge/duplicate group"},
        {bridgeJson("X", {"A", "C"}), "failed|X|" + detail("X", -9), "createBridge/local loop detected"},
        {bridgeJson("X", {"B", "A"}), "failed|X|" + detail("X", -9), "createBridge/local loop detected"},
        {bridgeJson("X", {"c", "A"}), "failed|X|" + detail("X", -9), "createBridge/local loop detected"},
        {bridgeJson("B3", {"C", "D"}), "created|B3|" + detail("B3", 1), ""},
        {bridgeJson("M", most), "created|M|" + detail("M", 1), ""},
        {bridgeJson("P", {"P1", "p2"}), "created|P|" + detail("P", 1), ""},
        {bridgeJson("Q", {"p1", "P2"}), "failed|Q|" + detail("Q", -9), "createBridge/local loop detected"},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the errors compared below are its own and an empty expected
        // line means that none was logged.
        log.logger.clear();
        EXPECT_EQ(c.event, create(c.json)) << c.json.substr(0, 60);
        const std::vector<std::string> errors = engineLines(kError);
        EXPECT_EQ(c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}, errors)
            << c.json.substr(0, 60);
    }
    // A refused bridge changed nothing: the chain A-B-C-D feeds every member to the three others.
    EXPECT_EQ("A>B,C,D B>A,C,D C>B,D,A D>C,A,B", targets());
    // B1, B2, B3, M and P; the refused ones are not kept.
    onMain([&] { EXPECT_EQ(5u, engine->bridgeCount()); });
}

TEST_F(EngineBridgesTest, TargetsFollowBridgesAndGroups)
{
    // Created before its groups exist: the groups are taken in as they come.
    EXPECT_EQ("created|B1|" + detail("B1", 1), create(bridgeJson("B1", {"A", "B"})));
    createGroup("A", 41001);
    // The bridge exists, but B doesn't yet, so A has nothing to feed.
    EXPECT_EQ("A>", targets());
    createGroup("B", 41002);
    createGroup("C", 41003);
    EXPECT_EQ("A>B B>A C>", targets());
    // Ids match exactly when bridging: "c" names no group.
    EXPECT_EQ("created|B2|" + detail("B2", 1), create(bridgeJson("B2", {"B", "c"})));
    EXPECT_EQ("A>B B>A C>", targets());
    // Has to go before B3 is created: the loop check ignores case, so B2's "c" would make B and C
    // count as linked already.
    EXPECT_TRUE(engine->deleteBridge("B2"));
    drain();
    EXPECT_EQ(std::vector<std::string>{"deleted|B2|<null>"}, bridges.take());
    EXPECT_EQ("created|B3|" + detail("B3", 1), create(bridgeJson("B3", {"B", "C"})));
    // A reaches C through B although no bridge names both, and each list begins with the direct
    // neighbour.
    EXPECT_EQ("A>B,C B>A,C C>B,A", targets());

    // A deleted group leaves every list, and lets go of its own.
    RefPtr<Group> deleted;
    // A reference of the test's own keeps the group alive after its deletion, so its list can
    // still be looked at.
    onMain([&] { deleted = RefPtr<Group>(engine->getGroup("B")); });
    ASSERT_TRUE(engine->deleteGroup("B"));
    drain();
    // Both bridges remain, but the way from A to C led through B, so neither feeds the other now.
    EXPECT_EQ("A> C>", targets());
    onMain([&] { EXPECT_TRUE(deleted->getBridgeTargets().empty()); });
    deleted.reset();

    createGroup("B", 41002);
    // The new B takes its place in the bridges that were kept, without their being created again.
    EXPECT_EQ("A>B,C B>A,C C>B,A", targets());
    EXPECT_TRUE(engine->deleteBridge("B1"));
    // Deleting an unknown bridge is accepted as a request but raises no event, which is why just
    // one is taken below.
    EXPECT_TRUE(engine->deleteBridge("nothing"));
    drain();
    EXPECT_EQ(std::vector<std::string>{"deleted|B1|<null>"}, bridges.take());
    EXPECT_EQ("A> B>C C>B", targets());
    EXPECT_TRUE(engine->deleteBridge("B3"));
    drain();
    EXPECT_EQ("A> B> C>", targets());
}

// A and B share address and port, so feeding one from the other would send back what both already
// hear. The bridge is still created with status 1; the pair is left out when the targets are
// worked out, with an error line.
TEST_F(EngineBridgesTest, GroupsThatHearEachOtherAreNotBridged)
{
    createGroup("A", 42000);
    createGroup("B", 42000);
    createGroup("C", 42002);
    log.logger.clear();
    EXPECT_EQ("created|B1|" + detail("B1", 1), create(bridgeJson("B1", {"A", "B"})));
    EXPECT_EQ(std::vector<std::string>{"rebuildBridgeTargets/groups 'A' and 'B' hear each other - not bridged"},
              engineLines(kError));
    EXPECT_EQ("A> B> C>", targets());
    EXPECT_TRUE(engine->deleteBridge("B1"));
    drain();
    EXPECT_EQ(std::vector<std::string>{"deleted|B1|<null>"}, bridges.take());
    // Through a third group neither feeds the other either.
    EXPECT_EQ("created|B2|" + detail("B2", 1), create(bridgeJson("B2", {"C", "A", "B"})));
    // Only the pair A and B is left out. C, on another port, feeds both and is fed by both.
    EXPECT_EQ("A>C B>C C>A,B", targets());
}

// Rebuilding the targets must not disturb groups whose list comes out the same, since a reset
// drops the sources they are receiving.
TEST_F(EngineBridgesTest, OnlyGroupsWhoseTargetsChangeAreReset)
{
    createGroup("G1", 43001);
    createGroup("A", 43002);
    createGroup("B", 43003);
    EXPECT_EQ("created|B1|" + detail("B1", 1), create(bridgeJson("B1", {"A", "B"})));
    // G2 doesn't exist yet, so G1 has no targets until it is created further down.
    EXPECT_EQ("created|B2|" + detail("B2", 1), create(bridgeJson("B2", {"G1", "G2"})));
    // A source is being received on G1 and on A.
    onMain([&] {
        EXPECT_NE(nullptr, engine->getGroup("G1")->createInboundRtpProcessor(1234));
        EXPECT_NE(nullptr, engine->getGroup("A")->createInboundRtpProcessor(1234));
    });
    // C is in no bridge: its coming and going has the targets worked out twice with the same
    // result, so both sources must survive.
    createGroup("C", 43004);
    ASSERT_TRUE(engine->deleteGroup("C"));
    drain();
    onMain([&] {
        EXPECT_EQ(1u, engine->getGroup("G1")->activeInboundCount());
        EXPECT_EQ(1u, engine->getGroup("A")->activeInboundCount());
    });
    // G1 gains a target: its sources start again in their new role; A's go on.
    createGroup("G2", 43005);
    EXPECT_EQ("A>B B>A G1>G2 G2>G1", targets());
    onMain([&] {
        // G1's list went from empty to G2, so its one source was dropped; A still feeds just B and
        // keeps its own.
        EXPECT_EQ(0u, engine->getGroup("G1")->activeInboundCount());
        EXPECT_EQ(1u, engine->getGroup("A")->activeInboundCount());
    });
}

TEST_F(EngineBridgesTest, BridgedGroupTransmitsOnlyInMultistreamMode)
{
    createGroup("A", 44001);
    // Made here: the engine is not started, so its codecs are not there for "createGroup".
    onMain([&] {
        ConfigurationObjects::Group config;
        config.id = "E";
        // An audio group, unlike the raw ones above, but with both audio directions off, so
        // configuring it needs no codec.
        config.type = Group::typeAudio;
        config.audio.enabled = false;
        config.txAudio.enabled = false;
        RefPtr<Group> group(new Group(engine.get(), engine->getMainQueue(), config.id, config.type));
        int32_t status = 0;
        ASSERT_TRUE(group->configure(config, status));
        ASSERT_TRUE(engine->registerGroup(group.get()));
    });
    EXPECT_EQ("created|B1|" + detail("B1", 1), create(bridgeJson("B1", {"A", "E"})));
    // Leaves only events raised by the transmission request for the search below.
    subscriber.clear();
    // True says only that the request was taken; the refusal arrives as an event once the main
    // queue has run it.
    ASSERT_TRUE(engine->beginGroupTx("E", 0, 0));
    drain();
    bool refused = false;
    // Other events may come as well, so the lines are searched for a failure of E with status -11
    // rather than compared as a whole.
    for (const std::string& line : subscriber.events())
        refused =
            refused || (line.rfind("onGroupTxFailed|E|", 0) == 0 && line.find("\"status\":-11") != std::string::npos);
    EXPECT_TRUE(refused);
}

} // namespace

} // namespace EngineBridgesTests
