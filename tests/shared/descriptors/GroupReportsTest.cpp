/*
 * Pins down the JSON text that the group report builders and the talker list produce. Each test
 * fills a report object and hands it to its builder, then compares the whole string where key
 * order and spacing matter, or parses the text back where only the content does. An indent of -1
 * asks for compact text. The later tests cover ids and aliases that are not valid UTF-8, the
 * merging of repeated talkers, and what filling, clearing and comparing do to a report. The tests
 * share no mutable state, so they can run in any order.
 */
#include "shared/descriptors/GroupReports.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace GroupReportsTests {

using namespace ConfigurationObjects;
using nlohmann::json;

namespace {

using JsonTestSupport::writtenOf;

const std::string kBadUtf8 = "caf\xc3"; // a two-byte sequence cut short

} // namespace

// The statuses mix negative and positive numbers because the builder must pass them through
// unchanged. The id and the status sit inside an object whose single outer key tells a receiver
// which kind of report it has.
TEST(GroupReports, ResultDetailsAreWrappedCompactUnderTheirTypeName)
{
    GroupCreationDetail creation;
    creation.id = "g1";
    creation.status = -3;
    BridgeCreationDetail bridge;
    bridge.id = "b1";
    bridge.status = 1;
    GroupReconfigurationDetail reconfiguration;
    reconfiguration.id = "g2";
    reconfiguration.status = -9;

    EXPECT_EQ(buildGroupCreationDetailJson(creation, -1), R"({"groupCreationDetail":{"id":"g1","status":-3}})");
    EXPECT_EQ(buildBridgeCreationDetailJson(bridge, -1), R"({"bridgeCreationDetail":{"id":"b1","status":1}})");
    EXPECT_EQ(buildGroupReconfigurationDetailJson(reconfiguration, -1),
              R"({"groupReconfigurationDetail":{"id":"g2","status":-9}})");
    // Texts are written as UTF-8, not escaped.
    creation.id = "Zürich";
    // The indent is left out here and the text is still compact, which fixes the default layout.
    // The expected id spells ü as its two UTF-8 bytes, and the escape \xbc ends at the r because r
    // is not a hex digit.
    EXPECT_EQ(buildGroupCreationDetailJson(creation),
              "{\"groupCreationDetail\":{\"id\":\"Z\xc3\xbcrich\",\"status\":-3}}");
}

TEST(GroupReports, TxDetailWritesConditionalKeysOnlyWithTheirStatus)
{
    // 4000000000 is above the signed 32-bit maximum of 2147483647. A writer that went through
    // int32_t would give -294967296 and fail the comparison.
    const json common = {{"id", "g"}, {"localPriority", 3}, {"txId", 4000000000u}};
    const struct {
        int32_t status;
        json extra; // the conditional keys expected besides the common ones
    } cases[] = {
        {1, json::object()},
        {2, json::object()},
        {-5, json::object()},
        {-6, {{"remotePriority", 200}}},
        {-7, {{"nonFdxMsHangRemaining", 450}}},
        {-8, json::object()},
    };
    for (const auto& c : cases) {
        GroupTxDetail detail;
        detail.id = "g";
        detail.status = c.status;
        detail.localPriority = 3;
        detail.txId = 4000000000u;
        // Both conditional fields hold a value in each case, so a key missing from the output can
        // only be explained by the status. Status -6 must show 200 and drop 450, -7 the reverse,
        // and the remaining statuses must drop both.
        detail.remotePriority = 200;
        detail.nonFdxMsHangRemaining = 450;
        json expected = common;
        expected["status"] = c.status;
        // update() merges the extra keys into the copy of the common ones. For -6 the result has
        // five keys: id, localPriority, remotePriority, status and txId.
        expected.update(c.extra);
        EXPECT_EQ(writtenOf(detail), expected) << "status " << c.status;
        // The parentheses around the json literal are needed because the preprocessor would
        // otherwise split the macro arguments at the comma inside the braces.
        EXPECT_EQ(json::parse(buildGroupTxDetailJson(detail, -1)), (json{{"groupTxDetail", expected}}))
            << "status " << c.status;
    }

    GroupTxDetail usurped;
    usurped.id = "g";
    usurped.status = -6;
    usurped.localPriority = 1;
    usurped.txId = 7;
    usurped.remotePriority = 250;
    // nlohmann::json keeps object keys sorted, so remotePriority lands between localPriority and
    // status whatever the order of assignment.
    EXPECT_EQ(buildGroupTxDetailJson(usurped),
              R"({"groupTxDetail":{"id":"g","localPriority":1,"remotePriority":250,"status":-6,"txId":7}})");
}

TEST(GroupReports, ConnectionDetailWritesAllFiveKeys)
{
    GroupConnectionDetail fresh;
    // A default object still writes its empty texts and its false flag, so a reader can count on
    // the keys being present.
    EXPECT_EQ(buildGroupConnectionDetailJson(fresh),
              R"({"groupConnectionDetail":{"asFailover":false,"connectionType":0,"id":"","peer":"","reason":""}})");

    GroupConnectionDetail relay;
    relay.id = "g";
    relay.connectionType = GroupConnectionDetail::connectionRelay;
    relay.peer = "relay.example.net:7443";
    // The reason travels as text, not as a code: 0 is turned into "NoReason" before the report is
    // built. The connection type stays a number, and connectionRelay comes out as 2.
    relay.reason = GroupConnectionDetail::reasonText(0);
    EXPECT_EQ(buildGroupConnectionDetailJson(relay),
              R"({"groupConnectionDetail":{"asFailover":false,"connectionType":2,"id":"g",)"
              R"("peer":"relay.example.net:7443","reason":"NoReason"}})");
}

TEST(GroupReports, DisconnectReasonTexts)
{
    // Codes 0 to 4 have a text. The others tried, 5 just past the end, 7 and -1, give an empty
    // string and not a null pointer, a difference EXPECT_STREQ does notice.
    const struct {
        int code;
        const char* text;
    } cases[] = {{0, "NoReason"}, {1, "NoLink"}, {2, "Unregistered"}, {3, "NotAllowed"}, {4, "GeneralDenial"}, {5, ""},
                 {7, ""},         {-1, ""}};
    for (const auto& c : cases) {
        EXPECT_STREQ(GroupConnectionDetail::reasonText(c.code), c.text) << c.code;
    }
}

TEST(GroupReports, HealthReportWritesEveryCounter)
{
    GroupHealthReport report;
    report.id = "g";
    // This is 2^64-1, the largest uint64_t. It survives only if neither the writer nor the reader
    // passes it through a signed type or a double.
    report.lastErrorTs = 18446744073709551615ull;
    report.decryptionErrors = 2;
    report.inboundRtpProcessorAllocationFailures = 9;
    const json parsed = json::parse(buildGroupHealthReportJson(report))["groupHealthReport"];
    // The key count catches a counter that is dropped or added without this test being updated, as
    // only a few of the keys are checked by name below.
    EXPECT_EQ(parsed.size(), 15u);
    EXPECT_EQ(parsed["lastErrorTs"].get<uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(parsed["decryptionErrors"], 2);
    EXPECT_EQ(parsed["inboundRtpProcessorAllocationFailures"], 9);
    EXPECT_EQ(parsed["unsupportDecoderErrors"], 0);
    EXPECT_EQ(parsed["id"], "g");
}

TEST(GroupReports, FreshStatsAreCompactAndSorted)
{
    EXPECT_EQ(buildGroupStatsJson(GroupStats(), -1),
              R"({"groupStats":{"id":"","rxTraffic":{"bytes":0,"errors":0,"packets":0},)"
              R"("txTraffic":{"bytes":0,"errors":0,"packets":0}}})");
}

TEST(GroupReports, IndentedWrapperStaysOnTheFirstLine)
{
    GroupStats stats;
    stats.id = "g";
    const std::string text = buildGroupStatsJson(stats, 2);
    // rfind with position 0 is a starts-with test. The inner object is laid out as if it stood
    // alone, so "id" is indented by two spaces and not by four, and the wrapper adds no line break
    // of its own.
    EXPECT_EQ(text.rfind("{\"groupStats\":{\n  \"id\": \"g\",", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(json::parse(text)["groupStats"]["rxTraffic"]["packets"], 0);
}

// Ids, peers and aliases may come from the network: a bad byte costs that byte (U+FFFD), never the
// whole report.
TEST(GroupReports, InvalidUtf8IsReplacedAndTheReportKept)
{
    // EF BF BD is U+FFFD in UTF-8. The three letters before the broken byte must survive, and the
    // result must be the same in compact and indented layout.
    const std::string replaced = "caf\xef\xbf\xbd";
    GroupCreationDetail creation;
    creation.id = kBadUtf8;
    EXPECT_EQ(json::parse(buildGroupCreationDetailJson(creation, -1))["groupCreationDetail"]["id"], replaced);
    EXPECT_EQ(json::parse(buildGroupCreationDetailJson(creation, 2))["groupCreationDetail"]["id"], replaced);

    GroupTxDetail tx;
    tx.id = kBadUtf8;
    EXPECT_EQ(json::parse(buildGroupTxDetailJson(tx))["groupTxDetail"]["id"], replaced);

    GroupConnectionDetail connection;
    connection.peer = kBadUtf8;
    EXPECT_EQ(json::parse(buildGroupConnectionDetailJson(connection))["groupConnectionDetail"]["peer"], replaced);

    GroupStats stats;
    // The byte FF never occurs in UTF-8, so the whole id becomes a single replacement character.
    stats.id = "\xff";
    EXPECT_EQ(json::parse(buildGroupStatsJson(stats))["groupStats"]["id"], "\xef\xbf\xbd");

    GroupTalkers talkers;
    TalkerInformation talker;
    talker.alias = "UNIT\xfe";
    talkers.addTalker(talker);
    EXPECT_EQ(json::parse(talkers.serialize(-1))["list"][0]["alias"], "UNIT\xef\xbf\xbd");
}

TEST(GroupReports, TalkersListAndDuplicates)
{
    GroupTalkers talkers;
    // An empty list keeps its key and is written as [], not left out or null.
    EXPECT_EQ(talkers.serialize(-1), R"({"list":[]})");

    TalkerInformation first;
    first.alias = "UNIT-7";
    first.nodeId = "{00000000-0000-0000-0000-000000000001}";
    first.rxFlags = 3;
    first.txPriority = 5;
    first.txId = 77;
    first.ssrc = 0x1000;
    TalkerInformation other = first;
    // The two talkers differ in ssrc alone, and that is enough to keep them as separate entries.
    other.ssrc = 0x2000;
    talkers.addTalker(first);
    talkers.addTalker(other);
    ASSERT_EQ(talkers.list.size(), 2u);
    EXPECT_EQ(talkers.list[0].duplicateCount, 0);
    EXPECT_EQ(talkers.list[1].duplicateCount, 0);

    // The same source seen again counts as a duplicate, whatever its alias origin.
    TalkerInformation again = first;
    // Adding this one raises the count of the first entry from 0 to 1 and creates no third entry.
    // The stored entry is not overwritten: the JSON below still shows manufacturedAliasType 0.
    again.manufacturedAliasType = 1;
    talkers.addTalker(again);
    ASSERT_EQ(talkers.list.size(), 2u);
    EXPECT_EQ(talkers.list[0].duplicateCount, 1);

    EXPECT_EQ(talkers.serialize(-1),
              R"({"list":[{"alias":"UNIT-7","aliasSpecializer":0,"duplicateCount":1,"manufacturedAliasType":0,)"
              R"("nodeId":"{00000000-0000-0000-0000-000000000001}","rxFlags":3,"rxMuted":false,"ssrc":4096,)"
              R"("txId":77,"txPriority":5},{"alias":"UNIT-7","aliasSpecializer":0,"duplicateCount":0,)"
              R"("manufacturedAliasType":0,"nodeId":"{00000000-0000-0000-0000-000000000001}","rxFlags":3,)"
              R"("rxMuted":false,"ssrc":8192,"txId":77,"txPriority":5}]})");

    talkers.clear();
    EXPECT_TRUE(talkers.list.empty());
}

TEST(GroupReports, BaseOperationsKeepTheirDefaults)
{
    GroupTxDetail detail;
    // For this type the fill changes no field and only sets the flag, which is why the text below
    // shows plain defaults. Status 0 brings in neither conditional key.
    detail.fillWithExampleValues();
    EXPECT_TRUE(detail.isExampleFilled());
    EXPECT_EQ(detail.describe(), "");
    EXPECT_EQ(detail.serialize(), R"({"id":"","localPriority":0,"status":0,"txId":0})");

    // The request results share their fields; clearing and comparing still work per type.
    GroupReconfigurationDetail result;
    result.id = "g";
    result.status = -7;
    result.fillWithExampleValues();
    GroupReconfigurationDetail copy = result;
    EXPECT_EQ(copy, result);
    // After clear() the object equals a fresh one although its example flag is still set. So
    // clear() leaves the flag alone, and equality does not look at it.
    result.clear();
    EXPECT_EQ(result, GroupReconfigurationDetail());
    EXPECT_TRUE(result.isExampleFilled());
    EXPECT_NE(copy, result);
}

} // namespace GroupReportsTests
