/*
 * Checks the audio section of the engine policy and the named audio device lists: defaults, JSON
 * conversion, writing, copying, and the helpers that turn configured values into usable ones.
 * Reading keeps numbers outside the supported range as they were given. Correction happens later,
 * in effectiveInternalRate, effectiveInternalChannels and frameShare, which compute a result when
 * called. The tests therefore look at stored values and effective values separately. Round trips
 * go from object to json and back, and rely on the types' equality operators.
 */
#include "shared/config/EnginePolicyAudio.hpp"

#include <gtest/gtest.h>

#include <string>

namespace EnginePolicyAudioTests {

using nlohmann::json;

using namespace ConfigurationObjects;

namespace {

// Reads into a new object, so any key missing from the text shows its constructed default in the
// result.
EnginePolicyAudio readAudio(const char* text)
{
    EnginePolicyAudio audio;
    from_json(json::parse(text), audio);
    return audio;
}

TEST(EnginePolicyAudio, EmptySectionReadsAsDefaults)
{
    EnginePolicyAudio audio = readAudio("{}");
    EXPECT_EQ(audio, EnginePolicyAudio());
    EXPECT_TRUE(audio.enabled);
    EXPECT_TRUE(audio.hardwareEnabled);
    EXPECT_EQ(audio.internalRate, 16000);
    EXPECT_EQ(audio.internalChannels, 2);
    EXPECT_FALSE(audio.muteTxOnTx);
    EXPECT_FALSE(audio.aec.enabled);
    EXPECT_EQ(audio.aec.speakerTailMs, 60);
    EXPECT_TRUE(audio.aec.cng);
    EXPECT_FALSE(audio.vad.enabled);
    EXPECT_EQ(audio.vad.mode, 0);
    EXPECT_EQ(audio.android.performanceMode, 12);
    EXPECT_EQ(audio.android.usage, 2);
    EXPECT_EQ(audio.android.contentType, 1);
    EXPECT_EQ(audio.android.inputPreset, 7);
    EXPECT_EQ(audio.android.sessionId, -9999);
    // Input and output gain control share one type, and this loop holds both to the same defaults.
    // A default that differed by direction would fail here.
    for (const Agc* agc : {&audio.inputAgc, &audio.outputAgc}) {
        EXPECT_FALSE(agc->enabled);
        EXPECT_EQ(agc->minLevel, 0);
        EXPECT_EQ(agc->maxLevel, 255);
        EXPECT_EQ(agc->compressionGainDb, 25);
        EXPECT_FALSE(agc->enableLimiter);
        EXPECT_EQ(agc->targetLevelDb, 3);
    }
    EXPECT_FLOAT_EQ(audio.denoiser.mix, 1.0f);
    EXPECT_TRUE(audio.denoiser.model.empty());
    EXPECT_FLOAT_EQ(audio.denoiser.vadGate, 0.0f);
    EXPECT_TRUE(audio.registry.inputs.empty());
    EXPECT_TRUE(audio.registry.outputs.empty());
}

// getOptional separates two cases that are easy to confuse. When the key is absent the target is
// not touched, so rate 8000 and the added input survive. When it is present the section is reset
// before its keys are applied, so the rate returns to 16000 and the input list is emptied.
TEST(EnginePolicyAudio, AbsentSectionLeavesItUntouchedPresentOneIsReset)
{
    EnginePolicyAudio audio;
    audio.internalRate = 8000;
    audio.registry.inputs.emplace_back();
    getOptional("audio", audio, json::parse(R"({"other":1})"));
    EXPECT_EQ(audio.internalRate, 8000);
    EXPECT_EQ(audio.registry.inputs.size(), 1u);

    // Present without "registry": the whole section, registry included, starts from its defaults.
    getOptional("audio", audio, json::parse(R"({"audio":{"muteTxOnTx":true}})"));
    EnginePolicyAudio expected;
    expected.muteTxOnTx = true;
    EXPECT_EQ(audio, expected);
}

// A boolean converts to 1 for a plain integer such as internalRate, but is ignored for vad.mode,
// which keeps its default 0. Values like 44100, 5 channels, mode 9 or mix 2.5 are stored
// unchanged, so code using these fields directly must expect them.
TEST(EnginePolicyAudio, ConversionRulesAndOutOfRangeValuesKept)
{
    EXPECT_EQ(readAudio(R"({"internalRate":true})").internalRate, 1);
    EXPECT_EQ(readAudio(R"({"internalRate":44100})").internalRate, 44100);
    EXPECT_EQ(readAudio(R"({"internalChannels":5})").internalChannels, 5);
    EXPECT_TRUE(readAudio(R"({"aec":{"cng":1}})").aec.cng);
    EXPECT_EQ(readAudio(R"({"vad":{"mode":true}})").vad.mode, 0);
    EXPECT_EQ(readAudio(R"({"vad":{"mode":9}})").vad.mode, 9);
    EXPECT_FLOAT_EQ(readAudio(R"({"denoiser":{"mix":true}})").denoiser.mix, 1.0f);
    EXPECT_FLOAT_EQ(readAudio(R"({"denoiser":{"mix":2.5}})").denoiser.mix, 2.5f);
    EXPECT_EQ(readAudio(R"({"aec":5})").aec, Aec());

    // Giving one denoiser key leaves the others in that nested section at their defaults.
    EnginePolicyAudio audio = readAudio(R"({"denoiser":{"mix":0.5}})");
    EXPECT_FLOAT_EQ(audio.denoiser.mix, 0.5f);
    EXPECT_TRUE(audio.denoiser.model.empty());
    EXPECT_FLOAT_EQ(audio.denoiser.vadGate, 0.0f);
}

// An unsupported rate falls back to 16000 and an unsupported channel count to 2, so 44100 with 5
// channels runs as 16000 with 2. Rate 1 is what reading "internalRate": true stores, and it falls
// back too. Supported settings such as 8000 with 1 channel pass through.
TEST(EnginePolicyAudio, EffectiveFormatIsOneTheEngineRuns)
{
    const struct {
        int32_t rate, channels, effectiveRate, effectiveChannels;
    } cases[] = {{16000, 2, 16000, 2}, {8000, 1, 8000, 1}, {44100, 5, 16000, 2}, {0, 0, 16000, 2}, {1, -1, 16000, 2}};
    for (const auto& c : cases) {
        EnginePolicyAudio audio;
        audio.internalRate = c.rate;
        audio.internalChannels = c.channels;
        EXPECT_EQ(audio.effectiveInternalRate(), c.effectiveRate);
        EXPECT_EQ(audio.effectiveInternalChannels(), c.effectiveChannels);
    }
}

// The share is the clamped mix, scaled by probability / gate when the probability is below the
// gate. With gate 0.5 and probability 0.25 that is 1.0 * 0.25 / 0.5 = 0.5. A gate of 7 acts as 1,
// so probability 0.5 gives 0.5. A gate of zero or less switches scaling off, which also avoids
// dividing by zero.
TEST(Denoiser, ShareClampsAndGates)
{
    const struct {
        float mix, gate, probability, share;
    } cases[] = {
        {1.0f, 0.0f, 0.0f, 1.0f}, // gate off: full share whatever the probability
        {0.5f, 0.0f, 0.9f, 0.5f},  {2.5f, 0.0f, 0.0f, 1.0f}, // mix clamped to 1
        {-1.0f, 0.0f, 1.0f, 0.0f}, // and to 0
        {1.0f, 0.5f, 0.5f, 1.0f}, // at the gate: full share
        {1.0f, 0.5f, 0.25f, 0.5f}, // below it: proportionally less
        {1.0f, 0.5f, 1.0f, 1.0f},  {1.0f, -3.0f, 0.1f, 1.0f}, // a negative gate is off
        {1.0f, 7.0f, 0.5f, 0.5f}, // gate clamped to 1
    };
    for (const auto& c : cases) {
        Denoiser denoiser;
        denoiser.mix = c.mix;
        denoiser.vadGate = c.gate;
        EXPECT_FLOAT_EQ(denoiser.frameShare(c.probability), c.share) << c.mix << " " << c.gate << " " << c.probability;
    }
}

// A value that is not an array gives an empty list, even if it is an object that looks like a
// device. Inside an array, an element of the wrong type becomes a default device and is not
// dropped, so positions and the count match the JSON.
TEST(EnginePolicyAudio, RegistryListsFollowTheArrayRule)
{
    EnginePolicyAudio audio = readAudio(R"({"registry":{"inputs":{"name":"x"},"outputs":[5]}})");
    EXPECT_TRUE(audio.registry.inputs.empty());
    // Must stop the test on a wrong size, since indexing past the end of a vector is undefined
    // behaviour.
    ASSERT_EQ(audio.registry.outputs.size(), 1u);
    EXPECT_EQ(audio.registry.outputs[0], AudioRegistryDevice());

    audio =
        readAudio(R"({"registry":{"inputs":[{"hardwareId":"-1","isDefault":true,"name":"Mic"},{"name":"Other"}]}})");
    ASSERT_EQ(audio.registry.inputs.size(), 2u);
    EXPECT_EQ(audio.registry.inputs[0].hardwareId, "-1");
    EXPECT_TRUE(audio.registry.inputs[0].isDefault);
    EXPECT_EQ(audio.registry.inputs[1].name, "Other");
    EXPECT_FALSE(audio.registry.inputs[1].isDefault);
}

TEST(AudioRegistryDevice, DescribeGivesOneLine)
{
    AudioRegistryDevice device;
    device.hardwareId = "3";
    device.isDefault = true;
    device.name = "Headset";
    device.extra = "x";
    // Empty fields still appear as "key=" and the boolean prints as 1, so the line has the same
    // keys in the same order for any device.
    EXPECT_EQ(device.describe(),
              "hardwareId=3, isDefault=1, name=Headset, manufacturer=, model=, serialNumber=, type=, extra=x");

    // The text is cut at 2047 characters, so a very long name also pushes out the fields after it.
    // The line cannot be relied on to carry the full data.
    device.name = std::string(5000, 'n');
    EXPECT_EQ(device.describe().size(), 2047u);
    EXPECT_EQ(AudioRegistry().describe(), "");
}

TEST(EnginePolicyAudio, WritesAllKeysAndReadsBack)
{
    EnginePolicyAudio audio;
    audio.internalRate = 44100;
    audio.vad.enabled = true;
    audio.vad.mode = 3;
    audio.outputAgc.targetLevelDb = 9;
    // 0.1 has no exact binary form, but widening a float to the double held by json is exact and
    // narrowing it again gives the same float. The equality check at the end can therefore be
    // strict.
    audio.denoiser.mix = 0.1f;
    audio.denoiser.model = "/models/a.rnn";
    audio.android.sessionId = 4;
    audio.registry.outputs.resize(2);
    // Only the second of two outputs is changed, so the round trip must also preserve a default
    // entry and the order of the list.
    audio.registry.outputs[1].serialNumber = "SN1";

    json written;
    to_json(written, audio);
    EXPECT_EQ(written.size(), 16u);
    EXPECT_EQ(written["aec"].size(), 4u);
    EXPECT_EQ(written["android"].size(), 8u);
    EXPECT_EQ(written["inputAgc"].size(), 6u);
    // An empty list is written as an empty array, not left out or written as null.
    EXPECT_EQ(written["registry"]["inputs"], json::array());
    EXPECT_EQ(written["registry"]["outputs"][1].size(), 8u);
    EXPECT_EQ(written["internalRate"], json(44100));
    EXPECT_TRUE(written["denoiser"]["mix"].is_number_float());

    EnginePolicyAudio back;
    from_json(written, back);
    EXPECT_EQ(back, audio);
}

// The named device lists follow the same array rule as the registry: the number 3 among the
// outputs becomes a default entry, so two outputs are expected.
TEST(EnginePolicyNamedAudioDevices, EntriesReadWithDefaultsAndRoundTrip)
{
    EnginePolicyNamedAudioDevices devices;
    from_json(json::parse(R"({"inputs":[{"name":"Line in"}],"outputs":[{"id":"7","isDefault":true}, 3]})"), devices);
    ASSERT_EQ(devices.inputs.size(), 1u);
    NamedAudioDevice lineIn;
    lineIn.name = "Line in";
    EXPECT_EQ(devices.inputs[0], lineIn);
    ASSERT_EQ(devices.outputs.size(), 2u);
    EXPECT_EQ(devices.outputs[0].id, "7");
    EXPECT_TRUE(devices.outputs[0].isDefault);
    EXPECT_EQ(devices.outputs[1], NamedAudioDevice());

    json written;
    to_json(written, devices);
    EXPECT_EQ(written["inputs"][0].size(), 8u);
    EnginePolicyNamedAudioDevices back;
    from_json(written, back);
    EXPECT_EQ(back, devices);

    // A wrong-typed key inside an element only takes its default; a list that is no array stays empty.
    from_json(json::parse(R"({"inputs":[{"name":"a"},{"name":5}]})"), back);
    ASSERT_EQ(back.inputs.size(), 2u);
    EXPECT_EQ(back.inputs[1].name, "");
    // The target still holds two inputs from the previous read, so an empty result shows that old
    // entries are removed even when the new value is unusable.
    from_json(json::parse(R"({"inputs":"none"})"), back);
    EXPECT_TRUE(back.inputs.empty());
}

TEST(EnginePolicyAudio, CopiesAreIndependent)
{
    EnginePolicyAudio source;
    source.registry.inputs.resize(1);
    source.registry.inputs[0].name = "a";
    EnginePolicyAudio copy = source;
    source.registry.inputs[0].name = "b";
    source.registry.outputs.resize(3);
    source.denoiser.model = "m";
    EXPECT_EQ(copy.registry.inputs[0].name, "a");
    EXPECT_TRUE(copy.registry.outputs.empty());
    EXPECT_TRUE(copy.denoiser.model.empty());

    // Moving must carry over the three outputs. The source is not used afterwards, because its
    // vectors are then in a valid but unspecified state.
    EnginePolicyAudio moved = std::move(source);
    EXPECT_EQ(moved.registry.outputs.size(), 3u);
}

} // namespace

} // namespace EnginePolicyAudioTests
