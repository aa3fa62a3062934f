/*
 * Keeps a table of codec entries under integer keys, plus a map from RTP payload type to key, and
 * builds encoders and decoders from the entries. A JSON list is read into entries, setCodecTable
 * fills both maps from them, and loadable modules are then added or bound by name. Lookups by
 * type, name or payload type all lead to a key, with 0 meaning not found. The create methods
 * choose a class from the entry's module or name and give the new codec the current internal
 * format. The MELPe core is shared by the whole process, while the tables belong to each manager.
 */
#include "engine/codecs/RtpPayloadManager.hpp"

#include <atomic>

#include "engine/codecs/AmrNbCodec.hpp"
#include "engine/codecs/CvsdCodec.hpp"
#include "engine/codecs/ExternalCodec.hpp"
#include "engine/codecs/G711Codec.hpp"
#include "engine/codecs/G729Codec.hpp"
#include "engine/codecs/GsmCodec.hpp"
#include "engine/codecs/MelpeCodec.hpp"
#include "engine/codecs/OpusCodec.hpp"
#include "engine/codecs/PcmCodec.hpp"
#include "engine/codecs/SpeexNbCodec.hpp"
#include "shared/descriptors/BridgeDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/system/LoadableModule.hpp"
#include "shared/text/TextUtils.hpp"

#include <climits>
#include <cstring>
#include <strings.h>

namespace {

// The order matters, because setCodecTable numbers entries by position and the last one with a
// payload type receives its inbound packets. Payload type 122 is listed eight times and ends up at
// key 13, ctAmrNb12200; that does no harm to decoding, since the AMR decoder is built without a
// mode.
const char* const kDefaultCodecList = R"([
{"ostrelType":1, "rtpPayloadType":0, "name":"ctG711ulaw"},
{"ostrelType":2, "rtpPayloadType":8, "name":"ctG711alaw"},
{"ostrelType":3, "rtpPayloadType":3, "name":"ctGsm610"},
{"ostrelType":4, "rtpPayloadType":18, "name":"ctG729a"},
{"ostrelType":5, "rtpPayloadType":99, "name":"ctPcm"},
{"ostrelType":10, "rtpPayloadType":122, "name":"ctAmrNb4750"},
{"ostrelType":11, "rtpPayloadType":122, "name":"ctAmrNb5150"},
{"ostrelType":12, "rtpPayloadType":122, "name":"ctAmrNb5900"},
{"ostrelType":13, "rtpPayloadType":122, "name":"ctAmrNb6700"},
{"ostrelType":14, "rtpPayloadType":122, "name":"ctAmrNb7400"},
{"ostrelType":15, "rtpPayloadType":122, "name":"ctAmrNb7950"},
{"ostrelType":16, "rtpPayloadType":122, "name":"ctAmrNb10200"},
{"ostrelType":17, "rtpPayloadType":122, "name":"ctAmrNb12200"},
{"ostrelType":20, "rtpPayloadType":118, "name":"ctOpus6000"},
{"ostrelType":21, "rtpPayloadType":118, "name":"ctOpus8000"},
{"ostrelType":22, "rtpPayloadType":118, "name":"ctOpus10000"},
{"ostrelType":23, "rtpPayloadType":118, "name":"ctOpus12000"},
{"ostrelType":24, "rtpPayloadType":118, "name":"ctOpus14000"},
{"ostrelType":25, "rtpPayloadType":118, "name":"ctOpus16000"},
{"ostrelType":26, "rtpPayloadType":118, "name":"ctOpus18000"},
{"ostrelType":27, "rtpPayloadType":118, "name":"ctOpus20000"},
{"ostrelType":28, "rtpPayloadType":118, "name":"ctOpus22000"},
{"ostrelType":29, "rtpPayloadType":118, "name":"ctOpus24000"},
{"ostrelType":30, "rtpPayloadType":97, "name":"ctSpxNb2150"},
{"ostrelType":31, "rtpPayloadType":97, "name":"ctSpxNb3950"},
{"ostrelType":32, "rtpPayloadType":97, "name":"ctSpxNb5950"},
{"ostrelType":33, "rtpPayloadType":97, "name":"ctSpxNb8000"},
{"ostrelType":34, "rtpPayloadType":97, "name":"ctSpxNb11000"},
{"ostrelType":35, "rtpPayloadType":97, "name":"ctSpxNb15000"},
{"ostrelType":36, "rtpPayloadType":97, "name":"ctSpxNb18200"},
{"ostrelType":37, "rtpPayloadType":97, "name":"ctSpxNb24600"},
{"ostrelType":50, "rtpPayloadType":79, "name":"ctMelpe600"},
{"ostrelType":51, "rtpPayloadType":78, "name":"ctMelpe1200"},
{"ostrelType":52, "rtpPayloadType":77, "name":"ctMelpe2400"},
{"ostrelType":60, "rtpPayloadType":98, "name":"ctCvsd"}
])";

bool equalsIgnoringCase(const std::string& text, const char* name)
{
    return strcasecmp(text.c_str(), name) == 0;
}

// A text shorter than the prefix does not match, since the comparison meets its terminating zero
// first.
bool startsIgnoringCase(const std::string& text, const char* prefix)
{
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// The decimal number right after the prefix; saturates instead of overflowing, 0 without digits.
int numberAfter(const std::string& text, const char* prefix)
{
    // Only the length of the prefix is used, so callers must have matched it already.
    // "ctOpus16000" after "ctOpus" gives 16000.
    const std::size_t at = std::strlen(prefix);
    if (at >= text.size()) {
        return 0;
    }
    return static_cast<int>(Utils::leadingDecimal(std::string_view(text).substr(at), INT_MAX));
}

// The MELPe vocoder core the MELPe codecs run on; the built-in one unless a test set another.
std::atomic<IMelpeCore*> melpeCoreInUse{nullptr};

IMelpeCore& currentMelpeCore()
{
    // Loaded once into a local, so the null test and the dereference see the same pointer even if
    // setMelpeCore runs in between.
    IMelpeCore* core = melpeCoreInUse.load();
    return core != nullptr ? *core : builtInMelpeCore();
}

// The core for a MELPe codec of this rate; null for a rate the core does not have, whose frame size
// of 0 nothing could be cut into. Whether the core can run is the codec's start's question.
IMelpeCore* melpeCore(int rate)
{
    // A bare "ctMelpe" has no digits, arrives here as rate 0 and is turned away as well.
    if (rate != 600 && rate != 1200 && rate != 2400) {
        getLogger()->w(RtpPayloadManager::logTag, "no MELPe codec at %d bit/s", rate);
        return nullptr;
    }
    return &currentMelpeCore();
}

} // namespace

RtpPayloadManager::RtpPayloadManager()
{
    getLogger()->d(logTag, "created rtp payload manager");
}

RtpPayloadManager::~RtpPayloadManager() = default;

const char* RtpPayloadManager::defaultCodecListJson()
{
    return kDefaultCodecList;
}

std::vector<ConfigurationObjects::RtpMapEntry> RtpPayloadManager::defaultCodecList()
{
    std::vector<ConfigurationObjects::RtpMapEntry> list;
    // The built-in text takes the same path as a configured list. The result is not checked, so
    // text that failed to parse would show up as an empty list.
    readCodecList(kDefaultCodecList, list);
    return list;
}

bool RtpPayloadManager::readCodecList(const char* json, std::vector<ConfigurationObjects::RtpMapEntry>& out)
{
    nlohmann::json parsed;
    if (json == nullptr || !ConfigurationObjects::parseJson(json, parsed) || !parsed.is_array()) {
        return false;
    }
    // Converted into a local list first, so out changes only once the whole array has been read.
    std::vector<ConfigurationObjects::RtpMapEntry> list;
    try {
        list = parsed.get<std::vector<ConfigurationObjects::RtpMapEntry>>();
    } catch (const std::exception&) {
        // One element whose conversion throws rejects the entire list; no partial list is handed
        // out.
        return false;
    }
    out = std::move(list);
    return true;
}

// Affects codecs created from now on; those already handed out are not tracked here and keep the
// format they were given.
void RtpPayloadManager::setInternalFormat(int rate, int channels)
{
    internalRate = rate;
    internalChannels = channels;
}

void RtpPayloadManager::setCodecTable(const std::vector<ConfigurationObjects::RtpMapEntry>& list)
{
    // Everything goes, including module bindings, so modules have to be registered again after a
    // new table is set.
    codecs.clear();
    payloadTypes.clear();
    entryCount = 0;
    for (const ConfigurationObjects::RtpMapEntry& item : list) {
        ++entryCount;
        const bool builtIn = item.ostrelType != -1;
        // Keys are positions counted from 1, which leaves 0 free for "not found". A third entry
        // gets key 3, or 0x10000 + 3 = 65539 when its ostrelType is -1.
        const int key = builtIn ? entryCount : kModuleKeyBase + entryCount;
        CodecEntry entry;
        entry.ostrelType = item.ostrelType;
        entry.rtpPayloadType = item.rtpPayloadType;
        entry.name = item.name;
        entry.builtIn = builtIn;
        if (builtIn && startsIgnoringCase(item.name, "ctMelpe")) {
            // Asked once per table rather than per codec; createDecoder and createEncoder rely on
            // this stored answer.
            entry.available = currentMelpeCore().available(nullptr, nullptr);
        }
        codecs[key] = entry;
        // A later entry with the same payload type takes the inbound mapping over.
        payloadTypes[static_cast<std::uint16_t>(item.rtpPayloadType & 0xFFFF)] = key;
    }
}

bool RtpPayloadManager::registerExternalCodec(LoadableModule* module)
{
    if (module == nullptr) {
        return false;
    }
    const std::string& name = module->configuration.name;
    // Looked up by name first, so loading a module again after unbindModule finds its old entry
    // instead of adding a second one.
    int key = keyForCodecName(name);
    if (key == 0) {
        // Continues the count from setCodecTable, so the new key cannot meet an existing module
        // key: after 35 listed entries the first new module gets 0x10000 + 36 = 65572.
        ++entryCount;
        key = kModuleKeyBase + entryCount;
        CodecEntry entry;
        entry.ostrelType = -1;
        entry.rtpPayloadType = module->codecDescriptor != nullptr ? module->codecDescriptor->rtpPayloadType : -1;
        entry.name = name;
        codecs[key] = entry;
    }
    CodecEntry& entry = codecs[key];
    // A listed entry keeps its low key and its ostrelType even though a module now serves it, so
    // lookups by type still reach it.
    entry.builtIn = false;
    entry.module = module;
    // Also takes over the inbound mapping from another entry with this payload type. With the
    // default list, a module named "ctOpus6000" binds to key 14, and payload type 118 then leads
    // to 14 instead of 23.
    payloadTypes[static_cast<std::uint16_t>(entry.rtpPayloadType & 0xFFFF)] = key;
    return true;
}

void RtpPayloadManager::setMelpeCore(IMelpeCore* core)
{
    // Stores the pointer only. Entries in existing tables keep the availability they recorded
    // until setCodecTable runs again.
    melpeCoreInUse.store(core);
}

// Must run before the module is destroyed, because the create methods follow the stored pointer.
// Payload type mappings stay as they are. An entry whose name is also a built-in one, such as
// "ctOpus6000", is served by the built-in codec afterwards, while any other name yields no codec.
void RtpPayloadManager::unbindModule(const LoadableModule* module)
{
    for (auto& [key, entry] : codecs) {
        if (entry.module == module) {
            entry.module = nullptr;
        }
    }
}

int RtpPayloadManager::resolveCodecKey(int codecType, const std::string& codecName) const
{
    // The type wins over the name, which is tried only when the type is absent or unknown. Type -1
    // has to be skipped, because entries added for modules carry -1 and the search would return
    // the first of them.
    int key = codecType != -1 ? keyForCodecType(codecType) : 0;
    if (key == 0) {
        key = keyForCodecName(codecName);
    }
    return key;
}

int RtpPayloadManager::keyForCodecType(int codecType) const
{
    // The map is ordered, so among entries with the same type the lowest key is returned.
    for (const auto& [key, entry] : codecs) {
        if (entry.ostrelType == codecType) {
            return key;
        }
    }
    return 0;
}

int RtpPayloadManager::keyForCodecName(const std::string& codecName) const
{
    // Here too the lowest key wins, which puts listed built-in entries ahead of module entries
    // with the same name.
    for (const auto& [key, entry] : codecs) {
        if (equalsIgnoringCase(entry.name, codecName.c_str())) {
            return key;
        }
    }
    return 0;
}

// True means that the table has an entry for the type, not that createEncoder will deliver an
// encoder: a MELPe entry marked unavailable still passes.
bool RtpPayloadManager::isSupportedEncoder(int codecType) const
{
    const int key = keyForCodecType(codecType);
    if (key == 0) {
        getLogger()->d(logTag, "isSupportedEncoder could not find a keyed entry for encoder %d", codecType);
        return false;
    }
    if (entryForKey(key) == nullptr) {
        getLogger()->d(logTag, "isSupportedEncoder could not find the map entry for key %u, encoder is %d",
                       static_cast<unsigned>(key), codecType);
        return false;
    }
    return true;
}

int RtpPayloadManager::keyForPayloadType(std::uint16_t payloadType) const
{
    const auto found = payloadTypes.find(payloadType);
    return found == payloadTypes.end() ? 0 : found->second;
}

bool RtpPayloadManager::isKnownPayloadType(std::uint16_t payloadType) const
{
    return keyForPayloadType(payloadType) != 0;
}

// The pointer refers into the table. It survives the registration of further modules, as map
// insertions move no elements, but not a call to setCodecTable.
const RtpPayloadManager::CodecEntry* RtpPayloadManager::entryForKey(int key) const
{
    if (key == 0) {
        return nullptr;
    }
    const auto found = codecs.find(key);
    return found == codecs.end() ? nullptr : &found->second;
}

std::unique_ptr<CodecDecoder> RtpPayloadManager::createDecoderForPayloadType(std::uint16_t payloadType) const
{
    // An unknown payload type becomes key 0, for which createDecoder returns null, so callers need
    // no separate check.
    return createDecoder(keyForPayloadType(payloadType));
}

// A bound module takes precedence over the name, and the built-in codecs are then told apart by
// exact name or by prefix where the name carries a rate. The decoder is returned without being
// started; that is left to the caller.
std::unique_ptr<CodecDecoder> RtpPayloadManager::createDecoder(int key) const
{
    const CodecEntry* entry = entryForKey(key);
    if (entry == nullptr) {
        return nullptr;
    }
    const std::string& name = entry->name;
    std::unique_ptr<CodecDecoder> decoder;
    if (entry->module != nullptr) {
        // A module of another kind leaves the decoder null; there is no fallback to a built-in
        // codec of the same name.
        if (auto* module = dynamic_cast<ExternalCodecModule*>(entry->module)) {
            decoder = std::make_unique<ExternalDecoder>(module);
        }
    } else if (startsIgnoringCase(name, "ctMelpe")) {
        // Every packet of an unavailable codec asks again: it gets no decoder, no allocation and no line.
        if (!entry->available) {
            melpeCoreReady(currentMelpeCore(), logTag, true);
        } else if (IMelpeCore* core = melpeCore(numberAfter(name, "ctMelpe"))) {
            decoder = std::make_unique<MelpeDecoder>(numberAfter(name, "ctMelpe"), *core);
        }
    } else if (equalsIgnoringCase(name, "ctPcm")) {
        decoder = std::make_unique<PcmDecoder>();
    } else if (equalsIgnoringCase(name, "ctG711ulaw")) {
        decoder = std::make_unique<G711Decoder>(G711Encoder::kMuLaw);
    } else if (equalsIgnoringCase(name, "ctG711alaw")) {
        decoder = std::make_unique<G711Decoder>(G711Encoder::kALaw);
    } else if (equalsIgnoringCase(name, "ctGsm610")) {
        decoder = std::make_unique<GsmDecoder>();
    } else if (startsIgnoringCase(name, "ctAmrNb")) {
        // The prefix alone decides, since the decoder takes no mode; createEncoder needs the exact
        // name.
        decoder = std::make_unique<AmrNbDecoder>();
    } else if (startsIgnoringCase(name, "ctOpus")) {
        decoder = std::make_unique<OpusCodecDecoder>();
    } else if (startsIgnoringCase(name, "ctSpxNb")) {
        decoder = std::make_unique<SpeexNbDecoder>();
    } else if (startsIgnoringCase(name, "ctCvsd")) {
        decoder = std::make_unique<CVSDDecoder>();
    } else if (equalsIgnoringCase(name, "ctG729a")) {
        decoder = std::make_unique<G729Decoder>();
    }
    // An entry that matched no branch falls through to here and is returned as null.
    if (decoder) {
        decoder->rtpPayloadType = static_cast<std::uint16_t>(entry->rtpPayloadType & 0xFFFF);
        decoder->setSamplingRate(internalRate);
        decoder->setChannels(internalChannels);
        decoder->setInternalFormat(internalRate, internalChannels);
    }
    return decoder;
}

// Follows the same order of choices as createDecoder, so a change to one usually belongs in both.
// The dtx flag reaches only the AMR and Speex encoders; the others are built without it.
std::unique_ptr<IEncoder> RtpPayloadManager::createEncoder(int key, bool dtx) const
{
    const CodecEntry* entry = entryForKey(key);
    if (entry == nullptr) {
        return nullptr;
    }
    // The position in this array is the mode number passed to AmrNbEncoder, so the order must not
    // change: "ctAmrNb5900" is at index 2 and gives mode 2.
    static const char* const kAmrNbModes[] = {"ctAmrNb4750", "ctAmrNb5150", "ctAmrNb5900",  "ctAmrNb6700",
                                              "ctAmrNb7400", "ctAmrNb7950", "ctAmrNb10200", "ctAmrNb12200"};
    const std::string& name = entry->name;
    std::unique_ptr<IEncoder> encoder;
    if (entry->module != nullptr) {
        if (auto* module = dynamic_cast<ExternalCodecModule*>(entry->module)) {
            encoder = std::make_unique<ExternalEncoder>(module);
        }
    } else if (startsIgnoringCase(name, "ctMelpe")) {
        if (!entry->available) {
            melpeCoreReady(currentMelpeCore(), logTag, true);
        } else if (IMelpeCore* core = melpeCore(numberAfter(name, "ctMelpe"))) {
            encoder = std::make_unique<MelpeEncoder>(numberAfter(name, "ctMelpe"), *core);
        }
    } else if (equalsIgnoringCase(name, "ctPcm")) {
        encoder = std::make_unique<PcmEncoder>();
    } else if (equalsIgnoringCase(name, "ctG711ulaw")) {
        encoder = std::make_unique<G711Encoder>(G711Encoder::kMuLaw);
    } else if (equalsIgnoringCase(name, "ctG711alaw")) {
        encoder = std::make_unique<G711Encoder>(G711Encoder::kALaw);
    } else if (equalsIgnoringCase(name, "ctGsm610")) {
        encoder = std::make_unique<GsmEncoder>();
    } else if (startsIgnoringCase(name, "ctAmrNb")) {
        // The bound must equal the array's length. A name with the prefix but an unlisted rate
        // matches nothing and gives no encoder.
        for (int mode = 0; mode < 8; ++mode) {
            if (equalsIgnoringCase(name, kAmrNbModes[mode])) {
                encoder = std::make_unique<AmrNbEncoder>(dtx, mode);
                break;
            }
        }
    } else if (startsIgnoringCase(name, "ctOpus")) {
        // The bit rate comes from the name itself: "ctOpus24000" asks for 24000, and a name
        // without digits for 0.
        encoder = std::make_unique<OpusCodecEncoder>(numberAfter(name, "ctOpus"));
    } else if (startsIgnoringCase(name, "ctSpxNb")) {
        encoder = std::make_unique<SpeexNbEncoder>(dtx, false, numberAfter(name, "ctSpxNb"));
    } else if (startsIgnoringCase(name, "ctCvsd")) {
        encoder = std::make_unique<CVSDEncoder>();
    } else if (equalsIgnoringCase(name, "ctG729a")) {
        encoder = std::make_unique<G729Encoder>();
    }
    if (encoder) {
        encoder->rtpPayloadType = static_cast<std::uint16_t>(entry->rtpPayloadType & 0xFFFF);
        encoder->setSamplingRate(internalRate);
        encoder->setChannels(internalChannels);
        encoder->setInternalFormat(internalRate, internalChannels);
    }
    return encoder;
}
