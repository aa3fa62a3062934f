// The closes of the engine's paths out with the real engine: a relay link whose server has stopped
// reading holds what the group sent for as long as the server does, and discovery's announcements
// wait behind a sender that gets no further; the main queue must not wait for either past the
// close's bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioInput.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/relay/LeafFactory.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/tasks/TaskExecutorWatchdog.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/IsolatedNetwork.hpp"
#include "tests/shared/support/QueueHoldProbe.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineClosesTests {

using GroupEngineTesting::StartedEngine;
using RelayTestSupport::Bytes;
using RelayTestSupport::jsonMessage;
using RelayTestSupport::payloadOf;
using RelayTestSupport::PeerCertificates;
using RelayTestSupport::PeerMessage;
using RelayTestSupport::RelayTestPeer;

namespace {

// Answers the link's registrations (while registering, when given, holds), unregistrations and
// round trips, as a relay server would.
void answerAsARelayServer(RelayTestPeer& peer, const std::atomic<bool>* registering = nullptr)
{
    auto nextToken = std::make_shared<std::atomic<int>>(9);
    peer.onMessage = [&peer, nextToken, registering](const PeerMessage& m) {
        if (m.op == 1) {
            if (registering != nullptr && !registering->load())
                return;
            const nlohmann::json request = payloadOf(m);
            peer.send(jsonMessage(
                2, m.transactionId,
                {{"result", "OK"}, {"clientToken", request["clientToken"]}, {"serverToken", nextToken->fetch_add(1)}}));
        } else if (m.op == 3) {
            peer.send(jsonMessage(4, m.transactionId, nlohmann::json::object()));
        } else if (m.op == 10) {
            peer.send(jsonMessage(11, m.transactionId, {{"clientTs", payloadOf(m)["clientTs"]}}));
        }
    };
}

// A relay group of G.711 frames whose one relay server is the peer.
nlohmann::json relayGroup(const std::string& id, int peerPort)
{
    const PeerCertificates& certificates = PeerCertificates::instance();
    const nlohmann::json member = {{"host", {{"address", "127.0.0.1"}, {"port", peerPort}}},
                                   {"certificate", certificates.client.certificatePem},
                                   {"certificateKey", certificates.client.keyPem},
                                   {"verifyPeer", false}};
    return {{"id", id},
            {"type", 1},
            {"alias", "BOB"},
            {"timeline", {{"enabled", false}}},
            {"audio", {{"enabled", false}}},
            {"txAudio", {{"encoder", 1}, {"framingMs", 20}}},
            {"quaystones", nlohmann::json::array({member})},
            {"rx", {{"address", "239.7.9.9"}, {"port", 7990}}},
            {"tx", {{"address", "239.7.9.9"}, {"port", 7990}}}};
}

int countContaining(CapturingLogger& logger, int level, const std::string& tag, const std::string& part)
{
    int count = 0;
    for (const std::string& text : logger.texts(level, tag))
        count += text.find(part) != std::string::npos;
    return count;
}

std::vector<std::string> eventsNamed(StartedEngine& t, const std::string& prefix)
{
    std::vector<std::string> found;
    for (const std::string& line : t.subscriber.events())
        if (line.rfind(prefix, 0) == 0)
            found.push_back(line);
    return found;
}

} // namespace

// A relay link's writer cannot write what a transmission sent (its server has stopped reading):
// the link holds the datagrams for as long as that lasts. A leave and the delete that follows, or
// a delete alone (its leave and the link's stop in one task), hold the main queue only within the
// close's bound, where waiting for the link would hold it two seconds and more; the end says the
// datagrams had not all left; the link goes on trying off the main queue until its own deadline,
// and what it could not write is discarded, counted and said.
TEST(EngineCloses, ARelayGroupWhoseLinkCannotWriteClosesWithinTheBound)
{
    for (const bool leaveFirst : {true, false}) {
        SCOPED_TRACE(leaveFirst ? "leave, then delete" : "delete");
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        RelayTestPeer peer;
        answerAsARelayServer(peer);
        // Shut once the link is up, and before the engine, whose writer it holds, goes.
        std::optional<HeldSenders> held;
        const nlohmann::json policy = {
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}, {"maxTxSecs", 0}}}};
        StartedEngine t(dir, policy);
        Engine& engine = *t.engine;
        RefPtr<Group> group = t.create(relayGroup("R1", peer.port()));
        ASSERT_TRUE(group);
        RefPtr<AudioInput> microphone(new AudioInput());
        microphone->setEngine(&engine);
        t.onMainQueue([&] { group->setAudioInputForTesting(microphone.get()); });
        engine.joinGroup("R1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupConnected|R1").empty(); }));

        held.emplace();
        peer.readingPaused.store(true);
        engine.beginGroupTx("R1", 3, 0);
        t.drain();
        const uint8_t frame[160] = {};
        constexpr size_t sent = 210; // 5 begin blobs, 200 frames, 5 trailers
        t.onMainQueue([&] {
            for (int n = 0; n < 200; ++n)
                group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            group->setAudioInputForTesting(nullptr);
        });
        engine.endGroupTx("R1");
        t.drain();
        ASSERT_TRUE(eventually([&] { return held->waiting() == 1; }));
        const uint64_t discardedBefore = CloseBound::discardedCount();

        QueueHoldProbe probe(*engine.getMainQueue());
        if (leaveFirst) {
            engine.leaveGroup("R1");
            ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupTxEnded|R1").empty(); }));
        }
        engine.deleteGroup("R1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupDeleted|R1").empty(); }));
        t.drain();
        EXPECT_EQ(eventsNamed(t, "onGroupTxEnded|R1"),
                  std::vector<std::string>{
                      R"(onGroupTxEnded|R1|{"groupTxDetail":{"id":"R1","localPriority":3,"status":3,"txId":0}})"});
        EXPECT_LT(probe.longestMs(), TaskExecutorWatchdog::minimumHangDetectionMs);
        probe.stop();

        // The rest of the link's stop waits for its writer until its deadline, then ends it: the
        // held write is let go once it has, and finds itself cut short.
        ASSERT_TRUE(eventually([&] {
            for (const std::string& line : log.logger.texts(ILogger::levelDebug, "TcpSslWriter"))
                if (line.find("stopping the writer, ") != std::string::npos)
                    return true;
            return false;
        }));
        EXPECT_EQ(
            countContaining(log.logger, ILogger::levelWarning, "Leaf", "stop: what the groups sent had not all left"),
            1);
        held->open();
        engine.drainCloses();
        const uint64_t discarded = CloseBound::discardedCount() - discardedBefore;
        bool counted = false;
        for (const std::string& line : log.logger.texts(ILogger::levelWarning, "TcpSslWriter"))
            counted = counted
                      || line.find(" " + std::to_string(discarded)
                                   + " queued messages discarded unwritten as the connection closes")
                             != std::string::npos;
        EXPECT_TRUE(counted) << discarded;
        // Nothing of the transmission was written; an unregistration may have waited behind it.
        EXPECT_GE(discarded, sent);
        EXPECT_LE(discarded, sent + 1);
        peer.readingPaused.store(false);
        ASSERT_TRUE(eventually([&] { return peer.connectionEnded(); }));
        for (const PeerMessage& message : peer.messages())
            EXPECT_NE(message.op, 9u) << "a stream datagram was written";
    }
}

// Discovery's SAP sender holds an announcement it has not sent (held before its write), with more
// queued behind it. The engine's stop closes discovery's connections on the main queue only within
// the close's bound, where waiting for the sender would hold the stop's task 5 s; the sender goes
// on off the queue until its own deadline, and what it could not send is discarded and counted.
TEST(EngineCloses, AStopBesideASlowSapSenderHoldsTheMainQueueOnlyWithinTheBound)
{
    IsolatedNetwork::run([] {
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        HeldSenders held;
        const nlohmann::json policy = {{"audio", {{"hardwareEnabled", false}}},
                                       {"discovery",
                                        {{"sap",
                                          {{"enabled", true},
                                           {"interfaceName", "lo"},
                                           {"advertising", {{"enabled", true}, {"intervalMs", 2}}}}}}}};
        StartedEngine t(dir, policy);
        Engine& engine = *t.engine;
        const nlohmann::json group = {{"id", "A1"},
                                      {"type", 1},
                                      {"interfaceName", "lo"},
                                      {"timeline", {{"enabled", false}}},
                                      {"audio", {{"enabled", false}}},
                                      {"txAudio", {{"enabled", false}}},
                                      {"rx", {{"address", "127.0.0.1"}, {"port", 7310}}},
                                      {"tx", {{"address", "127.0.0.1"}, {"port", 7310}}}};
        ASSERT_TRUE(t.create(group));
        engine.joinGroup("A1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupJoined|A1").empty(); }));
        // Each housekeeping pass announces the group once it is due (every 1-2 ms).
        ASSERT_TRUE(eventually([&] {
            EXPECT_TRUE(engine.runHousekeepingPassForTesting());
            return held.waiting() == 1;
        }));
        for (int n = 0; n < 5; ++n) {
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ASSERT_TRUE(engine.runHousekeepingPassForTesting());
        }

        TaskExecutor& mainQueue = *engine.getMainQueue();
        mainQueue.setSlowExecutionThreshold(TaskExecutorWatchdog::minimumHangDetectionMs);
        const size_t linesBefore = log.logger.texts(ILogger::levelWarning, "TE").size();
        std::thread stopping([&] { engine.stop(); });
        // The stop's task (the first thing it does is to take no more) is over while the sender is
        // still held; the stop then waits for the rest off the main queue.
        EXPECT_TRUE(eventually([&] { return !mainQueue.isAcceptingTasks() && mainQueue.isIdle(); }));
        EXPECT_EQ(1u, held.waiting()) << "the sender was held throughout";
        held.open();
        stopping.join();
        const std::vector<std::string> lines = log.logger.texts(ILogger::levelWarning, "TE");
        for (size_t n = linesBefore; n < lines.size(); ++n)
            ADD_FAILURE() << lines[n];
    });
}

// A transmission ended around a failover: its datagrams handed to the link while the group had
// no stream on any server (the old connection gone, the new one not yet registering it), or queued
// on the old connection when it closed, never left. The link counts them and the end says status 3,
// where it said 2 as soon as nothing waited any more.
TEST(EngineCloses, ATransmissionCutByAFailoverEndsWithItsDiscardCounted)
{
    for (const bool queuedAtTheClose : {false, true}) {
        SCOPED_TRACE(queuedAtTheClose ? "queued on the old connection as it closed"
                                      : "sent while the group had no link");
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        RelayTestPeer peer;
        std::atomic<bool> registering{true};
        answerAsARelayServer(peer, &registering);
        std::optional<HeldSenders> held;
        const nlohmann::json policy = {
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}, {"maxTxSecs", 0}}}};
        StartedEngine t(dir, policy);
        Engine& engine = *t.engine;
        RefPtr<Group> group = t.create(relayGroup("R1", peer.port()));
        ASSERT_TRUE(group);
        RefPtr<AudioInput> microphone(new AudioInput());
        microphone->setEngine(&engine);
        t.onMainQueue([&] { group->setAudioInputForTesting(microphone.get()); });
        engine.joinGroup("R1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupConnected|R1").empty(); }));
        // The next connection takes the stream only when the test says so.
        registering.store(false);
        if (queuedAtTheClose)
            held.emplace();
        engine.beginGroupTx("R1", 3, 0);
        t.drain();
        if (!queuedAtTheClose) {
            peer.dropConnection();
            ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupDisconnected|R1").empty(); }));
        }
        const uint8_t frame[160] = {};
        t.onMainQueue([&] {
            for (int n = 0; n < 50; ++n)
                group->onAudioCaptureEncoded(frame, sizeof frame, 160, 0);
            group->setAudioInputForTesting(nullptr);
        });
        engine.endGroupTx("R1");
        t.drain();
        if (queuedAtTheClose) {
            ASSERT_TRUE(eventually([&] { return held->waiting() == 1; }));
            // The old connection closes with the transmission queued: its writer waits what the
            // close allows, then lets the held write go cut short with the rest.
            peer.dropConnection();
            ASSERT_TRUE(eventually([&] {
                for (const std::string& line : log.logger.texts(ILogger::levelDebug, "TcpSslWriter"))
                    if (line.find("stopping the writer, ") != std::string::npos)
                        return true;
                return false;
            }));
            held->open();
        }
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupTxEnded|R1").empty(); }))
            << ::testing::PrintToString(eventsNamed(t, "onGroup"));
        EXPECT_EQ(eventsNamed(t, "onGroupTxEnded|R1"),
                  std::vector<std::string>{
                      R"(onGroupTxEnded|R1|{"groupTxDetail":{"id":"R1","localPriority":3,"status":3,"txId":0}})"});
        EXPECT_EQ(
            countContaining(log.logger, ILogger::levelWarning, "Group", "datagrams its relay links discarded unsent"),
            1);
        EXPECT_EQ(countContaining(log.logger, ILogger::levelWarning, queuedAtTheClose ? "TcpSslWriter" : "Leaf",
                                  queuedAtTheClose ? "queued messages discarded unwritten as the connection closes"
                                                   : "a stream datagram discarded unsent"),
                  1);
        held.reset();
        engine.leaveGroup("R1");
        engine.deleteGroup("R1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupDeleted|R1").empty(); }));
    }
}

// A relay group's leave, join and delete, and the engine's stop, while its link's queue is kept
// busy by its server (a flood of peer-authentication requests, each a signature) or gets no CPU at
// all: none waits for that queue, so the main queue is held only within a close's bound, and the
// stop is over well within the hung-stop guard's 10 s. What the server asks for beyond the link's
// budget is refused there, on that link, with a count.
TEST(EngineCloses, RelayGroupsNeverWaitForTheirLinksQueue)
{
    for (const bool flood : {true, false}) {
        SCOPED_TRACE(flood ? "a server flooding peer authentication" : "the link's queue stalled");
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        RelayTestPeer peer;
        answerAsARelayServer(peer);
        const nlohmann::json policy = {
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"internals", {{"watchdog", {{"enabled", false}}}, {"housekeeperIntervalMs", 3600000}, {"maxTxSecs", 0}}}};
        StartedEngine t(dir, policy);
        Engine& engine = *t.engine;
        RefPtr<Group> first = t.create(relayGroup("R1", peer.port()));
        RefPtr<Group> second = t.create(relayGroup("R2", peer.port()));
        ASSERT_TRUE(first && second);
        engine.joinGroup("R1");
        engine.joinGroup("R2");
        ASSERT_TRUE(eventually([&] {
            return !eventsNamed(t, "onGroupConnected|R1").empty() && !eventsNamed(t, "onGroupConnected|R2").empty();
        }));
        std::vector<IRelayLink*> links;
        t.onMainQueue([&] { first->getLeafs(links); });
        ASSERT_EQ(links.size(), 1u);
        Leaf* leaf = static_cast<LeafRelayLink*>(links[0])->leaf();

        // The disturbance lasts until the test ends it, or 8 s at most: long past the watchdog's
        // least hang time, so a wait for the queue shows.
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        auto release = [&] {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
        };
        std::thread disturbance;
        std::atomic<bool> stalled{false};
        if (flood) {
            disturbance = std::thread([&] {
                Bytes burst;
                for (int n = 0; n < 1000; ++n) {
                    const Bytes one = jsonMessage(24, 0, {{"material", "challenge " + std::to_string(n)}});
                    burst.insert(burst.end(), one.begin(), one.end());
                }
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(8);
                for (;;) {
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        if (released)
                            break;
                    }
                    if (std::chrono::steady_clock::now() >= end || !peer.send(burst))
                        break;
                }
            });
            // The link is behind: a mebibyte of requests read and waiting for its queue.
            ASSERT_TRUE(eventually([&] { return leaf->readMessagesWaiting() > 1000; }));
        } else {
            leaf->queue().submit("stalled", [&] {
                stalled.store(true);
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait_for(lock, std::chrono::seconds(8), [&] { return released; });
            });
            ASSERT_TRUE(eventually([&] { return stalled.load(); }));
        }

        QueueHoldProbe probe(*engine.getMainQueue());
        engine.leaveGroup("R1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupLeft|R1").empty(); }));
        engine.joinGroup("R1");
        ASSERT_TRUE(eventually([&] { return eventsNamed(t, "onGroupJoined|R1").size() == 2; }));
        engine.deleteGroup("R1");
        ASSERT_TRUE(eventually([&] { return !eventsNamed(t, "onGroupDeleted|R1").empty(); }));
        t.drain();
        // A stalled queue only delays what waits for it off the main queue (the link's start and
        // the rest of its stop); a flooding server goes on through the engine's stop.
        if (!flood)
            release();
        const auto stopBegan = std::chrono::steady_clock::now();
        engine.stop();
        const auto stopMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopBegan).count();
        EXPECT_LT(probe.longestMs(), TaskExecutorWatchdog::minimumHangDetectionMs);
        probe.stop();
        EXPECT_LT(stopMs, 10000);
        release();
        if (disturbance.joinable())
            disturbance.join();
        if (flood) {
            EXPECT_EQ(countContaining(log.logger, ILogger::levelWarning, "Leaf",
                                      "peer authentication requested by the server refused"),
                      1);
        }
    }
}

} // namespace EngineClosesTests
