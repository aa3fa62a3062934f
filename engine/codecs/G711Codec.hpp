#pragma once

// G.711 encoder and decoder over the process-wide tables (G711.hpp): 8000 Hz mono, one byte per
// sample. Law 0 is mu-law, law 1 A-law. Log tags name law and role, as "G711ulawDecoder".

#include "engine/codecs/CodecDecoder.hpp"
#include "engine/codecs/IEncoder.hpp"

class G711Encoder : public IEncoder {
public:
    static constexpr int kMuLaw = 0;
    static constexpr int kALaw = 1;

    explicit G711Encoder(int law);
    ~G711Encoder() override;
    bool start() override;
    void stop() override;
    std::size_t encode(unsigned char* destination, std::size_t capacity, std::size_t* samplesOut) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }
    int getLaw() const { return law_; }

protected:
    std::size_t payloadBytesFor(std::uint16_t ms) override { return codecSamplesFor(ms); }

private:
    int law_;
};

class G711Decoder : public CodecDecoder {
public:
    explicit G711Decoder(int law);
    ~G711Decoder() override;
    bool start() override;
    void stop() override;
    std::int32_t decode(const unsigned char* payload, std::size_t length, std::int16_t* pcm,
                        std::size_t capacity) override;
    int getCodecSamplingRate() override { return 8000; }
    int getCodecChannels() override { return 1; }
    int getLaw() const { return law_; }

private:
    int law_;
};
