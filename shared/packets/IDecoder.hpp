#pragma once

#include <cstddef>
#include <cstdint>

// What a packet needs of a codec's decoder: one RTP payload into 16-bit PCM.
class IDecoder {
public:
    virtual ~IDecoder() = default;
    // Decodes payloadLength bytes into at most maxSamples samples of output. Returns the number of
    // samples written; 0 or a negative value (a codec library's error code) on failure.
    virtual std::int32_t decode(const unsigned char* payload, std::size_t payloadLength, std::int16_t* output,
                                std::size_t maxSamples) = 0;
};
