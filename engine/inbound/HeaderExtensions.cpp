/*
 * Builds and reads the header extensions that RTP packets carry here: the talker header (flags,
 * priority and optional fields), and the blob routing header with its source and target ids.
 * prepareAlias makes the alias field that buildEngineHeaderExtension packs, and
 * parseEngineHeaderExtension undoes both. unwrapTalkerHeader turns a talker header sent as a
 * blob's payload back into an RTP packet of the plain kind. The remaining functions answer small
 * questions about a packet, log it, or walk a compound RTCP datagram for its SSRC and CNAME. No
 * state is kept between calls; scanRtcp's running values belong to its caller.
 */
#include "engine/inbound/HeaderExtensions.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/packets/RtpPacket.hpp"

namespace HeaderExtensions {

namespace {

constexpr const char* kTag = "Group";

// Must agree with the order and sizes used by the builder and the parser below: 16 for the alias,
// 16 for the node id, 2 for the tag and 4 for the id, so 38 with all four flags set.
std::size_t optionalFieldsLength(std::uint8_t extensionFlags)
{
    return ((extensionFlags & hasAlias) ? aliasLength : 0) + ((extensionFlags & hasNodeId) ? nodeIdLength : 0)
           + ((extensionFlags & hasSubChannelTag) ? 2 : 0) + ((extensionFlags & hasTxId) ? 4 : 0);
}

} // namespace

// Blank-pads the text to 16 bytes. With a specializer the layout is text, a zero byte, then two
// bytes high byte first: "ABC" with 0x0120 gives ABC, 00, 01, 20 and ten blanks.
void prepareAlias(const char* text, bool withSpecializer, std::uint16_t specializer, unsigned char out[aliasLength])
{
    std::memset(out, ' ', aliasLength);
    // Three bytes are held back for the zero and the specializer, so even a text cut at 13 leaves
    // them inside the field.
    const std::size_t room = withSpecializer ? aliasLength - 3 : aliasLength;
    std::size_t n = 0;
    if (text != nullptr) {
        while (n < room && text[n] != '\0') {
            out[n] = static_cast<unsigned char>(text[n]);
            ++n;
        }
    }
    if (withSpecializer) {
        out[n] = 0;
        Utils::writeBigEndian16(out + n + 1, specializer);
    }
}

// Writes a 4-byte fixed part, then the flagged fields in the order alias, node id, tag, id, and
// returns the length without padding. The caller must provide room for up to 42 bytes. A flagged
// field whose pointer is null is still written, as zeros, so that the later ones keep their
// places.
std::size_t buildEngineHeaderExtension(std::uint16_t flags, std::uint8_t priority, std::uint8_t extensionFlags,
                                       unsigned char* out, const unsigned char* alias, const unsigned char* nodeId,
                                       std::uint16_t subChannelTag, std::uint32_t txId)
{
    Utils::writeBigEndian16(out, flags);
    out[2] = priority;
    out[3] = extensionFlags;
    std::size_t pos = 4;
    if (extensionFlags & hasAlias) {
        unsigned char* field = out + pos;
        std::memset(field, 0, aliasLength);
        if (alias != nullptr) {
            std::size_t textEnd = 0;
            // The first zero byte ends the text; an alias that fills the field has none, so the
            // length bounds the search.
            while (textEnd < aliasLength && alias[textEnd] != 0) {
                ++textEnd;
            }
            // Trailing blanks go from the text only: the specializer behind the zero byte may well
            // end in 0x20 and must reach the receivers intact. The first byte always stays.
            std::size_t textLength = textEnd;
            while (textLength > 1 && alias[textLength - 1] == ' ') {
                --textLength;
            }
            std::memcpy(field, alias, textLength);
            // The specializer is read behind the original zero but written behind the trimmed
            // text: "AB", two blanks, 00, 01, 20 becomes AB, 00, 01, 20. The cleared field
            // supplies the zero between them.
            if ((flags & flagRxMuteSpc) && textEnd < aliasLength) {
                // A zero near the end of the field leaves fewer than two bytes to copy; the limit
                // keeps the read inside the alias.
                const std::size_t available = aliasLength - 1 - textEnd;
                const std::size_t count = available < 2 ? available : 2;
                std::memcpy(field + textLength + 1, alias + textEnd + 1, count);
            }
        }
        pos += aliasLength;
    }
    if (extensionFlags & hasNodeId) {
        if (nodeId != nullptr) {
            std::memcpy(out + pos, nodeId, nodeIdLength);
        } else {
            std::memset(out + pos, 0, nodeIdLength);
        }
        pos += nodeIdLength;
    }
    if (extensionFlags & hasSubChannelTag) {
        Utils::writeBigEndian16(out + pos, subChannelTag);
        pos += 2;
    }
    if (extensionFlags & hasTxId) {
        Utils::writeBigEndian32(out + pos, txId);
        pos += 4;
    }
    return pos;
}

// Returns 1 and sets out.valid when the packet carries a talker header, else 0. out is reset
// first, so a refused packet leaves no values from an earlier one.
int parseEngineHeaderExtension(const unsigned char* packet, std::size_t length, TalkerHeader& out)
{
    out = TalkerHeader{};
    RtpHeaderInfo info;
    // The fixed part needs 4 bytes, and all fields together take 42, which padding to whole words
    // makes 44.
    if (!RtpPacket::parseHeader(packet, length, info) || info.version != 2 || !info.hasExtension
        || info.extensionProfile != RtpPacket::kTalkerExtensionProfile || info.extensionLength < 4
        || info.extensionLength > 44) {
        return 0;
    }
    const unsigned char* body = info.extensionBody;
    std::uint8_t extensionFlags = body[3];
    // Older senders announced the alias only by the extension's length.
    if (extensionFlags == 0 && info.extensionLength >= 20) {
        extensionFlags = hasAlias;
    }
    // Fields flagged beyond the announced length would be read from the payload: no header.
    if (4 + optionalFieldsLength(extensionFlags) > info.extensionLength) {
        return 0;
    }
    out.flags = Utils::readBigEndian16(body);
    out.priority = body[2];
    out.extensionFlags = extensionFlags;
    std::size_t pos = 4;
    if (extensionFlags & hasAlias) {
        const unsigned char* a = body + pos;
        // Stays at 16 when no zero byte is found, which means the whole field is text and there is
        // no specializer.
        std::size_t zero = aliasLength;
        for (std::size_t i = 0; i < aliasLength; ++i) {
            if (a[i] == 0) {
                zero = i;
                break;
            }
        }
        std::memcpy(out.alias, a, aliasLength);
        if (zero < aliasLength) {
            out.hasSpecializer = true;
            std::uint16_t spc = 0;
            // Each specializer byte is read only if it still lies in the field: a zero at index 14
            // leaves just the high byte, and one at index 15 leaves the value 0.
            if (zero + 1 < aliasLength) {
                spc = static_cast<std::uint16_t>(a[zero + 1] << 8);
            }
            if (zero + 2 < aliasLength) {
                spc = static_cast<std::uint16_t>(spc | a[zero + 2]);
            }
            out.specializer = spc;
            // The zero, the specializer and what follows become blanks, so the alias has the same
            // padded form however it was sent, and can be compared over all 16 bytes.
            std::memset(out.alias + zero, ' ', aliasLength - zero);
        }
        pos += aliasLength;
    } else {
        // A header without an alias gives 16 blanks rather than zeros.
        std::memset(out.alias, ' ', aliasLength);
    }
    if (extensionFlags & hasNodeId) {
        std::memcpy(out.nodeId, body + pos, nodeIdLength);
        pos += nodeIdLength;
    }
    if (extensionFlags & hasSubChannelTag) {
        out.subChannelTag = Utils::readBigEndian16(body + pos);
        pos += 2;
    }
    if (extensionFlags & hasTxId) {
        out.txId = Utils::readBigEndian32(body + pos);
    }
    out.valid = true;
    return 1;
}

// Returns 2 on success, distinct from the talker parser's 1, and 0 otherwise. The body is version,
// reserved byte, payload type and two 16-byte ids: 35 bytes, padded to the 36 demanded here.
int parseBlobHeaderExtension(const unsigned char* packet, std::size_t length, BlobRoutingHeader& out)
{
    out = BlobRoutingHeader{};
    RtpHeaderInfo info;
    if (!RtpPacket::parseHeader(packet, length, info) || info.version != 2 || !info.hasExtension
        || info.extensionProfile != RtpPacket::kBlobExtensionProfile || info.extensionLength != 36
        || info.extensionBody[0] != blobRoutingVersion) {
        return 0;
    }
    const unsigned char* body = info.extensionBody;
    out.reserved = body[1];
    out.payloadType = body[2];
    std::memcpy(out.sourceId, body + 3, nodeIdLength);
    std::memcpy(out.targetId, body + 3 + nodeIdLength, nodeIdLength);
    out.valid = true;
    return 2;
}

// The counterpart of parseBlobHeaderExtension. The reserved byte, the final padding byte and any
// id passed as null stay zero from the clearing.
void buildBlobRoutingBody(std::uint8_t payloadType, const unsigned char* sourceId, const unsigned char* targetId,
                          unsigned char out[blobRoutingBodyLength])
{
    std::memset(out, 0, blobRoutingBodyLength);
    out[0] = blobRoutingVersion;
    out[2] = payloadType;
    if (sourceId != nullptr) {
        std::memcpy(out + 3, sourceId, nodeIdLength);
    }
    if (targetId != nullptr) {
        std::memcpy(out + 3 + nodeIdLength, targetId, nodeIdLength);
    }
}

// Tells three cases apart: notWrapped for a packet that is no wrapped talker header, refused for
// one whose length does not fit, and rebuilt with the new packet in out. outLength is 0 except
// when rebuilt.
WrappedTalkerHeader unwrapTalkerHeader(const unsigned char* packet, std::size_t length, std::uint8_t blobPayloadType,
                                       unsigned char out[maxRebuiltWrapperLength], std::size_t& outLength)
{
    outLength = 0;
    RtpHeaderInfo info;
    BlobRoutingHeader blob;
    if (!RtpPacket::parseHeader(packet, length, info) || info.version != 2 || info.payloadType != blobPayloadType
        || parseBlobHeaderExtension(packet, length, blob) != 2 || blob.payloadType != '*'
        || length - info.headerLength < 4) {
        return WrappedTalkerHeader::notWrapped;
    }
    const unsigned char* wrapper = packet + info.headerLength;
    const std::size_t wrapperLength = length - info.headerLength;
    // The first two payload bytes give the kind of wrapper; other kinds are left to the caller as
    // notWrapped.
    if (Utils::readBigEndian16(wrapper) != 1) {
        return WrappedTalkerHeader::notWrapped;
    }
    // Ten bytes come before the header body, so a valid wrapper holds 1 to 46 body bytes. The
    // upper limit also bounds what is written to out: 16 + 48 = 64 bytes.
    if (wrapperLength < 11 || wrapperLength > 56) {
        return WrappedTalkerHeader::refused;
    }
    const std::size_t bodyLength = wrapperLength - 10;
    // An RTP extension is counted in 32-bit words, so the body is rounded up: 38 bytes become 40,
    // sent as 10 words. The added bytes are zero from the clearing below.
    const std::size_t paddedLength = (bodyLength + 3) / 4 * 4;
    std::memset(out, 0, maxRebuiltWrapperLength);
    // RTP version 2 with the extension bit set. Sequence number and timestamp, bytes 2 to 7, stay
    // zero.
    out[0] = 0x90;
    // Sets the marker bit and keeps the low seven bits of the wrapper's 16-bit field as the
    // payload type.
    out[1] = static_cast<unsigned char>(0x80 | (Utils::readBigEndian16(wrapper + 8) & 0x7f));
    // Bytes 4 to 7 of the wrapper land in the SSRC field of the rebuilt RTP header.
    std::memcpy(out + 8, wrapper + 4, 4);
    Utils::writeBigEndian16(out + 12, RtpPacket::kTalkerExtensionProfile);
    Utils::writeBigEndian16(out + 14, static_cast<std::uint16_t>(paddedLength / 4));
    std::memcpy(out + 16, wrapper + 10, bodyLength);
    outLength = 16 + paddedLength;
    return WrappedTalkerHeader::rebuilt;
}

bool isValidRtpPacket(const unsigned char* packet, std::size_t length)
{
    RtpHeaderInfo info;
    return RtpPacket::parseHeader(packet, length, info) && info.version == 2;
}

// An unreadable packet counts as all header, so length minus the result leaves an empty payload.
std::size_t rtpHeaderLength(const unsigned char* packet, std::size_t length)
{
    RtpHeaderInfo info;
    return RtpPacket::parseHeader(packet, length, info) ? info.headerLength : length;
}

// Takes the bare extension body, not a packet: the flags are its first two bytes. Null or fewer
// than 4 bytes count as no end.
bool talkerHeaderHasEnd(const unsigned char* body, std::size_t length)
{
    return body != nullptr && length >= 4 && (Utils::readBigEndian16(body) & flagEnd) != 0;
}

// Maps RTP telephone event codes to keys: 0 to 9 are the digits, 10 is '*', 11 is '#', and 12 to
// 15 are A to D.
char telephoneEventCharacter(std::uint8_t code)
{
    static constexpr char kCharacters[] = "0123456789*#ABCD";
    return code < 16 ? kCharacters[code] : '?';
}

void logPacket(const void* group, const char* groupId, const char* direction, const unsigned char* packet,
               std::size_t length)
{
    ILogger* logger = getLogger();
    // Checked before any parsing, so packets cost next to nothing here while debug logging is off.
    if (!logger->isLevelEnabled(ILogger::levelDebug)) {
        return;
    }
    RtpHeaderInfo info;
    if (!RtpPacket::parseHeader(packet, length, info) || info.version != 2) {
        logger->d(kTag, "{%p} %s %s size=%zu (non-RTP/blob)", group, groupId, direction, length);
        return;
    }
    logger->d(kTag, "{%p} %s %s size=%zu ssrc=%u seq=%u ts=%u pt=%u marker=%d payload=%zu%s", group, groupId, direction,
              length, info.ssrc, info.sequence, info.timestamp, info.payloadType, info.marker ? 1 : 0,
              length - info.headerLength, info.hasExtension ? " hdrExt" : "");
    TalkerHeader th;
    if (parseEngineHeaderExtension(packet, length, th) != 1) {
        return;
    }
    // The parsed alias has no terminator, so it is copied with one before it is printed as a
    // string.
    char alias[aliasLength + 1];
    std::memcpy(alias, th.alias, aliasLength);
    alias[aliasLength] = '\0';
    char nodeId[2 * nodeIdLength + 1];
    for (std::size_t i = 0; i < nodeIdLength; ++i) {
        // Each call writes two digits and a terminator, which the next call overwrites; the last
        // one fills the extra byte of the buffer.
        std::snprintf(nodeId + 2 * i, 3, "%02X", th.nodeId[i]);
    }
    const std::uint16_t f = th.flags;
    const std::uint8_t x = th.extensionFlags;
    logger->d(kTag,
              "{%p} %s %s ostrelHdrExt flags=0x%04X [%s%s%s%s%s%s%s] priority=%u xtnFlags=0x%02X [%s%s%s%s] "
              "alias='%s' nodeId=%s subTag=0x%04X txId=0x%08X aliasSpc=%s spc=%u",
              group, groupId, direction, f, (f & flagEmergency) ? "emergency " : "", (f & flagEnd) ? "end " : "",
              (f & flagAuto) ? "auto " : "", (f & flagStickyTid) ? "stickyTid " : "",
              (f & flagTidInvalidated) ? "tidInvalidated " : "", (f & flagRxMuteSpc) ? "rxMuteSpc " : "",
              (f & flagStart) ? "start " : "", th.priority, x, (x & hasAlias) ? "alias " : "",
              (x & hasNodeId) ? "nodeId " : "", (x & hasSubChannelTag) ? "subTag " : "", (x & hasTxId) ? "txId " : "",
              alias, nodeId, th.subChannelTag, th.txId, th.hasSpecializer ? "true" : "false", th.specializer);
}

// Walks the RTCP packets in a datagram and returns false if one has a wrong version or overruns
// it. startSsrc stands until a description packet names another SSRC. lastCname and scan are
// written only after the whole walk succeeds, so a false return leaves both as they were.
bool scanRtcp(const unsigned char* datagram, std::size_t length, std::uint32_t startSsrc, std::string& lastCname,
              RtcpScan& scan)
{
    RtcpScan result;
    result.ssrc = startSsrc;
    std::string cname = lastCname;
    std::size_t offset = 0;
    // The offset never passes the length, because each packet is checked against the remainder
    // first, so the subtraction cannot wrap. One to three bytes left at the end are ignored.
    while (datagram != nullptr && length - offset >= 4) {
        const unsigned char* p = datagram + offset;
        const std::size_t words = Utils::readBigEndian16(p + 2);
        // RTCP gives the length in 32-bit words minus one: 6 means 28 bytes. The result is at
        // least 4, so the walk always moves on.
        const std::size_t packetLength = 4 * (words + 1);
        if ((p[0] >> 6) != 2 || packetLength > length - offset) {
            return false;
        }
        // 202 is the RTCP source description packet; other types are stepped over by their length.
        if (p[1] == 202) {
            // Chunk: SSRC, then items of type, length, text; all of it inside this packet.
            if (packetLength >= 8) {
                result.ssrc = Utils::readBigEndian32(p + 4);
            }
            // A text longer than its packet marks the scan invalid but does not stop it. In a
            // 28-byte packet, at most 18 bytes of text fit behind the 10 before it.
            if (packetLength < 10 || static_cast<std::size_t>(p[9]) > packetLength - 10) {
                result.valid = false;
            } else if (p[8] == 1) {
                // Item type 1 is the CNAME. Only the first item of the first chunk is looked at,
                // and a later description packet in the same datagram overrides this name.
                cname.assign(reinterpret_cast<const char*>(p + 10), p[9]);
                result.cnameRead = true;
            }
        }
        offset += packetLength;
    }
    lastCname = cname;
    scan = result;
    return true;
}

} // namespace HeaderExtensions
