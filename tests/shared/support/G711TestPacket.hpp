// A 20 ms G.711 mu-law RTP packet of one talker, built by hand for tests that feed a receiver.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/memory/ByteOrder.hpp"

// Sequence number seq, timestamp 160 * seq and 160 samples that all carry code. With alias a talker
// header naming it comes first; end makes the packet the header-only trailer that ends the
// transmission.
inline std::vector<std::uint8_t> g711TestPacket(std::uint16_t seq, std::uint32_t ssrc, std::uint8_t code,
                                                const char* alias = nullptr, bool end = false)
{
    std::vector<std::uint8_t> p(12, 0);
    p[0] = 0x80;
    Utils::writeBigEndian16(&p[2], seq);
    Utils::writeBigEndian32(&p[4], 160u * seq);
    Utils::writeBigEndian32(&p[8], ssrc);
    if (alias != nullptr || end) {
        p[0] |= 0x10;
        unsigned char prepared[HeaderExtensions::aliasLength];
        HeaderExtensions::prepareAlias(alias == nullptr ? "" : alias, false, 0, prepared);
        unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
        std::size_t n = HeaderExtensions::buildEngineHeaderExtension(end ? HeaderExtensions::flagEnd : 0, 0,
                                                                     alias == nullptr ? 0 : HeaderExtensions::hasAlias,
                                                                     body, prepared, nullptr, 0, 0);
        n = (n + 3) / 4 * 4;
        p.insert(p.end(), {0x07, 0x78, static_cast<std::uint8_t>(n / 4 >> 8), static_cast<std::uint8_t>(n / 4)});
        p.insert(p.end(), body, body + n);
    }
    if (!end)
        p.insert(p.end(), 160, code);
    return p;
}
