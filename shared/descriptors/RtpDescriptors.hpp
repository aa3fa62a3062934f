#pragma once

// What accompanies application data on a group: the RTP header values of an application payload,
// the description of a blob, and one received RFC 4733 telephone event. Blob descriptions arrive
// from the network: reading one fails only on text that is not JSON.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>

namespace ConfigurationObjects {

// Optional parts of a descriptor are written as JSON null while unset, so a receiver can tell "not
// given" from zeros. True when the writer has written that null and fields() must stop; always
// false while reading.
template <class V> bool writtenAsNull(V& v, bool unset)
{
    if constexpr (V::writing) {
        if (unset) {
            v.json() = nullptr;
            return true;
        }
    }
    return false;
}

// pt -1 means "no RTP header"; such a header is written as JSON null.
class RtpHeader : public ConfigurationObject<RtpHeader> {
public:
    int32_t pt = -1;
    bool marker = false;
    uint16_t seq = 0;
    uint32_t ssrc = 0;
    uint32_t ts = 0;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        if (writtenAsNull(v, pt == -1)) {
            return;
        }
        v("pt", pt, -1);
        v("marker", marker, false);
        v("seq", seq, uint16_t(0));
        v("ssrc", ssrc, 0u);
        v("ts", ts, 0u);
    }
    bool operator==(const RtpHeader&) const = default;
};

// One blob. When sending, source is ignored (the engine's node id is used), an empty target means
// every node, and txnTimeoutSecs above 0 asks for a transaction (target and txnId required then).
// Payload types the engine uses itself: 42 transmit-begin notifications, 6 RFC 4733 events.
class BlobInfo : public ConfigurationObject<BlobInfo> {
public:
    uint64_t size = 0;
    std::string source;
    std::string target;
    RtpHeader rtpHeader; // audio groups: the header of the packet that carries the blob
    int32_t payloadType = 0;
    std::string txnId;
    int32_t txnTimeoutSecs = 0;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        if constexpr (V::reading) {
            // A 64-bit count takes numbers only, never a boolean.
            const nlohmann::json* value = Detail::findKey("size", v.json());
            if (value != nullptr && value->is_number()) {
                v("size", size, uint64_t(0));
            }
        } else {
            v("size", size);
        }
        v("source", source, std::string());
        v("target", target, std::string());
        v("rtpHeader", rtpHeader);
        v("payloadType", payloadType, 0);
        v("txnId", txnId, std::string());
        v("txnTimeoutSecs", txnTimeoutSecs, 0);
    }
    bool operator==(const BlobInfo&) const = default;
};

// One RFC 4733 event (section 2.3): event code, E bit, R bit, 6-bit volume, 16-bit duration. The
// receive path delivers a packet's events as a JSON array of these, as a blob of payload type 6.
class Rfc4733Event : public ConfigurationObject<Rfc4733Event> {
public:
    int32_t id = 0;
    bool end = false;
    int32_t reserved = 0;
    int32_t volume = 0;
    int32_t duration = 0;

    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("end", end);
        v("reserved", reserved);
        v("volume", volume);
        v("duration", duration);
    }
    bool operator==(const Rfc4733Event&) const = default;
};

} // namespace ConfigurationObjects
