/*
 * Turns codec tables into keyed entries and builds encoders and decoders from those entries by
 * name. The tests that use a manager fill it with setCodecTable, from the default list or a
 * handmade one, then look up a key by codec type, payload type or name and pass it to the create
 * calls. Key 0 is the answer of a failed lookup, and creating from it gives a null pointer. Later
 * tests bind loadable modules to entries and read codec lists from JSON text.
 */
#include "engine/codecs/RtpPayloadManager.hpp"

#include "engine/codecs/AmrNbCodec.hpp"
#include "engine/codecs/G711Codec.hpp"
#include "engine/codecs/MelpeCodec.hpp"
#include "engine/codecs/OpusCodec.hpp"
#include "engine/codecs/SpeexNbCodec.hpp"
#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/system/LoadableModule.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace RtpPayloadManagerTests {

using ConfigurationObjects::RtpMapEntry;

namespace {

RtpMapEntry entry(int type, int payloadType, const char* name)
{
    RtpMapEntry e;
    e.ostrelType = type;
    e.rtpPayloadType = payloadType;
    e.name = name;
    return e;
}

// No internal format is set here, so codecs built from this table use whatever the manager starts
// with.
RtpPayloadManager defaultTable()
{
    RtpPayloadManager manager;
    manager.setCodecTable(RtpPayloadManager::defaultCodecList());
    return manager;
}

} // namespace

TEST(RtpPayloadManager, DefaultListFillsKeysInListOrder)
{
    const auto list = RtpPayloadManager::defaultCodecList();
    ASSERT_EQ(list.size(), 35u);
    RtpPayloadManager manager;
    manager.setCodecTable(list);
    ASSERT_EQ(manager.getCodecs().size(), 35u);
    // Keys count from 1 because 0 is kept for "not found"; key 1 therefore holds list[0] and key
    // 35 holds list[34].
    int expectedKey = 1;
    for (const auto& [key, e] : manager.getCodecs()) {
        EXPECT_EQ(key, expectedKey);
        EXPECT_EQ(e.name, list[static_cast<std::size_t>(key - 1)].name);
        EXPECT_TRUE(e.builtIn);
        ++expectedKey;
    }
    const auto& codecs = manager.getCodecs();
    EXPECT_EQ(codecs.at(1).name, "ctG711ulaw");
    EXPECT_EQ(codecs.at(1).rtpPayloadType, 0);
    EXPECT_EQ(codecs.at(5).ostrelType, 5);
    EXPECT_EQ(codecs.at(5).rtpPayloadType, 99);
    EXPECT_EQ(codecs.at(35).name, "ctCvsd");
    EXPECT_EQ(codecs.at(35).ostrelType, 60);
    EXPECT_EQ(codecs.at(35).rtpPayloadType, 98);
    // A key is a place in the list, not a codec type. The two agree for type 5, but type 52 sits
    // at key 34, and type 6 has no entry and gives 0.
    EXPECT_EQ(manager.keyForCodecType(5), 5);
    EXPECT_EQ(manager.keyForCodecType(52), 34);
    EXPECT_EQ(manager.keyForCodecType(6), 0);
}

TEST(RtpPayloadManager, LaterPayloadTypeReplacesEarlier)
{
    auto manager = defaultTable();
    // Where entries share a payload type, the last one in the list answers for it. 98, for
    // example, must lead to ctCvsd, which is key 35, the end of the list.
    const std::pair<std::uint16_t, const char*> cases[] = {
        {122, "ctAmrNb12200"}, {118, "ctOpus24000"}, {97, "ctSpxNb24600"}, {0, "ctG711ulaw"}, {98, "ctCvsd"}};
    for (const auto& [payloadType, name] : cases) {
        EXPECT_EQ(manager.getCodecs().at(manager.keyForPayloadType(payloadType)).name, name) << payloadType;
        EXPECT_TRUE(manager.isKnownPayloadType(payloadType));
    }
    // 96 belongs to no entry of the default list, so the decoder lookup ends in a null pointer and
    // not in some fallback codec.
    EXPECT_FALSE(manager.isKnownPayloadType(96));
    EXPECT_EQ(manager.createDecoderForPayloadType(96), nullptr);
    auto amr = manager.createDecoderForPayloadType(122);
    ASSERT_NE(dynamic_cast<AmrNbDecoder*>(amr.get()), nullptr);
    EXPECT_EQ(amr->rtpPayloadType, 122);
}

TEST(RtpPayloadManager, BuildsCodecsByNameIgnoringCase)
{
    RtpPayloadManager manager;
    // The format is set before any codec is created; the 8000 and 1 given here are what the built
    // codecs report below as internal rate and channels.
    manager.setInternalFormat(8000, 1);
    // These seven entries get keys 1 to 7 in this order, and the numbers passed to the create
    // calls below refer to them. The digits ending a name give the bit rate, so CTOPUS8000 asks
    // for 8000.
    manager.setCodecTable({entry(21, 118, "CTOPUS8000"), entry(100, 101, "ctAmrNb9000"), entry(31, 97, "ctspxnb3950"),
                           entry(2, 8, "CTG711ALAW"), entry(50, 79, "ctMelpe600"), entry(70, 120, "ctNothing"),
                           entry(22, 119, "ctOpus99999999999999999999")});
    auto opus = manager.createEncoder(1, false);
    auto* opusEncoder = dynamic_cast<OpusCodecEncoder*>(opus.get());
    ASSERT_NE(opusEncoder, nullptr);
    EXPECT_EQ(opusEncoder->getBitRate(), 8000);
    EXPECT_EQ(opusEncoder->rtpPayloadType, 118);
    EXPECT_EQ(opusEncoder->getSamplingRate(), 8000);
    EXPECT_EQ(opusEncoder->getChannels(), 1);
    EXPECT_EQ(opusEncoder->getInternalRate(), 8000);
    EXPECT_EQ(opusEncoder->getInternalChannels(), 1);

    // 9000 is not one of the AMR-NB bit rates, so no encoder can be made. The decoder does not
    // depend on the rate in the name and is still built.
    EXPECT_EQ(manager.createEncoder(2, false), nullptr);
    EXPECT_NE(dynamic_cast<AmrNbDecoder*>(manager.createDecoder(2).get()), nullptr);

    auto speex = manager.createEncoder(3, true);
    ASSERT_NE(dynamic_cast<SpeexNbEncoder*>(speex.get()), nullptr);
    EXPECT_EQ(dynamic_cast<SpeexNbEncoder*>(speex.get())->getBitRate(), 3950);

    auto alaw = manager.createDecoder(4);
    ASSERT_NE(dynamic_cast<G711Decoder*>(alaw.get()), nullptr);
    EXPECT_EQ(dynamic_cast<G711Decoder*>(alaw.get())->getLaw(), G711Encoder::kALaw);
    EXPECT_EQ(alaw->getInternalRate(), 8000);

    // MELPe without its tables (as in this test's process) and unknown families: nothing to build.
    EXPECT_FALSE(manager.getCodecs().at(5).available);
    EXPECT_EQ(manager.createEncoder(5, false), nullptr);
    EXPECT_EQ(manager.createDecoder(5), nullptr);
    EXPECT_EQ(manager.createEncoder(6, false), nullptr);
    EXPECT_EQ(manager.createDecoder(6), nullptr);
    // Keys outside the table, the "not found" 0 as well as 99, give a null pointer.
    EXPECT_EQ(manager.createEncoder(0, false), nullptr);
    EXPECT_EQ(manager.createDecoder(99), nullptr);

    // Digits past int saturate instead of overflowing.
    auto huge = manager.createEncoder(7, false);
    ASSERT_NE(dynamic_cast<OpusCodecEncoder*>(huge.get()), nullptr);
    EXPECT_EQ(dynamic_cast<OpusCodecEncoder*>(huge.get())->getBitRate(), INT_MAX);
}

TEST(RtpPayloadManager, AmrNbModesFollowTheEightNames)
{
    auto manager = defaultTable();
    // The eight types are consecutive and follow the modes, so type 10 must give mode 0, type 12
    // mode 2 and type 17 mode 7.
    for (int type = 10; type <= 17; ++type) {
        auto encoder = manager.createEncoder(manager.keyForCodecType(type), false);
        auto* amr = dynamic_cast<AmrNbEncoder*>(encoder.get());
        ASSERT_NE(amr, nullptr) << type;
        EXPECT_EQ(amr->getMode(), type - 10);
    }
}

TEST(RtpPayloadManager, LookupsAndResolution)
{
    RtpPayloadManager manager;
    // The first two entries share type 1 and payload type 0. A lookup by type answers with the
    // first of them, key 1, unlike a lookup by payload type, where the later entry wins.
    manager.setCodecTable({entry(1, 0, "ctG711ulaw"), entry(1, 0, "ctG711ulawAgain"), entry(3, 3, "ctGsm610")});
    EXPECT_EQ(manager.keyForCodecType(1), 1);
    EXPECT_EQ(manager.keyForCodecName("CTGSM610"), 3);
    // Names are compared whole apart from case: a mere beginning of ctGsm610 does not match.
    EXPECT_EQ(manager.keyForCodecName("ctGsm"), 0);
    // A number that fits an entry wins over the name, which alone would give key 1. With -1 or 9
    // the name decides, and if that is unknown too the result is 0.
    EXPECT_EQ(manager.resolveCodecKey(3, "ctG711ulaw"), 3);
    EXPECT_EQ(manager.resolveCodecKey(-1, "ctG711ulaw"), 1);
    EXPECT_EQ(manager.resolveCodecKey(9, "ctgsm610"), 3);
    EXPECT_EQ(manager.resolveCodecKey(9, "nothing"), 0);
    EXPECT_TRUE(manager.isSupportedEncoder(3));
    EXPECT_FALSE(manager.isSupportedEncoder(4));
    // Rebuilding starts over.
    manager.setCodecTable({entry(3, 3, "ctGsm610")});
    // The same codec moves from key 3 to key 1, and payload type 0 is forgotten along with its
    // entries.
    EXPECT_EQ(manager.keyForCodecType(3), 1);
    EXPECT_EQ(manager.getEntryCount(), 1);
    EXPECT_FALSE(manager.isKnownPayloadType(0));
}

TEST(RtpPayloadManager, ModuleCodecsKeepTheirNamedEntry)
{
    RtpPayloadManager manager;
    manager.setCodecTable({entry(1, 0, "ctG711ulaw"), entry(-1, 101, "vendorCodec")});
    // An entry of type -1 is left for a module and keyed from kModuleKeyBase plus its place in the
    // list, here 2. It can be found by payload type before any module is registered.
    const int namedKey = RtpPayloadManager::kModuleKeyBase + 2;
    ASSERT_NE(manager.entryForKey(namedKey), nullptr);
    EXPECT_FALSE(manager.entryForKey(namedKey)->builtIn);
    EXPECT_EQ(manager.keyForPayloadType(101), namedKey);

    ConfigurationObjects::ExternalCodecDescriptor descriptor;
    // 55 differs from the 101 in the table, so the checks below can tell which of the two was
    // kept.
    descriptor.rtpPayloadType = 55;
    LoadableModule named;
    named.configuration.name = "VENDORCODEC";
    named.codecDescriptor = &descriptor;
    EXPECT_TRUE(manager.registerExternalCodec(&named));
    // Registration matches the name ignoring case and only attaches the module: the table's
    // payload type and spelling stay, and the descriptor's 55 is not entered.
    const auto* bound = manager.entryForKey(namedKey);
    EXPECT_EQ(bound->module, &named);
    EXPECT_EQ(bound->rtpPayloadType, 101);
    EXPECT_EQ(bound->name, "vendorCodec");
    EXPECT_FALSE(manager.isKnownPayloadType(55));

    LoadableModule other;
    other.configuration.name = "otherCodec";
    other.codecDescriptor = &descriptor;
    EXPECT_TRUE(manager.registerExternalCodec(&other));
    // No entry carries this module's name, so one is added under the next module key, this time
    // with the payload type from the descriptor.
    const int otherKey = RtpPayloadManager::kModuleKeyBase + 3;
    ASSERT_NE(manager.entryForKey(otherKey), nullptr);
    EXPECT_EQ(manager.entryForKey(otherKey)->rtpPayloadType, 55);
    EXPECT_EQ(manager.entryForKey(otherKey)->ostrelType, -1);
    EXPECT_EQ(manager.keyForPayloadType(55), otherKey);
    // A bare library record is no loaded codec module: no codec is made from it.
    EXPECT_EQ(manager.createDecoder(otherKey), nullptr);
    EXPECT_EQ(manager.createEncoder(namedKey, false), nullptr);
}

TEST(RtpPayloadManager, ReadsCodecListsAndRefusesMalformedOnes)
{
    std::vector<RtpMapEntry> list;
    EXPECT_TRUE(RtpPayloadManager::readCodecList(RtpPayloadManager::defaultCodecListJson(), list));
    EXPECT_EQ(list.size(), 35u);
    for (const char* bad : {"", "{", "{\"name\":\"x\"}", "[1, 2", "null"}) {
        // A failed read must leave the caller's list as it was, whether the text is empty, cut
        // short or valid JSON that is not an array.
        std::vector<RtpMapEntry> untouched = {entry(1, 0, "keep")};
        EXPECT_FALSE(RtpPayloadManager::readCodecList(bad, untouched)) << bad;
        ASSERT_EQ(untouched.size(), 1u);
    }
    EXPECT_FALSE(RtpPayloadManager::readCodecList(nullptr, list));
    ASSERT_TRUE(RtpPayloadManager::readCodecList(R"([{"name":"ctPcm"}])", list));
    // A successful read replaces the 35 entries already in the list and does not append to them.
    ASSERT_EQ(list.size(), 1u);
    // Numbers missing from the JSON become -1, and -1 as a type is what marks an entry for a
    // module.
    EXPECT_EQ(list[0].ostrelType, -1);
    EXPECT_EQ(list[0].rtpPayloadType, -1);
}

} // namespace RtpPayloadManagerTests
