/*
 * Checks the holder that ties a codec library's state to start and stop, first with a counted fake
 * and then through the GSM, G.729 and AMR wrappers. The holder gets its destroy function when
 * built and its create function at open; close, or its own destructor, gives the state back. Log
 * lines carry the owner's address in braces, which lets the tests match a creation with its
 * destruction for one particular object.
 */
#include "engine/codecs/CodecLibraryState.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/codecs/AmrNbCodec.hpp"
#include "engine/codecs/G729Codec.hpp"
#include "engine/codecs/GsmCodec.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace CodecLibraryStateTests {

namespace {

struct FakeLibraryState {
    int id;
};

// States created minus states destroyed. A leak leaves it above zero and a double destroy takes it
// below. It is shared by the whole file, so a test that relies on it resets it first.
int liveStates = 0;
int nextId = 1;

FakeLibraryState* createFakeState()
{
    ++liveStates;
    return new FakeLibraryState{nextId++};
}

void destroyFakeState(FakeLibraryState* state)
{
    --liveStates;
    delete state;
}

// Formats the address with %p so that the expected text matches the one in the log. Only the
// address matters; the object is not read.
std::string pointerText(const void* owner)
{
    char text[32];
    std::snprintf(text, sizeof text, "%p", owner);
    return text;
}

} // namespace

TEST(CodecLibraryState, KeepsOneStateAcrossStartsAndDestroysItOnceAtStop)
{
    ScopedCapturingLogger log;
    const int owner = 0;
    const std::string created = "{" + pointerText(&owner) + "} created decoder";
    const std::string destroyed = "{" + pointerText(&owner) + "} destroyed decoder";
    liveStates = 0;
    {
        CodecLibraryState<FakeLibraryState> state(destroyFakeState, "decoder");
        EXPECT_EQ(state.get(), nullptr);

        ASSERT_TRUE(state.open(createFakeState, "T", &owner));
        FakeLibraryState* first = state.get();
        ASSERT_NE(first, nullptr);
        ASSERT_TRUE(state.open(createFakeState, "T", &owner));
        EXPECT_EQ(state.get(), first) << "a second start keeps the state it has";
        EXPECT_EQ(liveStates, 1);
        // The line is logged at each successful open, including one that keeps its state, so two
        // opens give two lines but one live state.
        EXPECT_EQ(log.logger.count(ILogger::levelDebug, "T", created), 2);

        state.close("T", &owner);
        // The first close empties the holder, so this one finds nothing to destroy and logs
        // nothing.
        state.close("T", &owner);
        EXPECT_EQ(state.get(), nullptr);
        EXPECT_EQ(liveStates, 0);
        EXPECT_EQ(log.logger.count(ILogger::levelDebug, "T", destroyed), 1) << "a second stop does nothing";

        ASSERT_TRUE(state.open(createFakeState, "T", &owner));
        EXPECT_EQ(liveStates, 1) << "a start after a stop makes a new state";
    }
    EXPECT_EQ(liveStates, 0) << "a state still open goes with its holder";
}

TEST(CodecLibraryState, StartFailsWithAnErrorWhenTheLibraryGivesNoState)
{
    ScopedCapturingLogger log;
    const int owner = 0;
    CodecLibraryState<FakeLibraryState> state(destroyFakeState, "encoder");
    // The lambda spells out its return type because a bare nullptr would be deduced as
    // std::nullptr_t and not as a state pointer.
    EXPECT_FALSE(state.open([]() -> FakeLibraryState* { return nullptr; }, "T", &owner));
    EXPECT_EQ(state.get(), nullptr);
    EXPECT_EQ(log.logger.count(ILogger::levelError, "T", "failed to create encoder"), 1);
    EXPECT_TRUE(log.logger.texts(ILogger::levelDebug, "T").empty());
    state.close("T", &owner);
    EXPECT_TRUE(log.logger.texts(ILogger::levelDebug, "T").empty()) << "nothing to destroy";
}

// The wrappers over native libraries pair every created state with its destruction, under their
// own tag and address, and a stopped decoder has no state left to decode with.
namespace {

// Starts once and stops twice, then expects exactly one line for each side. The address in the
// text keeps codecs with the same tag apart. The logger passed in must be the installed one, and
// the codec must not have been started under it before.
template <class Codec> void expectLifecycleLogged(CapturingLogger& logger, Codec& codec, const char* side)
{
    const std::string address = "{" + pointerText(&codec) + "} ";
    ASSERT_TRUE(codec.start());
    codec.stop();
    codec.stop();
    EXPECT_EQ(logger.count(ILogger::levelDebug, codec.logTag(), address + "created " + side), 1);
    EXPECT_EQ(logger.count(ILogger::levelDebug, codec.logTag(), address + "destroyed " + side), 1);
}

// Decodes the same frame before and after stop, so the missing state is what turns a positive
// count into 0. The buffer holds 20 ms at 8000 Hz mono, enough for one GSM or AMR frame of 160
// samples.
template <class Decoder>
void expectDecodesOnlyWhileStarted(Decoder& decoder, const unsigned char* frame, std::size_t length)
{
    std::int16_t pcm[160];
    SCOPED_TRACE(decoder.logTag());
    ASSERT_TRUE(decoder.start());
    EXPECT_GT(decoder.decode(frame, length, pcm, 160), 0);
    decoder.stop();
    EXPECT_EQ(decoder.decode(frame, length, pcm, 160), 0);
}

} // namespace

TEST(CodecLibraryState, NativeWrappersPairEveryCreatedStateWithItsDestruction)
{
    ScopedCapturingLogger log;
    GsmEncoder gsmEncoder;
    GsmDecoder gsmDecoder;
    G729Encoder g729Encoder;
    G729Decoder g729Decoder;
    AmrNbEncoder amrEncoder(false, 7);
    AmrNbDecoder amrDecoder;
    // The codecs' own format: no conversion stands between the library and the result.
    gsmDecoder.setInternalFormat(8000, 1);
    g729Decoder.setInternalFormat(8000, 1);
    amrDecoder.setInternalFormat(8000, 1);
    // These checks come before the decode checks below, which start the decoders again and would
    // log a second creation for the same address.
    expectLifecycleLogged(log.logger, gsmEncoder, "encoder");
    expectLifecycleLogged(log.logger, gsmDecoder, "decoder");
    expectLifecycleLogged(log.logger, g729Encoder, "encoder");
    expectLifecycleLogged(log.logger, g729Decoder, "decoder");
    expectLifecycleLogged(log.logger, amrEncoder, "encoder");
    expectLifecycleLogged(log.logger, amrDecoder, "decoder");

    const unsigned char gsmFrame[GsmEncoder::kFrameBytes] = {0xD0}; // the frame signature
    const unsigned char g729Frame[G729Encoder::kFrameBytes] = {};
    // The second byte carries the frame type in bits 3 to 6: 0x3C >> 3 is 7, the 12.2 kbit/s mode,
    // whose 31 speech bytes follow the two header bytes.
    const unsigned char amrFrame[1 + 1 + 31] = {0xF0, 0x3C}; // 12.2 kbit/s
    expectDecodesOnlyWhileStarted(gsmDecoder, gsmFrame, sizeof gsmFrame);
    expectDecodesOnlyWhileStarted(g729Decoder, g729Frame, sizeof g729Frame);
    expectDecodesOnlyWhileStarted(amrDecoder, amrFrame, sizeof amrFrame);
}

} // namespace CodecLibraryStateTests
