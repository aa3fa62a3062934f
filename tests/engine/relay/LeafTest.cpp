/*
 * Drives a Leaf over a loopback connection to a scripted peer and checks what reaches the peer,
 * the streams, the owner and the log. A typical test starts the leaf, registers streams, connects
 * through a ReaderStandIn, and then lets the peer answer by its script or sends the replies by
 * hand. The script runs on the peer's thread while the leaf works on its queue, so flags shared
 * with the script are atomic and figures the queue keeps are read there. The clock moves when a
 * test moves it, which brings timeouts, throttles and budgets on demand. Derived fixtures add the
 * UDP side path and peer authentication on the same set-up and tear-down.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/RelayClusterDefaults.hpp"
#include "engine/relay/IPacketBufferRoom.hpp"
#include "engine/relay/LeafFactory.hpp"
#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/engine/relay/support/LeafTestSupport.hpp"
#include "tests/engine/relay/support/PoolPacketRoom.hpp"
#include "tests/engine/relay/support/SkuTestPeer.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/HeldSenders.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace LeafTests {

namespace {

using namespace RelayTestSupport;
using nlohmann::json;

// All 32 bits set. The first test expects it in the request as 4294967295, so it has to stay
// unsigned on its way into the JSON.
constexpr std::uint32_t anySecurityLevel = 0xFFFFFFFFu;

// Counts the entries of /proc/self/task, where Linux keeps one directory per thread of the
// process. Names starting with a dot are the directory's own "." and ".." and are passed over.
int threadCount()
{
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    while (dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(tasks);
    return count;
}

// Builds a cluster of one member on the loopback address, with the shared client certificate and
// key in PEM form.
ConfigurationObjects::QuaystoneCluster clusterFor(int port)
{
    const PeerCertificates& certificates = PeerCertificates::instance();
    ConfigurationObjects::Quaystone member;
    member.host.address = "127.0.0.1";
    member.host.port = port;
    member.certificate = certificates.client.certificatePem;
    member.certificateKey = certificates.client.keyPem;
    member.verifyPeer = false;
    // Tests that let a request expire move the manual clock by 2001 ms, one past this limit.
    // Changing the value means changing those steps too.
    member.transactionTimeoutMs = 2000;
    member.connectionTimeoutSecs = 3;
    ConfigurationObjects::QuaystoneCluster cluster;
    cluster.quaystones.push_back(member);
    return cluster;
}

// A peer script: op 1 answered "OK" with the next server token (9, 10, ...), op 3 with op 4 "{}",
// op 10 with op 11 echoing clientTs; tests replace it before connecting.
class LeafTest : public ::testing::Test {
protected:
    // The capturing logger goes in before the leaf exists, so lines written during its
    // construction and configuration are caught as well. The script is in place before a
    // connection can bring a message.
    void SetUp() override
    {
        previous = getLogger();
        log.setLevel(ILogger::levelDebug);
        setLogger(&log);
        peer.onMessage = [this](const PeerMessage& m) { answer(m); };
        leaf = RefPtr<Leaf>(new Leaf(&owner, nullptr, "device-1", "node-1"));
        ASSERT_TRUE(leaf->configureCluster(clusterFor(peer.port())));
        // The leaf gets the address of the fixture's clock, so the clock has to stay alive as long
        // as the leaf does.
        leaf->setClock(&clockMs);
        leaf->setNetworkAvailable([this] { return networkUp.load(); });
        // The stand-in plays the reader, one connection at a time as the test asks.
        leaf->setReaderThreadEnabled(false);
    }
    void TearDown() override
    {
        // The peer's thread may be answering right now; after this no answer reaches the fixture.
        peer.onMessage = nullptr;
        reader.reset();
        // The clock and the flags are declared after the leaf and would be destroyed before it.
        // Letting the leaf go here keeps it from reading them after their end.
        leaf.reset();
        // Comes last because the leaf may still log while it stops, and the capturing logger ends
        // with the fixture.
        setLogger(previous);
    }

    // Runs on the peer's thread, hence the atomic switches and token counter. A reply carries the
    // next op number and the request's transaction id, which is how the leaf closes the pending
    // request. Server tokens follow the order of arrival: the first registration gets 9, the
    // second 10.
    virtual void answer(const PeerMessage& m)
    {
        // With the switch off a registration stays unanswered, and the test sends op 2 itself with
        // the result and token it wants.
        if (m.op == 1 && answerRegistrations.load()) {
            const json request = payloadOf(m);
            peer.send(jsonMessage(2, m.transactionId,
                                  {{"result", "OK"},
                                   {"clientToken", request["clientToken"]},
                                   {"serverToken", nextServerToken.fetch_add(1)}}));
        } else if (m.op == 3) {
            peer.send(jsonMessage(4, m.transactionId, json::object()));
        } else if (m.op == 10 && answerRoundtrips.load()) {
            const json request = payloadOf(m);
            peer.send(jsonMessage(11, m.transactionId, {{"clientTs", request["clientTs"]}}));
        }
    }

    // A new link for another cluster, set up as SetUp sets up the first.
    void remake(const ConfigurationObjects::QuaystoneCluster& cluster)
    {
        leaf.reset();
        leaf = RefPtr<Leaf>(new Leaf(&owner, nullptr, "device-1", "node-1"));
        ASSERT_TRUE(leaf->configureCluster(cluster));
        leaf->setClock(&clockMs);
        leaf->setNetworkAvailable([this] { return networkUp.load(); });
        // The stand-in plays the reader, one connection at a time as the test asks.
        leaf->setReaderThreadEnabled(false);
    }

    void connect()
    {
        // Taken first so that a reconnection shows as an increase. A plain check for a connection
        // would already hold from the one before.
        const int before = peer.connections();
        reader = std::make_unique<ReaderStandIn>(*leaf, peer);
        ASSERT_TRUE(reader->isConnected());
        // The client's handshake may end before the peer's: until then the peer cannot send.
        ASSERT_TRUE(waitUntil([&] { return peer.connections() > before; }));
    }

    // Picks one op out of what the peer has received, in order of arrival, so that tests can index
    // the result: sent(1)[0] is the first registration request.
    std::vector<PeerMessage> sent(std::uint16_t op)
    {
        std::vector<PeerMessage> out;
        for (const PeerMessage& m : peer.messages()) {
            if (m.op == op) {
                out.push_back(m);
            }
        }
        return out;
    }
    // Satisfied by count or more. A test that means an exact number drains the queue afterwards
    // and compares the size itself.
    bool waitForSent(std::uint16_t op, std::size_t count)
    {
        return waitUntil([&] { return sent(op).size() >= count; });
    }
    // Compares whole lines, prefix included, so a changed word in the message fails the test. For
    // lines with a varying part use linesContaining().
    bool logged(int level, const std::string& text)
    {
        for (const std::string& line : log.texts(level, "Leaf")) {
            if (line == text) {
                return true;
            }
        }
        return false;
    }
    // The prefix the leaf puts before its log lines, built from its address. It is worked out at
    // each call because remake() replaces the leaf.
    std::string self() const
    {
        // A 64-bit address prints as 0x and up to 16 digits. With the two braces and the
        // terminator that is 21 characters.
        char text[32];
        std::snprintf(text, sizeof text, "{%p}", static_cast<void*>(leaf.get()));
        return text;
    }
    // Runs on "leafQ" after everything queued so far.
    void drain()
    {
        // Covers the queue alone. Whether a message has also reached the peer is a matter for
        // waitForSent().
        leaf->queue().submitAndWait("test", [] {});
    }

    // A figure "leafQ" keeps, read there.
    template <class Read> auto onQueue(Read read) -> decltype(read())
    {
        // The task writes into this local by reference, which holds because submitAndWait returns
        // after the task has run. The type read must have a default value.
        decltype(read()) value{};
        leaf->queue().submitAndWait("test", [&] { value = read(); });
        return value;
    }
    // Counts a line once however often the part occurs in it. It serves for lines with a
    // transaction id or a count in them, and for checking that a throttle let just one through.
    int linesContaining(int level, const std::string& part)
    {
        int count = 0;
        for (const std::string& line : log.texts(level, "Leaf")) {
            count += line.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Returns the client token, counted from 1, or 0 when the registration is refused. Tests pass
    // a stream, a mission and an id; the other arguments stay the same for them.
    std::uint16_t registerStream(RecordingStream& stream, const std::string& mission, const std::string& id)
    {
        return leaf->registerStream(&stream, mission, id, "", 0, "", 0, true, anySecurityLevel);
    }

    // Declared first and so destroyed last, after the members that may log through it.
    CapturingLogger log;
    // The logger found in place at set-up, handed back in TearDown so that later tests do not
    // write into a destroyed one.
    ILogger* previous = nullptr;
    RelayTestPeer peer;
    // Stands before the leaf so that it outlives it: the leaf reports round trips and
    // disconnections here through the pointer it was constructed with.
    RecordingOwner owner;
    // Outlive the link, as groups do theirs.
    RecordingStream streams[6];
    RefPtr<Leaf> leaf;
    std::unique_ptr<ReaderStandIn> reader;
    // In milliseconds. It stands still between a test's own steps, so nothing expires because a
    // machine is slow.
    ManualClock clockMs{1000000};
    // Read through the callback given to setNetworkAvailable. It decides which reason a lost
    // connection is reported with.
    std::atomic<bool> networkUp{true};
    std::atomic<bool> answerRegistrations{true};
    std::atomic<bool> answerRoundtrips{true};
    // fetch_add hands out the old value, so the first accepted stream gets 9 itself.
    std::atomic<int> nextServerToken{9};
};

// Walks one session from end to end: registration while offline, the first messages after
// connecting, then media in both directions.
TEST_F(LeafTest, StreamsRegisteredBeforeConnectingGoOutAfterTheHelloAndCarryMediaBothWays)
{
    ASSERT_TRUE(leaf->start());
    RecordingStream& one = streams[0];
    RecordingStream& two = streams[1];
    EXPECT_EQ(registerStream(one, "mission", "alpha"), 1);
    EXPECT_EQ(registerStream(two, "mission", "bravo"), 2);
    // Registering gives a client token at once, but with no connection the request has nowhere to
    // go yet.
    EXPECT_TRUE(sent(1).empty());

    connect();
    ASSERT_TRUE(waitUntil([&] { return one.has("connected 1") && two.has("connected 2"); }));
    // Copied once both streams report their connection, so the hello and the two registration
    // requests must be in it, which makes at least three messages.
    const std::vector<PeerMessage> all = peer.messages();
    ASSERT_GE(all.size(), 3u);
    // The hello is op 19 and has to come ahead of the registrations queued before it.
    EXPECT_EQ(all[0].op, 19);
    EXPECT_EQ(payloadOf(all[0])["capabilities"].size(), 6u);
    const std::vector<PeerMessage> requests = sent(1);
    ASSERT_EQ(requests.size(), 2u);
    const json first = payloadOf(requests[0]);
    // Pins the size of the whole object. Ten of the twelve fields are compared below, and the
    // count catches a field that is added or dropped.
    EXPECT_EQ(first.size(), 12u);
    EXPECT_EQ(first["leafId"], leaf->getId());
    EXPECT_EQ(first["deviceId"], "device-1");
    EXPECT_EQ(first["nodeId"], "node-1");
    EXPECT_EQ(first["missionId"], "mission");
    EXPECT_EQ(first["streamId"], "alpha");
    EXPECT_EQ(first["clientToken"], 1);
    EXPECT_EQ(first["multicastReflectRxAddress"], "");
    EXPECT_EQ(first["multicastReflectTxAddress"], "");
    EXPECT_EQ(first["forwardToUnicastMesh"], true);
    EXPECT_EQ(first["securityLevel"], 4294967295u);
    // A request carries a transaction id other than 0 so that its answer can be matched and its
    // timeout tracked. Media, checked further down, go out with 0.
    EXPECT_NE(requests[0].transactionId, 0u);
    EXPECT_EQ(payloadOf(requests[1])["streamId"], "bravo");

    // Inbound: token 9 is stream 1's, byte for byte; 11 is nobody's.
    const Bytes media = {0x80, 0x08, 0x00, 0x01, 0xFF, 0x00, 0x7E};
    ASSERT_TRUE(peer.send(streamMessage(9, media)));
    // Sent second on purpose: once the line about token 11 is logged, the message for token 9
    // before it has been handled and the counts below can be read.
    ASSERT_TRUE(peer.send(streamMessage(11, media)));
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelWarning, self() + " stream 11 not found"); }));
    ASSERT_EQ(one.packetCount(), 1u);
    EXPECT_EQ(one.packets[0], media);
    EXPECT_EQ(one.packetTokens[0], 1);
    EXPECT_EQ(two.packetCount(), 0u);

    // Outbound: op 9 under the server token.
    BufferPool pool;
    // The test holds a reference of its own and gives it back right after the call, so the link
    // has to keep the buffer alive by itself until it is written.
    ReferencedBuffer* buffer = pool.get(media.data(), media.size());
    leaf->sendStreamBlob(1, buffer, 0);
    buffer->release();
    ASSERT_TRUE(waitForSent(9, 1));
    const PeerMessage out = sent(9)[0];
    EXPECT_EQ(out.transactionId, 0u);
    // The server token leads the payload as two bytes in network order, so token 9 becomes 00 09,
    // and the media follow unchanged.
    Bytes expected = {0x00, 0x09};
    expected.insert(expected.end(), media.begin(), media.end());
    EXPECT_EQ(out.payload, expected);
}

// Mission and stream id together make the key. The refusal returns 0 and uses up no token, since
// the next accepted stream gets 2. The leaf is not started here: registering works without that.
TEST_F(LeafTest, TheSameStreamTwiceIsRefusedAnotherMissionIsNot)
{
    RecordingStream& stream = streams[0];
    EXPECT_EQ(registerStream(stream, "m1", "s"), 1);
    EXPECT_EQ(registerStream(stream, "m1", "s"), 0);
    EXPECT_TRUE(logged(ILogger::levelError, self() + " stream already registered"));
    EXPECT_EQ(registerStream(stream, "m2", "s"), 2);
}

// The second number in a "disconnected" event is the reason. "NotAllowed" gives 3, a result the
// leaf does not know, such as "Denied", gives 4, and "OK" connects the stream even with server
// token 0.
TEST_F(LeafTest, RefusedRegistrationsTellTheirReasonAndWaitForTheNextConnection)
{
    struct Case {
        const char* result;
        int serverToken;
        const char* event;
    };
    // Static: the peer's thread may still call the script between this test's end and TearDown.
    static const Case cases[] = {
        {"NotAllowed", 0, "disconnected 1 3"},
        {"", 0, "disconnected 2 4"},
        {"Denied", 0, "disconnected 3 4"},
        {"OK", 0, "connected 4"},
    };
    answerRegistrations.store(false);
    static std::atomic<int> answered;
    // A static keeps its value when the test is repeated in one process. Reset, the first request
    // meets the first case again.
    answered = 0;
    peer.onMessage = [this](const PeerMessage& m) {
        if (m.op != 1) {
            return;
        }
        // Requests arrive in the order of registration, so stream 1 meets case 0 and stream 4 case
        // 3. The fifth request wraps round, 4 % 4 = 0, and is refused like the first.
        const Case& c = cases[answered.fetch_add(1) % 4];
        peer.send(jsonMessage(
            2, m.transactionId,
            {{"result", c.result}, {"clientToken", payloadOf(m)["clientToken"]}, {"serverToken", c.serverToken}}));
    };
    ASSERT_TRUE(leaf->start());
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(registerStream(streams[i], "m", "s" + std::to_string(i)), i + 1);
    }
    connect();
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(waitUntil([&] { return streams[i].has(cases[i].event); })) << cases[i].result;
    }

    // Another registration wakes the monitor: only the new stream is asked for.
    RecordingStream& later = streams[5];
    ASSERT_EQ(registerStream(later, "m", "later"), 5);
    ASSERT_TRUE(waitForSent(1, 5));
    // The wait above ends at five requests. Draining before the exact count gives a sixth, for a
    // stream already refused on this connection, the chance to show.
    drain();
    EXPECT_EQ(sent(1).size(), 5u);
    EXPECT_EQ(payloadOf(sent(1)[4])["streamId"], "later");

    // Accepted without a server token: media go nowhere. The round trip behind it shows the
    // writer had its turn.
    BufferPool pool;
    ReferencedBuffer* buffer = pool.get("abc", 3);
    // Token 4 belongs to the stream that was accepted with server token 0.
    leaf->sendStreamBlob(4, buffer, 0);
    buffer->release();
    // The script answers op 1 alone, so this request stays open. It cannot expire, because the
    // clock does not move in this test.
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(waitForSent(10, 1));
    EXPECT_TRUE(sent(9).empty());

    // A new connection asks for all of them again.
    peer.dropConnection();
    ASSERT_TRUE(waitUntil([&] { return reader->hasEnded(); }));
    connect();
    ASSERT_TRUE(waitUntil([&] { return sent(1).size() >= 5; }));
}

// Accepts stream 1 twice, under 9 and then under 12, and expects the old token to lead nowhere. A
// mapping left behind under 9 would bring media to a stream that has been unregistered.
TEST_F(LeafTest, ASecondAcceptanceUnderAnotherServerTokenForgetsTheFirst)
{
    answerRegistrations.store(false);
    ASSERT_TRUE(leaf->start());
    RecordingStream& one = streams[0];
    RecordingStream& two = streams[1];
    registerStream(one, "m", "one");
    registerStream(two, "m", "two");
    connect();
    ASSERT_TRUE(waitForSent(1, 2));
    // Used for both answers to stream 1, and the third answer carries transaction 0. It is the
    // client token in the payload that tells which stream an answer is about.
    const std::uint32_t txn = sent(1)[0].transactionId;
    peer.send(jsonMessage(2, txn, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 9}}));
    peer.send(jsonMessage(2, txn, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 12}}));
    // Stream 2 may not take a token stream 1 holds.
    peer.send(jsonMessage(2, 0, {{"result", "OK"}, {"clientToken", 2}, {"serverToken", 12}}));
    // Stream 2's refusal is the last of the three answers, so once it is seen the two before it
    // have been handled too.
    ASSERT_TRUE(waitUntil([&] { return two.has("disconnected 2 4"); }));
    // The second acceptance is told to the stream again, under the same client token.
    EXPECT_EQ(one.eventList(), (std::vector<std::string>{"connected 1", "connected 1"}));

    const Bytes media = {1, 2, 3};
    peer.send(streamMessage(12, media));
    ASSERT_TRUE(waitUntil([&] { return one.packetCount() == 1; }));
    ASSERT_TRUE(leaf->unregisterStream(1));
    // Set after the unregistration has returned. From here on a call to the stream is expected to
    // show in lateCalls, which is checked at the end.
    one.closed.store(true);
    // Tries the replaced token first and then the current one. Both must be unknown now, each with
    // a warning of its own.
    peer.send(streamMessage(9, media));
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelWarning, self() + " stream 9 not found"); }));
    clockMs.fetch_add(10000); // past the line's throttle
    peer.send(streamMessage(12, media));
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelWarning, self() + " stream 12 not found"); }));
    EXPECT_EQ(one.lateCalls.load(), 0);
    EXPECT_EQ(two.packetCount(), 0u);
}

// The server is told of a stream's end by op 3 with its server token. A stream that was never
// answered has no such token, so its unregistration stays local.
TEST_F(LeafTest, UnregisteringSendsARequestOnlyForAnAcceptedStream)
{
    answerRegistrations.store(false);
    ASSERT_TRUE(leaf->start());
    RecordingStream& accepted = streams[0];
    RecordingStream& waiting = streams[1];
    registerStream(accepted, "m", "accepted");
    registerStream(waiting, "m", "waiting");
    connect();
    ASSERT_TRUE(waitForSent(1, 2));
    peer.send(jsonMessage(2, sent(1)[0].transactionId, {{"result", "OK"}, {"clientToken", 1}, {"serverToken", 9}}));
    ASSERT_TRUE(waitUntil([&] { return accepted.has("connected 1"); }));

    ASSERT_TRUE(leaf->unregisterStream(2));
    // Read without waiting: the stream hears of its end, with reason 2, before unregisterStream
    // returns.
    EXPECT_EQ(waiting.eventList(), (std::vector<std::string>{"disconnected 2 2"}));
    ASSERT_TRUE(leaf->unregisterStream(1));
    EXPECT_EQ(accepted.eventList(), (std::vector<std::string>{"connected 1", "disconnected 1 2"}));
    ASSERT_TRUE(waitForSent(3, 1));
    drain();
    // One request for two unregistrations. Had the waiting stream caused one as well, the drain
    // would have brought it out.
    ASSERT_EQ(sent(3).size(), 1u);
    EXPECT_EQ(payloadOf(sent(3)[0]), (json{{"serverToken", 9}}));
    EXPECT_NE(sent(3)[0].transactionId, 0u);
    // Gone: a second unregistration only logs.
    EXPECT_TRUE(leaf->unregisterStream(1));
    EXPECT_EQ(accepted.eventList().size(), 2u);
    EXPECT_TRUE(logged(ILogger::levelDebug, self() + " stream not registered"));
}

// After unregisterStream returns, the group may destroy its stream. The peer keeps sending
// throughout, so a call already under way would be caught here.
TEST_F(LeafTest, NoCallForAStreamAfterItsUnregistrationReturns)
{
    ASSERT_TRUE(leaf->start());
    RecordingStream& stream = streams[0];
    registerStream(stream, "m", "s");
    connect();
    ASSERT_TRUE(waitUntil([&] { return stream.has("connected 1"); }));
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes media(160, 0x55);
        // Ends when the flag is cleared or when the peer can no longer send.
        while (flooding.load() && peer.send(streamMessage(9, media))) {}
    });
    // Fifty packets show that the flood is in full flow when the unregistration comes.
    ASSERT_TRUE(waitUntil([&] { return stream.packetCount() >= 50; }));
    ASSERT_TRUE(leaf->unregisterStream(1));
    stream.closed.store(true);
    // Read after the unregistration returned, so the count must already be final. It is compared
    // again once the flood is over.
    const std::size_t before = stream.packetCount();
    // Proves that media for token 9 went on arriving after the stream had gone. Without this the
    // unchanged count would say nothing.
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelWarning, self() + " stream 9 not found"); }));
    flooding.store(false);
    flood.join();
    drain();
    EXPECT_EQ(stream.lateCalls.load(), 0);
    EXPECT_EQ(stream.packetCount(), before);
}

// A group's registration and unregistration never wait for the link's queue, which its server can
// keep busy: the token comes at once and the queue takes the stream in order when it runs; once an
// unregistration returns the group hears nothing more, though the queue has not run it yet.
TEST_F(LeafTest, StreamsComeAndGoWithoutWaitingForTheQueue)
{
    ASSERT_TRUE(leaf->start());
    RecordingStream& one = streams[0];
    RecordingStream& two = streams[1];
    registerStream(one, "m", "one");
    connect();
    ASSERT_TRUE(waitUntil([&] { return one.has("connected 1"); }));
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
    // Blocks the queue inside a task until the test lets it go. What is submitted meanwhile lines
    // up behind it.
    leaf->queue().submit("test", [&] {
        held.store(true);
        waitUntil([&] { return release.load(); });
    });
    ASSERT_TRUE(waitUntil([&] { return held.load(); }));
    peer.send(streamMessage(9, Bytes(10, 1)));
    // The packet for stream 1 has been read but its handling waits behind the held task. It comes
    // up after the unregistration and must be dropped, so the packet count ends at 0.
    ASSERT_TRUE(waitUntil([&] { return leaf->readMessagesWaiting() == 1; }));

    std::uint16_t token = 0;
    bool unregistered = false;
    // Both calls must come back while the queue is still held. The last argument opens the queue,
    // so that calls which did wait for it can finish.
    EXPECT_TRUE(returnsWithin(
        [&] {
            token = registerStream(two, "m", "two");
            unregistered = leaf->unregisterStream(1);
        },
        std::chrono::seconds(5), [&] { release.store(true); }));
    one.closed.store(true);
    // The token is given out by the registering call itself, before the queue has heard of the
    // stream.
    EXPECT_EQ(token, 2);
    EXPECT_TRUE(unregistered);
    EXPECT_EQ(one.eventList(), (std::vector<std::string>{"connected 1", "disconnected 1 2"}));
    // The same stream again is refused at once, as the queue would.
    EXPECT_EQ(registerStream(two, "m", "two"), 0);

    release.store(true);
    ASSERT_TRUE(waitUntil([&] { return two.has("connected 2"); }));
    ASSERT_TRUE(waitForSent(3, 1));
    drain();
    EXPECT_EQ(one.lateCalls.load(), 0);
    EXPECT_EQ(one.packetCount(), 0u);
    // Stream 1 has gone and stream 2 has come, so the queue's own list ends at one entry after it
    // has caught up.
    EXPECT_EQ(onQueue([&] { return leaf->registrationCount(); }), 1u);
}

// A server that answers nothing lets every request expire in the same upkeep round: one line and
// one drop of the connection, the rest counted and said as the link stops.
TEST_F(LeafTest, ABurstOfExpiredTransactionsWritesOneLineAndItsCountAtTheStop)
{
    answerRoundtrips.store(false);
    ASSERT_TRUE(leaf->start());
    connect();
    constexpr int burst = 300;
    for (int n = 0; n < burst; ++n) {
        leaf->sendRoundtripRequest();
    }
    ASSERT_TRUE(waitForSent(10, burst));
    drain();
    // One step takes the 300 open requests past their 2000 ms together, so a single upkeep round
    // finds them expired.
    clockMs.fetch_add(2001);
    leaf->performHouseKeeping();
    ASSERT_TRUE(waitUntil([&] { return reader->hasEnded(); }));
    drain();
    // The transaction id differs from run to run, so the fixed start of the line is counted.
    EXPECT_EQ(linesContaining(ILogger::levelError, "transaction timeout on txn "), 1);
    EXPECT_EQ(onQueue([&] { return leaf->transactionTimeoutCount(); }), std::uint64_t{burst});
    // Stopping writes the sum: 300 timeouts, of which one had its own line, leaves 299 held back.
    leaf->stop();
    EXPECT_TRUE(
        logged(ILogger::levelError, self() + " 300 transactions timed out in all (299 similar lines held back)"));
}

// Checks how a report is worked out from an answer: the round trip from the client's own clock,
// the server's share from the two stamps the server adds.
TEST_F(LeafTest, RoundTripAnswersBecomeReports)
{
    answerRoundtrips.store(false);
    ASSERT_TRUE(leaf->start());
    connect();
    const std::int64_t sentAt = clockMs.load();
    // The clock goes 30 ms past the stamp the answers will carry, so rtMs is 30, and the rating is
    // expected to be the same number.
    clockMs.store(sentAt + 30);
    peer.send(
        jsonMessage(11, 0, {{"clientTs", sentAt}, {"serverIoRxTsNs", 1000000000}, {"serverIoTxTsNs", 1002500000}}));
    peer.send(jsonMessage(11, 0, {{"clientTs", sentAt}}));
    // An answer to a request from the future is no answer.
    peer.send(jsonMessage(11, 0, {{"clientTs", sentAt + 31}}));
    // The answer with the later stamp is the last of the three and the one that logs an error.
    // Once that line is there, the two reports before it have been made.
    ASSERT_TRUE(waitUntil([&] { return log.texts(ILogger::levelError, "Leaf").size() >= 1; }));
    drain();
    const std::vector<RecordingOwner::Event> reports = owner.named("roundtrip");
    ASSERT_EQ(reports.size(), 2u);
    const json& detail = reports[0].detail["quaystoneConnectionDetail"];
    // The eight fields are compared below one by one, so a new field in the report shows here.
    EXPECT_EQ(detail.size(), 8u);
    EXPECT_EQ(detail["internalId"], leaf->getId());
    EXPECT_EQ(detail["host"], "127.0.0.1");
    EXPECT_EQ(detail["port"], peer.port());
    EXPECT_EQ(detail["protocol"], "tcp");
    EXPECT_EQ(detail["path"], "/");
    EXPECT_EQ(detail["rtMs"], 30);
    EXPECT_EQ(detail["rating"], 30);
    // 1002500000 - 1000000000 = 2500000 ns, which is 2.5 ms.
    EXPECT_DOUBLE_EQ(detail["serverProcessingMs"].get<double>(), 2.5);
    // The second answer had no server stamps. The report then says -1 rather than 0, which could
    // pass for a measured time.
    EXPECT_DOUBLE_EQ(reports[1].detail["quaystoneConnectionDetail"]["serverProcessingMs"].get<double>(), -1.0);
    EXPECT_TRUE(logged(ILogger::levelError, self() + " handleIncoming_roundtrip_Response - now "
                                                + std::to_string(sentAt + 30) + " is before clientTs "
                                                + std::to_string(sentAt + 31) + " !!"));
}

// Follows a request that is completed, one that expires, and the connection after that. Losing the
// connection gives the streams reason 1, while the owner gets a reason of its own.
TEST_F(LeafTest, AnUnansweredRequestCostsTheConnectionAndTheNextOneRegistersAgain)
{
    answerRoundtrips.store(false);
    ASSERT_TRUE(leaf->start());
    RecordingStream& one = streams[0];
    RecordingStream& two = streams[1];
    registerStream(one, "m", "one");
    registerStream(two, "m", "two");
    connect();
    ASSERT_TRUE(waitUntil([&] { return one.has("connected 1") && two.has("connected 2"); }));

    // An unknown op carrying the request's transaction id completes it.
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(waitForSent(10, 1));
    peer.send(RelayTestPeer::message(77, sent(10)[0].transactionId, {}));
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelError, self() + " unsupported op 77"); }));
    // Past the limit of the request that op 77 completed. If that request were still open, the
    // upkeep would drop the connection, and the reader would end.
    clockMs.fetch_add(2001);
    leaf->performHouseKeeping();
    drain();
    EXPECT_FALSE(reader->hasEnded());

    leaf->sendRoundtripRequest();
    ASSERT_TRUE(waitForSent(10, 2));
    drain();
    clockMs.fetch_add(2001);
    leaf->performHouseKeeping();
    ASSERT_TRUE(waitUntil([&] { return reader->hasEnded(); }));
    EXPECT_TRUE(logged(ILogger::levelError, self() + " transaction timeout on txn "
                                                + std::to_string(sent(10)[1].transactionId) + ", dropping connection"));
    EXPECT_TRUE(one.has("disconnected 1 1"));
    EXPECT_TRUE(two.has("disconnected 2 1"));
    const std::vector<RecordingOwner::Event> down = owner.named("disconnected");
    // One loss makes one report to the owner, however many streams were on the connection.
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].detail["quaystoneConnectionDetail"]["reason"], 3);

    // The network is reported as down from here. The timeout above was told with reason 3, and the
    // loss below is expected with 1.
    networkUp.store(false);
    connect();
    ASSERT_TRUE(waitForSent(1, 2));
    // The streams are registered again without the group asking, and stream 1 keeps its client
    // token. Its last event was "disconnected 1 1", so "connected 1" at the end of the list is a
    // new one.
    ASSERT_TRUE(waitUntil([&] { return one.eventList().back() == "connected 1"; }));
    peer.dropConnection();
    ASSERT_TRUE(waitUntil([&] { return reader->hasEnded(); }));
    EXPECT_EQ(owner.named("disconnected").back().detail["quaystoneConnectionDetail"]["reason"], 1);
}

// Stopping before a start, starting twice and restarting many times must leave neither an extra
// thread nor a missing one.
TEST_F(LeafTest, StartsOnceStopsAndRestarts)
{
    EXPECT_TRUE(leaf->unregisterStream(5)); // nothing registered: only logged
    leaf->stop();
    EXPECT_TRUE(logged(ILogger::levelDebug, self() + " stopping..."));
    EXPECT_TRUE(logged(ILogger::levelDebug, self() + " stopped"));
    // The leaf was never started, so stopping writes its own two lines but has no registration
    // monitor to end.
    EXPECT_FALSE(logged(ILogger::levelDebug, self() + " registration monitor stopped"));

    const int before = threadCount();
    ASSERT_TRUE(leaf->start());
    // A second start succeeds and changes nothing: one "starting" line and one new thread for the
    // two calls.
    ASSERT_TRUE(leaf->start());
    std::size_t starting = 0;
    for (const std::string& line : log.texts(ILogger::levelDebug, "Leaf")) {
        starting += line == self() + " starting" ? 1 : 0;
    }
    EXPECT_EQ(starting, 1u);
    // SetUp switched the reader thread off, so one thread is what a start adds here.
    EXPECT_EQ(threadCount(), before + 1);
    // A thread left behind by a round would add up over the hundred and show in the final count.
    for (int i = 0; i < 100; ++i) {
        leaf->stop();
        ASSERT_TRUE(leaf->start());
    }
    leaf->stop();
    EXPECT_EQ(threadCount(), before);
    EXPECT_FALSE(leaf->isStarted());
}

// A link stopped right after a group's last sends (an engine stop, with no leave to wait for them)
// writes them before its connection closes, and the mark placed behind them passes once they have
// left: the writer is held at its next write until the stop is under way.
TEST_F(LeafTest, StopWritesTheLastSendsAndTheMarkBehindThemPassesOnceTheyLeft)
{
    ASSERT_TRUE(leaf->start());
    RecordingStream& one = streams[0];
    EXPECT_EQ(registerStream(one, "mission", "alpha"), 1);
    connect();
    ASSERT_TRUE(waitUntil([&] { return one.has("connected 1"); }));
    drain();

    // Created after the stream is connected and the queue drained, so the set-up messages are out
    // before writers are held.
    HeldSenders held;
    BufferPool pool;
    // The last byte numbers the blob, which makes the final one recognizable at the peer.
    for (unsigned char n = 0; n < 20; ++n) {
        const Bytes media = {0x80, 0x08, 0x00, n};
        ReferencedBuffer* buffer = pool.get(media.data(), media.size());
        leaf->sendStreamBlob(1, buffer, 0);
        buffer->release();
    }
    // Placed behind the twentieth blob, so it may pass only after that blob has left.
    const std::shared_ptr<RelayOutboundMark> mark = leaf->markOutbound();
    ASSERT_TRUE(waitUntil([&] { return held.waiting() == 1; }));
    drain();
    // The writer is still waiting in its write and the queue has nothing more to do, so the mark
    // cannot have passed.
    EXPECT_FALSE(leaf->hasSent(*mark));

    std::atomic<bool> stopCalled{false};
    // On a thread of its own, so that this one stays free to open the senders while the stop is
    // going on.
    std::thread stopping([&] {
        stopCalled = true;
        leaf->stop();
    });
    ASSERT_TRUE(waitUntil([&] { return stopCalled.load(); }));
    held.open();
    stopping.join();
    EXPECT_TRUE(leaf->hasSent(*mark));
    ASSERT_TRUE(waitForSent(9, 20));
    const std::vector<PeerMessage> media = sent(9);
    ASSERT_EQ(media.size(), 20u);
    // Server token 9 in front, then blob 19. With the count of 20 it shows that the tail of the
    // queue was written and not dropped by the stop.
    EXPECT_EQ(media.back().payload, (Bytes{0x00, 0x09, 0x80, 0x08, 0x00, 19}));
}

// The leaf is neither started nor connected here, so none of the thousand blobs can leave by being
// sent. The references have to come back through its destruction.
TEST_F(LeafTest, ALinkDestroyedWithBlobsQueuedGivesEveryBufferBack)
{
    BufferPool pool;
    registerStream(streams[0], "m", "s");
    // The queue is held up, so the blobs are still queued when the link goes.
    std::atomic<bool> release{false};
    leaf->queue().submit("test", [&] { waitUntil([&] { return release.load(); }); });
    for (int i = 0; i < 1000; ++i) {
        ReferencedBuffer* buffer = pool.get("0123456789", 10);
        leaf->sendStreamBlob(1, buffer, 1);
        // The test's own reference goes at once. Any object still active at the end would be one
        // the link kept.
        buffer->release();
    }
    // Lets the queue go from another thread, since this one is by then inside reset(). The 20 ms
    // leave time for the destruction to begin while the queue is still held.
    std::thread unblock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        release.store(true);
    });
    leaf.reset();
    unblock.join();
    PoolStats stats;
    pool.getStats(stats);
    EXPECT_EQ(stats.activeObjects, 0u);
}

// The server's UDP side path, set up from its serverMediaStreamingInfo.
class LeafSidePathTest : public LeafTest {
protected:
    // Used both in the streaming info sent to the leaf and by the test's codec. The two must agree
    // or neither side could read the other's datagrams.
    static constexpr const char* password = "00112233445566778899AABBCCDDEEFF";

    // The base makes the leaf first. The settings are then in place before a test starts it.
    void SetUp() override
    {
        LeafTest::SetUp();
        ConfigurationObjects::EngineNetworkingQsUdpStreaming settings;
        settings.enabled = true;
        leaf->setUdpStreamingSettings(settings);
    }

    // The payload of op 16. The session id is the one the codec below is built with. The keepalive
    // of 4 seconds is less than the streamer will accept, which the first test checks.
    json streamingInfo(int port, int keepalive = 4) const
    {
        return {{"cryptoType", 1},
                {"sessionId", 7},
                {"lastCtr", 0},
                {"address", ""},
                {"port", port},
                {"keepaliveIntervalSecs", keepalive},
                {"streamingPwd", password},
                {"bytesInIvField", 0}};
    }
    // Reads on "leafQ", where the streamer lives.
    template <class F> auto onQueue(F read)
    {
        // Works like the base's onQueue, which this one hides in the derived fixture.
        decltype(read()) value{};
        leaf->queue().submitAndWait("test", [&] { value = read(); });
        return value;
    }
    bool uploadLine(const std::string& text)
    {
        return logged(ILogger::levelInformation, self() + " stream upload to qs " + text);
    }

    // Declared before the peer, which is built on it and needs it for as long as it lives.
    SkuCodec codec{SkuCodec::Form::aes, password, 7};
    SkuPeer sku{codec};
};

// Data moves to UDP when three things hold: the streamer runs, the server has sent op 17, and the
// blob carries flag 1. Op 18 takes the permission back, and the connection is used again.
TEST_F(LeafSidePathTest, StreamDataTakesTheSidePathTheServerAllows)
{
    ASSERT_TRUE(leaf->start());
    RecordingStream& stream = streams[0];
    registerStream(stream, "m", "s");
    connect();
    ASSERT_TRUE(waitUntil([&] { return stream.has("connected 1"); }));

    peer.send(jsonMessage(16, 0, streamingInfo(sku.port)));
    // The streamer's first answered probe brings op 17 over the connection.
    ASSERT_TRUE(waitForSent(17, 1));
    // The server asked for 4 seconds and the streamer runs with 15, so too short an interval is
    // raised.
    EXPECT_EQ(onQueue([&] { return leaf->getUdpStreamer()->keepaliveIntervalSecs; }), 15u);
    EXPECT_EQ(onQueue([&] { return leaf->getUdpStreamer()->destinationAddress; }), "127.0.0.1");
    // Kept for comparing the address alone. The object belongs to the queue and is not touched
    // from here.
    SharedKeyUdpStreamer* streamer = onQueue([&] { return leaf->getUdpStreamer(); });

    // Port 0 sets nothing up and keeps the running streamer.
    peer.send(jsonMessage(16, 0, streamingInfo(0)));
    ASSERT_TRUE(waitUntil([&] {
        return logged(ILogger::levelError,
                      self() + " handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end");
    }));
    EXPECT_EQ(onQueue([&] { return leaf->getUdpStreamer(); }), streamer);

    BufferPool pool;
    const auto blob = [&](const char* text, unsigned flags) {
        ReferencedBuffer* buffer = pool.get(text, std::strlen(text));
        leaf->sendStreamBlob(1, buffer, flags);
        buffer->release();
    };
    // Until the server allows it, everything goes over the connection.
    blob("before", 1);
    ASSERT_TRUE(waitForSent(9, 1));
    EXPECT_TRUE(uploadLine("using TCP (multiplexed forwardStreamMessage)"));

    peer.send(RelayTestPeer::message(17, 0, {}));
    ASSERT_TRUE(
        waitUntil([&] { return uploadLine("switched from TCP (multiplexed forwardStreamMessage) to UDP (SKU)"); }));
    // Sent as a pair: the flagged blob leaves by UDP, the plain one still goes over the
    // connection, where the count rises from 1 to 2.
    blob("flagged", 1);
    blob("plain", 0);
    ASSERT_TRUE(waitForSent(9, 2));
    const auto viaUdp = [&] {
        std::vector<Bytes> out;
        for (const SkuPeer::Received& r : sku.received()) {
            // The peer also receives the streamer's probes. Op 0 with a good decode picks out the
            // datagrams that carry data.
            if (r.decoded.ok && r.decoded.op == 0) {
                out.push_back(r.decoded.payload);
            }
        }
        return out;
    };
    ASSERT_TRUE(waitUntil([&] { return viaUdp().size() == 1; }));
    // The header stays in host order on the side path; the token is in network order.
    const Bytes expected = {1, 0, 9, 0, 0, 0, 0, 0, 9, 0, 0, 9, 'f', 'l', 'a', 'g', 'g', 'e', 'd'};
    EXPECT_EQ(viaUdp()[0], expected);
    EXPECT_EQ(sent(9)[1].payload, (Bytes{0, 9, 'p', 'l', 'a', 'i', 'n'}));

    peer.send(RelayTestPeer::message(18, 0, {}));
    ASSERT_TRUE(
        waitUntil([&] { return uploadLine("switched from UDP (SKU) to TCP (multiplexed forwardStreamMessage)"); }));
    blob("after", 1);
    ASSERT_TRUE(waitForSent(9, 3));
    EXPECT_EQ(viaUdp().size(), 1u);

    // Inbound datagrams: bad ones are discarded with their texts, the side path stays up.
    struct Bad {
        Bytes message;
        const char* line;
    };
    // Inbound headers are in network order. The first message is one byte short of the 10-byte
    // header, the second has version 2 where 1 is expected, and the third claims 20 bytes with 3
    // behind its header.
    const Bad bad[] = {
        {Bytes(9, 1), "invalid packet size 9 received via UDP - discarding"},
        {Bytes{2, 0, 0, 9, 0, 0, 0, 0, 0, 3, 0, 9, 1}, "----------> invalid protocol version via UDP - discarding"},
        {Bytes{1, 0, 0, 9, 0, 0, 0, 0, 0, 20, 0, 9, 1},
         "----------> payload shorter than its header claims via UDP - discarding"},
    };
    for (const Bad& b : bad) {
        sku.sendData(b.message);
        // back() needs at least one error line, and the refusal of port 0 above has left one.
        ASSERT_TRUE(waitUntil([&] { return log.texts(ILogger::levelError, "Leaf").back() == b.line; })) << b.line;
        clockMs.fetch_add(10000); // past the lines' throttle
    }
    const Bytes media = {0x80, 0x00, 0x12};
    sku.sendData(streamMessage(9, media));
    // The first packet this stream gets in the test, so none of the three bad datagrams was handed
    // on.
    ASSERT_TRUE(waitUntil([&] { return stream.packetCount() == 1; }));
    EXPECT_EQ(stream.packets[0], media);
    EXPECT_TRUE(logged(ILogger::levelInformation, self() + " stream download from qs using UDP (SKU)"));
}

// The engine's pool as the side path's reader sees it: buffers taken out before a round reads,
// with a headroom left for other readers.
class ReservingRoom : public PoolPacketRoom {
public:
    // The test below gives the pool 40 buffers, so the reader can take 40 - 4 = 36 before it has
    // to leave the rest unread.
    static constexpr std::uint64_t headroom = 4;
    explicit ReservingRoom(BufferPool& buffers) : PoolPacketRoom(buffers, headroom, headroom) {}
};

// A group behind a held-up main queue: each datagram kept in the buffer its reader took for it (or
// one of the pool's, when none came with it) until the queue moves again.
class KeepingStream : public RecordingStream {
public:
    explicit KeepingStream(BufferPool& buffers) : pool(buffers) {}
    ~KeepingStream() override { letGo(); }
    // Takes over the reserved buffer: filled here, it is released in letGo() and not by the
    // caller. With none reserved it asks the pool, and a null answer counts the packet as lost and
    // does not record it.
    void allocateArrivedStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                                     std::size_t length, ReceiveBacklog::Waiting& arrival,
                                     ReferencedBuffer* reserved) override
    {
        // Called on entry so that both ways out, the lost one included, have done it.
        arrival.handled();
        ReferencedBuffer* buffer = reserved;
        if (buffer != nullptr) {
            buffer->assign(bytes, length);
        } else if ((buffer = pool.get(bytes, length)) == nullptr) {
            lost.fetch_add(1);
            return;
        }
        {
            // The lock covers the list and is given up before the base's recording call.
            std::lock_guard<std::mutex> lock(keptMutex);
            kept.push_back(buffer);
        }
        allocateStreamBuffer(link, token, bytes, length);
    }
    // Called from the test's thread while the queue may be adding buffers, hence the lock. The
    // list is emptied, so the destructor's second call releases nothing twice.
    void letGo()
    {
        std::lock_guard<std::mutex> lock(keptMutex);
        for (ReferencedBuffer* buffer : kept) {
            buffer->release();
        }
        kept.clear();
    }

    BufferPool& pool;
    // Packets for which neither a reserved buffer nor one from the pool was to be had.
    std::atomic<int> lost{0};
    std::mutex keptMutex;
    std::vector<ReferencedBuffer*> kept;
};

// What the side path read waits in its held "leafQ" while other readers take every buffer left:
// it took its buffers before its round read, so none of it is lost; the rest waits unread in its
// socket until the buffers come back.
TEST_F(LeafSidePathTest, WhatTheSidePathReadKeepsItsBuffersWhileOtherReadersSpendThePool)
{
    // Hides the fixture's sent() inside this test, so messages are awaited with waitForSent()
    // here.
    constexpr int sent = 60;
    constexpr std::uint64_t limit = 40;
    BufferPool pool;
    pool.setMaxActiveObjects(limit);
    ReservingRoom room(pool);
    KeepingStream stream(pool);
    std::vector<ReferencedBuffer*> others;
    // Used as a scope guard: the deleter runs on leaving the test, also through a failed
    // assertion. It needs a pointer that is not null to run at all, so it is given the vector's
    // address.
    const std::unique_ptr<void, std::function<void(void*)>> givenBack(&others, [&](void*) {
        for (ReferencedBuffer* buffer : others) {
            buffer->release();
        }
        others.clear();
    });
    std::promise<void> release;
    // A shared future can be copied into the queue's task and still be asked here whether the
    // release has happened.
    std::shared_future<void> released = release.get_future().share();
    // The connection ends and the link stops before what it was given goes.
    const std::unique_ptr<void, std::function<void(void*)>> stopped(&stream, [&](void*) {
        // set_value may be called once and throws the second time, so the guard looks first
        // whether the test got that far. Declared after the other guard, it runs before it: queue
        // free, reader gone, link stopped, then the buffers.
        if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            release.set_value();
        }
        reader.reset();
        leaf->stop();
    });
    leaf->setPacketBufferRoom(&room);
    ASSERT_TRUE(leaf->start());
    registerStream(stream, "m", "s");
    connect();
    ASSERT_TRUE(waitUntil([&] { return stream.has("connected 1"); }));
    peer.send(jsonMessage(16, 0, streamingInfo(sku.port)));
    ASSERT_TRUE(waitForSent(17, 1));

    leaf->queue().submit("heldUp", [released] { released.wait(); });
    for (int n = 0; n < sent; ++n) {
        // The payload is the packet's number in two bytes, high byte first.
        sku.sendData(streamMessage(9, {static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)}));
    }
    // As many read as the pool had buffers for beside the headroom, each holding its own.
    ASSERT_TRUE(waitUntil([&] { return leaf->readMessagesWaiting() == limit - ReservingRoom::headroom; }))
        << leaf->readMessagesWaiting() << " read";
    // Takes buffers until the pool is at its limit of 40 and returns null. Packets read from now
    // on could find none without a reservation.
    while (ReferencedBuffer* buffer = pool.get(nullptr, 0)) {
        others.push_back(buffer);
    }
    release.set_value();
    // Queued behind the held task and the packets already read, so its return means that the 36
    // have been delivered.
    ASSERT_TRUE(leaf->queue().submitAndWait("handedOn", [] {}));
    EXPECT_EQ(stream.lost.load(), 0);
    EXPECT_EQ(stream.packetCount(), limit - ReservingRoom::headroom);
    for (ReferencedBuffer* buffer : others) {
        buffer->release();
    }
    // Emptied so that the guard does not release the same buffers again.
    others.clear();
    // The 36 kept buffers go back to the pool. The reader can then take up the 60 - 36 = 24
    // packets still unread.
    stream.letGo();
    // Adds the lost ones in, so a lost packet ends the wait and shows in the next check.
    ASSERT_TRUE(waitUntil([&] { return stream.packetCount() + stream.lost.load() == static_cast<std::size_t>(sent); }));
    EXPECT_EQ(stream.lost.load(), 0);
    EXPECT_EQ(room.dropped.load(), 0);
}

// The same promise as for media over the connection, here for datagrams, which come in by the side
// path's own reader.
TEST_F(LeafSidePathTest, NoCallForAStreamAfterItsUnregistrationReturnsWhileDatagramsArrive)
{
    ASSERT_TRUE(leaf->start());
    RecordingStream& stream = streams[0];
    registerStream(stream, "m", "s");
    connect();
    ASSERT_TRUE(waitUntil([&] { return stream.has("connected 1"); }));
    peer.send(jsonMessage(16, 0, streamingInfo(sku.port)));
    ASSERT_TRUE(waitForSent(17, 1));

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        const Bytes message = streamMessage(9, Bytes(160, 0x55));
        while (flooding.load()) {
            sku.sendData(message);
            // UDP does not slow a sender down, so the pause spaces the datagrams out.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });
    ASSERT_TRUE(waitUntil([&] { return stream.packetCount() >= 20; }));
    ASSERT_TRUE(leaf->unregisterStream(1));
    stream.closed.store(true);
    const std::size_t before = stream.packetCount();
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelWarning, self() + " stream 9 not found"); }));
    flooding.store(false);
    flood.join();
    drain();
    EXPECT_EQ(stream.lateCalls.load(), 0);
    EXPECT_EQ(stream.packetCount(), before);
}

// Runs on the base fixture, which leaves the UDP settings untouched. The server's op 16 is then
// logged and no streamer is made.
TEST_F(LeafTest, StreamingInfoIsIgnoredWhileTheSidePathIsOff)
{
    ASSERT_TRUE(leaf->start());
    connect();
    peer.send(jsonMessage(16, 0, {{"sessionId", 7}, {"port", 5000}, {"streamingPwd", "00"}}));
    ASSERT_TRUE(waitUntil([&] {
        return logged(ILogger::levelDebug,
                      self() + " handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled");
    }));
    SharedKeyUdpStreamer* streamer = nullptr;
    leaf->queue().submitAndWait("test", [&] { streamer = leaf->getUdpStreamer(); });
    EXPECT_EQ(streamer, nullptr);
}

// Signature check with the member certificate's public key.
bool verifies(const std::string& material, const std::string& signatureHex, X509* certificate)
{
    Bytes signature;
    // Two hex digits make a byte, "0a" giving 10. An odd digit at the end would be left out.
    for (std::size_t i = 0; i + 1 < signatureHex.size(); i += 2) {
        signature.push_back(static_cast<unsigned char>(std::stoi(signatureHex.substr(i, 2), nullptr, 16)));
    }
    // A borrowed pointer: the certificate keeps the key, so it is not freed here, unlike the
    // context.
    EVP_PKEY* key = X509_get0_pubkey(certificate);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // The check runs only if the set-up succeeded. OpenSSL returns 1 for a match, 0 for a mismatch
    // and may return a negative value on error, so both results are compared with 1.
    const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1
                    && EVP_DigestVerify(context, signature.data(), signature.size(),
                                        reinterpret_cast<const unsigned char*>(material.data()), material.size())
                           == 1;
    EVP_MD_CTX_free(context);
    return ok;
}

// Peer authentication: the server sends a text in op 24, and the leaf answers with op 25, holding
// its signature and the member's certificate.
class LeafPeerAuthTest : public LeafTest {
protected:
    // A member given no certificate of its own takes the engine's identity, here a file holding the
    // certificate and its key.
    void useIdentityFile(const std::string& keyText = {})
    {
        const PeerCertificates& certificates = PeerCertificates::instance();
        // The process id keeps test processes running side by side from writing the same file.
        identityPath = ::testing::TempDir() + "leaf-identity-" + std::to_string(::getpid()) + ".pem";
        FILE* file = std::fopen(identityPath.c_str(), "w");
        std::fputs((certificates.client.certificatePem + certificates.client.keyPem).c_str(), file);
        std::fclose(file);
        ConfigurationObjects::Group group;
        group.quaystones = clusterFor(peer.port()).quaystones;
        // Cleared so that the defaults have a gap to fill from the engine's policy. Left in place,
        // the member's own certificate would be used.
        group.quaystones[0].certificate.clear();
        group.quaystones[0].certificateKey.clear();
        ConfigurationObjects::EnginePolicy policy;
        policy.security.certificate.certificate = "@file://" + identityPath;
        // The certificate and the key come from one file unless a test passes a key text of its
        // own.
        policy.security.certificate.key = keyText.empty() ? "@file://" + identityPath : keyText;
        remake(RelayClusterDefaults::clusterFor("group", group, policy));
    }
    void TearDown() override
    {
        // The leaf goes first, so the file is still there for as long as the leaf might read it.
        LeafTest::TearDown();
        if (!identityPath.empty()) {
            std::remove(identityPath.c_str());
        }
    }

    std::string identityPath;
};

// The identity file holds the certificate followed by the private key. The answer must carry the
// first and nothing of the second.
TEST_F(LeafPeerAuthTest, AChallengeIsSignedWithTheMembersKeyAndOnlyItsCertificateIsShown)
{
    useIdentityFile();
    ASSERT_TRUE(leaf->start());
    connect();
    const std::string material = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08";
    peer.send(jsonMessage(24, 0, {{"material", material}}));
    ASSERT_TRUE(waitForSent(25, 1));
    const PeerMessage answer = sent(25)[0];
    EXPECT_NE(answer.transactionId, 0u);
    const json payload = payloadOf(answer);
    const PeerCertificates& certificates = PeerCertificates::instance();
    EXPECT_EQ(payload["cert"], certificates.client.certificatePem);
    EXPECT_EQ(payload["cert"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
    // The signature covers the characters of the material as sent, not the bytes its hex digits
    // might stand for.
    EXPECT_TRUE(verifies(material, payload["sig"], certificates.client.certificate));
}

// Refuses four kinds of challenge: unreadable JSON, JSON without material, text that begins like a
// WAVE format chunk, and text that reads as an event. A signature over the last two could be shown
// as if it belonged to a recording or an event.
TEST_F(LeafPeerAuthTest, MaterialThatCouldStandForARecordingOrAnEventIsNeverSigned)
{
    useIdentityFile();
    ASSERT_TRUE(leaf->start());
    connect();
    struct Case {
        std::string payload;
        std::string line;
    };
    const Case cases[] = {
        {"not json", " handleIncoming_peerAuth_Request - cannot parse payload"},
        {"{}", " handleIncoming_peerAuth_Request - no material found"},
        {R"({"material":"WAVEfmt \u0010"})", " peerAuth material refused"},
        {R"({"material":"{\"ostrelEvent\":{\"id\":1}}"})", " peerAuth material refused"},
    };
    // Starts from an empty log, as does each round after it, so a size of 1 means exactly the line
    // this case caused.
    log.clear();
    for (const Case& c : cases) {
        peer.send(RelayTestPeer::message(24, 0, Bytes(c.payload.begin(), c.payload.end())));
        ASSERT_TRUE(waitUntil([&] { return log.texts(ILogger::levelError, "Leaf").size() == 1; })) << c.payload;
        EXPECT_EQ(log.texts(ILogger::levelError, "Leaf")[0], self() + c.line) << c.payload;
        log.clear();
        clockMs.fetch_add(10000); // past the lines' throttle
    }
    // Sent after the four challenges. When it has arrived and the queue is drained, an answer to
    // one of them would have been seen.
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(waitForSent(10, 1));
    drain();
    EXPECT_TRUE(sent(25).empty());
}

// What a server makes its link compute is bounded per link: a burst of challenges is signed up to
// the link's budget and the rest refused, counted, in one line; the budget comes back with time.
TEST_F(LeafPeerAuthTest, ChallengesBeyondTheLinksBudgetAreRefusedAndCounted)
{
    useIdentityFile();
    ASSERT_TRUE(leaf->start());
    connect();
    auto challenge = [&](int count) {
        for (int n = 0; n < count; ++n) {
            peer.send(jsonMessage(24, 0, {{"material", "challenge " + std::to_string(n)}}));
        }
    };
    constexpr int burst = 30;
    challenge(burst);
    // The clock stands still, so the budget does not refill during the burst. What goes beyond
    // serverWorkBurst out of the 30 is refused.
    ASSERT_TRUE(waitUntil(
        [&] { return onQueue([&] { return leaf->serverWorkRefusedCount(); }) == burst - Leaf::serverWorkBurst; }));
    ASSERT_TRUE(waitForSent(25, Leaf::serverWorkBurst));
    EXPECT_EQ(linesContaining(ILogger::levelWarning, "peer authentication requested by the server refused"), 1);

    // One second brings back serverWorkPerSecond signatures. Of the ten new challenges the others
    // are added to the refused count.
    clockMs.fetch_add(1000);
    challenge(10);
    ASSERT_TRUE(waitUntil([&] {
        return onQueue([&] { return leaf->serverWorkRefusedCount(); })
               == burst - Leaf::serverWorkBurst + 10 - Leaf::serverWorkPerSecond;
    }));
    // A round trip asked for after them leaves behind every answer.
    leaf->sendRoundtripRequest();
    ASSERT_TRUE(waitForSent(10, 1));
    // The first full budget and one second's refill, nothing more.
    EXPECT_EQ(sent(25).size(), static_cast<std::size_t>(Leaf::serverWorkBurst + Leaf::serverWorkPerSecond));
    leaf->stop();
    // Refusals held back from the log during the burst are summed up in one line at the stop.
    EXPECT_EQ(linesContaining(ILogger::levelWarning, "requests of the server refused over the link's budget in all"),
              1);
}

// The link starts and connects with the bad key all the same. The failure shows when a challenge
// asks for a signature, and no answer is sent.
TEST_F(LeafPeerAuthTest, AKeyThatDoesNotLoadSignsNothing)
{
    useIdentityFile("not a key");
    ASSERT_TRUE(leaf->start());
    connect();
    peer.send(jsonMessage(24, 0, {{"material", "challenge"}}));
    ASSERT_TRUE(waitUntil([&] { return logged(ILogger::levelError, self() + " failed to sign auth message"); }));
    drain();
    EXPECT_TRUE(sent(25).empty());
}

// Works without the fixture's peer, as the factory does not need a reachable server to make a
// link. An address with a scheme and no host gives a null link instead.
TEST(LeafFactory, AMemberThatCannotBeUsedMakesNoLink)
{
    ConfigurationObjects::QuaystoneCluster cluster = clusterFor(7443);
    cluster.quaystones[0].host.address = "tcp://";
    LeafFactory factory;
    EXPECT_EQ(factory.createLink(cluster, RelayLinkSettings()), nullptr);

    // Declared before the link so that it outlives it, since the link calls it.
    RecordingStream stream;
    std::unique_ptr<IRelayLink> link = factory.createLink(clusterFor(7443), RelayLinkSettings());
    ASSERT_NE(link, nullptr);
    // Compared with a cluster built afresh, so equality goes by content.
    EXPECT_TRUE(link->isSameCluster(clusterFor(7443)));
    EXPECT_EQ(link->serverAddressText(), "127.0.0.1:7443");
    const std::uint16_t token = link->registerStream(&stream, "m", "g", "", 0, "", 0, true, 0);
    EXPECT_EQ(token, 1);
    link->unregisterStream(token);
    // The group hears of its stream under the link it registered on.
    EXPECT_EQ(stream.lastLink, link.get());
}

} // namespace

} // namespace LeafTests
