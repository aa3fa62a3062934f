#pragma once

// How a group transmits: its standing codec and framing settings, and the parameters of one
// transmission.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// A group's transmit codec, framing and talker header-extension schedule.
class TxAudio : public ConfigurationObject<TxAudio> {
public:
    bool enabled = true;
    // Codec type of the codec table; 0 names none. A group without "txAudio" keeps 0, while a
    // present "txAudio" without "encoder" means 21 (ctOpus8000).
    int32_t encoder = 0; // enumeration
    std::string encoderName;
    int32_t framingMs = 60;
    int32_t blockCount = 0;
    bool fdx = false;
    bool noHdrExt = false;
    int32_t hdrExtType = 0; // enumeration
    int32_t maxTxSecs = 0;
    int32_t extensionSendInterval = 10;
    int32_t initialHeaderBurst = 5;
    int32_t trailingHeaderBurst = 5;
    int32_t startTxNotifications = 5;
    int32_t customRtpPayloadType = -1;
    // The codec key the engine resolved when it created the group; never read or written as JSON.
    int32_t resolvedEncoder = 0;
    bool resetRtpOnTx = true;
    bool enableSmoothing = true;
    bool dtx = false;
    int32_t smoothedHangTimeMs = 0;

    template <class V> void fields(V& v)
    {
        v("enabled", enabled, true);
        v.enumeration("encoder", encoder, 21);
        v("encoderName", encoderName, std::string());
        v("framingMs", framingMs, 60);
        v("blockCount", blockCount, 0);
        v("fdx", fdx, false);
        v("noHdrExt", noHdrExt, false);
        v("maxTxSecs", maxTxSecs, 0);
        v("extensionSendInterval", extensionSendInterval, 10);
        v("initialHeaderBurst", initialHeaderBurst, 5);
        v("trailingHeaderBurst", trailingHeaderBurst, 5);
        v("startTxNotifications", startTxNotifications, 5);
        v("customRtpPayloadType", customRtpPayloadType, -1);
        v("resetRtpOnTx", resetRtpOnTx, true);
        v("enableSmoothing", enableSmoothing, true);
        v("dtx", dtx, false);
        v("smoothedHangTimeMs", smoothedHangTimeMs, 0);
        v.enumeration("hdrExtType", hdrExtType, 0);
    }
    bool operator==(const TxAudio&) const = default;
};

// An audio source to transmit instead of the microphone.
class TxAudioUri : public ConfigurationObject<TxAudioUri> {
public:
    std::string uri; // empty: the microphone
    int32_t repeatCount = 0;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("uri", uri, std::string());
        v("repeatCount", repeatCount, 0);
    }
    bool operator==(const TxAudioUri&) const = default;
};

// The parameters of one transmission, as a host passes them when it begins one.
class AdvancedTxParams : public ConfigurationObject<AdvancedTxParams> {
public:
    uint16_t flags = 0; // talker header-extension flags
    uint8_t priority = 0;
    uint16_t subchannelTag = 0;
    bool includeNodeId = false;
    std::string alias;
    bool muted = false;
    uint32_t txId = 0;
    TxAudioUri audioUri;
    uint16_t aliasSpecializer = 0;
    bool receiverRxMuteForAliasSpecializer = false;
    bool reBegin = false;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("flags", flags, uint16_t{0});
        v("priority", priority, uint8_t{0});
        v("subchannelTag", subchannelTag, uint16_t{0});
        v("includeNodeId", includeNodeId, false);
        v("alias", alias, std::string());
        v("muted", muted, false);
        v("txId", txId, 0u);
        v("audioUri", audioUri);
        v("aliasSpecializer", aliasSpecializer, uint16_t{0});
        v("receiverRxMuteForAliasSpecializer", receiverRxMuteForAliasSpecializer, false);
        v("reBegin", reBegin, false);
    }
    bool operator==(const AdvancedTxParams&) const = default;
};

} // namespace ConfigurationObjects
