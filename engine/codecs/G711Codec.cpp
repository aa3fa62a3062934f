/*
 * Turns queued samples into one-byte G.711 codes and codes back into samples by table lookup, with
 * the law fixed at construction. The encoder takes one payload's worth of samples at the codec's
 * rate, converts them and then removes them from pending_. The decoder writes into the caller's
 * buffer and leaves the last step to finishDecode.
 */
#include "engine/codecs/G711Codec.hpp"

#include "engine/codecs/G711.hpp"
#include "shared/logging/Logger.hpp"

#include <algorithm>

// Every value other than kALaw selects mu-law, for the log tag and law_ alike: 7 is stored as 0.
G711Encoder::G711Encoder(int law)
    : IEncoder(law == kALaw ? "G711alawEncoder" : "G711ulawEncoder"), law_(law == kALaw ? kALaw : kMuLaw)
{
}

G711Encoder::~G711Encoder()
{
    getLogger()->d(tag_, "{%p} destroyed encoder", static_cast<void*>(this));
}

bool G711Encoder::start()
{
    getLogger()->d(tag_, "{%p} created encoder", static_cast<void*>(this));
    setUpResampler();
    return true;
}

// The lookup tables are constant and shared, so there is no library state to close.
void G711Encoder::stop() {}

std::size_t G711Encoder::encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut)
{
    // One byte per sample makes m both the sample count and the payload size, hence the direct
    // comparison with capacity.
    const std::size_t m = codecSamplesPerPayload();
    if (destination == nullptr || m > capacity) {
        return 0;
    }
    std::size_t n = 0;
    const short* samples = takeCodecSamples(ShortConversion::dropUnlessExact, &n);
    if (samples == nullptr) {
        return 0;
    }
    if (law_ == kALaw) {
        G711::alawEncode(m, samples, destination);
    } else {
        G711::ulawEncode(m, samples, destination);
    }
    // n is the amount takeCodecSamples reported for the queue, while m counts codec samples; the
    // two must not be swapped.
    pending_.removeFront(n);
    if (samplesOut != nullptr) {
        *samplesOut = m;
    }
    return m;
}

G711Decoder::G711Decoder(int law)
    : CodecDecoder(law == G711Encoder::kALaw ? "G711alawDecoder" : "G711ulawDecoder"),
      law_(law == G711Encoder::kALaw ? G711Encoder::kALaw : G711Encoder::kMuLaw)
{
}

G711Decoder::~G711Decoder()
{
    getLogger()->d(tag_, "{%p} destroyed decoder", static_cast<void*>(this));
}

bool G711Decoder::start()
{
    getLogger()->d(tag_, "{%p} created decoder", static_cast<void*>(this));
    setUpResampler();
    return true;
}

void G711Decoder::stop() {}

std::int32_t G711Decoder::decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                                 std::size_t capacity)
{
    lastDecodeStatus = kStatusOk;
    if (payload == nullptr || pcm == nullptr) {
        return 0;
    }
    // Codes beyond what the output can take are ignored: with 160 bytes and room for 80 codec
    // samples, 80 are decoded.
    const std::size_t count = std::min(length, codecSamplesFitting(capacity));
    if (law_ == G711Encoder::kALaw) {
        G711::alawDecode(count, payload, pcm);
    } else {
        G711::ulawDecode(count, payload, pcm);
    }
    return finishDecode(pcm, count, capacity);
}
