#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/inbound/InboundTalkerState.hpp"

namespace InboundTalkerStateTests {

using namespace HeaderExtensions;

namespace {

TalkerHeader header(std::uint16_t flags, std::uint8_t priority = 0, const char* alias = "", std::uint32_t txId = 0)
{
    TalkerHeader h;
    h.valid = true;
    h.flags = flags;
    h.priority = priority;
    std::memset(h.alias, ' ', aliasLength);
    std::memcpy(h.alias, alias, std::strlen(alias));
    h.extensionFlags = hasAlias | hasTxId;
    h.txId = txId;
    return h;
}

TEST(InboundTalkerStateTest, HeaderChangesAreReportedOnce)
{
    InboundTalkerState state;
    InboundTalkerState::Changes c;
    const TalkerHeader bob = header(0, 3, "BOB", 7);
    state.apply(&bob, 1, true, c);
    EXPECT_FALSE(c.flagsChanged);
    EXPECT_TRUE(c.priorityChanged);
    EXPECT_TRUE(c.aliasChanged);
    EXPECT_TRUE(c.txIdChanged);
    EXPECT_FALSE(c.nodeIdChanged);
    EXPECT_EQ(state.headerType(), 1);
    state.apply(&bob, 2, true, c);
    EXPECT_FALSE(c.priorityChanged || c.aliasChanged || c.txIdChanged || c.flagsChanged);

    TalkerHeader withNode = bob;
    withNode.nodeId[0] = 9;
    state.apply(&withNode, 3, true, c);
    EXPECT_FALSE(c.nodeIdChanged); // not flagged as present
    withNode.extensionFlags |= hasNodeId;
    state.apply(&withNode, 4, true, c);
    EXPECT_TRUE(c.nodeIdChanged);

    state.applyPriorityOverride(0x105, c);
    EXPECT_TRUE(c.priorityChanged);
    EXPECT_EQ(state.talker().priority, 5);
    state.applyPriorityOverride(0, c);
    EXPECT_EQ(state.talker().priority, 5);
}

TEST(InboundTalkerStateTest, EndThenFlagsWithoutStartOrEndRestart)
{
    InboundTalkerState state;
    InboundTalkerState::Changes c;
    const TalkerHeader talking = header(0, 1, "AL");
    const TalkerHeader end = header(flagEnd, 1, "AL");
    const TalkerHeader start = header(flagStart, 1, "AL");
    state.apply(&talking, 10, true, c);
    state.apply(&end, 11, false, c);
    EXPECT_TRUE(c.endSignalled && c.txEnded && c.flagsChanged);
    state.apply(&end, 12, false, c); // more trailers
    EXPECT_TRUE(c.txEnded);
    EXPECT_FALSE(c.restarted || c.flagsChanged);

    state.apply(&start, 13, false, c); // a start signal alone does not restart
    EXPECT_TRUE(c.startSignalled);
    EXPECT_TRUE(c.txEnded);
    state.apply(&talking, 14, true, c);
    EXPECT_TRUE(c.restarted);
    EXPECT_FALSE(c.txEnded);
    EXPECT_FALSE(state.ended());
    EXPECT_EQ(state.talker().aliasText(), "AL              ");
}

// A talker that sends its header only in trailers: after the end, audio behind the end signal is a
// straggler and audio after it is the next transmission (not one transmission per packet).
TEST(InboundTalkerStateTest, HeaderlessTalkerResumes)
{
    InboundTalkerState state;
    InboundTalkerState::Changes c;
    for (std::uint16_t s = 65530; s != 3; ++s) {
        state.apply(nullptr, s, true, c);
        EXPECT_FALSE(c.txEnded);
    }
    const TalkerHeader trailer = header(flagEnd);
    state.apply(&trailer, 3, false, c);
    EXPECT_TRUE(c.txEnded);
    state.apply(&trailer, 4, false, c);
    EXPECT_TRUE(c.txEnded);

    state.apply(nullptr, 2, true, c);
    EXPECT_TRUE(c.lateAfterEnd);
    EXPECT_TRUE(c.txEnded);
    state.apply(nullptr, 5, false, c); // no payload: nothing to resume
    EXPECT_TRUE(c.txEnded);
    EXPECT_FALSE(c.restarted);

    state.apply(nullptr, 5, true, c);
    EXPECT_TRUE(c.restarted);
    EXPECT_FALSE(c.txEnded);
    state.apply(nullptr, 6, true, c);
    EXPECT_FALSE(c.restarted || c.txEnded);

    // A start-flagged header repeated on the audio that follows an end also resumes.
    state.apply(&trailer, 7, false, c);
    const TalkerHeader start = header(flagStart);
    state.apply(&start, 8, false, c);
    EXPECT_TRUE(c.txEnded);
    state.apply(&start, 9, true, c);
    EXPECT_TRUE(c.restarted);
    EXPECT_FALSE(state.ended());
}

// After an end, only audio within the reorder window before it is late: a trailer forged far ahead
// of the stream, or one that took the sequence number of the next packet, ends a transmission but
// does not make the rest of the stream late.
TEST(InboundTalkerStateTest, OnlyAudioJustBeforeTheEndIsLate)
{
    const TalkerHeader trailer = header(flagEnd);
    struct Case {
        std::uint16_t end;
        bool endCarriedAudio;
        std::uint16_t next;
        bool late;
        bool beyondWindow;
    } cases[] = {
        {1000, false, 999, true, false},   {1000, false, 936, true, false}, // 64 behind: still within the window
        {1000, false, 935, false, true}, // 65 behind
        {31000, false, 1001, false, true}, // a trailer forged 30000 ahead
        {1001, false, 1001, false, false}, // a header-only trailer on the next packet's number
        {1001, true, 1001, true, false}, // the trailer's own audio again
        {1000, false, 1001, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.end) + " then " + std::to_string(c.next));
        InboundTalkerState state;
        InboundTalkerState::Changes changes;
        state.apply(nullptr, 900, true, changes);
        state.apply(&trailer, c.end, c.endCarriedAudio, changes);
        ASSERT_TRUE(changes.txEnded);
        state.apply(nullptr, c.next, true, changes);
        EXPECT_EQ(changes.lateAfterEnd, c.late);
        EXPECT_EQ(changes.restarted, !c.late);
        EXPECT_EQ(changes.restartedBeyondWindow, c.beyondWindow);
        EXPECT_EQ(state.ended(), c.late);
    }
}

TEST(InboundTalkerStateTest, AliasForTalkersWithoutOne)
{
    char anonymous[aliasLength];
    std::memset(anonymous, ' ', aliasLength);
    std::memcpy(anonymous, "ANON", 4);
    struct Case {
        std::uint32_t policy;
        const char* anonymous;
        std::string alias;
        std::uint32_t manufactured;
        bool changed;
    } cases[] = {
        {1, nullptr, "SSRC000012345678", InboundTalkerState::manufacturedSsrc, true},
        {0, anonymous, "ANON            ", InboundTalkerState::manufacturedAnonymous, true},
        {0, nullptr, std::string(aliasLength, ' '), InboundTalkerState::manufacturedNone, false},
        {2, anonymous, std::string(aliasLength, ' '), InboundTalkerState::manufacturedNone, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.policy);
        InboundTalkerState state;
        InboundTalkerState::Changes c;
        state.apply(nullptr, 1, true, c);
        state.generateAlias(k.policy, k.anonymous, 0x12345678, c);
        EXPECT_EQ(state.talker().aliasText(), k.alias);
        EXPECT_EQ(state.manufacturedAliasType(), k.manufactured);
        EXPECT_EQ(c.aliasChanged, k.changed);
        state.generateAlias(k.policy, k.anonymous, 0x12345678, c);
        EXPECT_EQ(state.manufacturedAliasType(), k.manufactured);
    }

    InboundTalkerState named;
    InboundTalkerState::Changes c;
    const TalkerHeader bob = header(0, 0, "BOB");
    named.apply(&bob, 1, true, c);
    named.generateAlias(1, nullptr, 1, c);
    EXPECT_EQ(named.talker().aliasText(), "BOB             ");
    EXPECT_EQ(named.manufacturedAliasType(), InboundTalkerState::manufacturedNone);

    // A talker whose headers carry no alias keeps its manufactured one, reported once.
    InboundTalkerState anonymousTalker;
    const TalkerHeader noAlias = header(0, 2);
    int aliasChanges = 0;
    for (std::uint16_t s = 1; s <= 5; ++s) {
        anonymousTalker.apply(&noAlias, s, true, c);
        anonymousTalker.generateAlias(1, nullptr, 0xABCDEF, c);
        aliasChanges += c.aliasChanged ? 1 : 0;
    }
    EXPECT_EQ(aliasChanges, 1);
    EXPECT_EQ(anonymousTalker.talker().aliasText(), "SSRC000000ABCDEF");
    EXPECT_EQ(anonymousTalker.manufacturedAliasType(), InboundTalkerState::manufacturedSsrc);

    named.setAliasFromCname("a-very-long-cname@host", 22);
    named.apply(nullptr, 2, true, c);
    EXPECT_FALSE(c.aliasChanged);
    named.generateAlias(1, nullptr, 1, c);
    EXPECT_TRUE(c.aliasChanged);
    EXPECT_EQ(named.talker().aliasText(), "a-very-long-cnam");
}

} // namespace

} // namespace InboundTalkerStateTests
