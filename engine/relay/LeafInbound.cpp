// What the relay server sends the link: every message, from the connection or the UDP side path,
// is handled on "leafQ"; the UDP streamer's slots only check and queue.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/relay/ProtocolUtils.hpp"
#include "engine/relay/RoundtripReport.hpp"
#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/NetworkUtils.hpp"
#include "shared/text/Encoding.hpp"

namespace {

// Acts on what the relay server sends: media goes to the owner registered under its server token,
// registration answers update the registrations and are passed to that owner, and requests for a
// side path or a signature draw on one shared budget before their costly part. Messages from the
// reader and datagrams from the UDP slots meet in handleIncomingMessage. For the length of that
// call, arrivingMessage and arrivingReserved carry the datagram's place in the backlog and its
// packet buffer, and the task that set them clears them afterwards. The side path's read times,
// kept by the slots, feed the minimum that heardUpTo reports.
constexpr const char* tag = "Leaf";
constexpr const char* downloadUdp = "UDP (SKU)";
constexpr const char* downloadTcp = "TCP (multiplexed forwardStreamMessage)";
constexpr int resolveTimeoutMs = 2500;

// The certificate blocks of a PEM text, each with its closing line end: whatever else the text
// holds (a private key kept in the same file) stays here.
std::string certificateBlocks(const std::string& text)
{
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t first = text.find(begin, at);
        if (first == std::string::npos) {
            break;
        }
        // The search for the end starts behind the begin marker. A block that is never closed
        // stops the loop, so a cut-off certificate is left out while the complete ones before it
        // are kept.
        const std::size_t last = text.find(end, first + begin.size());
        if (last == std::string::npos) {
            break;
        }
        // The length runs from the begin marker to the last character of the 25-character end
        // marker: with first = 0 and last = 100, 125 characters are copied and the next search
        // starts at 125.
        out.append(text, first, last + end.size() - first);
        out.push_back('\n');
        at = last + end.size();
    }
    return out;
}

// Material a hostile server could pass off as something this installation signs with the same key:
// a recording (its bytes begin with the RIFF form type) or a timeline event's text.
bool isRefusedMaterial(const std::string& material)
{
    // Material shorter than four bytes is simply unequal here, since compare clips the range to
    // the text. The second test matches at any position, so text put in front does not hide the
    // word.
    return material.compare(0, 4, "WAVE") == 0 || material.find("ostrelEvent") != std::string::npos;
}

} // namespace

// Expects a header already in host order, and takes over the caller's reference on the buffer.
// False means the message was malformed or could not be acted on; a request that is ignored, or
// refused for want of budget, still counts as handled and gives true.
bool Leaf::handleIncomingMessage(ReferencedBuffer* received, bool viaUdp)
{
    // Adopting means that each return below releases the buffer. The reader's task relies on this:
    // it reports the message's room as free right after this call.
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(received);
    if (!buffer) {
        return false;
    }
    // Without a whole header, the read below would run past the end of the buffer.
    if (buffer->size() < ProtocolUtils::headerSize) {
        return false;
    }
    const ProtocolUtils::MessageHeader header = ProtocolUtils::MessageHeader::read(buffer->data());
    // Completed before the op is looked at, so an answer ends its transaction even when its
    // payload turns out to be unusable. Id 0 stands for no transaction, as in the send(0) of
    // queueUdpPathAnswer.
    if (header.transactionId != 0) {
        transactions.complete(header.transactionId);
    }
    switch (header.op) {
    case ProtocolUtils::Op::registerStreamResponse:
        return handleIncoming_registerStream_Response(buffer.get());
    case ProtocolUtils::Op::unregisterStreamResponse:
        return handleIncoming_unregisterStream_Response(buffer.get());
    case ProtocolUtils::Op::blockStreamResponse:
        getLogger()->d(tag, "{%p} handleIncoming_blockStream_Response", self());
        return true;
    case ProtocolUtils::Op::unblockStreamResponse:
        getLogger()->d(tag, "{%p} handleIncoming_unblockStream_Response", self());
        return true;
    case ProtocolUtils::Op::forwardStreamMessage:
        handleStreamData(buffer.get(), viaUdp);
        return true;
    case ProtocolUtils::Op::roundtripResponse:
        return handleIncoming_roundtrip_Response(buffer.get());
    case ProtocolUtils::Op::serverMediaStreamingInfo:
        return handleIncoming_serverMediaStreamingInfo(buffer.get());
    case ProtocolUtils::Op::enableUdpStreaming:
        getLogger()->d(tag, "{%p} handleIncoming_enableUdpStreaming", self());
        // This flag concerns what the link sends. The path of received media is tracked
        // separately, by reportDownloadPath, from where the data really arrives.
        udpUploadEnabled = true;
        reportUploadPath();
        return true;
    case ProtocolUtils::Op::disableUdpStreaming:
        getLogger()->d(tag, "{%p} handleIncoming_disableUdpStreaming", self());
        udpUploadEnabled = false;
        reportUploadPath();
        return true;
    case ProtocolUtils::Op::hello:
        getLogger()->d(tag, "{%p} handleIncoming_hello", self());
        return true;
    case ProtocolUtils::Op::udpStreamingSenderReport:
        getLogger()->d(tag, "{%p} handleIncoming_udpStreamingSenderReport", self());
        return true;
    case ProtocolUtils::Op::udpStreamingReceiverReport:
        getLogger()->d(tag, "{%p} handleIncoming_udpStreamingReceiverReport", self());
        return true;
    case ProtocolUtils::Op::udpStreamingProbeRequest:
        getLogger()->d(tag, "{%p} handleIncoming_udpStreamingProbe_Request", self());
        return true;
    case ProtocolUtils::Op::peerAuthRequest:
        return handleIncoming_peerAuth_Request(buffer.get());
    default:
        // A null note means the line is held back for now; otherwise the note is appended to it.
        // The same pattern guards the other lines here that a server could cause at will.
        if (const char* note = unsupportedLines.admit(now())) {
            getLogger()->e(tag, "{%p} unsupported op %u%s", self(), static_cast<unsigned>(header.op), note);
        }
        return true;
    }
}

// Logs the first path seen and then changes alone: data arriving by TCP, TCP, UDP gives one line
// for the first, none for the second and a switch line for the third.
void Leaf::reportDownloadPath(bool viaUdp)
{
    if (!downloadPathReported) {
        getLogger()->i(tag, "{%p} stream download from qs using %s", self(), viaUdp ? downloadUdp : downloadTcp);
    } else if (viaUdp != downloadPathIsUdp) {
        getLogger()->i(tag, "{%p} stream download from qs switched from %s to %s", self(),
                       downloadPathIsUdp ? downloadUdp : downloadTcp, viaUdp ? downloadUdp : downloadTcp);
    }
    downloadPathReported = true;
    downloadPathIsUdp = viaUdp;
}

// The server token selects the stream, but the owner is called with the client token, the same one
// it gets in the connected and disconnected notices. The buffer stays with the caller.
void Leaf::handleStreamData(ReferencedBuffer* buffer, bool viaUdp)
{
    ProtocolUtils::InboundMessage message(buffer);
    std::uint16_t serverToken = 0;
    const unsigned char* bytes = nullptr;
    std::size_t length = 0;
    // A payload without its token, or shorter than its header claims, is never read past its end.
    if (!message.streamData(serverToken, bytes, length)) {
        if (const char* note = inboundErrorLines.admit(now())) {
            getLogger()->e(tag, "{%p} stream data shorter than its token or its header claims - discarding%s", self(),
                           note);
        }
        return;
    }
    // Reported once the data has proved well formed but before the stream is looked up, so data
    // for an unknown stream still shows which path the server uses.
    reportDownloadPath(viaUdp);
    const StreamRegistration* registration = registrations.byServerToken(serverToken);
    if (registration == nullptr) {
        if (const char* note = notFoundLines.admit(now())) {
            getLogger()->w(tag, "{%p} stream %u not found%s", self(), static_cast<unsigned>(serverToken), note);
        }
        return;
    }
    const OwnerCall call(registration);
    // With no owner the data ends here. A packet buffer reserved for it stays in arrivingReserved,
    // and the task that put it there releases it.
    if (call.owner() != nullptr) {
        if (arrivingMessage != nullptr) {
            // The reserved buffer passes to the owner with the call. Emptying the member first
            // keeps the queued task from releasing the same buffer a second time.
            ReferencedBuffer* reserved = std::exchange(arrivingReserved, nullptr);
            call.owner()->allocateArrivedStreamBuffer(streamLink, registration->clientToken, bytes, length,
                                                      *arrivingMessage, reserved);
        } else {
            call.owner()->allocateStreamBuffer(streamLink, registration->clientToken, bytes, length);
        }
    }
}

// Returns true for a refused stream as well: the answer was understood, and the refusal reaches
// the stream's owner as a disconnect with a reason.
bool Leaf::handleIncoming_registerStream_Response(ReferencedBuffer* buffer)
{
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse()) {
        if (const char* note = inboundErrorLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_registerStream_Response - cannot parse payload%s", self(), note);
        }
        return false;
    }
    std::string result;
    std::uint16_t clientToken = 0;
    std::uint16_t serverToken = 0;
    message.getString("result", result);
    message.getU16("clientToken", clientToken);
    message.getU16("serverToken", serverToken);
    if (result != "OK") {
        if (const char* note = registrationLines.admit(now())) {
            getLogger()->w(tag, "{%p} handleIncoming_registerStream_Response - %s for token %u%s", self(),
                           result.c_str(), static_cast<unsigned>(clientToken), note);
        }
    }
    // The owner is looked up before answer() runs, because that call updates the registrations and
    // the owner must still be reachable for the notice that follows.
    const OwnerCall call(registrations.byClientToken(clientToken));
    IStreamNotifications* const owner = call.owner();
    switch (registrations.answer(clientToken, result, serverToken)) {
    case StreamRegistrations::Answer::notFound:
        getLogger()->d(tag, "{%p} handleIncoming_registerStream_Response cannot find client token %u", self(),
                       static_cast<unsigned>(clientToken));
        break;
    case StreamRegistrations::Answer::notAllowed:
        if (owner != nullptr) {
            owner->onStreamDisconnected(streamLink, clientToken, IStreamNotifications::reasonNotAllowed);
        }
        break;
    case StreamRegistrations::Answer::refused:
        if (owner != nullptr) {
            owner->onStreamDisconnected(streamLink, clientToken, IStreamNotifications::reasonGeneralDenial);
        }
        break;
    case StreamRegistrations::Answer::serverTokenHeld:
        // Two streams under one server token would hand one stream's media to the other.
        if (const char* note = registrationLines.admit(now())) {
            getLogger()->e(tag,
                           "{%p} handleIncoming_registerStream_Response - server token %u for token %u is held by "
                           "another stream%s",
                           self(), static_cast<unsigned>(serverToken), static_cast<unsigned>(clientToken), note);
        }
        if (owner != nullptr) {
            owner->onStreamDisconnected(streamLink, clientToken, IStreamNotifications::reasonGeneralDenial);
        }
        break;
    case StreamRegistrations::Answer::connected:
        if (owner != nullptr) {
            owner->onStreamConnected(streamLink, clientToken);
        }
        break;
    }
    getLogger()->d(tag, "{%p} (result='%s')", self(), result.c_str());
    return true;
}

// Nothing is left to do but check the payload: the transaction that waited for this answer was
// already completed in handleIncomingMessage.
bool Leaf::handleIncoming_unregisterStream_Response(ReferencedBuffer* buffer)
{
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse()) {
        if (const char* note = inboundErrorLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_unregisterStream_Response - cannot parse payload%s", self(), note);
        }
        return false;
    }
    return true;
}

bool Leaf::handleIncoming_roundtrip_Response(ReferencedBuffer* buffer)
{
    getLogger()->d(tag, "{%p} handleIncoming_roundtrip_Response", self());
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse()) {
        if (const char* note = inboundErrorLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_roundtrip_Response - cannot parse payload%s", self(), note);
        }
        return false;
    }
    // One reading of the clock serves the calculation, the log throttle and the log line, so the
    // time printed is the one that was judged.
    const std::int64_t current = now();
    std::uint64_t clientTs = 0;
    std::uint64_t serverRx = 0;
    std::uint64_t serverTx = 0;
    message.getU64("clientTs", clientTs);
    message.getU64("serverIoRxTsNs", serverRx);
    message.getU64("serverIoTxTsNs", serverTx);
    RoundtripReport report;
    // The sign is tested before the cast: as an unsigned number, -1 would be 18446744073709551615
    // and would pass for a time later than any clientTs.
    if (current < 0
        || !RoundtripReport::compute(static_cast<std::uint64_t>(current), clientTs, serverRx, serverTx, report)) {
        if (const char* note = inboundErrorLines.admit(current)) {
            getLogger()->e(tag, "{%p} handleIncoming_roundtrip_Response - now %llu is before clientTs %llu !!%s",
                           self(), static_cast<unsigned long long>(current), static_cast<unsigned long long>(clientTs),
                           note);
        }
        return false;
    }
    getLogger()->d(tag, "{%p} roundtrip result: ms=%u, rating=%u, srv=%f", self(), report.rtMs, report.rating,
                   report.serverProcessingMs);
    // The report is the usual connection detail with three values added, so the receiver can tell
    // which connection was measured.
    nlohmann::json detail = connectionDetail();
    nlohmann::json& inner = detail["quaystoneConnectionDetail"];
    inner["rtMs"] = report.rtMs;
    inner["rating"] = report.rating;
    inner["serverProcessingMs"] = report.serverProcessingMs;
    if (notifications != nullptr) {
        notifications->onLeafRoundtripReport(this, context, detail);
    }
    return true;
}

// Sets up, or replaces, the UDP side path. The checks and the name lookup come before the old
// streamer is stopped, so a message with unusable values leaves a working side path as it was.
bool Leaf::handleIncoming_serverMediaStreamingInfo(ReferencedBuffer* buffer)
{
    if (!udpStreamingSettings.enabled) {
        getLogger()->d(tag, "{%p} handleIncoming_serverMediaStreamingInfo - ignoring because UDP streaming is disabled",
                       self());
        return true;
    }
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse()) {
        if (const char* note = inboundErrorLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_serverMediaStreamingInfo - cannot parse payload%s", self(), note);
        }
        return false;
    }
    // Each one looks a name up and replaces the side path (its sockets and threads).
    if (!admitServerWork("side path setup")) {
        return true;
    }
    std::uint16_t cryptoType = 0;
    std::uint16_t sessionId = 0;
    std::int32_t lastCtr = 0;
    std::string address;
    message.getU16("cryptoType", cryptoType);
    message.getU16("sessionId", sessionId);
    message.getInt("lastCtr", lastCtr);
    message.getString("address", address);
    // Without an address of its own, the side path goes to the host the link is using. The mutex
    // covers this choice alone and is free again before the lookup, which can take seconds.
    if (address.empty()) {
        std::lock_guard<std::mutex> lock(mutex);
        address = currentMember != nullptr ? currentMember->currentHost() : host;
    }
    // The endpoint is looked up in the family of the connection in use, so both paths reach the
    // same server; before any connection, IPv4.
    const int nativeFamily = peerAddress.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    std::string numeric;
    const int family = resolveAddressText(address, nativeFamily, resolveTimeoutMs, numeric);
    // AF_UNSPEC is how resolveAddressText reports failure, a timeout included.
    if (family != AF_INET && family != AF_INET6) {
        if (const char* note = streamingInfoLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_serverMediaStreamingInfo - resolve '%s'%s", self(),
                           address.c_str(), note);
        }
        return false;
    }
    std::uint16_t keepaliveIntervalSecs = 0;
    std::uint16_t port = 0;
    std::string password;
    std::uint16_t bytesInIvField = 0;
    message.getU16("keepaliveIntervalSecs", keepaliveIntervalSecs);
    message.getU16("port", port);
    message.getString("streamingPwd", password);
    message.getU16("bytesInIvField", bytesInIvField);
    // Values from 5 to 60 are kept and others become 15: 5 and 60 stay, while 0, 4 and 61 turn
    // into 15. The zero it starts with therefore ends as 15 too.
    if (keepaliveIntervalSecs < 5 || keepaliveIntervalSecs > 60) {
        keepaliveIntervalSecs = 15;
    }
    if (numeric.empty() || sessionId == 0 || port == 0 || password.empty()) {
        if (const char* note = streamingInfoLines.admit(now())) {
            getLogger()->e(tag,
                           "{%p} handleIncoming_serverMediaStreamingInfo - invalid parameters received from far-end%s",
                           self(), note);
        }
        return false;
    }
    // The old streamer is stopped before its pointer is replaced, and before a new one is set up
    // with the same local port setting.
    stopUdpStreaming();
    udpStreamer = std::make_unique<SharedKeyUdpStreamer>("SKUS:", this, 0, clock);
    // The counts live in the link, so they carry on when one streamer replaces another.
    udpStreamer->counts = &sidePathCounts;
    udpStreamer->sessionId = sessionId;
    // The sending counter is set from the server's value instead of being left at the streamer's
    // own start. The conversion to unsigned wraps, so -1 becomes 4294967295.
    udpStreamer->setTxPacketCounter(static_cast<std::uint32_t>(lastCtr));
    udpStreamer->cryptoType = cryptoType;
    udpStreamer->password = password;
    udpStreamer->ivFieldSize = bytesInIvField;
    udpStreamer->localPort = udpStreamingSettings.port;
    udpStreamer->destinationAddress = numeric;
    udpStreamer->familyHint = Utils::fromNativeFamily(family);
    udpStreamer->destinationPort = port;
    udpStreamer->priority = udpStreamingSettings.priority;
    udpStreamer->ttl = udpStreamingSettings.ttl;
    udpStreamer->keepaliveIntervalSecs = keepaliveIntervalSecs;
    // Nothing arrived on the side path before its socket was there.
    sideReadThroughMs.store(arrivalNowMs(), std::memory_order_relaxed);
    // With this value the side path holds nothing back in heardUpTo's minimum. The first
    // onPacketReceiverRoom lowers it again before a round reads.
    sideUnreadSinceMs.store(caughtUp, std::memory_order_release);
    // Started last: the fields above are set without a lock, so they must be in place before the
    // streamer's threads run and call the slots below.
    udpStreamer->start();
    getLogger()->d(tag, "UDP streaming setup to %s:%d", numeric.c_str(), static_cast<int>(port));
    reportUploadPath();
    return true;
}

// Signs the server's material with the current member's key and answers with the certificates and
// the signature. The cheap checks come first, so empty or refused material uses up none of the
// budget.
bool Leaf::handleIncoming_peerAuth_Request(ReferencedBuffer* buffer)
{
    getLogger()->d(tag, "{%p} handleIncoming_peerAuth_Request", self());
    ProtocolUtils::InboundMessage message(buffer);
    if (!message.parse()) {
        if (const char* note = peerAuthLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_peerAuth_Request - cannot parse payload%s", self(), note);
        }
        return false;
    }
    std::string material;
    message.getString("material", material);
    if (material.empty()) {
        if (const char* note = peerAuthLines.admit(now())) {
            getLogger()->e(tag, "{%p} handleIncoming_peerAuth_Request - no material found%s", self(), note);
        }
        return false;
    }
    if (isRefusedMaterial(material)) {
        if (const char* note = peerAuthLines.admit(now())) {
            getLogger()->e(tag, "{%p} peerAuth material refused%s", self(), note);
        }
        return false;
    }
    // A signature costs the link a tenth of a millisecond and more; its answer, a transaction.
    if (!admitServerWork("peer authentication")) {
        return true;
    }
    std::string certificate;
    std::string key;
    int timeoutMs = 0;
    {
        // The values are copied under the lock and used after it, so other threads do not wait on
        // the mutex while the signature is computed. Without a current member they stay empty.
        std::lock_guard<std::mutex> lock(mutex);
        if (currentMember != nullptr) {
            certificate = currentMember->member.certificate;
            key = currentMember->member.certificateKey;
            timeoutMs = currentMember->member.transactionTimeoutMs;
        }
    }
    std::vector<unsigned char> signature;
    std::string error;
    // An empty certificate, which is also what a missing member leaves, takes the same way out as
    // a failed signature, and no answer is sent.
    if (certificate.empty()
        || !Crypto::signUsingCertificatePem(material.data(), material.size(), certificate.c_str(), key.c_str(),
                                            signature, error)) {
        if (const char* note = peerAuthLines.admit(now())) {
            getLogger()->e(tag, "{%p} failed to sign auth message%s", self(), note);
        }
        return false;
    }
    // Signing took the certificate as it is configured. It is resolved in place here because
    // certificateBlocks looks for PEM markers in the text itself.
    Crypto::resolveCertificateReference(certificate);
    getLogger()->d(tag, "{%p} peer auth response, ttms=%d", self(), timeoutMs);
    ProtocolUtils::OutboundMessage response(outboundPool.get(), writerQueue(), ProtocolUtils::Op::peerAuthResponse);
    response.set("cert", certificateBlocks(certificate));
    // Hex doubles the length: a 256-byte signature becomes 512 characters.
    response.set("sig", Utils::hexEncode(signature.data(), signature.size()));
    // Sent under a new transaction, unlike the side path notices: the server's reply carries the
    // id back, and handleIncomingMessage completes it.
    response.send(beginTransaction());
    return true;
}

// The budget counts in thousandths of a job, so whole milliseconds refill it without rounding.
// Were the rate 2 a second, 500 ms would add 500 * 2 = 1000, exactly one job. Side path setups and
// signatures draw on the same budget.
bool Leaf::admitServerWork(const char* what)
{
    // A budget per link, refilled by the link's clock: what a server makes its link compute stays
    // within so much a second, on that link's queue, whatever the server sends.
    const std::int64_t current = now();
    // The first call just notes the time. Otherwise the clock's whole value up to then would count
    // as elapsed time.
    if (!serverWorkClockSet) {
        serverWorkClockSet = true;
        serverWorkRefilledMs = current;
    }
    // A clock that stands still or steps back adds nothing and leaves the mark alone, so the same
    // stretch of time is not credited twice.
    if (current > serverWorkRefilledMs) {
        // The cap limits what a quiet spell can save up: however long the link was idle, at most
        // serverWorkBurst jobs can follow at once.
        serverWorkBudget =
            std::min(serverWorkBurst * 1000, serverWorkBudget + (current - serverWorkRefilledMs) * serverWorkPerSecond);
        serverWorkRefilledMs = current;
    }
    if (serverWorkBudget >= 1000) {
        serverWorkBudget -= 1000;
        return true;
    }
    // Counted apart from the log throttle, so the total in the next line written includes refusals
    // whose own lines were held back.
    ++serverWorkRefused;
    if (const char* note = serverWorkLines.admit(current)) {
        getLogger()->w(tag,
                       "{%p} %s requested by the server refused: over the link's %lld a second (%llu refused in all)%s",
                       self(), what, static_cast<long long>(serverWorkPerSecond),
                       static_cast<unsigned long long>(serverWorkRefused), note);
    }
    return false;
}

// Returns the family on success and AF_UNSPEC otherwise; out is written on success alone. It
// blocks its caller, here "leafQ", until the lookup ends or the time is up.
int Leaf::resolveAddressText(const std::string& name, int family, int timeoutMs, std::string& out)
{
    if (family != AF_INET && family != AF_INET6) {
        return AF_UNSPEC;
    }
    // Asking for one family leaves no choice between IPv4 and IPv6 results; the first result is
    // still checked against it below.
    const std::vector<int> families{Utils::fromNativeFamily(family)};
    AsyncAddressResolver* resolver = addressLookup ? AsyncAddressResolver::create(name.c_str(), families, addressLookup)
                                                   : AsyncAddressResolver::create(name.c_str(), families);
    std::vector<sockaddr_storage> results;
    int state = resolver->getResults(results);
    // The timeout is counted in polls, not measured: 2500 ms gives 250 sleeps of 10 ms, so the
    // real wait is slightly longer. A timeout below 10 allows just the first look.
    for (int polls = 0; state == AsyncAddressResolver::statePending && polls < timeoutMs / 10; ++polls) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        state = resolver->getResults(results);
    }
    // Released on success, failure and timeout alike, before the returns below. The results are in
    // this function's own vector by then.
    resolver->release();
    if (state != AsyncAddressResolver::stateResolved || results.empty() || results.front().ss_family != family) {
        return AF_UNSPEC;
    }
    char text[INET6_ADDRSTRLEN] = {};
    // The address sits at a different place in the IPv4 and IPv6 structures, so the pointer handed
    // to inet_ntop must match the family.
    const void* raw =
        family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&results.front())->sin_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(&results.front())->sin6_addr);
    if (inet_ntop(family, raw, text, sizeof text) == nullptr) {
        return AF_UNSPEC;
    }
    out = text;
    return family;
}

// ---- the UDP streamer's slots, on its threads --------------------------------------------------

void Leaf::queueUdpPathAnswer(const char* taskName, const char* line, int op)
{
    // taskName and line are kept as bare pointers, so callers must pass text that outlives the
    // task, as the string literals below do. The line is also the format and must take exactly one
    // %p.
    executor.submit(taskName, [this, line, op] {
        // The upload path is read where it is written: on "leafQ".
        reportUploadPath();
        getLogger()->d(tag, line, self());
        ProtocolUtils::OutboundMessage message(outboundPool.get(), writerQueue(), op);
        // Sent with id 0: no transaction is opened, so nothing waits for an answer.
        message.send(0);
    });
}

// Tells the server that the side path can receive. The same op coming from the server has a
// different effect: it switches the link's own sending, in handleIncomingMessage.
void Leaf::onPacketReceiverConnected(std::uint64_t)
{
    queueUdpPathAnswer("onPacketReceiverConnected",
                       "{%p} sending enableUdpStreaming in response to packet receiver connected",
                       ProtocolUtils::Op::enableUdpStreaming);
}

void Leaf::onPacketReceiverConnectFailed(std::uint64_t)
{
    queueUdpPathAnswer("onPacketReceiverConnectFailed",
                       "{%p} sending disableUdpStreaming in response to packet receiver connect failure",
                       ProtocolUtils::Op::disableUdpStreaming);
}

void Leaf::onPacketReceiverDisconnected(std::uint64_t)
{
    queueUdpPathAnswer("onPacketReceiverDisconnected",
                       "{%p} sending disableUdpStreaming in response to packet receiver disconnect",
                       ProtocolUtils::Op::disableUdpStreaming);
}

// Runs on the streamer's thread and takes over the reference. A datagram that is too short or
// inconsistent is dropped here, before it takes a reserved buffer or a place in the queue.
void Leaf::onPacketReceived(std::uint64_t, ReferencedBuffer* received)
{
    RefPtr<ReferencedBuffer> buffer = RefPtr<ReferencedBuffer>::adopt(received);
    if (!buffer) {
        return;
    }
    if (buffer->size() <= ProtocolUtils::headerSize - 1) {
        if (const char* note = udpDiscardLines.admit(now())) {
            getLogger()->e(tag, "invalid packet size %zu received via UDP - discarding%s", buffer->size(), note);
        }
        return;
    }
    // The datagram must hold the payload its header claims: handlers read up to payloadLength.
    if (!ProtocolUtils::MessageHeader::validateDatagram(buffer->data(), buffer->size(), lastHeaderError)) {
        if (const char* note = udpDiscardLines.admit(now())) {
            getLogger()->e(tag, "----------> %s via UDP - discarding%s", lastHeaderError.c_str(), note);
        }
        return;
    }
    // Swapped in place exactly once, after validation and before the op is read. Handlers on
    // "leafQ" expect host order, and a second swap would undo this one on a little-endian machine.
    ProtocolUtils::MessageHeader::toHostOrder(buffer->data());
    // Taken before the round's reads for this datagram: it goes with it to its group.
    ReferencedBuffer* reserved =
        ProtocolUtils::MessageHeader::read(buffer->data()).op == ProtocolUtils::Op::forwardStreamMessage
            ? sideReserved.take()
            : nullptr;
    // Raised before the task is submitted: the task lowers it when done and could otherwise run
    // first.
    readMessagesQueued.fetch_add(1);
    // It came after the side path last read its socket empty, at the earliest: its own backlog
    // keeps its floor there while it waits.
    const std::int64_t readThrough = sideReadThroughMs.load(std::memory_order_relaxed);
    // The backlog entry is made here and not inside the task, so it bears the time of arrival and
    // not the time "leafQ" got round to it. Both buffers move into the task, which owns them until
    // it runs.
    executor.submit("onPacketReceived",
                    [this, held = std::move(buffer), packetBuffer = RefPtr<ReferencedBuffer>::adopt(reserved),
                     waiting = ReceiveBacklog::Waiting(sideArrivals, arrivalNowMs(), readThrough)]() mutable {
                        arrivingMessage = &waiting;
                        // Ownership leaves the task's pointer here. handleStreamData may pass the
                        // buffer on to the stream's owner.
                        arrivingReserved = packetBuffer.detach();
                        handleIncomingMessage(held.detach(), true);
                        // The pointer refers to an object inside this task and must not outlast
                        // it.
                        arrivingMessage = nullptr;
                        // Still set when no owner took it, for instance because the stream is
                        // unknown. Releasing it returns the packet buffer for other use.
                        if (arrivingReserved != nullptr) {
                            arrivingReserved->release();
                            arrivingReserved = nullptr;
                        }
                        // Lowered last, so a message being handled still counts as queued.
                        readMessagesQueued.fetch_sub(1);
                    });
}

// Answers how many datagrams the coming round may read. If 32 are wanted and the pool has room for
// 20, the answer is 20 without a packetRoom, or 8 if just 8 packet buffers could be reserved. At 0
// the data stays in the socket.
std::size_t Leaf::onPacketReceiverRoom(std::uint64_t, std::size_t wanted)
{
    // What arrived since the last round read the socket empty may wait unread from here on,
    // until a round reads it empty again.
    sideRoundBeganMs = arrivalNowMs();
    // The floor is the start of the last round that emptied the socket, not the present. If that
    // round began at 5000 and this one at 5020, a datagram may have waited since just after 5000,
    // so 5000 is stored. The release store pairs with the acquire load in heardUpTo.
    sideUnreadSinceMs.store(std::max<std::int64_t>(sideReadThroughMs.load(std::memory_order_relaxed), 1),
                            std::memory_order_release);
    // The link's own buffers for what the round reads are taken by the side path alone: as many as
    // it may read. What waits for "leafQ" holds them, and what finds none stays in the socket.
    const std::size_t ownRoom = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, receivePool.roomLeft()));
    if (packetRoom == nullptr || ownRoom == 0) {
        return ownRoom;
    }
    // Buffers for the round's datagrams, taken before it reads: none read is left without one.
    return std::min(ownRoom, sideReserved.fill(*packetRoom, ownRoom, ownRoom, unbufferedQueued(sideReserved)));
}

// Buffers reserved for datagrams that did not come go back at once, so an idle side path does not
// keep them from other users.
void Leaf::onPacketReceiverRoundEnd()
{
    sideReserved.giveBack();
}

void Leaf::onPacketReceiverDrained(std::uint64_t)
{
    // The round's start is stored, not the present: a datagram can arrive after the socket was
    // found empty and before this call, and the later time would wrongly cover it.
    sideReadThroughMs.store(sideRoundBeganMs, std::memory_order_relaxed);
    sideUnreadSinceMs.store(caughtUp, std::memory_order_release);
}

void Leaf::onPacketReceiverDatagramsLost(std::uint64_t, std::uint32_t count)
{
    // Counted under this link's id, and just when there is a packetRoom to keep the count.
    if (packetRoom != nullptr)
        packetRoom->countDatagramsLostUnread(id, count);
}

// Null tells the streamer that the pool has no buffer for the datagram. The op is put together
// from bytes 2 and 3, high byte first: 1 and 4 give 256 + 4 = 260. The length test comes first, so
// those bytes exist when they are read.
ReferencedBuffer* Leaf::onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                                 std::size_t length)
{
    ReferencedBuffer* buffer = receivePool.get(bytes, length);
    // A stream's datagram lost here is as lost as one the engine had no buffer for. The header is
    // still in network order.
    if (buffer == nullptr && packetRoom != nullptr && length >= ProtocolUtils::headerSize
        && ((unsigned{bytes[2]} << 8) | bytes[3]) == ProtocolUtils::Op::forwardStreamMessage) {
        packetRoom->countDroppedPacket();
    }
    return buffer;
}
