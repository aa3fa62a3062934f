// The SAP/SDP side of the discovery manager: the engine's own groups announced to other nodes,
// and other nodes' announcements checked and kept as discovered groups.
//
// Datagram: flags 0x20, 0, authentication length 0, CRC-16/CCITT-FALSE of the text (big-endian),
// the IPv4 SAP address, the payload type with its NUL (29 bytes), then the text: one line per
// group, "t=0 0", the node id, the tool text and a SHA-256 digest over a fixed seed and every other
// line, each line ended by CR LF.
#include "engine/discovery/DiscoveryManager.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/discovery/DiscoveryState.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/crypto/Digester.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "DiscoveryManager";
// Flags (1), zero byte (1), authentication length (1), CRC (2) and IPv4 address (4). The CRC thus
// starts at byte 3, the address at byte 5 and the payload type at byte 9.
constexpr std::size_t sapHeaderBytes = 9;
constexpr std::size_t groupLineBytes = 128; // a longer line is cut after 127 characters
constexpr std::size_t payloadTypeBytes = 29; // the type text and its NUL
// The 15 characters of "a=ostreldigest:", 64 hex digits for a SHA-256, and CR LF: 81 bytes.
constexpr std::size_t digestLineBytes = 15 + 64 + 2;

constexpr const char* groupPrefix = "a=ostrelgroup:";
constexpr const char* nodePrefix = "a=ostrelnode:";
constexpr const char* toolPrefix = "a=tool:";
constexpr const char* digestPrefix = "a=ostreldigest:";

using Lock = std::lock_guard<std::recursive_mutex>;

// Works on a piece of a datagram that has no terminating NUL, so the length is tested before the
// bytes are compared.
bool startsWith(const char* text, std::size_t length, const char* prefix)
{
    const std::size_t n = std::strlen(prefix);
    return length >= n && std::memcmp(text, prefix, n) == 0;
}

// Changes ASCII letters only and does not depend on the locale, so that nodes with different
// settings derive the same upper-case id. Bytes of a UTF-8 sequence pass unchanged.
char upperAscii(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equalsIgnoringCase(const std::string& a, const std::string& b)
{
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return upperAscii(x) == upperAscii(y); });
}

// A space or a control byte in a text of a group line would split the line or start a new one.
bool fitsInGroupLine(const std::string& text)
{
    // The cast matters where char is signed: without it the bytes of a UTF-8 text would be
    // negative and count as control characters. An empty text passes, so an empty id needs its own
    // test in advertiseGroup.
    return std::none_of(text.begin(), text.end(),
                        [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; });
}

// Returns 0 for a text that does not parse or is over 65535, and parseGroupLine takes 0 as "no
// port": "5004" gives 5004, "70000" gives 0.
int portOf(const std::string& token)
{
    unsigned value = 0;
    if (!Utils::parseUnsigned(token.c_str(), &value) || value > 65535)
        return 0;
    return static_cast<int>(value);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Advertised groups

void DiscoveryManager::advertiseGroup(const std::string& id, int32_t type, const std::string& rxAddress, int32_t rxPort,
                                      const std::string& txAddress, int32_t txPort)
{
    getLogger()->d(logTag, "{%p} advertiseGroup %s", static_cast<void*>(this), id.c_str());
    if (id.empty() || !fitsInGroupLine(id) || !fitsInGroupLine(rxAddress) || !fitsInGroupLine(txAddress)) {
        getLogger()->w(logTag,
                       "{%p} advertiseGroup %s refused: an empty id, or a space or control character in "
                       "the id or an address",
                       static_cast<void*>(this), id.c_str());
        return;
    }
    Lock lock(state.lock());
    // The first registration stands: a second call with the same id changes neither addresses nor
    // schedule. To change a group, it has to be unadvertised first.
    if (advertised.count(id) != 0)
        return;
    getLogger()->d(logTag, "{%p} advertiseGroup adding %s", static_cast<void*>(this), id.c_str());
    AdvertisedGroup row;
    row.type = type;
    row.rxAddress = rxAddress;
    row.rxPort = rxPort;
    row.txAddress = txAddress;
    row.txPort = txPort;
    const int64_t now = Utils::getMonotonicMs();
    const ConfigurationObjects::Advertising& ssdp = configuration.ssdp.advertising;
    // The interval is copied into the row, so the settings in force when the group was added stay
    // with it. The first announcement already waits a randomized interval, which spreads groups
    // that are added together.
    if (configuration.ssdp.enabled && ssdp.enabled && ssdp.intervalMs > 0) {
        row.ssdpIntervalMs = ssdp.intervalMs;
        row.nextSsdpMs = now + randomizedAdvertisingInterval(row.ssdpIntervalMs);
    }
    const ConfigurationObjects::Advertising& sap = configuration.sap.advertising;
    if (configuration.sap.enabled && sap.enabled && sap.intervalMs > 0) {
        row.sapIntervalMs = sap.intervalMs;
        row.nextSapMs = now + randomizedAdvertisingInterval(row.sapIntervalMs);
    }
    advertised.emplace(id, std::move(row));
}

void DiscoveryManager::unadvertiseGroup(const std::string& id)
{
    getLogger()->d(logTag, "{%p} unadvertiseGroup %s", static_cast<void*>(this), id.c_str());
    Lock lock(state.lock());
    if (advertised.erase(id) != 0)
        getLogger()->d(logTag, "{%p} unadvertiseGroup removed %s", static_cast<void*>(this), id.c_str());
}

bool DiscoveryManager::isAdvertising(const std::string& id) const
{
    Lock lock(state.lock());
    return advertised.count(id) != 0;
}

// Collects the SAP lines that are due at now; sendSapAdverts packs them into datagrams. It walks
// the table without locking, so the caller must hold the discovery lock.
void DiscoveryManager::scheduleAdverts(int64_t now, std::vector<std::string>& sapLines)
{
    for (auto& [id, row] : advertised) {
        if (row.sapIntervalMs > 0 && now >= row.nextSapMs) {
            row.lastSapMs = now;
            // Counted from now and not from the missed due time, so a late pass sends one
            // announcement and does not catch up on the ones it missed.
            row.nextSapMs = now + randomizedAdvertisingInterval(row.sapIntervalMs);
            char line[groupLineBytes];
            if (row.rxAddress == row.txAddress && row.rxPort == row.txPort)
                std::snprintf(line, sizeof(line), "a=ostrelgroup:%s %d %s %d", id.c_str(), row.type,
                              row.rxAddress.c_str(), row.rxPort);
            else
                std::snprintf(line, sizeof(line), "a=ostrelgroup:%s %d, %s %d %s %d", id.c_str(), row.type,
                              row.rxAddress.c_str(), row.rxPort, row.txAddress.c_str(), row.txPort);
            sapLines.emplace_back(line);
        }
        if (row.ssdpIntervalMs > 0 && now >= row.nextSsdpMs) {
            row.lastSsdpMs = now;
            row.nextSsdpMs = now + randomizedAdvertisingInterval(row.ssdpIntervalMs);
            getLogger()->d(logTag, "advertising group %s on ssdp", id.c_str());
        }
    }
}

// Many groups do not fit one datagram: they are spread over as many as they need, each a complete
// announcement with its own trailer and digest, so that a receiver checks each on its own.
void DiscoveryManager::sendSapAdverts(const std::vector<std::string>& groupLines, const std::string& nodeText,
                                      const std::string& toolCopy)
{
    if (!sapConnection)
        return; // the schedule has moved on; there is nowhere to send
    // The bytes that every datagram needs besides its group lines, reserved before the batches are
    // filled: 7 for "t=0 0" with its line end and 81 for the digest line. A node text of 38
    // characters adds 13 + 38 + 2 = 53, which makes 141. A line added to the trailer in
    // sendSapDatagram must be counted here too.
    std::size_t trailer = std::strlen("t=0 0\r\n") + digestLineBytes;
    if (!nodeText.empty())
        trailer += std::strlen(nodePrefix) + nodeText.size() + 2;
    if (!toolCopy.empty())
        trailer += std::strlen(toolPrefix) + toolCopy.size() + 2;
    // The comparison comes before the subtraction because the sizes are unsigned: a trailer larger
    // than the datagram would otherwise wrap around to a huge room.
    const std::size_t room =
        maxSapDatagramBytes > sapTextOffset + trailer ? maxSapDatagramBytes - sapTextOffset - trailer : 0;
    std::vector<const std::string*> batch;
    std::size_t used = 0;
    for (const std::string& line : groupLines) {
        const std::size_t size = line.size() + 2;
        // The test for an empty batch lets a line that is larger than the room go out alone;
        // without it an empty datagram would be sent first. With a room of 0, each line gets its
        // own datagram.
        if (!batch.empty() && used + size > room) {
            sendSapDatagram(batch, nodeText, toolCopy);
            batch.clear();
            used = 0;
        }
        // The batch holds pointers into groupLines, which must therefore stay unchanged until the
        // last datagram is built.
        batch.push_back(&line);
        used += size;
    }
    // Sends the rest that did not fill a datagram. The result is not used: a batch that found no
    // packet is not repeated, and its groups wait for their next scheduled time.
    if (!batch.empty())
        sendSapDatagram(batch, nodeText, toolCopy);
}

// Builds one complete announcement and hands it to the SAP connection. The text comes first,
// because the CRC in the header covers all of it, the digest line included. Returns false only if
// no packet could be had; the connection must exist, which sendSapAdverts has checked.
bool DiscoveryManager::sendSapDatagram(const std::vector<const std::string*>& groupLines, const std::string& nodeText,
                                       const std::string& toolCopy)
{
    std::vector<std::string> lines;
    lines.reserve(groupLines.size() + 3);
    for (const std::string* line : groupLines)
        lines.push_back(*line);
    lines.emplace_back("t=0 0");
    if (!nodeText.empty())
        lines.push_back(nodePrefix + nodeText);
    if (!toolCopy.empty())
        lines.push_back(toolPrefix + toolCopy);

    Crypto::Digester digester;
    bool digesting = digester.init() && digester.update(sapDigestSeed, std::strlen(sapDigestSeed));
    if (!digesting)
        getLogger()->e(logTag, "could not setup digester for sap/sdp advert");
    std::string text;
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
        // The digest takes the line without its CR LF, in the order of sending. processSapPacket
        // feeds its digester in the same way, so a change here has to be made there as well.
        if (digesting)
            digesting = digester.update(line.data(), line.size());
    }
    // Added after the loop, as a digest cannot cover itself. If a digester step failed, the line
    // is left out and the datagram is still sent.
    if (digesting && digester.finalize())
        text += digestPrefix + digester.digestHex() + "\r\n";

    // The zero fill supplies the bytes that are not written below: bytes 1 and 2, the NUL after
    // the payload type, and the address if the configured text is not a valid IPv4 address.
    std::vector<unsigned char> datagram(sapTextOffset + text.size(), 0);
    datagram[0] = 0x20;
    const uint16_t crc = Utils::crc16Ccitt(text.data(), text.size());
    Utils::writeBigEndian16(datagram.data() + 3, crc);
    in_addr address{};
    if (inet_pton(AF_INET, configuration.sap.address.address.c_str(), &address) == 1)
        std::memcpy(&datagram[5], &address, 4);
    // One byte less than payloadTypeBytes is copied, because the NUL is already there from the
    // fill. The receiver compares the full 29 bytes, NUL included.
    std::memcpy(&datagram[sapHeaderBytes], sapPayloadType, payloadTypeBytes - 1);
    std::memcpy(&datagram[sapTextOffset], text.data(), text.size());

    // A missing allocator and an allocator that has no packet to give end in the same error below.
    IPooledPacket* packet =
        packetAllocator != nullptr ? packetAllocator->allocatePacket(IPooledPacket::kBlob) : nullptr;
    if (packet == nullptr) {
        getLogger()->e(logTag, "could not allocate a packet for sap/sdp advert");
        return false;
    }
    packet->assign(datagram.data(), datagram.size());
    sapConnection->send(packet);
    getLogger()->d(logTag, "sending sap/sdp advert \n%s", text.c_str());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Received announcements

bool DiscoveryManager::processSapPacket(ReferencedBuffer* buffer)
{
    // A missing buffer is reported like a packet that is too short, so the caller sees the same
    // false.
    if (buffer == nullptr)
        return refuse(warnSapTooSmall, "{%p} inbound sap packet is too small");
    return processSapPacket(buffer->data(), buffer->size());
}

void DiscoveryManager::parseGroupLine(const char* text, std::size_t length, ReceivedGroup& group)
{
    group = ReceivedGroup();
    std::size_t position = 0;
    int index = 0;
    std::string token;
    while (position < length) {
        const char* space = static_cast<const char*>(std::memchr(text + position, ' ', length - position));
        const std::size_t end = space != nullptr ? static_cast<std::size_t>(space - text) : length;
        if (end == position)
            break; // two spaces in a row end the line
        // Only the id and the addresses are kept as text, so only they are limited, and before the
        // token is copied. The half-filled group is marked, and the caller drops it.
        if ((index == 0 || index == 2 || index == 4) && end - position > maxPeerFieldBytes) {
            group.tooLong = true;
            return;
        }
        token.assign(text + position, end - position);
        switch (index) {
        case 0:
            // Ids are kept upper-cased, so announcements that differ only in the case of the id
            // share one row of the discovered table.
            for (char& c : token)
                c = upperAscii(c);
            group.id = token;
            break;
        case 1: {
            // Removes the comma of the long form, "1," becoming "1". back() is allowed because an
            // empty token has already ended the loop.
            if (token.back() == ',')
                token.pop_back();
            int type = 0;
            group.type = Utils::parseInt(token.c_str(), &type) ? type : 0;
            break;
        }
        case 2:
            group.rxAddress = token;
            break;
        case 3:
            group.rxPort = portOf(token);
            break;
        case 4:
            group.txAddress = token;
            break;
        case 5:
            group.txPort = portOf(token);
            break;
        // Further tokens are logged and skipped, so a line with more fields than these six still
        // yields its group.
        default: {
            uint64_t heldBack = 0;
            if (throttle(warnSapExtraTokens, &heldBack))
                getLogger()->w(logTag, "{%p} sap group advert extended beyond understood tokens [%.*s]",
                               static_cast<void*>(this), static_cast<int>(std::min<std::size_t>(length, 256)), text);
            break;
        }
        }
        ++index;
        // Steps over the space. After the last token this lies past the length, which ends the
        // loop.
        position = end + 1;
    }
    // The short form names one address pair that serves both directions. The pair is replaced as a
    // whole: a transmit address without a usable port gives way to the receive address and port.
    if (group.txAddress.empty() || group.txPort == 0) {
        group.txAddress = group.rxAddress;
        group.txPort = group.rxPort;
    }
}

// Checks the header, then reads the lines, and passes the groups on only after the node line and
// the digest were looked at. Until then they wait in a local list, so a refused packet leaves the
// tables alone. True means the announcement was taken, even if no usable group was in it.
bool DiscoveryManager::processSapPacket(const unsigned char* bytes, std::size_t length)
{
    if (bytes == nullptr || length < sapHeaderBytes)
        return refuse(warnSapTooSmall, "{%p} inbound sap packet is too small");
    const unsigned char flags = bytes[0];
    // The upper three bits hold the version, which must be 1. Together with the tests below, only
    // a flags byte of exactly 0x20 gets through; the bits are tested one by one so that each
    // refusal has its own message.
    if ((flags & 0xE0) != 0x20)
        return refuse(warnSapVersion, "{%p} inbound sap packet has an invalid or unsupported version");
    if ((flags & 0x04) != 0)
        return refuse(warnSapAddressType, "{%p} inbound sap packet has an invalid or unsupported address type");
    if ((flags & 0x02) != 0)
        return refuse(warnSapReserved, "{%p} inbound sap packet has an invalid or unsupported 'reserved' field");
    if ((flags & 0x01) != 0)
        return refuse(warnSapMessageType, "{%p} inbound sap packet has an invalid or unsupported 'messageType' field");
    if ((flags & 0x10) != 0)
        return refuse(warnSapEncrypted, "{%p} inbound sap packet has an invalid or unsupported 'encrypted' field");
    if ((flags & 0x08) != 0)
        return refuse(warnSapCompressed, "{%p} inbound sap packet has an invalid or unsupported 'compressed' field");
    if (bytes[2] != 0)
        return refuse(warnSapAuthLength, "{%p} inbound sap packet has an invalid or unsupported 'auth_len' field");
    // The hash is only required to be non-zero here and is not recomputed; the digest line is what
    // the text is checked against.
    if (bytes[3] == 0 && bytes[4] == 0)
        return refuse(warnSapHash, "{%p} inbound sap packet has an invalid or unsupported 'hash' field");
    // Must precede the comparison of the payload type, which would otherwise read beyond a short
    // packet. At least one byte of text is required.
    if (length < sapTextOffset + 1)
        return refuse(warnSapSizeCheck, "{%p} inbound sap packet failed size check #1");
    if (std::memcmp(bytes + sapHeaderBytes, sapPayloadType, payloadTypeBytes) != 0)
        return refuse(warnSapPayloadType, "{%p} inbound sap packet has an invalid or unsupported payload mime type");

    const char* text = reinterpret_cast<const char*>(bytes + sapTextOffset);
    std::size_t textLength = length - sapTextOffset;
    // The text ends at the first NUL if there is one, otherwise with the datagram. It is not
    // NUL-terminated, so the parsing below goes by textLength.
    if (const void* nul = std::memchr(text, '\0', textLength))
        textLength = static_cast<std::size_t>(static_cast<const char*>(nul) - text);

    Crypto::Digester digester;
    bool digesting = digester.init() && digester.update(sapDigestSeed, std::strlen(sapDigestSeed));
    // Kept apart from digesting, which a failing update may still turn off in the loop: a digest
    // that broke off halfway must refuse the packet.
    const bool digestUsable = digesting;
    if (!digesting)
        getLogger()->e(logTag, "could not setup digester for sap/sdp advert");

    std::string senderNode;
    std::string receivedDigest;
    std::vector<ReceivedGroup> groups;
    std::size_t tooLong = 0;
    std::size_t position = 0;
    while (position < textLength) {
        std::size_t end = position;
        // A CR or an LF ends a line, so a CR LF leaves an empty line between the two, which is
        // skipped below. Texts with a lone LF are read as well.
        while (end < textLength && text[end] != '\r' && text[end] != '\n')
            ++end;
        const char* line = text + position;
        const std::size_t lineLength = end - position;
        position = end + 1;
        if (lineLength == 0)
            continue;
        // Lines that are not understood are digested too, because the sender's digest covers every
        // line but its own.
        if (digesting && !startsWith(line, lineLength, digestPrefix))
            digesting = digester.update(line, lineLength);
        if (startsWith(line, lineLength, "t=")) {
        } else if (startsWith(line, lineLength, toolPrefix)) {
            // Noted by the format, used by nobody.
        } else if (startsWith(line, lineLength, nodePrefix)) {
            // If the node line comes twice, the later one counts; the same holds for the digest
            // line.
            senderNode.assign(line + std::strlen(nodePrefix), lineLength - std::strlen(nodePrefix));
        } else if (startsWith(line, lineLength, digestPrefix)) {
            receivedDigest.assign(line + std::strlen(digestPrefix), lineLength - std::strlen(digestPrefix));
        } else if (startsWith(line, lineLength, groupPrefix)) {
            ReceivedGroup group;
            parseGroupLine(line + std::strlen(groupPrefix), lineLength - std::strlen(groupPrefix), group);
            if (group.tooLong)
                ++tooLong;
            else if (!group.id.empty())
                groups.push_back(std::move(group));
        } else {
            uint64_t heldBack = 0;
            if (throttle(warnSapUnderstood, &heldBack))
                getLogger()->w(logTag, "{%p} cannot understand sap/sdp [%.*s]", static_cast<void*>(this),
                               static_cast<int>(std::min<std::size_t>(lineLength, 256)), line);
        }
    }
    // Refused without a log line, unlike a digest that does not match.
    if (senderNode.empty())
        return false; // not an announcement of a node of this system
    if (digestUsable) {
        // The comparison is exact, so the sender's hex digits must have the case that digestHex
        // produces. A missing digest line leaves receivedDigest empty, which does not match
        // either.
        if (!digesting || !digester.finalize() || digester.digestHex() != receivedDigest)
            return refuse(warnSapDigest, "{%p} digest does not check out");
    }
    // A group with an oversized field is dropped alone; the others of the same announcement are
    // still accepted.
    if (tooLong != 0)
        logThrottled(warnSapFieldTooLong, ILogger::levelWarning,
                     "{%p} sap group advert: %zu group(s) refused, with an id or an address over %zu bytes",
                     static_cast<void*>(this), tooLong, maxPeerFieldBytes);
    if (!groups.empty())
        acceptGroups(groups);
    return true;
}

// Enters the groups of a checked announcement into the discovered table, reports them to the
// listener, and holds back our own announcements of the same groups. The lock covers the whole
// batch, listener calls included.
void DiscoveryManager::acceptGroups(const std::vector<ReceivedGroup>& groups)
{
    const int64_t now = Utils::getMonotonicMs();
    Lock lock(state.lock());
    const ConfigurationObjects::DiscoverySap& sap = configuration.sap;
    for (const ReceivedGroup& received : groups) {
        auto found = discovered.find(received.id);
        const bool isNew = found == discovered.end();
        if (isNew) {
            // Only a new id is refused by a full table. The loop goes on because later groups of
            // the batch may already have a row, whose deadline must still be renewed.
            if (discovered.size() >= maxTableRows) {
                uint64_t heldBack = 0;
                if (throttle(warnTableFull, &heldBack))
                    getLogger()->w(logTag,
                                   "{%p} discovered-groups table is full (%zu rows) - group [%s] refused "
                                   "(%llu more held back)",
                                   static_cast<void*>(this), discovered.size(), Utils::logExcerpt(received.id).c_str(),
                                   static_cast<unsigned long long>(heldBack));
                continue;
            }
            found = discovered.emplace(received.id, DiscoveredRow()).first;
            found->second.group.id = received.id;
        }
        DiscoveredRow& row = found->second;
        // The latest announcement wins: type and addresses are overwritten for a known group too,
        // and the JSON is built after that, so the listener gets the new values. An id that occurs
        // twice in a batch is reported as discovered, then as rediscovered.
        row.group.type = received.type;
        row.group.rx.address = received.rxAddress;
        row.group.rx.port = received.rxPort;
        row.group.tx.address = received.txAddress;
        row.group.tx.port = received.txPort;
        row.json = row.group.serialize(-1);
        // Each announcement renews the lifetime: at now = 100000 with a timeout of 30000 the row
        // is due at 130000.
        row.deadline = now + sap.ageTimeoutMs;
        if (isNew) {
            getLogger()->d(logTag, "{%p} discovered group [%s]", static_cast<void*>(this),
                           Utils::logExcerpt(received.id).c_str());
            if (listener != nullptr)
                listener->onGroupDiscovered(received.id.c_str(), row.json.c_str());
        } else {
            getLogger()->d(logTag, "{%p} rediscovered group [%s]", static_cast<void*>(this),
                           Utils::logExcerpt(received.id).c_str());
            if (listener != nullptr)
                listener->onGroupRediscovered(received.id.c_str(), row.json.c_str());
        }
        if (sap.advertising.alwaysAdvertise)
            continue;
        // Another node announces it already: ours waits a fresh random delay. Ids are announced
        // upper-cased, so ours are matched ignoring case.
        for (auto own = advertised.lower_bound(received.id);
             own != advertised.end() && equalsIgnoringCase(own->first, received.id); ++own) {
            // A group without a SAP schedule has no announcement to put off.
            if (own->second.sapIntervalMs <= 0)
                continue;
            getLogger()->d(logTag,
                           "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                           static_cast<void*>(this), own->first.c_str());
            own->second.lastOtherSapMs = now;
            // Each announcement heard pushes ours back again. As long as the other node repeats
            // before our random delay runs out, ours is not sent; once it falls silent,
            // scheduleAdverts takes over at this time.
            own->second.nextSapMs = now + randomizedAdvertisingInterval(own->second.sapIntervalMs);
        }
    }
}
