/*
 * Reads two kinds of discovery datagrams from the network, SSDP NOTIFY messages and a fixed-layout
 * announcement, into result structs whose outcome tells how far the reading got. Both readers
 * check lengths before touching bytes, since the input is neither terminated nor well formed by
 * any guarantee. senderIpv4 turns the raw socket address into text for both: the NOTIFY reader
 * uses it to insist that the advertised location lies on the sender, the other to make the sender
 * part of the asset id.
 */
#include "engine/discovery/DiscoveryDatagrams.hpp"

#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "shared/crypto/Md5.hpp"
#include "shared/net/HttpResponse.hpp"
#include "shared/text/TextUtils.hpp"

namespace DiscoveryDatagrams {

namespace {

constexpr std::size_t maxHeaders = 64;
constexpr std::size_t maxAgeValueBytes = 255;
constexpr int64_t defaultValiditySecs = 900;
constexpr std::size_t cistechNameOffset = 13;
constexpr std::size_t cistechFieldsOffset = 46;
// The name ends at 13 + 20 = 33, so this minimum keeps its comparison inside the datagram. The
// fields start later, at 46, and a datagram of 34 to 46 bytes is read with all three empty.
constexpr std::size_t cistechMinimumLength = 34;
constexpr unsigned char cistechName[20] = {'g', 'v', '1', 5,   '_', 'r', 'o', 'i', 'p', 4,
                                           '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l'};

bool isSpace(char c)
{
    // Plain comparisons, because isspace is undefined for a negative char and network bytes can be
    // that.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool namedAs(const Utils::HttpHeaderField& field, const char* name)
{
    const std::size_t n = std::strlen(name);
    // The name is not terminated, so the lengths must match before the characters are compared.
    return field.name != nullptr && field.nameLength == n && strncasecmp(field.name, name, n) == 0;
}

// The leading decimal number of a text: white space, one sign, digits; 0 without digits. A number
// too large for 64 bits saturates, so that a huge version still compares above every smaller one.
int64_t leadingNumber(const char* text, std::size_t length)
{
    std::size_t i = 0;
    while (i < length && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // The limit passed in is the largest int64_t, so the cast keeps the value and the negation
    // cannot overflow.
    const auto value = static_cast<int64_t>(
        Utils::leadingDecimal(std::string_view(text + i, length - i), std::numeric_limits<int64_t>::max()));
    return negative ? -value : value;
}

// The max-age parameter of a Cache-Control value; unchanged when it has none or an empty one.
void readMaxAge(const char* value, std::size_t length, int64_t& maxAge)
{
    // findKeyValue reads a terminated text: values of ordinary size are copied on the stack.
    std::array<char, 512> small;
    std::string large;
    char* text = small.data();
    // Strictly less, to leave room for the NUL: 511 bytes fit the stack buffer, 512 go to the
    // string.
    if (length < small.size()) {
        std::memcpy(small.data(), value, length);
        small[length] = '\0';
    } else {
        large.assign(value, length);
        text = large.data();
    }
    char found[maxAgeValueBytes + 1];
    const std::size_t n = Utils::findKeyValue(text, "max-age", found, maxAgeValueBytes, nullptr);
    if (n == 0)
        return;
    maxAge = leadingNumber(found, n);
}

bool startsWithIgnoringCase(std::string_view text, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    // The size test comes first because a string_view need not end in a NUL that would stop the
    // comparison.
    return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

// The retriever cuts a URL at '#', then '?', then takes the authority up to the first '/': the
// host it would connect to is read here the same way, and must be the sender's address.
bool locationOnSender(std::string_view location, const unsigned char* sender, std::size_t senderLength)
{
    char senderText[senderTextBytes];
    if (senderIpv4(sender, senderLength, senderText) != Sender::ipv4)
        return false;
    std::size_t at = 0;
    if (startsWithIgnoringCase(location, "http://"))
        at = 7;
    else if (startsWithIgnoringCase(location, "https://"))
        at = 8;
    else
        return false;
    // Whichever of the three comes first ends the authority, so an address placed in the path,
    // query or fragment is never taken for the host.
    const std::size_t end = location.find_first_of("/?#", at);
    const std::string_view authority = location.substr(at, end == std::string_view::npos ? location.npos : end - at);
    // Credentials would only move the host the retriever sees.
    if (authority.find('@') != std::string_view::npos)
        return false;
    // Splits at the first colon, so a bracketed IPv6 host is cut inside its brackets and refused
    // by the checks that follow.
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        // Digits only and at most five, since leadingNumber alone would accept a sign, white space
        // or trailing text. 00080 passes as 80; 65536 passes here and fails the range check.
        if (port.empty() || port.size() > 5
            || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        const int64_t value = leadingNumber(port.data(), port.size());
        if (value < 1 || value > 65535)
            return false;
    }
    // Leaves room for the NUL that inet_pton needs.
    if (host.empty() || host.size() >= senderTextBytes)
        return false;
    char hostText[senderTextBytes];
    std::memcpy(hostText, host.data(), host.size());
    hostText[host.size()] = '\0';
    in_addr hostAddress{};
    in_addr senderAddress{};
    // inet_pton takes only the four dotted decimal parts: no names, no shortened or octal forms.
    return inet_pton(AF_INET, hostText, &hostAddress) == 1 && inet_pton(AF_INET, senderText, &senderAddress) == 1
           && hostAddress.s_addr == senderAddress.s_addr;
}

} // namespace

// The array reference fixes the buffer size at compile time. The text is empty for every result
// but ipv4, so callers may read it without looking at the result first.
Sender senderIpv4(const unsigned char* address, std::size_t length, char (&text)[senderTextBytes])
{
    text[0] = '\0';
    if (address == nullptr || length <= 16)
        return Sender::missing;
    // Copied rather than cast, as a byte pointer need not be aligned for a socket address; the min
    // keeps a longer input from overrunning the struct.
    sockaddr_storage storage{};
    std::memcpy(&storage, address, std::min(length, sizeof(storage)));
    if (storage.ss_family != AF_INET)
        return Sender::notIpv4;
    in_addr ipv4{};
    // The IPv4 address follows the two-byte family and the two-byte port. More than 16 bytes are
    // known to be there at this point.
    std::memcpy(&ipv4, address + 4, sizeof(ipv4));
    if (inet_ntop(AF_INET, &ipv4, text, senderTextBytes) == nullptr) {
        text[0] = '\0';
        return Sender::notIpv4;
    }
    return Sender::ipv4;
}

SsdpNotify readSsdpNotify(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                          std::size_t senderLength)
{
    SsdpNotify notify;
    const char* text = reinterpret_cast<const char*>(bytes);
    // Tests the nine characters of the method, the star and both spaces. Other input leaves with
    // the outcome the struct starts with.
    if (bytes == nullptr || length < 9 || strncasecmp(text, "NOTIFY * ", 9) != 0)
        return notify;
    const void* lineEnd = memmem(text, length, "\r\n", 2);
    if (lineEnd == nullptr)
        return notify;
    const std::size_t headerStart = static_cast<const char*>(lineEnd) - text + 2;

    Utils::HttpHeaderField headers[maxHeaders];
    // Goes in as the capacity of the array and comes back as the number of headers read.
    std::size_t count = maxHeaders;
    Utils::parseHttpHeaderBlock(text + headerStart, length - headerStart, headers, &count, 0);
    // When a header is repeated, the later one overwrites the earlier.
    for (std::size_t i = 0; i < count && i < maxHeaders; ++i) {
        const Utils::HttpHeaderField& field = headers[i];
        if (namedAs(field, "X-MIROLAN-ID"))
            notify.deviceId = std::string_view(field.value, field.valueLength);
        else if (namedAs(field, "X-MIROLAN-CV"))
            notify.configurationVersion = leadingNumber(field.value, field.valueLength);
        else if (namedAs(field, "LOCATION"))
            notify.location = std::string_view(field.value, field.valueLength);
        else if (namedAs(field, "CACHE-CONTROL"))
            readMaxAge(field.value, field.valueLength, notify.maxAgeSecs);
    }
    // A max-age below 1 gives 900 seconds, one of 1800 stays 1800. Set ahead of the checks, so
    // refused messages carry it too.
    notify.validitySecs = notify.maxAgeSecs >= 1 ? notify.maxAgeSecs : defaultValiditySecs;
    if (notify.configurationVersion <= 0 || notify.deviceId.empty() || notify.location.empty()) {
        notify.outcome = SsdpNotify::incomplete;
        return notify;
    }
    if (notify.deviceId.size() > SsdpNotify::maxDeviceIdLength
        || notify.location.size() > SsdpNotify::maxLocationLength) {
        notify.outcome = SsdpNotify::fieldTooLong;
        return notify;
    }
    // Comes last, so a foreign location is reported only for a message that is complete and within
    // the length limits.
    notify.outcome =
        locationOnSender(notify.location, sender, senderLength) ? SsdpNotify::accepted : SsdpNotify::foreignLocation;
    return notify;
}

CistechAnnouncement readCistechAnnouncement(const unsigned char* bytes, std::size_t length, const unsigned char* sender,
                                            std::size_t senderLength)
{
    CistechAnnouncement announcement;
    if (bytes == nullptr || length < cistechMinimumLength
        || std::memcmp(bytes + cistechNameOffset, cistechName, sizeof(cistechName)) != 0)
        return announcement;

    const char* text = reinterpret_cast<const char*>(bytes);
    std::string_view fields[3];
    std::size_t at = cistechFieldsOffset;
    // Cuts at a hyphen, a double quote or a NUL: lobby-east-5004 gives the name lobby, the address
    // east and the port text 5004. A hyphen inside a name would therefore shift the later fields.
    for (std::string_view& field : fields) {
        if (at >= length)
            continue; // begins at or past the end: empty
        std::size_t end = at;
        while (end < length && text[end] != '-' && text[end] != '"' && text[end] != '\0')
            ++end;
        // This limit is also what lets the port text fit its buffer below.
        if (end - at > CistechAnnouncement::maxFieldLength) {
            announcement.outcome = CistechAnnouncement::fieldTooLong;
            return announcement;
        }
        field = std::string_view(text + at, end - at);
        at = end + 1;
    }
    announcement.name = fields[0];
    announcement.address = fields[1];

    char portText[CistechAnnouncement::maxFieldLength + 1];
    // A field that was never reached has a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (!fields[2].empty())
        std::memcpy(portText, fields[2].data(), fields[2].size());
    portText[fields[2].size()] = '\0';
    unsigned port = 0;
    // Port text that is no number or lies above 65535 becomes 0; the announcement is still
    // accepted, with that 0 in its asset id.
    announcement.port = Utils::parseUnsigned(portText, &port) && port <= 65535 ? static_cast<int>(port) : 0;

    // Runs after the fields are filled, so an announcement refused for its sender still carries
    // name, address and port.
    switch (senderIpv4(sender, senderLength, announcement.sender)) {
    case Sender::missing:
        announcement.outcome = CistechAnnouncement::noSender;
        return announcement;
    case Sender::notIpv4:
        announcement.outcome = CistechAnnouncement::senderNotIpv4;
        return announcement;
    case Sender::ipv4:
        break;
    }
    std::string id;
    // The 24 covers three separators, up to five port digits and a dotted address of up to 15
    // characters.
    id.reserve(fields[0].size() + fields[1].size() + 24);
    id.append(fields[0]).append("|").append(fields[1]).append("|").append(std::to_string(announcement.port));
    // With the sender in the hashed text, the same announcement from two hosts gives two asset
    // ids, while a repeat from one host gives the same id again.
    id.append("@").append(announcement.sender);
    announcement.assetId = Crypto::md5Hex(id);
    announcement.outcome = CistechAnnouncement::accepted;
    return announcement;
}

} // namespace DiscoveryDatagrams
