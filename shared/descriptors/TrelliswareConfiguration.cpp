/*
 * Pairs a radio's voice channels with its gateway elements by position and turns the channels that
 * pass every check into talk group assets. parse() stops at the first broken rule by throwing
 * ParseFailure, which internalParse() turns into a null result and a log line. A channel that is
 * merely unusable doesn't stop the parse: checkChannels() leaves its valid flag false and counts
 * the reason. TrelliswareTalkgroups keeps the parsed configuration with the indices of the valid
 * channels and builds assets from those on request.
 */
#include "shared/descriptors/TrelliswareConfiguration.hpp"

#include "shared/crypto/Md5.hpp"
#include "shared/logging/Logger.hpp"

#include <algorithm>
#include <limits>
#include <new>

namespace ConfigurationObjects {

namespace {

const char* const kTag = "TrelliswareParser";

// A broken rule of the input; the text is ours, never the JSON library's (which quotes the
// device's bytes).
struct ParseFailure {
    const char* text;
    // True when the throwing side has already written its log line, so that internalParse()
    // doesn't write it again.
    bool logged;
};

[[noreturn]] void fail(const char* text)
{
    throw ParseFailure{text, false};
}

// For the rules whose log line carries the text itself.
[[noreturn]] void logAndFail(const char* text)
{
    getLogger()->e(kTag, "internalParse %s", text);
    throw ParseFailure{text, true};
}

// null 0, an object its number of keys, an array its length, any other value 1.
size_t countElements(const nlohmann::json& value)
{
    if (value.is_null()) {
        return 0;
    }
    if (value.is_object() || value.is_array()) {
        return value.size();
    }
    return 1;
}

const nlohmann::json& requiredKey(const nlohmann::json& object, const char* key, const char* failure)
{
    const nlohmann::json* value = Detail::findKey(key, object);
    if (value == nullptr) {
        fail(failure);
    }
    return *value;
}

std::string requiredText(const nlohmann::json& object, const char* key, const char* failure)
{
    const nlohmann::json& value = requiredKey(object, key, failure);
    if (!value.is_string()) {
        fail(failure);
    }
    return value.get<std::string>();
}

// One side of a gateway element: "enable" a JSON boolean (1 is not), "address" a text, "port" an
// integer that fits 32 bits and is at most 65535 (a larger one would be cut to another port when
// the address is resolved). A negative port is read and then makes the channel unusable.
constexpr uint64_t kMaxPort = 65535;

// Port 5000 is stored and 70000 refuses the whole configuration, while -1 is stored and later
// makes checkChannels() count the channel under topLevel. The port is checked before any output is
// written.
void readEndpoint(const nlohmann::json& element, const char* key, bool& enabled, std::string& address, int32_t& port)
{
    static const char* const failure = "Invalid voice gateway element";
    const nlohmann::json& endpoint = requiredKey(element, key, failure);
    const nlohmann::json& enable = requiredKey(endpoint, "enable", failure);
    if (!enable.is_boolean()) {
        fail(failure);
    }
    const nlohmann::json& portValue = requiredKey(endpoint, "port", failure);
    int64_t wide = 0;
    // Must be asked first: is_number_integer() is also true for unsigned values, and one above the
    // int64_t range would change its value when read as int64_t.
    if (portValue.is_number_unsigned()) {
        const uint64_t u = portValue.get<uint64_t>();
        if (u > kMaxPort) {
            fail(failure);
        }
        wide = static_cast<int64_t>(u);
    } else if (portValue.is_number_integer()) {
        wide = portValue.get<int64_t>();
        // The lower bound keeps the cast to int32_t at the end from changing the value.
        if (wide < std::numeric_limits<int32_t>::min() || wide > static_cast<int64_t>(kMaxPort)) {
            fail(failure);
        }
    } else {
        fail(failure);
    }
    enabled = enable.get<bool>();
    address = requiredText(endpoint, "address", failure);
    port = static_cast<int32_t>(wide);
}

// Once the whole document is parsed: decides each channel's usability and gives usable ones their id.
// A radio lists as many channels as it likes: each reason is said once, with its count.
void checkChannels(TrelliswareConfiguration& configuration)
{
    // The last enumerator is not a reason but their number; it sizes both arrays, and texts must
    // stay in the same order.
    enum Reason { noName, topLevel, addresses, ports, reasons };
    static const char* const texts[reasons] = {"no channel name", "top-level checks for ingress and egress failed",
                                               "ingress and egress addresses do not match",
                                               "ingress and egress ports do not match"};
    size_t counts[reasons] = {};
    for (TrelliswareChannel& channel : configuration.channels) {
        // The first test that fails takes the channel, so each one is counted under one reason at
        // most: a channel with neither name nor ports adds to noName only.
        if (channel.name.empty()) {
            ++counts[noName];
        } else if (!channel.ingressEnabled || !channel.egressEnabled || channel.ingressAddress.empty()
                   || channel.egressAddress.empty() || channel.ingressPort <= 0 || channel.egressPort <= 0) {
            ++counts[topLevel];
        } else if (channel.ingressAddress != channel.egressAddress) {
            ++counts[addresses];
        } else if (channel.ingressPort != channel.egressPort) {
            ++counts[ports];
        } else {
            channel.valid = true;
            channel.id = Crypto::md5Hex(channel.name + "|" + channel.comsecKey + "|" + channel.ingressAddress + "|"
                                        + channel.egressAddress);
        }
    }
    ILogger* logger = getLogger();
    for (int reason = 0; reason < reasons; ++reason) {
        if (counts[reason] == 1) {
            logger->e(kTag, "internalParse %s", texts[reason]);
        } else if (counts[reason] > 1) {
            logger->e(kTag, "internalParse %s (%zu channels)", texts[reason], counts[reason]);
        }
    }
}

std::unique_ptr<TrelliswareConfiguration> parse(const char* radioText, const char* gatewayText)
{
    auto configuration = std::make_unique<TrelliswareConfiguration>();

    nlohmann::json radio;
    if (!parseJson(radioText, radio)) {
        fail("Cannot parse voice configuration");
    }
    if (radio.is_array()) {
        // Some firmware wraps the object in an array; an empty one leaves nothing to read.
        radio = radio.empty() ? nlohmann::json() : nlohmann::json(radio.front());
    }

    const std::string codec = requiredText(radio, "voice_codec", "Missing voice codec");
    if (codec != kTrelliswareVoiceCodec) {
        logAndFail("Unsupported voice codec");
    }

    const nlohmann::json& voiceChannels = requiredKey(radio, "voice_channels", "Missing voice channels");
    // Counted before the type is checked, which decides the reason given: null or [] ends in "No
    // channels or voice gateway elements found", while {"a":1} counts as 1, gets past that test
    // and is refused as "Invalid voice channel".
    const size_t channelCount = countElements(voiceChannels);

    nlohmann::json gateway;
    if (!parseJson(gatewayText, gateway)) {
        fail("Cannot parse voice gateway configuration");
    }
    const size_t gatewayCount = countElements(gateway);
    if (channelCount == 0 || gatewayCount == 0) {
        logAndFail("No channels or voice gateway elements found");
    }

    if (!voiceChannels.is_array()) {
        fail("Invalid voice channel");
    }
    configuration->channels.reserve(channelCount);
    // One element that breaks a rule refuses the whole configuration. An empty name is still a
    // text, so it passes here and only makes that channel unusable later.
    for (const nlohmann::json& element : voiceChannels) {
        if (!element.is_object()) {
            fail("Invalid voice channel");
        }
        TrelliswareChannel channel;
        channel.name = requiredText(element, "name", "Invalid voice channel");
        channel.comsecKey = requiredText(element, "comsec_key", "Invalid voice channel");
        configuration->channels.push_back(std::move(channel));
    }

    if (!gateway.is_array()) {
        fail("Invalid voice gateway element");
    }
    // Channels beyond the gateway's elements keep their defaults and fail the checks below.
    const size_t paired = std::min(channelCount, gatewayCount);
    // With 3 channels and 2 gateway elements the third channel keeps ingressEnabled false and
    // can't become valid. With 2 channels and 3 elements the third element is never looked at.
    for (size_t i = 0; i < paired; ++i) {
        const nlohmann::json& element = gateway[i];
        TrelliswareChannel& channel = configuration->channels[i];
        readEndpoint(element, "ingress", channel.ingressEnabled, channel.ingressAddress, channel.ingressPort);
        readEndpoint(element, "egress", channel.egressEnabled, channel.egressAddress, channel.egressPort);
    }

    // Runs last because it needs the names from the radio and the endpoints from the gateway;
    // until then no channel is valid or has an id.
    checkChannels(*configuration);
    return configuration;
}

} // namespace

TrelliswareConfiguration::~TrelliswareConfiguration() = default;

std::unique_ptr<TrelliswareConfiguration> internalParse(const char* radioText, const char* gatewayText,
                                                        std::string* error)
{
    // This reason stands for any exception that is neither a ParseFailure nor a bad_alloc, as the
    // last handler leaves it unchanged.
    const char* reason = "Cannot read the configuration";
    bool logged = false;
    try {
        return parse(radioText, gatewayText);
    } catch (const ParseFailure& failure) {
        reason = failure.text;
        logged = failure.logged;
    } catch (const std::bad_alloc&) {
        reason = "Out of memory";
    } catch (...) {
    }
    if (!logged) {
        getLogger()->e(kTag, "internalParse %s", reason);
    }
    if (error != nullptr) {
        *error = reason;
    }
    return nullptr;
}

// Doesn't look at valid: a channel that failed the checks would give an asset with empty ids. The
// encoder and frame length are the defaults of TrelliswareChannel, since parse() never sets them;
// the codec test there is what makes them fit the radio.
TalkgroupAsset trelliswareAsset(const TrelliswareChannel& channel)
{
    TalkgroupAsset asset;
    asset.assetId = channel.id;
    Group& group = asset.group;
    group.type = 1;
    group.id = channel.id;
    group.name = channel.name;
    group.source = kTrelliswareGroupSource;
    group.rx.address = channel.egressAddress;
    group.rx.port = channel.egressPort;
    group.tx.address = channel.ingressAddress;
    group.tx.port = channel.ingressPort;
    group.txAudio.encoder = channel.encoder;
    group.txAudio.framingMs = channel.framingMs;
    return asset;
}

bool TrelliswareTalkgroups::read(const char* radioText, const char* gatewayText)
{
    // Emptied first, so that after a failed read size() is 0 and no index refers to the
    // configuration that was replaced.
    usable.clear();
    configuration = internalParse(radioText, gatewayText);
    if (!configuration) {
        return false;
    }
    // usable maps list positions to channel positions: if channels 0 and 2 of three are valid it
    // holds {0, 2}, and build(1) makes the asset of channel 2.
    for (size_t i = 0; i < configuration->channels.size(); ++i) {
        if (configuration->channels[i].valid) {
            usable.push_back(i);
        }
    }
    return true;
}

bool TrelliswareTalkgroups::build(std::size_t index, TalkgroupAsset& asset) const
{
    // The configuration is null before the first read and after a failed one. Here an index out of
    // range gives false, whereas groupId() doesn't check its index.
    if (!configuration || index >= usable.size()) {
        return false;
    }
    asset = trelliswareAsset(configuration->channels[usable[index]]);
    return true;
}

bool buildGroupsFromTrelliswareConfiguration(std::vector<TalkgroupAsset>& assets, const char* radioText,
                                             const char* gatewayText)
{
    try {
        TrelliswareTalkgroups list;
        if (!list.read(radioText, gatewayText)) {
            assets.clear();
            return false;
        }
        for (size_t i = 0; i < list.size(); ++i) {
            TalkgroupAsset asset;
            // The result needs no test: read() succeeded and i is below size(), so build() can't
            // return false here.
            list.build(i, asset);
            assets.push_back(std::move(asset));
        }
        return true;
    } catch (...) {
        // An exception part way through, such as lack of memory, would otherwise leave the assets
        // appended so far in the caller's vector.
        assets.clear();
        return false;
    }
}

} // namespace ConfigurationObjects
