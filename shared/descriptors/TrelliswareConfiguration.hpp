#pragma once

// Turns a Trellisware radio's voice configuration and its voice gateway configuration (both JSON
// texts fetched from the device) into talk-group assets: one audio group per voice channel whose
// gateway ingress and egress agree. The texts come from the network; nothing in them is trusted.
//
// Radio:   {"voice_codec":"GSM-AMR 5.9","voice_channels":[{"name":"Alpha","comsec_key":"K1"}, ...]}
//          (or an array whose first element is that object)
// Gateway: [{"ingress":{"enable":true,"address":"239.1.2.3","port":5000},"egress":{...}}, ...]
//          one element per voice channel, in the same order

#include "shared/descriptors/TalkgroupAsset.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ConfigurationObjects {

struct TrelliswareChannel {
    std::string id; // set when the channel proves usable: MD5 of name|comsecKey|ingress|egress
    std::string name;
    std::string comsecKey; // only ever part of the id; never a crypto setting
    int32_t encoder = 12; // ctAmrNb5900, the codec "GSM-AMR 5.9" names
    int32_t framingMs = 20;
    bool ingressEnabled = false;
    std::string ingressAddress;
    int32_t ingressPort = 0;
    bool egressEnabled = false;
    std::string egressAddress;
    int32_t egressPort = 0;
    bool valid = false;
};

class TrelliswareConfiguration {
public:
    virtual ~TrelliswareConfiguration();

    std::vector<TrelliswareChannel> channels; // in the radio's "voice_channels" order
};

// The voice codec a radio must use for its channels to be heard here; compared byte for byte.
constexpr const char* kTrelliswareVoiceCodec = "GSM-AMR 5.9";
constexpr const char* kTrelliswareGroupSource = "com.vellumar.ostrel.mirolan.trellisware";

// Parses the pair into channels and marks the usable ones. On a broken rule returns null, logs the
// reason under "TrelliswareParser" and, when error is given, stores the reason there. A returned
// configuration may hold no usable channel (each reason a channel was skipped for is logged once,
// with the count of channels it skipped when more than one).
std::unique_ptr<TrelliswareConfiguration> internalParse(const char* radioText, const char* gatewayText,
                                                        std::string* error = nullptr);

// The asset of a usable channel: asset id = group id = channel id, audio group type 1, rx = egress,
// tx = ingress, AMR-NB 5.9 in 20 ms frames.
TalkgroupAsset trelliswareAsset(const TrelliswareChannel& channel);

// A radio's pair of texts as a list of its usable channels, none built yet.
class TrelliswareTalkgroups : public TalkgroupList {
public:
    // internalParse of the pair; false when it breaks a rule (internalParse says why).
    bool read(const char* radioText, const char* gatewayText);

    std::size_t size() const override { return usable.size(); }
    const std::string& groupId(std::size_t index) const override { return configuration->channels[usable[index]].id; }
    bool build(std::size_t index, TalkgroupAsset& asset) const override;

private:
    std::unique_ptr<TrelliswareConfiguration> configuration;
    std::vector<std::size_t> usable; // indices of the usable channels
};

// Appends one asset per usable channel (asset id = group id = channel id, audio group type 1,
// rx = egress, tx = ingress, AMR-NB 5.9 in 20 ms frames) and returns true, also when no channel is
// usable. On any failure empties assets and returns false.
bool buildGroupsFromTrelliswareConfiguration(std::vector<TalkgroupAsset>& assets, const char* radioText,
                                             const char* gatewayText);

} // namespace ConfigurationObjects
