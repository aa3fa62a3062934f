// Feeds arbitrary payloads to every decoder the way the receive path does with whatever arrives on
// a group's socket, with concealment between them. The output area is exactly as long as the
// capacity the decoder is told, so the address sanitizer sees any write past it.
//
// Input: byte 0 picks the decoder (bit 0: 8000 Hz mono or 16000 Hz stereo internal format, the
// rest modulo the codec count), bytes 1-2 the capacity (1 to 40000 samples), then payloads, each a
// 16-bit little-endian length followed by that many bytes (a short tail is one last payload).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "shared/logging/Logger.hpp"

namespace {

const char* const kCodecs[] = {"ctPcm",  "ctG711ulaw",   "ctG711alaw",  "ctGsm610",   "ctG729a",
                               "ctCvsd", "ctAmrNb12200", "ctSpxNb8000", "ctOpus16000"};
constexpr std::size_t kCodecCount = sizeof(kCodecs) / sizeof(kCodecs[0]);

struct Tables {
    Tables()
    {
        getLogger()->setLevel(0);
        for (int f = 0; f < 2; ++f) {
            managers[f].setInternalFormat(f == 0 ? 8000 : 16000, f == 0 ? 1 : 2);
            managers[f].setCodecTable(RtpPayloadManager::defaultCodecList());
        }
    }
    RtpPayloadManager managers[2];
};

void check(std::int32_t result, std::size_t capacity)
{
    if (result > static_cast<std::int32_t>(capacity)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Tables tables;
    if (size < 3) {
        return 0;
    }
    const int format = data[0] & 1;
    const char* codec = kCodecs[(data[0] >> 1) % kCodecCount];
    const std::size_t capacity = 1 + (static_cast<std::size_t>(data[1] | data[2] << 8) % 40000);
    RtpPayloadManager& manager = tables.managers[format];
    std::unique_ptr<CodecDecoder> decoder = manager.createDecoder(manager.keyForCodecName(codec));
    if (!decoder || !decoder->start()) {
        return 0;
    }
    std::unique_ptr<std::int16_t[]> pcm(new std::int16_t[capacity]);
    std::size_t offset = 3;
    while (offset < size) {
        std::size_t length = size - offset;
        if (length >= 2) {
            length = std::min<std::size_t>(data[offset] | data[offset + 1] << 8, length - 2);
            offset += 2;
        }
        // An exact copy: a read past the payload's end shows as well.
        std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[length == 0 ? 1 : length]);
        if (length != 0) {
            std::memcpy(payload.get(), data + offset, length);
        }
        offset += length;
        check(decoder->decode(payload.get(), length, pcm.get(), capacity), capacity);
        if (decoder->supportsConcealment()) {
            check(decoder->conceal(pcm.get(), capacity), capacity);
        }
    }
    decoder->stop();
    return 0;
}
