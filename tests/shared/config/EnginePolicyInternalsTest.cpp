/*
 * Checks the engine's internal policy settings: watchdog, tuning limits, API call pacing and
 * assorted timeouts. Values pass through two stages. Reading resets the section and stores what
 * the JSON gives, even if it is unusable, and applyEngineCorrections then changes the object in
 * place and returns an ordered list of what it changed. The streaming interval is handled
 * differently: it is rounded by a getter, and the stored value stays as configured. Remaining
 * tests cover writing, restoring defaults and copying.
 */
#include "shared/config/EnginePolicyInternals.hpp"

#include <gtest/gtest.h>

#include <string>

namespace EnginePolicyInternalsTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

// Performs the reading stage only. Engine corrections are not applied here, so tests that need
// corrected values call applyEngineCorrections themselves.
EnginePolicyInternals readInternals(const char* text)
{
    EnginePolicyInternals internals;
    from_json(json::parse(text), internals);
    return internals;
}

TEST(EnginePolicyInternals, EmptySectionReadsAsDefaults)
{
    EnginePolicyInternals internals = readInternals("{}");
    EXPECT_EQ(internals, EnginePolicyInternals());

    EXPECT_TRUE(internals.watchdog.enabled);
    EXPECT_EQ(internals.watchdog.intervalMs, 5000);
    EXPECT_EQ(internals.watchdog.hangDetectionMs, 2000);
    EXPECT_TRUE(internals.watchdog.abortOnHang);
    EXPECT_EQ(internals.watchdog.slowExecutionThresholdMs, 100);
    EXPECT_EQ(internals.housekeeperIntervalMs, 1000);
    EXPECT_EQ(internals.logTaskQueueStatsIntervalMs, 0);
    EXPECT_EQ(internals.maxTxSecs, 30);
    EXPECT_EQ(internals.maxRxSecs, 0);
    EXPECT_FALSE(internals.enableLazySpeakerClosure);
    EXPECT_EQ(internals.qsClusterStrategy, 0);
    EXPECT_EQ(internals.qsClusterRolloverSecs, 10);
    EXPECT_EQ(internals.rtpExpirationCheckIntervalMs, 250);
    EXPECT_EQ(internals.qsConnectionTimeoutSecs, 0);
    EXPECT_EQ(internals.qsTransactionTimeoutMs, 0);
    EXPECT_EQ(internals.stickyTidHangSecs, 10);
    EXPECT_EQ(internals.uriStreamingIntervalMs, 60);
    EXPECT_EQ(internals.delayedMicrophoneClosureSecs, 15);
    EXPECT_EQ(internals.receivePollerThreads, 0);
    EXPECT_EQ(internals.receivePollerRoundGapUs, 1000);
    EXPECT_EQ(internals.tuning, TuningSettings());
    EXPECT_EQ(internals.tuning.maxActiveRtpProcessors, 0u);
    // The three pacing lanes share one settings type and must start out identical. Pointers let
    // the loop check the original objects without copying them.
    for (const ApiCallPacingLaneSettings* lane :
         {&internals.apiCallPacing.topology, &internals.apiCallPacing.transmission,
          &internals.apiCallPacing.configuration}) {
        EXPECT_EQ(lane->intervalMs, 0);
        EXPECT_EQ(lane->maxQueueDepth, 512u);
    }
}

// Dirties a top-level value and three nested sections, then reads JSON that names a single other
// key. Comparing the whole object with a default plus maxRxSecs shows that nothing from before the
// read is kept.
TEST(EnginePolicyInternals, ReadResetsEverythingFirst)
{
    EnginePolicyInternals internals;
    internals.maxTxSecs = 1;
    internals.watchdog.enabled = false;
    internals.tuning.maxPooledRtpMb = 9;
    internals.apiCallPacing.configuration.intervalMs = 77;
    from_json(json::parse(R"({"maxRxSecs":3})"), internals);
    EnginePolicyInternals expected;
    expected.maxRxSecs = 3;
    EXPECT_EQ(internals, expected);
}

// Naming one key in a nested section must not disturb its siblings: setting only
// topology.intervalMs leaves that lane's queue depth at 512 and the other two lanes at their
// defaults.
TEST(EnginePolicyInternals, NestedSectionsKeepTheirOtherDefaults)
{
    EnginePolicyInternals internals =
        readInternals(R"({"watchdog":{"enabled":false},"tuning":{"maxPooledRtpMb":-1,"maxPooledRtpObjects":100},)"
                      R"("apiCallPacing":{"topology":{"intervalMs":250}}})");
    WatchdogSettings watchdog;
    watchdog.enabled = false;
    EXPECT_EQ(internals.watchdog, watchdog);

    // The field is unsigned 32-bit, so -1 wraps to 4294967295 and is not rejected. A negative
    // limit therefore reads as a huge one.
    EXPECT_EQ(internals.tuning.maxPooledRtpMb, 4294967295u);
    EXPECT_EQ(internals.tuning.maxPooledRtpObjects, 100u);

    EXPECT_EQ(internals.apiCallPacing.topology.intervalMs, 250);
    EXPECT_EQ(internals.apiCallPacing.topology.maxQueueDepth, 512u);
    EXPECT_EQ(internals.apiCallPacing.transmission, ApiCallPacingLaneSettings());
    EXPECT_EQ(internals.apiCallPacing.configuration, ApiCallPacingLaneSettings());

    json written;
    to_json(written, internals);
    EXPECT_EQ(written["tuning"]["maxPooledRtpMb"], json(4294967295u));
    // The value must be written as an unsigned number. Passing through a signed 32-bit type would
    // turn 4294967295 back into -1 in the output.
    EXPECT_TRUE(written["tuning"]["maxPooledRtpMb"].is_number_unsigned());
    EXPECT_EQ(written["tuning"]["maxPooledRtpObjects"], json(100));
}

TEST(EnginePolicyInternals, ConversionRulesPerKey)
{
    // A pointer to member lets one table cover several fields. It fits only fields declared as
    // int32_t directly in this class, so booleans and nested values need their own checks, like
    // the one after the loop.
    struct Case {
        const char* text;
        int32_t EnginePolicyInternals::*member;
        int32_t expected;
    };
    // Fractions are cut towards zero, so 2.7 gives 2 and -2.9 gives -2. A numeric string such as
    // "45" is not converted and leaves the default 30, as null leaves 1000. Key names are
    // case-sensitive, so "HousekeeperIntervalMs" is ignored. Strategy 99 is stored although it
    // lies outside the usual small values tested here.
    const Case cases[] = {
        {R"({"qsClusterStrategy":true})", &EnginePolicyInternals::qsClusterStrategy, 0}, // enumeration: no booleans
        {R"({"qsClusterStrategy":2.7})", &EnginePolicyInternals::qsClusterStrategy, 2},
        {R"({"qsClusterStrategy":99})", &EnginePolicyInternals::qsClusterStrategy, 99},
        {R"({"maxTxSecs":true})", &EnginePolicyInternals::maxTxSecs, 1},
        {R"({"maxTxSecs":"45"})", &EnginePolicyInternals::maxTxSecs, 30},
        {R"({"maxTxSecs":-2.9})", &EnginePolicyInternals::maxTxSecs, -2},
        {R"({"housekeeperIntervalMs":null})", &EnginePolicyInternals::housekeeperIntervalMs, 1000},
        {R"({"HousekeeperIntervalMs":5})", &EnginePolicyInternals::housekeeperIntervalMs, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readInternals(c.text).*c.member, c.expected) << c.text;
    }
    // Conversion works in one direction only: true becomes 1 for a plain integer, but the number 1
    // does not become true for a boolean.
    EXPECT_FALSE(readInternals(R"({"enableLazySpeakerClosure":1})").enableLazySpeakerClosure);
}

TEST(EnginePolicyInternals, NestedSectionThatIsNotAnObjectHoldsDefaults)
{
    for (const char* text : {R"({"watchdog":5})", R"({"watchdog":null})", R"({"watchdog":[1]})"}) {
        EXPECT_EQ(readInternals(text).watchdog, WatchdogSettings()) << text;
    }
}

// Changes at least one field in the top level and in each nested section, so a key missing from
// either the writer or the reader would show up as a lost value. The key counts must be updated
// when a setting is added.
TEST(EnginePolicyInternals, WritesEveryKeyAndReadsBack)
{
    EnginePolicyInternals internals;
    internals.watchdog.abortOnHang = false;
    internals.housekeeperIntervalMs = 500;
    internals.qsClusterStrategy = 1;
    internals.tuning.maxActiveRtpProcessors = 64;
    internals.apiCallPacing.transmission.maxQueueDepth = 3;
    internals.timelineSaveWorkers = 8;
    internals.receivePollerRoundGapUs = 250;

    json written;
    to_json(written, internals);
    EXPECT_EQ(written.size(), 19u);
    EXPECT_EQ(written["watchdog"].size(), 5u);
    EXPECT_EQ(written["tuning"].size(), 10u);
    EXPECT_EQ(written["apiCallPacing"].size(), 3u);
    EXPECT_EQ(written["apiCallPacing"]["topology"], json::parse(R"({"intervalMs":0,"maxQueueDepth":512})"));

    EnginePolicyInternals back;
    from_json(written, back);
    EXPECT_EQ(back, internals);
}

// For these types the call acts as a reset: changed values return to their defaults and
// isExampleFilled stays false. Callers cannot use it to obtain sample values that differ from the
// defaults.
TEST(EnginePolicyInternals, FillWithExampleValuesPutsDefaultsBackWithoutExampleMode)
{
    WatchdogSettings watchdog;
    watchdog.enabled = false;
    watchdog.intervalMs = 1;
    watchdog.hangDetectionMs = 1;
    watchdog.abortOnHang = false;
    watchdog.slowExecutionThresholdMs = 1;
    watchdog.fillWithExampleValues();
    EXPECT_EQ(watchdog, WatchdogSettings());
    EXPECT_FALSE(watchdog.isExampleFilled());

    TuningSettings tuning;
    tuning.maxPooledBufferMb = 7;
    tuning.fillWithExampleValues();
    EXPECT_EQ(tuning, TuningSettings());
    EXPECT_FALSE(tuning.isExampleFilled());

    ApiCallPacingSettings pacing;
    pacing.topology.intervalMs = 100;
    pacing.configuration.maxQueueDepth = 1;
    pacing.fillWithExampleValues();
    EXPECT_EQ(pacing, ApiCallPacingSettings());
    EXPECT_FALSE(pacing.isExampleFilled());
}

// A default section is not ready to run as it stands: eight values are raised from their defaults.
// The list order is part of what is checked, with the tuning limits first and the two timeouts
// after them.
TEST(EnginePolicyInternals, EngineCorrectionsOfDefaultSection)
{
    EnginePolicyInternals internals;
    std::vector<PolicyCorrection> corrections = internals.applyEngineCorrections();

    struct Expected {
        // Held as std::string so that EXPECT_EQ compares the text. Comparing two const char
        // pointers would compare addresses instead.
        std::string key;
        uint32_t value;
    };
    const Expected expected[] = {{"maxPooledRtpMb", 4},          {"maxActiveRtpObjects", 4096},
                                 {"maxPooledBlobMb", 4},         {"maxActiveBlobObjects", 4096},
                                 {"maxPooledBufferMb", 4},       {"maxActiveBufferObjects", 4096},
                                 {"qsConnectionTimeoutSecs", 5}, {"qsTransactionTimeoutMs", 10000}};
    ASSERT_EQ(corrections.size(), std::size(expected));
    for (size_t i = 0; i < corrections.size(); ++i) {
        EXPECT_EQ(corrections[i].key, expected[i].key);
        EXPECT_EQ(corrections[i].value, expected[i].value);
        EXPECT_TRUE(corrections[i].logged);
    }
    EXPECT_EQ(internals.tuning.maxPooledRtpMb, 4u);
    EXPECT_EQ(internals.tuning.maxActiveBufferObjects, 4096u);
    EXPECT_EQ(internals.tuning.maxActiveRtpProcessors, 0u); // 0 stays "no limit"
    EXPECT_EQ(internals.qsConnectionTimeoutSecs, 5);
    EXPECT_EQ(internals.qsTransactionTimeoutMs, 10000);
    // Already at the usable default of 10, which is why this setting has no entry among the
    // corrections.
    EXPECT_EQ(internals.stickyTidHangSecs, 10);

    // Applied once, the section needs nothing more.
    EXPECT_TRUE(internals.applyEngineCorrections().empty());
}

// Usable values such as 8 MB, 10 objects or a 7 second connection timeout are left alone. Pooled
// object counts are forced to 0 and reported with logged set to false, so the change is visible to
// the caller but marked as not logged. The transaction timeout goes from -3 to 10000 and the
// sticky hang time from 0 to 10.
TEST(EnginePolicyInternals, EngineCorrectionsKeepConfiguredValuesAndDropObjectCounts)
{
    EnginePolicyInternals internals = readInternals(
        R"({"qsConnectionTimeoutSecs":7,"qsTransactionTimeoutMs":-3,"stickyTidHangSecs":0,)"
        R"("tuning":{"maxPooledRtpMb":8,"maxActiveRtpObjects":10,"maxPooledBlobMb":8,"maxActiveBlobObjects":10,)"
        R"("maxPooledBufferMb":8,"maxActiveBufferObjects":10,"maxPooledRtpObjects":100,"maxPooledBufferObjects":5}})");
    std::vector<PolicyCorrection> corrections = internals.applyEngineCorrections();
    // Four entries, not five: maxPooledBlobObjects is absent from the JSON, so there is no
    // configured count to drop. The size must be right before the entries are indexed.
    ASSERT_EQ(corrections.size(), 4u);
    EXPECT_STREQ(corrections[0].key, "maxPooledRtpObjects");
    EXPECT_FALSE(corrections[0].logged);
    EXPECT_STREQ(corrections[1].key, "maxPooledBufferObjects");
    EXPECT_FALSE(corrections[1].logged);
    EXPECT_STREQ(corrections[2].key, "qsTransactionTimeoutMs");
    EXPECT_STREQ(corrections[3].key, "stickyTidHangSecs");
    EXPECT_EQ(internals.tuning.maxPooledRtpObjects, 0u);
    EXPECT_EQ(internals.tuning.maxPooledBufferObjects, 0u);
    EXPECT_EQ(internals.tuning.maxPooledRtpMb, 8u);
    EXPECT_EQ(internals.qsConnectionTimeoutSecs, 7);
    EXPECT_EQ(internals.qsTransactionTimeoutMs, 10000);
    EXPECT_EQ(internals.stickyTidHangSecs, 10);
}

// The interval is rounded down to a multiple of 10 with a minimum of 10. So 65 gives 60 and 19
// gives 10, while 9, 0 and -50 are raised to 10, which keeps a caller from working with a zero or
// negative period.
TEST(EnginePolicyInternals, UriStreamingIntervalInWholeStepsNeverZero)
{
    const std::pair<int32_t, int32_t> cases[] = {{60, 60}, {65, 60}, {10, 10}, {19, 10},
                                                 {9, 10},  {1, 10},  {0, 10},  {-50, 10}};
    for (const auto& [configured, effective] : cases) {
        EnginePolicyInternals internals;
        internals.uriStreamingIntervalMs = configured;
        EXPECT_EQ(internals.effectiveUriStreamingIntervalMs(), effective) << configured;
        // The getter must not write the rounded value back, so the configured number is still
        // there to be saved or shown.
        EXPECT_EQ(internals.uriStreamingIntervalMs, configured);
    }
}

// 4096 * 1048576 is 4294967296, one more than a 32-bit unsigned integer can hold, so a 32-bit
// multiplication would give 0. The product has to be computed in 64 bits, not merely returned as
// such.
TEST(TuningSettings, PoolByteLimitDoesNotWrap)
{
    EXPECT_EQ(TuningSettings::megabytesToBytes(4), 4194304u);
    EXPECT_EQ(TuningSettings::megabytesToBytes(4096), 4294967296ull);
}

// Changes the source after copying, in a doubly nested lane and in the watchdog, to show that
// nested sections are held by value and not shared between copies.
TEST(EnginePolicyInternals, CopiesAreIndependent)
{
    EnginePolicyInternals source;
    source.apiCallPacing.topology.intervalMs = 10;
    EnginePolicyInternals copy = source;
    source.apiCallPacing.topology.intervalMs = 20;
    source.watchdog.enabled = false;
    EXPECT_EQ(copy.apiCallPacing.topology.intervalMs, 10);
    EXPECT_TRUE(copy.watchdog.enabled);
}

} // namespace

} // namespace EnginePolicyInternalsTests
