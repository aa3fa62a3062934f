// The tests' own SAP/SDP announcement builder and decoder, written from the datagram format
// rather than from the manager's code: header flags 0x20, authentication length 0, CRC-16/CCITT
// (0x1021, 0xFFFF, unreflected) of the text at bytes 3-4, the IPv4 address at 5-8, the payload
// type with its NUL at 9, the text of CR LF lines at 38, and a SHA-256 digest line over the seed
// and every other line.
#pragma once

#include <arpa/inet.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/discovery/DiscoveryManager.hpp"

namespace SapTest {

inline std::string sha256Hex(const std::string& bytes)
{
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789ABCDEF";
    std::string text;
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

inline uint16_t crc16(const std::string& text)
{
    uint16_t crc = 0xFFFF;
    for (unsigned char c : text) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

inline std::string digestOf(const std::vector<std::string>& lines)
{
    std::string digested = DiscoveryManager::sapDigestSeed;
    for (const std::string& line : lines)
        digested += line;
    return sha256Hex(digested);
}

enum class Digest { right, missing, lowerCase, wrong };

// A datagram carrying the lines (and, unless told otherwise, the right digest line).
inline std::vector<unsigned char> datagram(const std::vector<std::string>& lines, Digest digest = Digest::right)
{
    std::string text;
    for (const std::string& line : lines)
        text += line + "\r\n";
    std::string hex = digestOf(lines);
    if (digest == Digest::lowerCase)
        for (char& c : hex)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (digest == Digest::wrong)
        hex[0] = hex[0] == 'A' ? 'B' : 'A';
    if (digest != Digest::missing)
        text += "a=ostreldigest:" + hex + "\r\n";
    std::vector<unsigned char> bytes(38 + text.size(), 0);
    bytes[0] = 0x20;
    const uint16_t crc = crc16(text);
    bytes[3] = static_cast<unsigned char>(crc >> 8);
    bytes[4] = static_cast<unsigned char>(crc & 0xFF);
    std::memcpy(&bytes[9], "application/vnd.vellumar.tpk", 28);
    std::memcpy(&bytes[38], text.data(), text.size());
    return bytes;
}

struct Decoded {
    bool valid = false; // header, payload type, CRC and digest all right
    std::string address; // bytes 5-8
    std::vector<std::string> lines; // every line but the digest
    std::vector<std::string> groupLines;
    std::string problem;
};

inline Decoded decode(const std::string& bytes)
{
    Decoded d;
    if (bytes.size() < 39) {
        d.problem = "short";
        return d;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (b[0] != 0x20 || b[1] != 0 || b[2] != 0) {
        d.problem = "header";
        return d;
    }
    char address[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, b + 5, address, sizeof(address));
    d.address = address;
    if (std::memcmp(b + 9, "application/vnd.vellumar.tpk\0", 29) != 0) {
        d.problem = "payload type";
        return d;
    }
    const std::string text = bytes.substr(38);
    if (crc16(text) != ((b[3] << 8) | b[4])) {
        d.problem = "crc";
        return d;
    }
    std::string digest;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            d.problem = "unterminated line";
            return d;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        if (line.rfind("a=ostreldigest:", 0) == 0) {
            digest = line.substr(15);
            continue;
        }
        d.lines.push_back(line);
        if (line.rfind("a=ostrelgroup:", 0) == 0)
            d.groupLines.push_back(line);
    }
    if (digest != digestOf(d.lines)) {
        d.problem = "digest";
        return d;
    }
    d.valid = true;
    return d;
}

} // namespace SapTest
