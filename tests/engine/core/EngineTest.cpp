/*
 * Takes engines through setup, start, stop and clean-up, using SQLite files, certificates and
 * directories made below a temporary directory. makeEngine() does the setup in the order the
 * engine needs, the test starts the engine if it has to, and shutDown() stops it before cleaning
 * up. Results are read from the engine's getters, from the captured log and from the shutdown mark
 * in the database, which is "0" while an engine runs and "1" after an orderly stop. Some state
 * belongs to the process and not to an engine: the count of stop notifications, the certificate
 * lookups, and the processor and probation counters. Tests compare such counts by difference or
 * put them back when they are done.
 */
#include "engine/core/Engine.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "engine/api/InterfaceServices.hpp"
#include "engine/discovery/DiscoveryManager.hpp"
#include "engine/inbound/InboundProbation.hpp"
#include "engine/inbound/InboundRtpProcessor.hpp"
#include "engine/transport/ReceivePoller.hpp"
#include "shared/crypto/CertStore.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/RtpPacket.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/Eventually.hpp"
#include "tests/shared/support/ScopedEnvironmentVariable.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineTests {

namespace {

constexpr int kFatal = ILogger::levelFatal;

// "@certstore://" references resolve from this store while a test has one.
CertStore* referencedStore = nullptr;

// The signature has room for an id and a result but not for a store, so the store comes from
// referencedStore. Without one the lookup fails and pem stays as it was.
bool certificateFromStore(const std::string& id, std::string& pem)
{
    return referencedStore != nullptr && referencedStore->getCertificatePem(id.c_str(), pem);
}

bool keyFromStore(const std::string& id, std::string& pem)
{
    return referencedStore != nullptr && referencedStore->getPrivateKeyPem(id.c_str(), pem);
}

// Reads the mark through a connection of its own, so it works while an engine has the file open as
// well as afterwards. "<missing>" stands for a file that cannot be opened, a missing table and a
// missing row alike. Opening read-only matters: a normal open would create the file that a test
// may expect to be absent.
std::string shutdownMark(const std::string& file)
{
    sqlite3* db = nullptr;
    std::string mark = "<missing>";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT key_value FROM engine_kv_pairs WHERE key_name='shutdown_ok'", -1, &statement,
                               nullptr)
                == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            mark = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        // Must come after the text was copied into mark, because SQLite owns the column text and
        // frees it with the statement. Finalizing a null statement, as after a failed prepare,
        // does nothing.
        sqlite3_finalize(statement);
    }
    // Runs after a failed open too, since SQLite can hand out a handle even then and it has to be
    // closed. Closing null is harmless.
    sqlite3_close(db);
    return mark;
}

// Creates the file if needed and runs the statements in sql. A failing ASSERT here returns from
// this helper only and marks the test as failed; the test body carries on. Some tests use it just
// to get a regular file in the place of a directory.
void seedDatabase(const std::string& file, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql, nullptr, nullptr, nullptr)) << sql;
    sqlite3_close(db);
}

class EngineTest : public ::testing::Test {
protected:
    // A file database and recordings under the test's directory; the watchdogs stay off so a slow
    // sanitizer run never trips them.
    nlohmann::json basePolicy() const
    {
        // The certificate and key names are needed because setPolicy refuses a policy that lacks
        // either one when no store can supply them. Database type 2 means a file, whereas 0 and 1
        // select databases in memory. Tests change a copy of this object to get their own policy.
        return {{"dataDirectory", dir.path("data")},
                {"security", {{"certificate", {{"certificate", "test-certificate"}, {"key", "test-key"}}}}},
                {"timelines", {{"disableSigningAndVerification", true}}},
                {"internals", {{"watchdog", {{"enabled", false}}}}},
                {"database", {{"type", 2}}}};
    }
    // The name the engine chooses when the policy gives no fixedFileName.
    std::string databaseFile() const { return dir.path("data") + "/ostrel-engine.sqlite"; }

    // An engine set up as the interface layer does it, not started.
    std::unique_ptr<Engine> makeEngine(const nlohmann::json& policy, CertStore* store = nullptr,
                                       bool* policyAccepted = nullptr)
    {
        // The order counts. The policy step draws on what was set before it: a missing identity
        // certificate is taken from the store, and "${node_id}" in the data directory is filled in
        // from the identity. Store and identity therefore come before setPolicy, and
        // initialisation before them all.
        auto engine = std::make_unique<Engine>();
        engine->setOwner(&interfaceEngineOwner());
        EXPECT_TRUE(engine->performInitialization());
        engine->setCertStore(store);
        engine->setUserIdentity("{}");
        const bool accepted = engine->setPolicy(policy.dump().c_str());
        // A test that expects a refusal passes policyAccepted and judges the result itself. For
        // the others a refused policy is a failure right here.
        if (policyAccepted != nullptr)
            *policyAccepted = accepted;
        else
            EXPECT_TRUE(accepted);
        return engine;
    }

    // Stopping first makes the stop an announced one: performCleanup on a running engine also
    // stops it, but sends no notification.
    static void shutDown(Engine& engine)
    {
        engine.stop();
        engine.performCleanup();
    }

    // Engines are locals of the test bodies, so they are destroyed before this directory object
    // and before the logger.
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
};

TEST_F(EngineTest, FullLifecycleOnAFileDatabase)
{
    auto engine = makeEngine(basePolicy());
    // The count covers the whole process and other tests add to it, so only the difference means
    // anything.
    const uint64_t stopsBefore = engineStoppedNotificationCount();

    ASSERT_TRUE(engine->start());
    EXPECT_TRUE(engine->isStarted());
    EXPECT_NE(nullptr, engine->getDatabaseHandle());
    EXPECT_TRUE(engine->hasTimelineManager());
    // "0" stands in the file for as long as the engine runs. A process that dies never gets to
    // replace it, and that is how the next start recognises a crash.
    EXPECT_EQ("0", shutdownMark(databaseFile()));

    engine->stop();
    EXPECT_FALSE(engine->isStarted());
    EXPECT_EQ(nullptr, engine->getDatabaseHandle());
    EXPECT_FALSE(engine->hasTimelineManager());
    EXPECT_EQ("1", shutdownMark(databaseFile()));
    EXPECT_EQ(stopsBefore + 1, engineStoppedNotificationCount());

    // The stop closed intake; the clean-up still runs and releases what initialisation made.
    ASSERT_TRUE(engine->hasDiscoveryManager());
    engine->performCleanup();
    // The clean-up enters the internal stop a second time, which sees that the work is done and
    // returns early. This is also why the notification count below is still one above the start
    // value.
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "_internal_stop already stopped"));
    EXPECT_FALSE(engine->hasDiscoveryManager());
    EXPECT_EQ(nullptr, engine->getRtpPayloadManager());
    EXPECT_EQ(nullptr, engine->getMainQueue());
    EXPECT_EQ(stopsBefore + 1, engineStoppedNotificationCount());
}

TEST_F(EngineTest, StartTwiceRunsTheStartTaskOnceAndStartAfterStopRunsItAgain)
{
    auto engine = makeEngine(basePolicy());
    const std::string opening = "opening database '" + databaseFile() + "'";
    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(engine->start());
    // The second start returns true as well but does no work. Both this line and the one about
    // opening the database appear once, so the start task ran once.
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "engine started"));
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", opening));

    engine->stop();
    // A stop is not final as long as performCleanup has not run: the engine opens the same file
    // again and sets the mark back to "0".
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(2, log.logger.count(kDebug, "Engine", opening));
    EXPECT_TRUE(engine->hasTimelineManager());
    EXPECT_EQ("0", shutdownMark(databaseFile()));
    shutDown(*engine);
    EXPECT_EQ("1", shutdownMark(databaseFile()));
}

TEST_F(EngineTest, StopOfAnUnstartedEngineClosesIntakeAndReportsNothing)
{
    auto engine = makeEngine(basePolicy());
    const uint64_t stopsBefore = engineStoppedNotificationCount();
    engine->stop();
    // Nothing was running, so no stop is announced, and the log shows that the internal stop did
    // not run either. What the call does do is close both queues to new tasks; the queues
    // themselves exist until the clean-up.
    EXPECT_EQ(stopsBefore, engineStoppedNotificationCount());
    EXPECT_FALSE(engine->getMainQueue()->isAcceptingTasks());
    EXPECT_FALSE(engine->getSlowQueue()->isAcceptingTasks());
    EXPECT_EQ(0, log.logger.count(kDebug, "Engine", "_internal_stop"));
    engine->performCleanup();
    EXPECT_FALSE(engine->hasDiscoveryManager());
}

TEST_F(EngineTest, CleanupWithoutStopRunsTheWholeInternalStopWithoutReporting)
{
    auto engine = makeEngine(basePolicy());
    ASSERT_TRUE(engine->start());
    const uint64_t stopsBefore = engineStoppedNotificationCount();
    engine->performCleanup();
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "_internal_stop"));
    EXPECT_EQ(1, log.logger.count(kDebug, "Engine", "engine stopped @ _internal_stop"));
    // Here performCleanup does the complete stop, including the "1" in the database, and differs
    // from stop() in staying silent towards the owner.
    EXPECT_EQ(stopsBefore, engineStoppedNotificationCount());
    EXPECT_EQ("1", shutdownMark(databaseFile()));
}

// A process that dies while started leaves "0", and the next start says so.
TEST_F(EngineTest, CrashedRunIsDetectedByTheNextStart)
{
    // The fast style forks without running the test program again, so the child works in the same
    // temporary directory that the parent inspects afterwards.
    GTEST_FLAG_SET(death_test_style, "fast");
    const std::string policy = basePolicy().dump();
    // The child leaves through _exit, which runs no destructors and no exit handlers. The engine
    // is thus never stopped and the mark stays "0", as after a crash. Exit code 0 tells the parent
    // that the child got past the start and did not die earlier.
    EXPECT_EXIT(
        {
            Engine engine;
            engine.performInitialization();
            engine.setUserIdentity("{}");
            engine.setPolicy(policy.c_str());
            engine.start();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ("0", shutdownMark(databaseFile()));

    auto engine = makeEngine(basePolicy());
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(1, log.logger.count(kInfo, "Engine", "database: detected previously unexpected shutdown"));
    shutDown(*engine);
}

// An index step that fails after a crash: no database, the crash mark stays, start says it failed,
// and no compaction touches it.
TEST_F(EngineTest, FailingSchemaStepFailsTheStartAndKeepsTheCrashMark)
{
    // SQLite creates a missing file but not a missing directory, and no engine has made the data
    // directory yet.
    std::filesystem::create_directories(dir.path("data"));
    // Tables and indexes share one set of names in SQLite, so a table called
    // idx_timeline_events_type makes the creation of the index with that name fail. The row with
    // "0" makes the file look like the leftover of a crashed run.
    seedDatabase(databaseFile(), "CREATE TABLE engine_kv_pairs( key_name CHAR(64) PRIMARY KEY NOT NULL, key_value "
                                 "TEXT); INSERT INTO engine_kv_pairs VALUES('shutdown_ok','0');"
                                 "CREATE TABLE idx_timeline_events_type(x INT);");
    auto engine = makeEngine(basePolicy());
    // A failed start still leaves the engine marked as started, so it needs a regular stop like
    // any other.
    EXPECT_FALSE(engine->start());
    EXPECT_TRUE(engine->isStarted());
    EXPECT_EQ(nullptr, engine->getDatabaseHandle());
    bool indexMessage = false;
    bool pathMessage = false;
    for (const std::string& line : log.logger.texts(kError, "Engine")) {
        // Prefix test, because the rest of the line is the database's own error text. The flags
        // gather over the whole log, since the two messages may be on different lines.
        indexMessage |= line.rfind("database: failed to create index 'idx_timeline_events_type' (", 0) == 0;
        pathMessage |= line.find(databaseFile()) != std::string::npos && line.find("[dberror=") != std::string::npos;
    }
    EXPECT_TRUE(indexMessage);
    EXPECT_TRUE(pathMessage);
    // The timelines run without an index.
    EXPECT_TRUE(engine->hasTimelineManager());
    shutDown(*engine);
    // The stop has no open database to write to, so the crash mark survives for the next start to
    // find.
    EXPECT_EQ("0", shutdownMark(databaseFile()));
    for (const std::string& line : log.logger.texts(kError, "Engine"))
        EXPECT_NE(0u, line.rfind("database cleanup failed", 0)) << line;
}

TEST_F(EngineTest, SqliteUsedInTheProcessBeforeTheFirstStartDoesNotStopTheOpen)
{
    sqlite3* other = nullptr;
    // The first open initialises SQLite for the whole process, and global sqlite3_config calls are
    // refused from then on. This connection stays open during the engine's life, so the engine has
    // to manage with a library that others have already set up.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &other));
    auto engine = makeEngine(basePolicy());
    EXPECT_TRUE(engine->start());
    EXPECT_NE(nullptr, engine->getDatabaseHandle());
    shutDown(*engine);
    sqlite3_close(other);
}

TEST_F(EngineTest, DisabledDatabaseRunsWithoutOneAndQueuesNoCompaction)
{
    ScopedEnvironmentVariable disable("OSTREL_DISABLE_DATABASE", "1");
    auto engine = makeEngine(basePolicy());
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(1, log.logger.count(kWarning, "Engine", "database operation has been disabled by environment"));
    EXPECT_EQ(nullptr, engine->getDatabaseHandle());
    // With no database there is nothing to check, so the request must not even reach the slow
    // queue: its count of executed tasks stays at 0.
    engine->requestDatabaseCleanup();
    EXPECT_EQ(0u, engine->getSlowQueue()->getStatistics().opsExecuted);
    EXPECT_FALSE(std::filesystem::exists(databaseFile()));
    shutDown(*engine);
}

// The timelines mark the database after their work; the request checks it on "slowIo" and clears
// the mark, and a fresh index has nothing to give back.
TEST_F(EngineTest, MarkedDatabaseIsCheckedOnTheSlowQueue)
{
    auto engine = makeEngine(basePolicy());
    ASSERT_TRUE(engine->start());
    // markDatabaseForCleanup takes no engine argument and finds the engine through this pointer.
    setInterfaceEngine(engine.get());
    // Lets the work that the start put on the slow queue finish first, so that it cannot interfere
    // with the mark set next.
    ASSERT_TRUE(eventually([&] { return engine->getSlowQueue()->isIdle(); }));
    markDatabaseForCleanup();
    EXPECT_TRUE(engine->isDatabaseCleanupPending());
    engine->requestDatabaseCleanup();
    // The check runs on another thread, so its result has to be waited for. The log line is polled
    // separately because it need not be there yet at the moment the mark is cleared.
    EXPECT_TRUE(eventually([&] { return !engine->isDatabaseCleanupPending(); }));
    EXPECT_TRUE(eventually([&] {
        for (const std::string& line : log.logger.texts(kDebug, "Engine")) {
            // The line ends with the time the check took, which differs from run to run, so just
            // the fixed beginning is compared.
            if (line.rfind("database cleanup not needed (a quarter of it or less is free), checked in ", 0) == 0)
                return true;
        }
        return false;
    }));
    // Must come before the engine is destroyed, or the pointer would be left dangling for later
    // callers.
    setInterfaceEngine(nullptr);
    markDatabaseForCleanup(); // no engine: nothing happens
    shutDown(*engine);
}

TEST_F(EngineTest, MemoryDatabaseIsAccepted)
{
    nlohmann::json policy = basePolicy();
    policy["database"]["type"] = 0;
    auto engine = makeEngine(policy);
    // The name is settled by the policy step, before the start. ":memory:" is SQLite's own name
    // for a private database in memory.
    EXPECT_EQ(":memory:", engine->getDatabaseFileName());
    EXPECT_TRUE(engine->start());
    EXPECT_NE(nullptr, engine->getDatabaseHandle());
    shutDown(*engine);
}

// Every value the policy step corrects, with the line it writes (or must not write).
TEST_F(EngineTest, PolicyCorrections)
{
    // A case with logged set to false is as important as the others: it shows that a permitted
    // value passes without the message.
    struct Case {
        const char* patch; // merged into the base policy
        const char* pointer; // where the applied value is read
        nlohmann::json expected;
        int level;
        const char* message;
        bool logged;
    };
    // Several limits are tried from both sides: a keepalive of 60 is kept, 61 becomes 10.
    // Corrections go to a default that need not be the nearest permitted value, so a
    // jitterTrimPercentage of -1 becomes 10 although 0 is allowed, whereas a jitterMinMs of 19
    // becomes 20. The streaming values are checked only while streaming is enabled: a TTL of 0
    // stays when it is off, and 256 becomes 64 when it is on.
    const Case cases[] = {
        {R"({"networking":{"rtpProfile":{"latePacketTimestampRangeMs":20}}})",
         "/networking/rtpProfile/latePacketTimestampRangeMs", 20, kError,
         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20", true},
        {R"({"networking":{"rtpProfile":{"latePacketTimestampRangeMs":21}}})",
         "/networking/rtpProfile/latePacketTimestampRangeMs", 21, kError,
         "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20", false},
        {R"({"networking":{"rtpProfile":{"jitterTrimPercentage":-1}}})", "/networking/rtpProfile/jitterTrimPercentage",
         10, kError, "rtpJitterTrimPercentage cannot be less than 0", true},
        {R"({"networking":{"rtpProfile":{"jitterTrimPercentage":0}}})", "/networking/rtpProfile/jitterTrimPercentage",
         0, kError, "rtpJitterTrimPercentage cannot be less than 0", false},
        {R"({"networking":{"rtpProfile":{"jitterMinMs":19}}})", "/networking/rtpProfile/jitterMinMs", 20, kError,
         "rtpJitterMinMs cannot be less than 20", true},
        {R"({"networking":{"rtpProfile":{"jitterMaxFactor":0}}})", "/networking/rtpProfile/jitterMaxFactor", 1, kError,
         "rtpJitterMaxFactor cannot be less than 1", true},
        {R"({"networking":{"rtpProfile":{"jitterUnderrunReductionThresholdMs":1499}}})",
         "/networking/rtpProfile/jitterUnderrunReductionThresholdMs", 1500, kError,
         "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500", true},
        {R"({"networking":{"rtpProfile":{"jitterUnderrunReductionAger":0}}})",
         "/networking/rtpProfile/jitterUnderrunReductionAger", 1, kError,
         "rtpJitterUnderrunReductionAger cannot be less than 1", true},
        {R"({"networking":{"rtpProfile":{"latePacketSequenceRange":0}}})",
         "/networking/rtpProfile/latePacketSequenceRange", 5, kError,
         "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0", true},
        {R"({"networking":{"rtpProfile":{"inboundProcessorInactivityMs":249}}})",
         "/networking/rtpProfile/inboundProcessorInactivityMs", 250, kError,
         "rtpProfile.inboundProcessorInactivityMs cannot be less than 250", true},
        {R"({"networking":{"multicastRejoinSecs":4}})", "/networking/multicastRejoinSecs", 5, kError,
         "multicastRejoinSecs cannot be less than 5", true},
        {R"({"networking":{"quaystoneRtTestIntervalMs":4999}})", "/networking/quaystoneRtTestIntervalMs", 5000, kError,
         "quaystoneRtTestIntervalMs cannot be less than 5000", true},
        {R"({"timelines":{"maxEventAgeSecs":-5}})", "/timelines/maxEventAgeSecs", 2592000, kDebug,
         "assigning default timeline event age to 30 days", true},
        {R"({"timelines":{"groomingIntervalSecs":0}})", "/timelines/groomingIntervalSecs", 1800, kDebug,
         "assigning default timeline grooming interval to 30 minutes", true},
        {R"({"timelines":{"maxEvents":0}})", "/timelines/maxEvents", 1000, kDebug,
         "assigning default timeline maximum events to 1000", true},
        {R"({"internals":{"tuning":{"maxPooledRtpObjects":100}}})", "/internals/tuning/maxPooledRtpObjects", 0, kDebug,
         "assigning default 0 to maxPooledRtpObjects", false},
        {R"({})", "/internals/tuning/maxPooledRtpMb", 4, kDebug, "assigning default 4 to maxPooledRtpMb", true},
        {R"({})", "/internals/tuning/maxActiveBufferObjects", 4096, kDebug,
         "assigning default 4096 to maxActiveBufferObjects", true},
        {R"({"internals":{"qsConnectionTimeoutSecs":-1}})", "/internals/qsConnectionTimeoutSecs", 5, kDebug,
         "assigning default qsConnectionTimeoutSecs to 5 seconds", true},
        {R"({})", "/internals/qsTransactionTimeoutMs", 10000, kDebug,
         "assigning default qsTransactionTimeoutMs to 10000 ms", true},
        {R"({"networking":{"qsUdpStreaming":{"enabled":false,"ttl":0}}})", "/networking/qsUdpStreaming/ttl", 0,
         kWarning, "invalid TTL for UDP streaming, defaulted to 64", false},
        {R"({"networking":{"qsUdpStreaming":{"enabled":true,"ttl":256}}})", "/networking/qsUdpStreaming/ttl", 64,
         kWarning, "invalid TTL for UDP streaming, defaulted to 64", true},
        {R"({"networking":{"qsUdpStreaming":{"enabled":true,"keepaliveIntervalSecs":61}}})",
         "/networking/qsUdpStreaming/keepaliveIntervalSecs", 10, kWarning,
         "invalid kepalive time for UDP streaming, defaulted to 10", true},
        {R"({"networking":{"qsUdpStreaming":{"enabled":true,"keepaliveIntervalSecs":60}}})",
         "/networking/qsUdpStreaming/keepaliveIntervalSecs", 60, kWarning,
         "invalid kepalive time for UDP streaming, defaulted to 10", false},
        {R"({"networking":{"qsUdpStreaming":{"enabled":true,"port":-1}}})", "/networking/qsUdpStreaming/port", 0,
         kWarning, "invalid port for UDP streaming, defaulted to 0", true},
        {R"({"audio":{"internalRate":48000,"internalChannels":0}})", "/audio/internalRate", 16000, kInfo,
         "all audio set to rate of 16Khz stereo", true},
        {R"({"audio":{"internalRate":8000,"internalChannels":1}})", "/audio/internalChannels", 1, kInfo,
         "all audio set to rate of 8Khz mono", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.patch) + " " + c.pointer);
        nlohmann::json policy = basePolicy();
        // A merge patch goes into nested objects and leaves their other members alone, so each
        // case changes just what it names. The patch {} changes nothing and shows what the engine
        // fills in by itself.
        policy.merge_patch(nlohmann::json::parse(c.patch));
        // Cleared before makeEngine because the corrections are logged while the policy is being
        // set.
        log.logger.clear();
        auto engine = makeEngine(policy);
        // Going through JSON lets one table reach any setting by its pointer, without naming the
        // matching C++ member.
        const nlohmann::json applied = nlohmann::json::parse(engine->getPolicy().serialize());
        EXPECT_EQ(c.expected, applied.at(nlohmann::json::json_pointer(c.pointer)));
        EXPECT_EQ(c.logged ? 1 : 0, log.logger.count(c.level, "Engine", c.message));
        engine->performCleanup();
    }
}

TEST_F(EngineTest, IdentityCertificateComesFromTheStoreWhenThePolicyLacksOne)
{
    ASSERT_TRUE(CryptoTestSupport::initializeCrypto());
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const CryptoTestSupport::Identity ca = CryptoTestSupport::makeIdentity();
    CertStore store;
    ASSERT_TRUE(store.create(dir.path("store.certstore").c_str(), "0011"));
    // Tags form a comma-separated list, and "-enginedefault" is found although another tag stands
    // before it.
    ASSERT_TRUE(
        store.putCertificate("id-7", identity.certificatePem.c_str(), identity.keyPem.c_str(), "other,-enginedefault"));
    // Both "-cadefault" here and "-ca other" below mark a CA certificate. "ca-2" is stored before
    // "ca-1" so that the order checked later can come from sorting by id and not from the order of
    // insertion.
    ASSERT_TRUE(store.putCertificate("ca-2", ca.certificatePem.c_str(), nullptr, "-cadefault"));
    ASSERT_TRUE(store.putCertificate("ca-1", ca.certificatePem.c_str(), nullptr, "-ca other"));
    referencedStore = &store;
    // Both halves of the pair resolve through the store, as in the library: the engine checks
    // that the key is the certificate's.
    CryptoTestSupport::lookups().certificateTarget = certificateFromStore;
    CryptoTestSupport::lookups().keyTarget = keyFromStore;

    // The certificate and key are the values the policy must hold afterwards, for refused policies
    // too.
    struct Case {
        const char* securityPatch;
        bool withStore;
        bool accepted;
        const char* certificate;
        const char* key;
    };
    // A complete pair in the policy wins over the store. With half a pair the store replaces both
    // halves, since its key would not belong to the policy's certificate. Without a store half a
    // pair is refused, and the policy keeps "own" with an empty key.
    const Case cases[] = {
        {R"({})", true, true, "@certstore://id-7", "@certstore://id-7"},
        {R"({})", false, false, "", ""},
        {R"({"certificate":{"certificate":"own"}})", true, true, "@certstore://id-7", "@certstore://id-7"},
        {R"({"certificate":{"certificate":"own","key":"own-key"}})", true, true, "own", "own-key"},
        {R"({"certificate":{"certificate":"own"}})", false, false, "own", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.securityPatch) + (c.withStore ? " with store" : " without store"));
        nlohmann::json policy = basePolicy();
        // Replaces the whole security object, so the certificate and key from basePolicy are gone
        // in every case.
        policy["security"] = nlohmann::json::parse(c.securityPatch);
        log.logger.clear();
        bool accepted = false;
        auto engine = makeEngine(policy, c.withStore ? &store : nullptr, &accepted);
        EXPECT_EQ(c.accepted, accepted);
        EXPECT_EQ(c.certificate, engine->getPolicy().security.certificate.certificate);
        EXPECT_EQ(c.key, engine->getPolicy().security.certificate.key);
        EXPECT_EQ(c.accepted ? 0 : 1,
                  log.logger.count(kFatal, "Engine", "no default identity certificate and/or key provided"));
        if (c.accepted && c.withStore && std::string(c.securityPatch) == "{}") {
            EXPECT_EQ(1,
                      log.logger.count(kInfo, "Engine", "using certstore identity with tag '-enginedefault' : 'id-7'"));
            // The reference is resolved through the store when the certificate is described.
            bool described = false;
            for (const std::string& line : log.logger.texts(kInfo, "Engine"))
                described |=
                    line.rfind("default identity certificate:\n", 0) == 0 && line.find("CN=test") != std::string::npos;
            EXPECT_TRUE(described);
        }
        if (c.accepted && c.withStore) {
            // CA certificates by tag, ordered by id; the timelines sign with the identity.
            EXPECT_EQ((std::vector<std::string>{"@certstore://ca-1", "@certstore://ca-2"}),
                      engine->getPolicy().security.caCertificates);
            EXPECT_EQ(engine->getPolicy().security.certificate.certificate,
                      engine->getPolicy().timelines.security.certificate);
        }
        engine->performCleanup();
    }
    // The lookups are shared by the process and the store is a local variable, so all three
    // pointers are reset before the store goes out of scope.
    CryptoTestSupport::lookups().certificateTarget = nullptr;
    CryptoTestSupport::lookups().keyTarget = nullptr;
    referencedStore = nullptr;
}

TEST_F(EngineTest, DataDirectoryAndDatabasePlacement)
{
    const std::string nodeId = "{0a1b2c3d-0000-4000-8000-00000000abcd}";
    struct Case {
        const char* dataDirectory; // relative to the test directory; "${node_id}" kept
        int type;
        const char* fixedFileName;
        std::string expectedRoot;
        std::string expectedDatabase;
    };
    const std::string root = dir.path("data");
    const std::string nodeRoot = dir.path("nodes/") + nodeId;
    // A plain file name is placed in the data directory, while a name containing a directory is
    // used as it stands. The two memory types ignore fixedFileName. In the last case "${node_id}"
    // is replaced by the node id, braces included.
    const Case cases[] = {
        {"data", 2, "", root, root + "/ostrel-engine.sqlite"},
        {"data", 2, "mine.db", root, root + "/mine.db"},
        {"data", 2, "elsewhere/mine.db", root, "elsewhere/mine.db"},
        {"data", 1, "", root, ":pagedmemory:"},
        {"data", 0, "mine.db", root, ":memory:"},
        {"nodes/${node_id}", 2, "", nodeRoot, nodeRoot + "/ostrel-engine.sqlite"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dataDirectory) + " " + std::to_string(c.type) + " " + c.fixedFileName);
        nlohmann::json policy = basePolicy();
        policy["dataDirectory"] = dir.path(c.dataDirectory);
        policy["database"] = {{"type", c.type}, {"fixedFileName", c.fixedFileName}};
        // Built by hand and not with makeEngine, which sets an empty identity: the node id has to
        // be in place before the policy step expands the directory.
        auto engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
        engine->setUserIdentity((R"({"nodeId":")" + nodeId + R"("})").c_str());
        ASSERT_TRUE(engine->setPolicy(policy.dump().c_str()));
        EXPECT_EQ(c.expectedRoot, engine->getPolicy().dataDirectory);
        // The directory exists as soon as the policy is set. These engines are never started, so
        // no database file is created, not even for "elsewhere/mine.db".
        EXPECT_TRUE(std::filesystem::is_directory(c.expectedRoot));
        EXPECT_EQ(c.expectedDatabase, engine->getDatabaseFileName());
        EXPECT_EQ(c.expectedRoot + "/timelines", engine->getPolicy().timelines.storageRoot);
        engine->performCleanup();
    }
}

// Without a configured data directory the engine uses one under the shared temporary directory,
// which must be private to us.
TEST_F(EngineTest, TemporaryFallbackIsPrivateAndRefusedWhenPlanted)
{
    // Points the shared temporary directory at a place inside the test's own, so the test can
    // control what is found there.
    ScopedEnvironmentVariable tmp("TMP", dir.path("tmp").c_str());
    std::filesystem::create_directories(dir.path("tmp"));
    nlohmann::json policy = basePolicy();
    policy.erase("dataDirectory");
    {
        auto engine = makeEngine(policy);
        const std::string expected = dir.path("tmp") + "/com.vellumar.ostrel/engine";
        EXPECT_EQ(expected, engine->getPolicy().dataDirectory);
        // The mask drops the set-id and sticky bits and leaves the nine permission bits. They must
        // be exactly read, write and search for the owner, with nothing for group or others.
        EXPECT_EQ(std::filesystem::perms::owner_all,
                  std::filesystem::status(expected).permissions() & std::filesystem::perms::all);
        EXPECT_TRUE(engine->start());
        EXPECT_TRUE(std::filesystem::exists(expected + "/ostrel-engine.sqlite"));
        shutDown(*engine);
    }

    // Another user got there first and planted a link: nothing of ours goes there.
    std::filesystem::remove_all(dir.path("tmp"));
    std::filesystem::create_directories(dir.path("tmp/com.vellumar.ostrel"));
    std::filesystem::create_directories(dir.path("elsewhere"));
    // The parent is a real directory and just the last component is a link. Code that followed it
    // would find a usable directory and write into "elsewhere", which is why that one is checked
    // for being empty.
    std::filesystem::create_directory_symlink(dir.path("elsewhere"), dir.path("tmp/com.vellumar.ostrel/engine"));
    log.logger.clear();
    // The policy is still accepted, as makeEngine checks. The refusal shows in the start, which
    // gives neither a database nor timelines.
    auto engine = makeEngine(policy);
    EXPECT_FALSE(engine->start());
    EXPECT_EQ(nullptr, engine->getDatabaseHandle());
    EXPECT_FALSE(engine->hasTimelineManager());
    EXPECT_TRUE(std::filesystem::is_empty(dir.path("elsewhere")));
    EXPECT_FALSE(log.logger.texts(kError, "Engine").empty());
    shutDown(*engine);
}

TEST_F(EngineTest, StorageRootThatCannotBeMadeFailsTheStart)
{
    std::filesystem::create_directories(dir.path("data"));
    // A path that leads through a regular file cannot be created by anyone, root included. Taking
    // away permissions would not stop a test that runs as root.
    seedDatabase(dir.path("blocker"), "CREATE TABLE x(y INT);"); // a regular file
    nlohmann::json policy = basePolicy();
    policy["timelines"]["storageRoot"] = dir.path("blocker/timelines");
    auto engine = makeEngine(policy);
    EXPECT_FALSE(engine->start());
    EXPECT_FALSE(engine->hasTimelineManager());
    // The error has to name the directory, so that whoever reads the log knows which setting to
    // look at.
    bool named = false;
    for (const std::string& line : log.logger.texts(kError, "Engine"))
        named |= line.find(dir.path("blocker/timelines")) != std::string::npos;
    EXPECT_TRUE(named);
    // The database is fine and stays in use.
    EXPECT_NE(nullptr, engine->getDatabaseHandle());
    shutDown(*engine);
}

// A configured data directory or storage root that cannot be made is refused, and nothing is made
// in its place below the shared temporary directory, where another user planted a link.
TEST_F(EngineTest, ConfiguredDirectoriesThatCannotBeMadeLeaveNothingElsewhere)
{
    ScopedEnvironmentVariable tmp("TMP", dir.path("tmp").c_str());
    ScopedEnvironmentVariable variable("OSTREL_TEST_BLOCKED_DATA", dir.path("blocker").c_str());
    std::filesystem::create_directories(dir.path("tmp"));
    std::filesystem::create_directories(dir.path("elsewhere"));
    // This link catches a fallback: if the engine turned to the temporary directory when the
    // configured one fails, its files would land in "elsewhere".
    std::filesystem::create_directory_symlink(dir.path("elsewhere"), dir.path("tmp/com.vellumar.ostrel"));
    seedDatabase(dir.path("blocker"), "CREATE TABLE x(y INT);"); // a regular file
    struct Case {
        const char* key;
        nlohmann::json value;
    };
    // The first two paths lead through the regular file. The third names an environment variable
    // and expands to that file itself, so the expansion is covered as well.
    const Case cases[] = {
        {"timelines", {{"storageRoot", dir.path("blocker/timelines")}, {"disableSigningAndVerification", true}}},
        {"dataDirectory", dir.path("blocker/data")},
        {"dataDirectory", "$OSTREL_TEST_BLOCKED_DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.dump());
        nlohmann::json policy = basePolicy();
        // Replaces the entire value of the key, which is why the timelines case has to repeat
        // disableSigningAndVerification.
        policy[c.key] = c.value;
        log.logger.clear();
        auto engine = makeEngine(policy);
        EXPECT_FALSE(engine->start());
        EXPECT_FALSE(engine->hasTimelineManager());
        // No informational line may mention the temporary directory, which would show that the
        // engine had picked it as a substitute even if nothing was written there.
        for (const std::string& line : log.logger.texts(kInfo, "Engine"))
            EXPECT_EQ(std::string::npos, line.find(dir.path("tmp"))) << line;
        shutDown(*engine);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path("elsewhere")));
    }
}

TEST_F(EngineTest, CodecTableAndInternalFormatReachThePayloadManager)
{
    {
        nlohmann::json policy = basePolicy();
        policy["audio"] = {{"internalRate", 8000}, {"internalChannels", 1}};
        auto engine = makeEngine(policy);
        // Without an rtpMap in the policy the engine puts in the default list, and the payload
        // manager gets the same number of codecs. All of this happens in the policy step, so no
        // start is needed.
        EXPECT_EQ(RtpPayloadManager::defaultCodecList().size(), engine->getPolicy().rtpMap.size());
        EXPECT_FALSE(engine->getPolicy().rtpMap.empty());
        EXPECT_EQ(engine->getPolicy().rtpMap.size(), engine->getRtpPayloadManager()->getCodecs().size());
        EXPECT_EQ(8000, engine->getRtpPayloadManager()->getInternalRate());
        EXPECT_EQ(1, engine->getRtpPayloadManager()->getInternalChannels());
        engine->performCleanup();
    }
    nlohmann::json policy = basePolicy();
    // A map given in the policy replaces the default list and is not added to it: one entry in,
    // one codec known.
    policy["rtpMap"] = {{{"name", "ctG711ulaw"}, {"ostrelType", 1}, {"rtpPayloadType", 0}}};
    auto engine = makeEngine(policy);
    ASSERT_EQ(1u, engine->getPolicy().rtpMap.size());
    EXPECT_EQ(1u, engine->getRtpPayloadManager()->getCodecs().size());
    EXPECT_TRUE(engine->getRtpPayloadManager()->isKnownPayloadType(0));
    engine->performCleanup();
}

TEST_F(EngineTest, TimelinesDisabledGiveNoTimeline)
{
    nlohmann::json policy = basePolicy();
    policy["timelines"] = {{"enabled", false}};
    auto engine = makeEngine(policy);
    // Switching the timelines off is a choice and not a fault, so the start succeeds, and asking
    // for a group's timeline gives null.
    ASSERT_TRUE(engine->start());
    EXPECT_EQ(1, log.logger.count(kInfo, "Engine", "timeline recording has been disabled"));
    EXPECT_FALSE(engine->hasTimelineManager());
    EXPECT_EQ(nullptr, engine->getGroupTimeline("{g}", "g"));
    shutDown(*engine);
}

TEST_F(EngineTest, IdentityMissionAndSystemFlags)
{
    // Set before performInitialization, which is where the flags are read.
    ScopedEnvironmentVariable flags("OSTREL_SYS_FLAGS_0", "12");
    auto engine = std::make_unique<Engine>();
    ASSERT_TRUE(engine->performInitialization());
    EXPECT_EQ(12u, engine->getSystemFlags());
    EXPECT_EQ(1, log.logger.count(kInfo, "Engine", "OSTREL_SYS_FLAGS_0 set to 12"));

    const std::string generated = engine->getIdentity().nodeId;
    // A GUID of 36 characters plus the two braces.
    EXPECT_EQ(38u, generated.size());
    engine->setUserIdentity(R"({"nodeId":"abc","displayName":"Ann"})");
    // The node id is judged apart from the rest: "abc" is turned down and the generated id stays,
    // while the display name from the same JSON is taken over.
    EXPECT_EQ(generated, engine->getIdentity().nodeId);
    EXPECT_EQ("Ann", engine->getIdentity().displayName);
    EXPECT_EQ(1, log.logger.count(kError, "Engine",
                                  "invalid user identity nodeId - not a GUID - resetting to '" + generated + "'"));
    // Text that does not parse resets the identity but not the node id: the id stays and "Ann" is
    // gone.
    engine->setUserIdentity("not json");
    EXPECT_EQ(generated, engine->getIdentity().nodeId);
    EXPECT_EQ("", engine->getIdentity().displayName);
    EXPECT_EQ(1, log.logger.count(kError, "Engine", "invalid user identity json configuration"));
    const std::string chosen = "{11111111-2222-4333-8444-555555555555}";
    engine->setUserIdentity((R"({"nodeId":")" + chosen + R"("})").c_str());
    EXPECT_EQ(chosen, engine->getIdentity().nodeId);
    // A new node id is passed on to the discovery manager that initialisation had already created.
    EXPECT_EQ(chosen, engine->getDiscoveryManager()->nodeId());

    engine->setMissionId(nullptr);
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", engine->getMissionId());
    engine->setMissionId("mission-1");
    EXPECT_EQ("mission-1", engine->getMissionId());
    engine->performCleanup();
}

TEST_F(EngineTest, PacketsBuffersAndProcessorAllowance)
{
    nlohmann::json policy = basePolicy();
    policy["internals"]["tuning"] = {{"maxActiveRtpProcessors", 3}, {"maxActiveBufferObjects", 2}};
    auto engine = makeEngine(policy);
    ASSERT_TRUE(engine->start());

    EXPECT_EQ(nullptr, engine->allocatePacket(2));
    IPooledPacket* rtp = engine->allocatePacket(IPooledPacket::kRtp);
    ASSERT_NE(nullptr, rtp);
    EXPECT_NE(nullptr, static_cast<RtpPacket*>(rtp)->decodeArea);
    IPooledPacket* blob = engine->allocatePacket(IPooledPacket::kBlob);
    ASSERT_NE(nullptr, blob);
    // The packet interface does not offer releaseToPool, so the cast crosses over to the pool
    // interface of the same object. Both packets go back before the shutdown.
    dynamic_cast<IPooledObject*>(rtp)->releaseToPool();
    dynamic_cast<IPooledObject*>(blob)->releaseToPool();

    const int16_t samples[4] = {1, -2, 3, -4};
    ReferencedBuffer* first = engine->allocateAudioBuffer(samples, 4);
    ASSERT_NE(nullptr, first);
    // Sizes are in bytes although the call takes a number of samples: 4 samples of 2 bytes make 8.
    EXPECT_EQ(8u, first->size());
    ReferencedBuffer* second = engine->allocateAudioBuffer(samples, 2);
    EXPECT_NE(nullptr, second);
    // The limit counts buffers and not bytes, so a single sample is refused while two buffers are
    // out.
    EXPECT_EQ(nullptr, engine->allocateAudioBuffer(samples, 1)); // the active limit of 2
    first->release();
    second->release();

    // Allocation is allowed while fewer processors live than the limit: 2 of 3 passes and 3 of 3
    // does not. A limit of 0 means no limit, so the same 3 are then accepted.
    InboundRtpProcessor::liveProcessors = 2;
    EXPECT_TRUE(Engine::isRtpProcessorAllocationAllowed());
    InboundRtpProcessor::liveProcessors = 3;
    EXPECT_FALSE(Engine::isRtpProcessorAllocationAllowed());
    Engine::rtpProcessorLimit = 0;
    EXPECT_TRUE(Engine::isRtpProcessorAllocationAllowed());
    // The counter is static and no processors exist behind the number, so it is put back for the
    // tests that follow.
    InboundRtpProcessor::liveProcessors = 0;
    shutDown(*engine);
}

TEST_F(EngineTest, RefusedPacketBuffersAreCountedAndLoggedOncePerRound)
{
    nlohmann::json policy = basePolicy();
    policy["internals"]["tuning"] = {{"maxActiveBufferObjects", 2}};
    auto engine = makeEngine(policy);
    ASSERT_TRUE(engine->start());

    const uint8_t datagram[3] = {1, 2, 3};
    ReferencedBuffer* first = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ReferencedBuffer* second = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    // Three datagrams arrive while both buffers are out: one line says so, not three.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(nullptr, engine->allocatePacketBuffer(datagram, sizeof(datagram)));
    // The numbers in the line come from the first refusal: one dropped since the last report and
    // one in total. The second and third refusals follow too soon for a line of their own.
    EXPECT_EQ(1, log.logger.count(ILogger::levelError, "Engine",
                                  "no free inbound packet buffer (2 in use) - 1 datagram(s) dropped since the last "
                                  "report, 1 in all"));
    size_t reports = 0;
    // Counts by prefix, so that a further report with other numbers, such as 3 dropped, would be
    // noticed as well.
    for (const std::string& text : log.logger.texts(ILogger::levelError, "Engine"))
        reports += text.rfind("no free inbound packet buffer", 0) == 0 ? 1 : 0;
    EXPECT_EQ(1u, reports);

    // A buffer back is a buffer for the next datagram.
    first->release();
    ReferencedBuffer* third = engine->allocatePacketBuffer(datagram, sizeof(datagram));
    ASSERT_NE(nullptr, third);
    EXPECT_EQ(3u, third->size());
    third->release();
    second->release();
    shutDown(*engine);
}

// Readers are told to leave datagrams in their sockets while what is left of the buffers is less
// than they take in their reads (with a pool as small as this, a quarter of it: here 8 of 32), and
// the put-off reads get one line, not one each.
TEST_F(EngineTest, ReadersArePutOffBeforeTheLastPacketBuffersAndTold)
{
    nlohmann::json policy = basePolicy();
    policy["internals"]["tuning"] = {{"maxActiveBufferObjects", 32}};
    auto engine = makeEngine(policy);
    ASSERT_TRUE(engine->start());

    const uint8_t datagram[3] = {1, 2, 3};
    std::vector<ReferencedBuffer*> out;
    // Each turn reserves one buffer and then uses it. The last reservation finds 23 out and 9 left
    // and still succeeds; after it 24 are out and the 8 that remain are the quarter held back.
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(1u, engine->reserveInboundPacketBuffers(1)) << i;
        out.push_back(engine->allocatePacketBuffer(datagram, sizeof(datagram)));
        ASSERT_NE(nullptr, out.back());
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0u, engine->reserveInboundPacketBuffers(1));
    EXPECT_EQ(1, log.logger.count(ILogger::levelWarning, "Engine",
                                  "inbound packet buffers nearly all in use (24 of 32) - 1 read(s) put off since the "
                                  "last report, 1 in all; datagrams wait in their sockets"));
    // One buffer back makes it 23 out again, which is the state in which the last successful
    // reservation was made.
    out.back()->release();
    out.pop_back();
    EXPECT_EQ(1u, engine->reserveInboundPacketBuffers(1));
    for (ReferencedBuffer* buffer : out)
        buffer->release();
    shutDown(*engine);
}

// A reader takes the buffers for its read before it reads, and reads no more datagrams than it
// got: whatever the pool (here from 128 to 4,096 buffers), however many buffers the engine holds
// already, and though probation hands the datagrams it held to their sources' processors between
// the reader's check and its read (their room, kept for probation, coming back to the readers'
// count all at once), every datagram read finds its buffer.
TEST_F(EngineTest, AReadThatFoundRoomDropsNoDatagram)
{
    const uint8_t datagram[3] = {1, 2, 3};
    // Small, odd-sized and large pools, since the share held back depends on the size of the pool.
    for (const int pool : {128, 250, 256, 300, 511, 4096}) {
        nlohmann::json policy = basePolicy();
        policy["internals"]["tuning"] = {{"maxActiveBufferObjects", pool}};
        auto engine = makeEngine(policy);
        ASSERT_TRUE(engine->start());
        for (const int alreadyHeld : {0, 5, 17, 31}) {
            for (const int probationHeld : {0, 600}) {
                SCOPED_TRACE(std::to_string(pool) + " buffers, " + std::to_string(alreadyHeld) + " held, "
                             + std::to_string(probationHeld) + " on probation");
                // Probation's datagrams: buffers that count as its own, in the room kept for it.
                std::vector<RefPtr<ReferencedBuffer>> onProbation;
                for (int i = 0; i < probationHeld; ++i) {
                    onProbation.push_back(
                        RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram, sizeof(datagram))));
                    ASSERT_TRUE(onProbation.back());
                    // Counted at once and not after the loop: with a pool of 128, the 600 buffers
                    // can be had only because those already taken are booked as probation's before
                    // the next one is requested.
                    ++InboundProbation::heldCount;
                }
                std::vector<RefPtr<ReferencedBuffer>> out;
                for (int i = 0; i < alreadyHeld; ++i)
                    out.push_back(
                        RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram, sizeof(datagram))));
                int rounds = 0;
                int dropped = 0;
                int read = 0;
                while (dropped == 0) {
                    // A poller's round.
                    BufferPool::BatchScope scope;
                    // The scope opened above lasts for the whole round, so the reservation and the
                    // allocations that use it fall within the same batch, as they do for a poller.
                    const std::size_t room = engine->reserveInboundPacketBuffers(ReceivePoller::batchSize);
                    if (room == 0)
                        break;
                    // Placed between the reservation and the reads on purpose. In the first round
                    // up to 600 buffers change from probation's count to the readers' at this
                    // point, and the room already promised has to hold nevertheless.
                    if (rounds == 0) {
                        // Proven meanwhile: still out, no longer probation's.
                        InboundProbation::heldCount -= probationHeld;
                    }
                    // Takes exactly as many buffers as were promised. A null result is stored as
                    // an empty pointer and counted as a dropped datagram, which also ends the
                    // outer loop.
                    for (std::size_t i = 0; i < room; ++i, ++read) {
                        out.push_back(
                            RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram, sizeof(datagram))));
                        dropped += out.back() ? 0 : 1;
                    }
                    ++rounds;
                }
                // If the very first reservation gave nothing, the subtraction inside the loop was
                // not reached. Doing it here keeps the shared counter from carrying over into the
                // next combination.
                if (rounds == 0)
                    InboundProbation::heldCount -= probationHeld;
                EXPECT_EQ(dropped, 0) << "in round " << rounds << ", " << read << " read";
                // Without this check an engine that never promised any room would pass, as it
                // would drop nothing either.
                EXPECT_GT(rounds, 0);
            }
        }
        shutDown(*engine);
    }
}

// A poller's round that reads a discovery socket first (its buffer from the discovery's own pool)
// and then a group's socket, while another thread takes every inbound buffer it can get: each
// datagram the round was told it may read finds its buffer, round after round.
TEST_F(EngineTest, ADiscoveryDatagramFirstInARoundVoidsNoReservation)
{
    nlohmann::json policy = basePolicy();
    policy["internals"]["tuning"] = {{"maxActiveBufferObjects", 256}};
    auto engine = makeEngine(policy);
    ASSERT_TRUE(engine->start());
    BufferPool discoveryPool;
    const uint8_t datagram[3] = {1, 2, 3};
    int dropped = 0;
    for (int round = 0; round < 8; ++round) {
        // Both vectors are declared outside the batch scope but inside the loop, so the buffers go
        // back after the batch has ended and before the next round begins.
        std::vector<RefPtr<ReferencedBuffer>> ours;
        std::vector<RefPtr<ReferencedBuffer>> theirs;
        {
            BufferPool::BatchScope scope;
            // Takes a buffer from a different pool inside the same batch scope and gives it back
            // right away, before the reservation. The batch has then already dealt with another
            // pool when the engine's pool comes into play.
            discoveryPool.get(datagram, sizeof(datagram))->release();
            const std::size_t room = engine->reserveInboundPacketBuffers(ReceivePoller::batchSize);
            ASSERT_GT(room, 0u) << round;
            // The thread is joined before the reads start, so the order is fixed: it takes buffers
            // until it is refused, and what the round can still get afterwards is what was
            // reserved for it.
            std::thread([&] {
                while (ReferencedBuffer* b = engine->allocatePacketBuffer(datagram, sizeof(datagram)))
                    theirs.push_back(RefPtr<ReferencedBuffer>::adopt(b));
            }).join();
            for (std::size_t i = 0; i < room; ++i) {
                ours.push_back(
                    RefPtr<ReferencedBuffer>::adopt(engine->allocatePacketBuffer(datagram, sizeof(datagram))));
                dropped += ours.back() ? 0 : 1;
            }
        }
    }
    EXPECT_EQ(dropped, 0);
    shutDown(*engine);
}

TEST_F(EngineTest, NeighboursThatCannotRunYetAreLoggedAndTheStartGoesOn)
{
    nlohmann::json policy = basePolicy();
    // The discovery cannot run with this setting. It logs one error of its own and stays stopped,
    // and the engine's start returns true all the same.
    policy["discovery"] = {{"ssdp", {{"enabled", true}}}};
    policy["externalCodecs"] = {{{"name", "ext"}, {"file", "libext.so"}}};
    auto engine = makeEngine(policy);
    EXPECT_TRUE(engine->start());
    EXPECT_EQ(1u, log.logger.texts(kError, "DiscoveryManager").size());
    EXPECT_FALSE(engine->getDiscoveryManager()->isRunning());
    // A codec module that cannot be loaded is logged, and the start goes on without it.
    EXPECT_EQ(1, log.logger.count(ILogger::levelFatal, "Engine", "cannot load module 'libext.so'"));
    // The failed module is not counted as loaded, even though its line in the log has the fatal
    // level.
    EXPECT_EQ(0u, engine->loadedModuleCount());
    shutDown(*engine);
}

} // namespace

} // namespace EngineTests
