// One second of silence as a 16-bit mono RIFF/WAVE file at 8,000 Hz, for tests that transmit a file.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

inline void writeSilenceWav(const std::string& path)
{
    const std::uint32_t rate = 8000;
    const std::uint32_t dataBytes = rate * 2;
    std::string wav = "RIFF";
    const auto le = [&wav](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            wav.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    le(36 + dataBytes, 4);
    wav += "WAVEfmt ";
    le(16, 4);
    le(1, 2); // PCM
    le(1, 2); // mono
    le(rate, 4);
    le(rate * 2, 4);
    le(2, 2);
    le(16, 2);
    wav += "data";
    le(dataBytes, 4);
    wav.append(dataBytes, '\0');
    std::ofstream(path, std::ios::binary) << wav;
}
