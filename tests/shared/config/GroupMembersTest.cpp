/*
 * Checks the small configuration types that belong to a group: their defaults, their number
 * conversions and what they write back. Many go through one table check that reads inputs,
 * compares the written JSON and reads that JSON again. The other tests deal with what such a table
 * cannot show, such as fields that are read but not written, required keys that throw, and
 * sections whose key is absent.
 */
#include "shared/config/GroupMembers.hpp"

#include "tests/shared/support/JsonTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace GroupMembersTests {

using namespace ConfigurationObjects;
using nlohmann::json;
using namespace JsonTestSupport;

namespace {

// One class's table: what a new object writes, what a present-but-empty section reads as, and a few
// inputs with what must be written after reading them.
struct Row {
    const char* input;
    const char* expectedWritten;
};

// constructed is what T{} writes; presentEmpty is what T writes after reading a section with
// nothing usable in it, whether {} or a value that is no object. The two differ for some types, so
// they are passed separately. A row must also expect stable JSON, since the written form is read
// and written once more.
template <typename T> void checkTable(const char* constructed, const char* presentEmpty, const std::vector<Row>& rows)
{
    EXPECT_EQ(writtenOf(T{}), json::parse(constructed)) << "constructed";
    for (const char* empty : {"{}", "null", "5", "[]"})
        EXPECT_EQ(readAndWrite<T>(empty), json::parse(presentEmpty)) << "section " << empty;
    for (const auto& row : rows) {
        const json w = readAndWrite<T>(row.input);
        EXPECT_EQ(w, json::parse(row.expectedWritten)) << row.input;
        // Reading what was written gives the same text again.
        EXPECT_EQ(readAndWrite<T>(w), w) << row.input;
    }
}

} // namespace

TEST(Audio, Table)
{
    const char* defaults = R"({"enabled":true,"inputId":0,"inputHardwareId":"","inputGain":0,"outputId":0,
        "outputHardwareId":"","outputLevelLeft":100,"outputLevelRight":100,"outputMuted":false})";
    // -1 is kept for inputId, and inputGain 2.9 is cut to 2.
    checkTable<Audio>(
        defaults, defaults,
        {{R"({"enabled":false,"inputId":-1,"outputId":2,"outputLevelLeft":30,"outputMuted":true,"inputGain":2.9})",
          R"({"enabled":false,"inputId":-1,"inputHardwareId":"","inputGain":2,"outputId":2,"outputHardwareId":"",
              "outputLevelLeft":30,"outputLevelRight":100,"outputMuted":true})"}});
}

TEST(Audio, OutputGainIsReadButNeverWritten)
{
    // The value survives reading but not a round trip: 7 is dropped on writing, so the second
    // object has 0.
    const Audio a = readFrom<Audio>(R"({"outputGain":7})");
    EXPECT_EQ(a.outputGain, 7);
    EXPECT_FALSE(writtenOf(a).contains("outputGain"));
    EXPECT_EQ(readFrom<Audio>(writtenOf(a)).outputGain, 0);
}

TEST(AudioGate, Table)
{
    const char* defaults = R"({"enabled":false,"useVad":false,"hangMs":1500,"windowMin":25,"windowMax":125,
        "coefficient":1.75})";
    // The unsigned fields wrap: -1 becomes 2^32 - 1 = 4294967295, and -1.5 is first cut to -1 and
    // then wraps the same way. For coefficient, true is no number, so 1.75 stays.
    checkTable<AudioGate>(
        defaults, defaults,
        {{R"({"coefficient":true,"hangMs":-1,"windowMin":-1.5})",
          R"({"enabled":false,"useVad":false,"hangMs":4294967295,"windowMin":4294967295,"windowMax":125,"coefficient":1.75})"},
         {R"({"coefficient":0.1,"enabled":true,"useVad":true})",
          R"({"enabled":true,"useVad":true,"hangMs":1500,"windowMin":25,"windowMax":125,"coefficient":0.1})"}});
    const json g = readAndWrite<AudioGate>(R"({"hangMs":-1})");
    // Equality of JSON numbers ignores how they are stored, so the stored kind is checked
    // separately.
    EXPECT_TRUE(g["hangMs"].is_number_unsigned());
    EXPECT_TRUE(g["coefficient"].is_number_float());
}

TEST(Presence, Table)
{
    // A new object has format 0, but reading a section without the key gives 1. An explicit 0 is
    // still kept.
    checkTable<Presence>(
        R"({"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})",
        R"({"format":1,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})",
        {{R"({"format":0})",
          R"({"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false})"},
         {R"({"format":true,"intervalSecs":12,"listenOnly":true})",
          R"({"format":1,"intervalSecs":12,"listenOnly":true,"minIntervalSecs":5,"reduceImmediacy":false})"}});
}

TEST(GroupTimeline, Table)
{
    const char* defaults = R"({"enabled":true,"maxAudioTimeMs":30000,"recordAudio":true})";
    // A maximum of 0 is a value of its own and is not replaced by 30000.
    checkTable<GroupTimeline>(defaults, defaults,
                              {{R"({"enabled":false,"maxAudioTimeMs":0,"recordAudio":false})",
                                R"({"enabled":false,"maxAudioTimeMs":0,"recordAudio":false})"}});
}

TEST(GroupAppTransport, Table)
{
    const char* defaults = R"({"enabled":false,"id":""})";
    checkTable<GroupAppTransport>(defaults, defaults,
                                  {{R"({"enabled":true})", R"({"enabled":true,"id":""})"},
                                   {R"({"enabled":true,"id":"dev1"})", R"({"enabled":true,"id":"dev1"})"}});
}

TEST(GroupBridgeTargetOutputDetail, TableAndExampleReset)
{
    const char* defaults = R"({"mode":0,"mixedStreamTxParams":{"flags":0,"priority":0,"subchannelTag":0,
        "includeNodeId":false,"alias":"","muted":false,"txId":0,"audioUri":{"uri":"","repeatCount":0},
        "aliasSpecializer":0,"receiverRxMuteForAliasSpecializer":false,"reBegin":false}})";
    checkTable<GroupBridgeTargetOutputDetail>(defaults, defaults, {});

    GroupBridgeTargetOutputDetail d;
    from_json(json::parse(R"({"mode":2,"mixedStreamTxParams":{"priority":5,"alias":"MIX"}})"), d);
    EXPECT_EQ(d.mode, 2);
    EXPECT_EQ(d.mixedStreamTxParams.alias, "MIX");
    // For this type fillWithExampleValues acts as a reset, nested parameters included, and leaves
    // the object not marked as example-filled.
    d.fillWithExampleValues();
    EXPECT_FALSE(d.isExampleFilled());
    EXPECT_EQ(writtenOf(d), json::parse(defaults));
}

TEST(GroupDefaultAudioPriority, TableAndExampleReset)
{
    const char* defaults = R"({"tx":0,"rx":0})";
    // Values are reduced to eight bits, not clamped: 300 becomes 300 - 256 = 44, and -1 becomes
    // 255.
    checkTable<GroupDefaultAudioPriority>(defaults, defaults, {{R"({"tx":300,"rx":-1})", R"({"tx":44,"rx":255})"}});
    GroupDefaultAudioPriority p;
    p.tx = 9;
    p.fillWithExampleValues();
    EXPECT_EQ(p.tx, 0);
    EXPECT_FALSE(p.isExampleFilled());
}

TEST(GroupPriorityTranslation, RequiredAddressesStopTheRead)
{
    GroupPriorityTranslation t;
    from_json(json::parse(R"({"rx":{"address":"a","port":1},"tx":{"address":"b","port":2},"priority":3})"), t);
    EXPECT_EQ(writtenOf(t),
              json::parse(R"({"rx":{"address":"a","port":1},"tx":{"address":"b","port":2},"priority":3})"));

    // The owner's reader discards the error; what was read before the missing key stays.
    EXPECT_THROW(from_json(json::parse(R"({"tx":{"address":"x","port":9},"priority":7})"), t), std::exception);
    // rx is read before tx and priority, so its absence stops the read at once. The values from
    // the first read are gone as well, which means the object is reset before the error is thrown.
    EXPECT_EQ(t.rx.address, "");
    EXPECT_EQ(t.tx.address, "");
    EXPECT_EQ(t.priority, 0);

    // With the address missing inside rx, port 5 is already stored when the error is thrown, so a
    // failed read can leave a half-filled object.
    EXPECT_THROW(from_json(json::parse(R"({"rx":{"port":5},"priority":7})"), t), std::exception);
    EXPECT_EQ(t.rx.port, 5);
    EXPECT_EQ(t.tx.port, 0);
    EXPECT_EQ(t.priority, 0);
}

TEST(Source, ElementsReadWithoutDefaultsAndBytesNeverWritten)
{
    Source s;
    // A non-object is accepted and leaves both texts empty; a wrong-typed alias is likewise read
    // as empty.
    from_json(json::parse("3"), s);
    EXPECT_EQ(writtenOf(s), json::parse(R"({"nodeId":"","alias":""})"));
    from_json(json::parse(R"({"nodeId":"{00000000-0000-0000-0000-000000000001}","alias":5})"), s);
    EXPECT_EQ(s.nodeId, "{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(s.alias, "");
    // Both arrays go along with a copy, but the written JSON still has just two keys.
    s.aliasPadded.fill(' ');
    s.nodeIdUuid[0] = 1;
    const Source copy = s;
    EXPECT_EQ(copy.aliasPadded[15], ' ');
    EXPECT_EQ(copy.nodeIdUuid[0], 1);
    EXPECT_EQ(writtenOf(copy).size(), 2u);
    s.fillWithExampleValues();
    EXPECT_FALSE(s.isExampleFilled());
}

TEST(RtpPayloadTypeTranslation, Table)
{
    const char* defaults = R"({"external":0,"ostrel":0})";
    // 65654 wraps instead of being refused: 65654 - 65536 = 118.
    checkTable<RtpPayloadTypeTranslation>(defaults, defaults,
                                          {{R"({"external":98,"ostrel":65654})", R"({"external":98,"ostrel":118})"}});
}

TEST(RangerPackets, Table)
{
    // -1 is the constructed hang time, while a section read without the key gives 11. An explicit
    // 0 is neither and stays 0.
    checkTable<RangerPackets>(R"({"hangTimerSecs":-1,"count":5})", R"({"hangTimerSecs":11,"count":5})",
                              {{R"({"hangTimerSecs":0})", R"({"hangTimerSecs":0,"count":5})"},
                               {R"({"count":0})", R"({"hangTimerSecs":11,"count":0})"}});
}

TEST(TransportImpairment, Table)
{
    const char* defaults = R"({"jitterMs":0,"lossPercentage":0,"errorPercentage":0})";
    // The string "5" is not converted, so lossPercentage stays 0 while its neighbours are read.
    checkTable<TransportImpairment>(defaults, defaults,
                                    {{R"({"jitterMs":20,"lossPercentage":"5","errorPercentage":1})",
                                      R"({"jitterMs":20,"lossPercentage":0,"errorPercentage":1})"}});
}

TEST(PacketCapturer, Table)
{
    const char* defaults = R"({"enabled":false,"maxMb":10,"filePrefix":""})";
    checkTable<PacketCapturer>(defaults, defaults,
                               {{R"({"enabled":true,"maxMb":-1,"filePrefix":"p-"})",
                                 R"({"enabled":true,"maxMb":4294967295,"filePrefix":"p-"})"}});
}

TEST(GroupMembers, AbsentSectionsAreNotTouched)
{
    // The group's reader only resets a section whose key is present: reading through getOptional with
    // a missing key leaves the object as it was.
    Presence p;
    p.intervalSecs = 99;
    getOptional("presence", p, json::parse(R"({"other":1})"));
    EXPECT_EQ(p.intervalSecs, 99);
    getOptional("presence", p, json::parse(R"({"presence":{}})"));
    // Once the key is present, even an empty section discards 99 and brings format 1, the value
    // for a read section, not the constructed 0.
    EXPECT_EQ(p.intervalSecs, 30);
    EXPECT_EQ(p.format, 1);
}

} // namespace GroupMembersTests
