// The reader's connection attempts: the TLS context, the resolution of the member's host, the TCP
// connection, the TLS handshake and the WebSocket upgrade with its redirects, or the QUIC
// handshake; and the failback probes that make the same handshakes without touching the link.
//
// Every socket stays non-blocking from its creation to its close, and every wait is a poll of at
// most 100 ms that looks at the running and network flags again, so that a stop or a network loss
// is noticed at once and a peer that goes silent anywhere costs at most the member's connection
// time-out.
#include "engine/relay/Leaf.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/QuicQs.hpp"
#include "engine/relay/WebSocketUpgrade.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/crypto/OpenSslErrors.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/NetworkUtils.hpp"
#include "shared/net/Url.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* tag = "Leaf";
// The label of the keying material exported from every relay connection and probe.
constexpr char exporterLabel[] = "EXPORTER-vtq-quaystone-1";
// The exporter takes the label's length without its closing NUL, so that length is fixed here: a
// changed label that no longer has 24 characters stops the build instead of quietly changing what
// is exported.
static_assert(sizeof exporterLabel - 1 == 24);
constexpr std::size_t keyingBytes = 32;
constexpr int stepMs = 100; // the longest wait before the flags are looked at again
constexpr int quicStepMs = 50; // the longest wait between two steps of a QUIC handshake
constexpr int readChunk = 4096;
// Printed in parentheses beside the object's address when the upgrade's read reports an OpenSSL
// error; it is a fixed part of that log text and does not follow the lines of this file.
constexpr int sslErrorLine = 1964;
// These two go to the address resolver through familiesFor. The socket code compares ss_family
// with AF_INET6 instead, so the two sets of numbers must not be mixed.
constexpr int familyIpv4 = 2;
constexpr int familyIpv6 = 23;
// Used when a redirect names a host but no port: 8443 for the websocket transport, 7443 for the
// other two. A redirect that names no host keeps the port in use.
constexpr int defaultWebSocketPort = 8443;
constexpr int defaultPort = 7443;
// SSL_VERIFY_PEER is what makes a client end the handshake when the verification fails; the other
// two flags have an effect on the server side alone.
constexpr int verifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE;

// Where a member's certificate or key comes from, for a line: the reference, never the PEM text.
std::string sourceText(const std::string& configured)
{
    if (configured.empty())
        return "none";
    // A leading '@' marks a reference, which is quoted as it stands. Any other text could be the
    // key itself, so the line says no more than that it was given inline.
    if (configured[0] == '@')
        return "'" + configured + "'";
    return "given inline";
}

std::uint64_t elapsedSince(std::int64_t start)
{
    // A start that is not in the past gives 0: with a start of 1000 and a now of 999 the plain
    // unsigned difference would be enormous and would look like an expired time-out.
    const std::int64_t now = Utils::getMonotonicMs();
    return now > start ? static_cast<std::uint64_t>(now - start) : 0;
}

int remainingMs(std::int64_t start, int limitMs)
{
    // The comparison is made in 64 bits before anything is narrowed to int, so a very long wait
    // cannot overflow. With a limit of 5000 and 1200 ms spent the result is 3800; at 5000 spent or
    // more it is 0, not a negative number, which poll would take as an endless wait. limitMs is
    // expected to be zero or more.
    const std::uint64_t spent = elapsedSince(start);
    return spent >= static_cast<std::uint64_t>(limitMs) ? 0 : limitMs - static_cast<int>(spent);
}

// The thread's OpenSSL error queue as one text, each entry cut to 255 characters.
std::string openSslErrorQueueText()
{
    std::string text;
    // The entry is a copy because it is cut in place. The separator goes in front of the second
    // and later entries, so two errors read "a | b" and an empty queue gives an empty text.
    for (std::string entry : Crypto::getOpenSslErrors()) {
        if (entry.size() > 255) {
            entry.resize(255);
        }
        if (!text.empty()) {
            text += " | ";
        }
        text += entry;
    }
    return text;
}

// The pair of texts a "%s%s" at the end of a line takes.
struct ErrorSuffix {
    explicit ErrorSuffix(std::string errors) : text(std::move(errors)) {}
    // With no queued error both texts are empty, and the line ends after its last regular field.
    // The pointer from errors() lives as long as this object, so callers keep the suffix in a
    // named local until the line is logged.
    const char* prefix() const { return text.empty() ? "" : ", openssl="; }
    const char* errors() const { return text.c_str(); }
    std::string text;
};

std::vector<int> familiesFor(std::int32_t policy)
{
    // The digits give the order of preference: 46 asks for IPv4 first and IPv6 second, 64 the
    // reverse, a single digit for one family. An unknown policy gives an empty list and leaves the
    // choice to the resolver.
    switch (policy) {
    case 4:
        return {familyIpv4};
    case 6:
        return {familyIpv6};
    case 46:
        return {familyIpv4, familyIpv6};
    case 64:
        return {familyIpv6, familyIpv4};
    default:
        return {};
    }
}

std::string numericText(const sockaddr_storage& address)
{
    // The IPv6 length is large enough for both families, and the zeroed buffer gives an empty text
    // if the conversion writes nothing. An address that is not IPv6 is read as IPv4.
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, text, sizeof text);
    } else {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, text, sizeof text);
    }
    return text;
}

void setPort(sockaddr_storage& address, int port)
{
    // The member's port is put into each resolved address before it is used. It is stored in
    // network order: 7443 is 0x1D13 and lies in memory as 1D 13.
    const auto network = htons(static_cast<std::uint16_t>(port));
    if (address.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = network;
    } else {
        reinterpret_cast<sockaddr_in*>(&address)->sin_port = network;
    }
}

socklen_t lengthOf(const sockaddr_storage& address)
{
    // connect() is given the size of the family's own structure rather than the size of the larger
    // sockaddr_storage that holds it.
    return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

void closeSocket(int& socket)
{
    // The descriptor is taken by reference and set to -1 after the close, so a second call does
    // nothing. Without that, it could close an unrelated descriptor that had since been given the
    // same number.
    if (socket >= 0) {
        ::close(socket);
        socket = -1;
    }
}

// ---- the self-signed rule ----------------------------------------------------------------------

// On a context: the member allows a self-signed server certificate. On a connection: its
// certificate was accepted as self-signed, so the name check does not apply to it (anyone can
// make a self-signed certificate with any name in it).
int allowSelfSignedIndex()
{
    // The index is registered once, on first use, and holds for the whole process; C++ makes the
    // initialisation of a local static thread-safe. The slot serves as a flag: the readers ask
    // whether it is null and do not use the pointer.
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int acceptedSelfSignedIndex()
{
    // This index belongs to SSL objects and the one above to SSL_CTX objects. OpenSSL numbers the
    // two kinds separately, so using one index on the other kind of object would reach a foreign
    // slot.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int verifyWithSelfSignedRule(int preverified, X509_STORE_CTX* store)
{
    // OpenSSL calls this for the steps of the chain's verification: 1 lets the handshake go on, 0
    // ends it. A check that passed is accepted as it is; everything below decides which failures
    // are forgiven.
    if (preverified == 1) {
        return 1;
    }
    SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    // The permission lies on the context and the acceptance on the connection, so one accepted
    // certificate does not carry over to the next connection. Without the mark on the context a
    // failed check stays failed.
    if (ssl == nullptr || SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), allowSelfSignedIndex()) == nullptr) {
        return 0;
    }
    const int error = X509_STORE_CTX_get_error(store);
    // Depth 0 is the server's own certificate. A chain that ends in an unknown self-signed root
    // reports its error at a greater depth and stays refused, even when the member allows
    // self-signed certificates.
    if (X509_STORE_CTX_get_error_depth(store) != 0) {
        return 0;
    }
    // Issuer and subject alike is not enough: the certificate's own key must verify it.
    if (error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT
        && Crypto::isSelfSigned(X509_STORE_CTX_get_current_cert(store))) {
        // Any non-null pointer would do as the mark. It has to be set here because OpenSSL checks
        // the name after it has built the chain, and the mismatch below is forgiven only when this
        // mark is already there.
        SSL_set_ex_data(ssl, acceptedSelfSignedIndex(), ssl);
        return 1;
    }
    if ((error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
        && SSL_get_ex_data(ssl, acceptedSelfSignedIndex()) != nullptr) {
        return 1;
    }
    // Other errors of the server's certificate, such as an expired date, still fail when
    // self-signed certificates are allowed.
    return 0;
}

// ---- handshakes on non-blocking sockets ---------------------------------------------------------

struct HandshakeResult {
    enum State { done, failed, timedOut, abandoned };
    // The starting value doubles as the result when the loop ends because keepTrying returned
    // false: no other state was set, and callers treat it as neither a failure nor a time-out of
    // the peer.
    State state = abandoned;
    int rc = 0;
    // Kept from the last SSL_connect that did not complete. After a success that took several
    // rounds it can still hold a want-read or want-write, so it means something for failed and
    // timedOut alone.
    int sslError = 0;
    std::string errors;
    std::uint64_t elapsedMs = 0;
};

// SSL_connect until it completes, fails or timeoutMs passed; abandoned as soon as keepTrying says so.
HandshakeResult runHandshake(SSL* ssl, int socket, int timeoutMs, bool quic, const std::function<bool()>& keepTrying)
{
    HandshakeResult result;
    const std::int64_t start = Utils::getMonotonicMs();
    while (keepTrying()) {
        // A QUIC connection has its own timers and datagrams to look after; handling them first
        // lets SSL_connect see what arrived during the last wait.
        if (quic) {
            SSL_handle_events(ssl);
        }
        // SSL_get_error also looks at the thread's error queue. An entry left from an earlier call
        // would turn a plain want-read into a fatal error and end a healthy handshake.
        ERR_clear_error();
        result.rc = SSL_connect(ssl);
        if (result.rc == 1) {
            result.state = HandshakeResult::done;
            break;
        }
        result.sslError = SSL_get_error(ssl, result.rc);
        // Want-read and want-write are the normal answers of a non-blocking socket and mean that
        // the handshake waits for the network. Anything else is final, and its reasons are taken
        // from the queue before it is cleared below.
        if (result.sslError != SSL_ERROR_WANT_READ && result.sslError != SSL_ERROR_WANT_WRITE) {
            result.errors = openSslErrorQueueText();
            result.state = HandshakeResult::failed;
            break;
        }
        // The limit is looked at after a try, so a handshake gets at least one SSL_connect, and
        // data that arrived during the last wait is used before the time-out is declared.
        const int left = remainingMs(start, timeoutMs);
        if (left <= 0) {
            result.errors = openSslErrorQueueText();
            result.state = HandshakeResult::timedOut;
            break;
        }
        if (quic) {
            QuicQs::waitForEvents(ssl, std::min(left, quicStepMs));
        } else {
            // The wait is for the direction OpenSSL asked for: waiting for POLLOUT while it wants
            // to read would return at once and spin. The result of poll is not needed, since the
            // next round calls SSL_connect whatever ended the wait.
            pollfd wait{socket, static_cast<short>(result.sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&wait, 1, std::min(left, stepMs));
        }
    }
    // Measured over the whole loop, waits included. The queue is emptied after the texts were
    // copied, so that nothing from this handshake is blamed on a later call of the thread.
    result.elapsedMs = elapsedSince(start);
    ERR_clear_error();
    return result;
}

// A TCP connection to address, made non-blocking and left so.
struct TcpResult {
    enum State { connected, timedOut, failed, noSocket, stopped, noNetwork, noPeerName };
    State state = failed;
    // Open in the state connected and -1 in the others. With connected, the caller takes over the
    // descriptor and has to close it.
    int socket = -1;
    // An errno value or the socket's SO_ERROR. It can be 0 in the state failed, when the socket
    // reported a hang-up without giving a reason.
    int error = 0;
    std::uint64_t elapsedMs = 0;
};

TcpResult connectTcp(const sockaddr_storage& address, const ConfigurationObjects::Quaystone& member, int timeoutMs,
                     const std::function<bool()>& running, const std::function<bool()>& network)
{
    TcpResult result;
    // Non-blocking is asked for at creation, so even the connect call below returns at once and
    // the flags can be looked at during the wait.
    result.socket = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (result.socket < 0) {
        result.state = TcpResult::noSocket;
        result.error = errno;
        return result;
    }
    // A value below 1 leaves the system's default in place.
    if (member.tcpTxOptions.ttl >= 1) {
        Utils::setSocketTtl(result.socket, member.tcpTxOptions.ttl);
    }
    Utils::setSocketTransmitPriority(result.socket, member.tcpTxOptions.priority, nullptr, 0, nullptr);
    Utils::setSocketReuseAddress(result.socket, true);
    const std::int64_t start = Utils::getMonotonicMs();
    bool connected = ::connect(result.socket, reinterpret_cast<const sockaddr*>(&address), lengthOf(address)) == 0;
    bool refused = false;
    // EINPROGRESS is the usual answer of a non-blocking connect. After EINTR the connection also
    // goes on being made in the background, so both are waited for; any other error is final at
    // once.
    if (!connected && errno != EINPROGRESS && errno != EINTR) {
        refused = true;
        result.error = errno;
    }
    bool timedOut = false;
    while (!connected && !refused && running() && network()) {
        const int left = remainingMs(start, timeoutMs);
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // A refused connect shows as an error or hang-up on the socket, with its reason in SO_ERROR.
        pollfd wait{result.socket, POLLOUT, 0};
        // 0 means the step passed and -1 that the wait was interrupted. Both go back to the loop's
        // head, where the flags and the time left are looked at again.
        if (::poll(&wait, 1, std::min(left, stepMs)) != 1) {
            continue;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(result.socket, SOL_SOCKET, SO_ERROR, &error, &length);
        // The error is tested before POLLOUT because a refused connection can report itself as
        // writable too. Taken the other way round, a refusal would pass for a connection.
        if (error != 0 || (wait.revents & (POLLERR | POLLHUP)) != 0) {
            refused = true;
            result.error = error;
        } else if ((wait.revents & POLLOUT) != 0) {
            connected = true;
        }
    }
    result.elapsedMs = elapsedSince(start);
    // A peer can reset the connection between the poll and this point, and getpeername then fails.
    // The check is skipped when the network is gone, as the state is then noNetwork in any case.
    if (connected && network()) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(result.socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
            result.error = errno;
            result.state = TcpResult::noPeerName;
            closeSocket(result.socket);
            return result;
        }
    }
    // The order matters: a stop outranks a network loss, and both outrank a finished connection,
    // which is then closed below instead of being handed out to a link that no longer wants it.
    if (!running()) {
        result.state = TcpResult::stopped;
    } else if (!network()) {
        result.state = TcpResult::noNetwork;
    } else if (connected) {
        result.state = TcpResult::connected;
        return result;
    } else if (timedOut) {
        result.state = TcpResult::timedOut;
    } else {
        result.state = TcpResult::failed;
    }
    // Every state that reaches this line is a failure, so the socket is closed here and the caller
    // gets -1.
    closeSocket(result.socket);
    return result;
}

bool exportKeyingMaterial(SSL* ssl)
{
    unsigned char material[keyingBytes];
    // The label goes in without its NUL, and the final 0 says that no context value takes part in
    // the export.
    const int result = SSL_export_keying_material(ssl, material, sizeof material, exporterLabel,
                                                  sizeof exporterLabel - 1, nullptr, 0, 0);
    // The bytes only prove the export works; nothing uses them.
    OPENSSL_cleanse(material, sizeof material);
    return result == 1;
}

// Writes all of text, waiting on the socket while it backs up.
bool writeAll(SSL* ssl, int socket, const std::string& text, std::int64_t start, int timeoutMs,
              const std::function<bool()>& keepTrying, int& sslError)
{
    while (keepTrying()) {
        ERR_clear_error();
        // With partial writes off, as is OpenSSL's default, a positive result means that the whole
        // text is out. After a want-read or want-write the same buffer and length have to be
        // passed again, which the unchanged text gives.
        const int written = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        if (written > 0) {
            return true;
        }
        sslError = SSL_get_error(ssl, written);
        // The start comes from the caller and is shared with the reading of the answer: with a
        // limit of 5000 ms, a write that took 2000 leaves 3000 for the rest. When keepTrying ends
        // the loop, sslError may not have been set, so callers look at the flags before they log
        // it.
        if ((sslError != SSL_ERROR_WANT_WRITE && sslError != SSL_ERROR_WANT_READ)
            || remainingMs(start, timeoutMs) <= 0) {
            return false;
        }
        pollfd wait{socket, static_cast<short>(sslError == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&wait, 1, std::min(remainingMs(start, timeoutMs), stepMs));
    }
    return false;
}

std::string newUpgradeKey()
{
    // A websocket key is 16 bytes, 24 characters in base64. The same key goes into the request and
    // into the object that judges the answer, so one call serves one upgrade.
    unsigned char bytes[16] = {};
    if (Crypto::randomBytes(bytes, sizeof bytes) != 1) {
        getLogger()->e(tag, "cannot draw a websocket key");
    }
    return Utils::base64Encode(bytes, sizeof bytes);
}

} // namespace

// ---- state ---------------------------------------------------------------------------------------

struct Leaf::Endpoint {
    // The attempt keeps plain pointers into this copy for its log lines. A redirect that changes
    // the member meanwhile leaves them valid, which pointers into the member would not be.
    QsTracker::Address address; // the member's current address, copied
    std::string protocol; // its transport's name
    // The resolved address being tried, with the member's port already in it; attemptConnection
    // sets it anew for each address.
    sockaddr_storage peer{};
    std::string numeric; // the peer's numeric text
};

void Leaf::attemptError(const QsTracker& member, const char* format, ...)
{
    // A longer text is cut to 1023 characters and still ends in a NUL. It goes to the logger as an
    // argument and not as a format, so a percent sign in a host name or an OpenSSL message is
    // printed as it is.
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    getLogger()->e(tag, "%s (%s, %s)", text, groupsText().c_str(), memberText(member).c_str());
}

void Leaf::growReconnectPause()
{
    // Each call adds between 0 and 1499 ms, so links that lost the same relay do not all come back
    // in step. The result is held between 400 and 30000: a pause of 0 plus 250 becomes 400, and
    // 29500 plus 1200 becomes 30000. The sum is made in 64 bits so that it cannot overflow before
    // the clamp.
    const std::int64_t grown = static_cast<std::int64_t>(pauseMs.load()) + Crypto::randomUint32() % 1500;
    pauseMs.store(static_cast<std::int32_t>(std::clamp<std::int64_t>(grown, 400, 30000)));
}

void Leaf::closeReaderConnection()
{
    // The functions ending in Locked expect this mutex to be held already. It is a plain
    // std::mutex, so code that holds it, such as attemptConnection, has to call those and not this
    // one, or it would deadlock on itself.
    std::lock_guard<std::mutex> lock(readerObjectsMutex);
    closeConnectionLocked();
}

void Leaf::releaseTlsObjects()
{
    std::lock_guard<std::mutex> lock(readerObjectsMutex);
    releaseObjectsLocked();
}

void Leaf::closeConnectionLocked()
{
    // The TLS object goes before the descriptor it reads from, so it is not left pointing at a
    // number the system may hand out again. SSL_set_fd does not make the object own the socket,
    // hence the separate close.
    if (reader.ssl != nullptr) {
        SSL_free(reader.ssl);
        reader.ssl = nullptr;
    }
    closeSocket(reader.socket);
    // These are bytes that came behind an upgrade answer. Kept, they would be read as the first
    // frames of the next connection.
    reader.leftover.clear();
}

void Leaf::releaseObjectsLocked()
{
    // The connection is closed first because it was made from one of the contexts. SSL_CTX_free
    // accepts null, and the pointers are reset because probeTlsMember and connectQuic take null to
    // mean that there is no context.
    closeConnectionLocked();
    SSL_CTX_free(tlsContext);
    tlsContext = nullptr;
    SSL_CTX_free(quicContext);
    quicContext = nullptr;
}

// ---- contexts ----------------------------------------------------------------------------------

SSL_CTX* Leaf::buildContext(const QsTracker& member, bool quic, bool probe, const QsTracker::Address& address)
{
    // The caller owns the returned context. On failure the context is freed here, the reason is
    // logged and null comes back. A probe and a real attempt are built alike and differ in how a
    // failure is logged.
    const ConfigurationObjects::Quaystone& configured = member.member;
    const char* host = address.host.c_str();
    const int port = address.port;
    SSL_CTX* context = nullptr;
    if (quic) {
        context = QuicQs::createClientCtx();
    } else {
        context = Crypto::newSslCtx(TLS_client_method());
        // The 1.2-only method is deprecated: the flexible one is held to 1.2 instead.
        if (context != nullptr && tlsVersion12) {
            SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
        }
    }
    if (context == nullptr) {
        // A failed probe leaves the link as it is, so it is logged at debug level; a failed
        // attempt goes through attemptError with the groups and the member named.
        if (probe) {
            getLogger()->d(tag, "{%p} failback %s probe: createClientCtx failed for %s:%d", self(),
                           quic ? "QUIC" : "TLS", host, port);
        } else if (quic) {
            attemptError(member, "{%p} QuicQs::createClientCtx() failed for %s:%d", self(), host, port);
        } else {
            attemptError(member, "{%p} createSslCtx() failed for %s:%d", self(), host, port);
        }
        return nullptr;
    }
    // The client's chain is only what its certificate text carries.
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    std::string error;
    if (!Crypto::setSslCtxCertificate(context, configured.certificate.c_str(), configured.certificateKey.c_str(),
                                      error)) {
        if (probe) {
            getLogger()->d(tag, "{%p} failback %s probe: %s for %s:%d", self(), quic ? "QUIC" : "TLS", error.c_str(),
                           host, port);
        } else {
            attemptError(member, "{%p} %s for %s:%d (certificate %s, key %s)", self(), error.c_str(), host, port,
                         sourceText(configured.certificate).c_str(), sourceText(configured.certificateKey).c_str());
        }
        SSL_CTX_free(context);
        return nullptr;
    }
    // The trust list and the verify callback are set for a verifying member alone. The name check
    // is made under the same flag, but on each connection, because it depends on the host or SNI.
    if (configured.verifyPeer) {
        X509_STORE* store = SSL_CTX_get_cert_store(context);
        if (store == nullptr) {
            if (probe) {
                getLogger()->d(tag, "{%p} failback %s probe: SSL_CTX_get_cert_store failed for %s:%d", self(),
                               quic ? "QUIC" : "TLS", host, port);
            } else {
                attemptError(member,
                             quic ? "{%p} SSL_CTX_get_cert_store() failed for QUIC %s:%d"
                                  : "{%p} SSL_CTX_get_cert_store() failed for %s:%d",
                             self(), host, port);
            }
            SSL_CTX_free(context);
            return nullptr;
        }
        for (X509* certificate : member.caCertificates) {
            // The store takes its own reference, so the member keeps its certificates and the
            // context can be freed on its own. The result is not looked at: a certificate that
            // could not be added is simply not trusted.
            X509_STORE_add_cert(store, certificate);
        }
        Crypto::appendCachedCaCertificates(store);
        if (configured.allowSelfSignedCertificate) {
            SSL_CTX_set_ex_data(context, allowSelfSignedIndex(), context);
        }
        // The callback is installed for every verifying member. Without the mark set just above,
        // it passes on what OpenSSL decided.
        SSL_CTX_set_verify(context, verifyMode, &verifyWithSelfSignedRule);
    }
    return context;
}

bool Leaf::setUpContexts(const QsTracker& member, const QsTracker::Address& address, bool quic)
{
    // The TLS context is built for a QUIC member as well: probeTlsMember refuses to run without
    // it, and a link that is on QUIC may have to probe its way back to a TLS member.
    tlsContext = buildContext(member, false, false, address);
    if (tlsContext == nullptr) {
        releaseObjectsLocked();
        return false;
    }
    if (!quic) {
        return true;
    }
    // In this case the TLS context stays, and the next releaseObjectsLocked frees it; the attempt
    // fails all the same.
    if (!QuicQs::isAvailable()) {
        getLogger()->e(tag, "{%p} QUIC is not available in this OpenSSL build", self());
        return false;
    }
    quicContext = buildContext(member, true, false, address);
    if (quicContext == nullptr) {
        releaseObjectsLocked();
        return false;
    }
    return true;
}

// ---- the attempt -------------------------------------------------------------------------------

void Leaf::raiseDisconnected(int reason, AttemptOutcome& outcome)
{
    // The reason is recorded even when nobody listens, since the caller gets it with the outcome.
    outcome.reason = reason;
    if (notifications == nullptr) {
        return;
    }
    nlohmann::json detail = connectionDetail();
    // The reasons used in this file are 1 for no network, 3 for a stopped link, 4 for a host that
    // did not resolve, 5 for a TCP time-out, 6 for another TCP failure and 7 for a failed TLS
    // handshake.
    detail["quaystoneConnectionDetail"]["reason"] = reason;
    // This runs while attemptConnection holds readerObjectsMutex. A listener that calls back on
    // the same thread into something that takes that mutex, such as closeReaderConnection, would
    // deadlock.
    notifications->onLeafDisconnected(this, context, detail);
}

Leaf::AttemptOutcome Leaf::finishAttempt(AttemptOutcome outcome)
{
    // Both values are shared atomics that change during an attempt. attemptConnection returns
    // through here on every path, so the outcome carries the pause after its last growth.
    outcome.securityError = securityError.load();
    outcome.pauseMs = pauseMs.load();
    return outcome;
}

Leaf::AttemptOutcome Leaf::attemptConnection(std::size_t memberIndex)
{
    // Held for the whole attempt, waits included, so no other thread can close or replace the TLS
    // objects halfway. Whoever wants the mutex meanwhile waits, which is one more reason for the
    // short steps between looks at the flags.
    std::lock_guard<std::mutex> lock(readerObjectsMutex);
    AttemptOutcome outcome;
    if (memberIndex >= trackers.size()) {
        return finishAttempt(outcome);
    }
    QsTracker& member = *trackers[memberIndex];
    // This has to come before the reader is reset: assigning a fresh ReaderConnection first would
    // lose the old TLS object and socket without freeing them.
    releaseObjectsLocked();
    reader = ReaderConnection();
    Endpoint endpoint;
    {
        // Taken inside readerObjectsMutex; followRedirect and probeTlsMember nest the two in the
        // same order. Taking them the other way round elsewhere could deadlock.
        std::lock_guard<std::mutex> memberLock(mutex);
        endpoint.address = member.current();
        endpoint.protocol = member.protocolName();
    }
    const ConfigurationObjects::Quaystone& configured = member.member;
    const QsTracker::Address& address = endpoint.address;
    const char* protocol = endpoint.protocol.c_str();
    const char* host = address.host.c_str();
    const int port = address.port;
    // Protocol 2 is QUIC and 1 is the websocket transport; any other value is handled as plain TLS
    // over TCP.
    const bool quic = address.protocol == 2;
    const bool webSocket = address.protocol == 1;

    getLogger()->d(tag, "{%p} setting up for connection attempt to %s://%s:%d (%s:%d), SNI='%s'", self(), protocol,
                   host, port, configured.host.address.c_str(), configured.host.port, configured.sni.c_str());
    // Nothing has been announced at this point, so this return owes the listener no disconnected
    // notification. The security flag tells the caller that a context was at fault and not the
    // network.
    if (!setUpContexts(member, address, quic)) {
        securityError.store(true);
        return finishAttempt(outcome);
    }

    // Called with readerObjectsMutex held, so the same limit on calling back applies as for
    // onLeafDisconnected.
    if (notifications != nullptr) {
        notifications->onLeafConnecting(this, context, connectionDetail());
    }
    getLogger()->d(tag, "{%p} trying qs connection to %s://%s:%d, SNI='%s'", self(), protocol, host, port,
                   configured.sni.c_str());

    std::vector<sockaddr_storage> addresses;
    const int resolveState = resolve(address.host, addresses);
    if (resolveState != AsyncAddressResolver::stateResolved) {
        // Grown before the warning, so the pause in the log is the one the outcome carries.
        growReconnectPause();
        if (running.load()) {
            getLogger()->w(tag,
                           "{%p} cannot find a suitable address for '%s' for ip resolution policy %d, pausing for "
                           "%ld milliseconds ",
                           self(), host, addressResolutionPolicy, static_cast<long>(pauseMs.load()));
        }
        // A lookup cut short by a stop reports 3; a host that could not be resolved while the link
        // runs reports 4.
        raiseDisconnected(running.load() ? 4 : 3, outcome);
        return finishAttempt(outcome);
    }

    // The limit holds for each phase and each address. With 5 seconds, one address may take up to
    // 5 for TCP, 5 for the TLS handshake and, on the websocket transport, 5 for the upgrade; two
    // addresses that do not answer at all cost about 10.
    const int timeoutMs = configured.connectionTimeoutSecs * 1000;
    bool connected = false;
    for (const sockaddr_storage& resolved : addresses) {
        // The addresses are tried in the resolver's order and the first one that completes its
        // handshake wins. The loop variable is const, so the port is written into the endpoint's
        // copy.
        endpoint.peer = resolved;
        setPort(endpoint.peer, port);
        endpoint.numeric = numericText(endpoint.peer);
        const bool ipv6 = endpoint.peer.ss_family == AF_INET6;
        getLogger()->d(
            tag, ipv6 ? "{%p} trying qs ipv6 connection to %s://%s:%d" : "{%p} trying qs ipv4 connection to %s://%s:%d",
            self(), protocol, endpoint.numeric.c_str(), port);
        if (quic) {
            // connectQuic logs its own failure and closes what it opened, so the loop can go
            // straight on to the next address.
            if (connectQuic(member, endpoint)) {
                connected = true;
                break;
            }
            continue;
        }
        const TcpResult tcp = connectTcp(
            endpoint.peer, configured, timeoutMs, [this] { return running.load(); },
            [this] { return isNetworkConnected(); });
        // A system without one address family fails here for that family, while the next address
        // may belong to the other; this is why the loop goes on.
        if (tcp.state == TcpResult::noSocket) {
            attemptError(member, "{%p} socket() failed for %s://%s:%d", self(), protocol, host, port);
            continue;
        }
        if (tcp.state == TcpResult::timedOut) {
            attemptError(member, "{%p} connection timeout to %s://%s:%d - abandoning", self(), protocol, host, port);
        } else if (tcp.state == TcpResult::failed) {
            attemptError(member, "{%p} socket exception to %s://%s:%d", self(), protocol, host, port);
        } else if (tcp.state == TcpResult::noPeerName) {
            attemptError(member, "{%p} getpeername() failed (errno=%d) for %s://%s:%d", self(), tcp.error, protocol,
                         host, port);
        }
        if (tcp.state != TcpResult::connected) {
            // The first condition that holds decides: a stop hides a network loss, and a network
            // loss hides a time-out. What is left, a refusal or a missing peer name, becomes 6.
            const int reason = !running.load()                    ? 3
                               : !isNetworkConnected()            ? 1
                               : tcp.state == TcpResult::timedOut ? 5
                                                                  : 6;
            raiseDisconnected(reason, outcome);
            continue;
        }
        // From here on the reader owns the socket, and closeConnectionLocked closes it.
        reader.socket = tcp.socket;
        reader.connectMs = tcp.elapsedMs;
        getLogger()->d(tag,
                       ipv6 ? "{%p} connected qs ipv6 connection to %s://%s:%d"
                            : "{%p} connected qs ipv4 connection to %s://%s:%d",
                       self(), protocol, endpoint.numeric.c_str(), port);
        // On failure tlsHandshake leaves its TLS object in the reader, and the close below frees
        // it together with the socket before the next address is tried.
        if (tlsHandshake(member, endpoint)) {
            connected = true;
            break;
        }
        closeConnectionLocked();
        // Whatever the server had accepted belongs to the connection that just failed.
        readerResetRegistrations();
        // The pause grows for each failed handshake, and once more after the loop when no address
        // worked. Three addresses that accept TCP but fail in TLS therefore grow it four times.
        growReconnectPause();
        raiseDisconnected(7, outcome);
    }

    if (!connected) {
        // Without an open connection this does nothing but clear leftovers.
        closeConnectionLocked();
        growReconnectPause();
        return finishAttempt(outcome);
    }
    // Set once the handshake has succeeded, so these describe the connection that is kept and not
    // an address that was given up.
    reader.peer = endpoint.peer;
    reader.quic = quic;
    reader.webSocket = webSocket;
    outcome.connected = true;
    // TLS and QUIC are ready with the handshake. On the websocket transport the outcome is
    // connected now and becomes ready after the upgrade.
    if (!webSocket) {
        outcome.ready = true;
        return finishAttempt(outcome);
    }
    if (webSocketUpgrade(member, endpoint)) {
        outcome.ready = true;
        return finishAttempt(outcome);
    }
    // The flags tell the two causes of a failed upgrade apart: still set, the server or its answer
    // was at fault. A redirect ends here too; its target is stored in the member by then, and this
    // connection is of no more use.
    if (keepTrying()) {
        // Refused, redirected or silent: this connection is over.
        outcome.connected = false;
        closeConnectionLocked();
        growReconnectPause();
    }
    // Otherwise the link stopped or the network went: connected but not ready, which the reader
    // ends at once.
    return finishAttempt(outcome);
}

int Leaf::resolve(const std::string& name, std::vector<sockaddr_storage>& addresses)
{
    // The lookup runs apart from this loop, so one that hangs does not hold up a stop. A lookup
    // function set on the link takes the place of the system's.
    AsyncAddressResolver* resolver = AsyncAddressResolver::create(
        name.c_str(), familiesFor(addressResolutionPolicy),
        addressLookup ? addressLookup : AsyncAddressResolver::Lookup(&AsyncAddressResolver::systemLookup));
    int state = AsyncAddressResolver::statePending;
    // Only the running flag is looked at, so a network loss during the lookup is noticed after it
    // has ended. A link stopped before the first look returns pending, which callers treat as not
    // resolved.
    while (running.load()) {
        state = resolver->getResults(addresses);
        if (state != AsyncAddressResolver::statePending) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
    }
    // Reached on every path, also when the loop was left with the lookup still pending.
    resolver->release();
    // A result that comes in together with the stop counts as failed, so that the caller opens no
    // connection for a stopped link.
    if (!running.load() && state == AsyncAddressResolver::stateResolved) {
        state = AsyncAddressResolver::stateFailed;
    }
    return state;
}

bool Leaf::tlsHandshake(const QsTracker& member, const Endpoint& endpoint)
{
    const ConfigurationObjects::Quaystone& configured = member.member;
    const char* protocol = endpoint.protocol.c_str();
    const char* host = endpoint.address.host.c_str();
    const int port = endpoint.address.port;
    // Expects readerObjectsMutex to be held and a connected socket in the reader. The object goes
    // into the reader at once, so the early returns below can leave it to the caller's
    // closeConnectionLocked.
    reader.ssl = SSL_new(tlsContext);
    if (reader.ssl == nullptr) {
        attemptError(member, "{%p} SSL_new() failed for %s://%s:%d", self(), protocol, host, port);
        return false;
    }
    SSL* ssl = reader.ssl;
    // The name has to be set before the handshake, as it travels in the client's first message.
    // Without a configured SNI the extension is not set here.
    if (!configured.sni.empty()) {
        if (SSL_set_tlsext_host_name(ssl, configured.sni.c_str()) != 1) {
            attemptError(member, "{%p} SSL_set_tlsext_host_name() failed for %s://%s:%d regarding sni of [%s]", self(),
                         protocol, host, port, configured.sni.c_str());
            return false;
        }
        getLogger()->d(tag, "{%p} SSL_set_tlsext_host_name() succeeded for %s://%s:%d regarding sni of [%s]", self(),
                       protocol, host, port, configured.sni.c_str());
    }
    // The certificate is checked against the name the server was asked for: a member with host a
    // and SNI b needs a certificate for b, and without an SNI one for a.
    const std::string expected = configured.sni.empty() ? endpoint.address.host : configured.sni;
    // Done before the handshake because the name is compared while the chain is verified. If the
    // check cannot be set up the attempt ends, as going on would accept a valid certificate of any
    // other host.
    if (configured.verifyPeer && !applyExpectedPeerName(ssl, expected)) {
        attemptError(member, "{%p} cannot check the server certificate against [%s] for %s://%s:%d", self(),
                     expected.c_str(), protocol, host, port);
        return false;
    }
    ERR_clear_error();
    if (SSL_set_fd(ssl, reader.socket) != 1) {
        const ErrorSuffix suffix(openSslErrorQueueText());
        attemptError(member, "{%p} SSL_set_fd() failed for %s://%s:%d, sslErr=%d%s%s", self(), protocol, host, port,
                     SSL_get_error(ssl, 0), suffix.prefix(), suffix.errors());
        return false;
    }
    // The handshake gets the full time-out again, whatever the TCP connection took of its own.
    const HandshakeResult handshake = runHandshake(ssl, reader.socket, configured.connectionTimeoutSecs * 1000, false,
                                                   [this] { return keepTrying(); });
    if (handshake.state == HandshakeResult::failed) {
        const ErrorSuffix suffix(handshake.errors);
        attemptError(member, "{%p} SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", self(), protocol, host,
                     port, handshake.rc, handshake.sslError, suffix.prefix(), suffix.errors());
        return false;
    }
    if (handshake.state == HandshakeResult::timedOut) {
        const ErrorSuffix suffix(handshake.errors);
        attemptError(member, "{%p} SSL_connect() timeout for %s://%s:%d after %llums, sslErr=%d%s%s", self(), protocol,
                     host, port, static_cast<unsigned long long>(handshake.elapsedMs), handshake.sslError,
                     suffix.prefix(), suffix.errors());
        return false;
    }
    // Abandoned: the link stopped or the network went. It is not logged as an error because the
    // peer did nothing wrong.
    if (handshake.state != HandshakeResult::done) {
        return false;
    }
    if (!exportKeyingMaterial(ssl)) {
        // A finished handshake that cannot export its keying material is reported as a security
        // error, unlike a refused or silent peer.
        securityError.store(true);
        const ErrorSuffix suffix(openSslErrorQueueText());
        attemptError(member, "{%p} SSL_export_keying_material() failed for %s://%s:%d, sslErr=%d%s%s", self(), protocol,
                     host, port, SSL_get_error(ssl, 0), suffix.prefix(), suffix.errors());
        return false;
    }
    // The pointer is borrowed from the connection, as get0 says, and must not be freed here.
    if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
        getLogger()->d(tag, "far-end certificate:\n%s", Crypto::describeCertificate(certificate).c_str());
    } else {
        attemptError(member, "{%p} SSL_get0_peer_certificate() failed for %s://%s:%d", self(), protocol, host, port);
    }
    return true;
}

bool Leaf::webSocketUpgrade(QsTracker& member, const Endpoint& endpoint)
{
    const ConfigurationObjects::Quaystone& configured = member.member;
    const QsTracker::Address& address = endpoint.address;
    SSL* ssl = reader.ssl;
    const int timeoutMs = configured.connectionTimeoutSecs * 1000;
    // One clock for the request and the answer, so the whole upgrade and not each half has to fit
    // into the time-out.
    const std::int64_t start = Utils::getMonotonicMs();
    getLogger()->d(tag, "{%p} waiting for websocket handshake", self());
    const std::string key = newUpgradeKey();
    const std::string request =
        WebSocketUpgrade::request(address.path, address.host, address.port, key, address.additionalProtocols);
    // Returns false so that the failing paths below can log the common line and leave in one
    // statement.
    auto handshakeError = [this, &member] {
        attemptError(member, "{%p} error during websocket handshake", self());
        return false;
    };
    int sslError = 0;
    if (!writeAll(
            ssl, reader.socket, request, start, timeoutMs, [this] { return keepTrying(); }, sslError)) {
        // writeAll also returns false when the link stopped or the network went; that is not an
        // error of the server and is not logged as one.
        if (!keepTrying()) {
            return false;
        }
        attemptError(member, "{%p} SSL_write() failed for %s://%s:%d, err=%d", self(), endpoint.protocol.c_str(),
                     address.host.c_str(), address.port, sslError);
        return handshakeError();
    }
    WebSocketUpgrade answer(key);
    unsigned char chunk[readChunk];
    while (keepTrying()) {
        ERR_clear_error();
        // Read before any wait: TLS may already hold decrypted bytes, and polling the socket first
        // would wait for data that has already left it.
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got > 0) {
            switch (answer.feed(chunk, static_cast<std::size_t>(got))) {
            case WebSocketUpgrade::State::pending:
                continue;
            case WebSocketUpgrade::State::ready:
                // One read can bring the end of the answer and the first frames behind it: if the
                // answer ends at byte 150 of 200, the other 50 belong to the link. TLS will not
                // deliver them again, so they are kept for the reader.
                reader.leftover = answer.leftover();
                return true;
            case WebSocketUpgrade::State::redirect:
                // This only records the new target. The false makes attemptConnection close the
                // connection, and a later attempt picks the target up through the member's current
                // address.
                followRedirect(member, answer.location());
                return false;
            case WebSocketUpgrade::State::error:
                attemptError(member, "{%p} not a valid WebSocket upgrade response: %s", self(),
                             answer.errorText().c_str());
                return handshakeError();
            }
        }
        const int error = SSL_get_error(ssl, got);
        if (error == SSL_ERROR_SSL) {
            for (const std::string& text : Crypto::getOpenSslErrors()) {
                attemptError(member, "{%p:%d} ssl error - %s", self(), sslErrorLine, text.c_str());
            }
            return handshakeError();
        }
        // For example the server closed the connection before it had answered completely.
        if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
            return handshakeError();
        }
        const int left = remainingMs(start, timeoutMs);
        if (left <= 0) {
            attemptError(member, "{%p} no websocket upgrade answer from %s://%s:%d within %dms", self(),
                         endpoint.protocol.c_str(), address.host.c_str(), address.port, timeoutMs);
            return handshakeError();
        }
        // The poll ends early when the socket is ready and after 100 ms at the latest, so
        // keepTrying is asked at least that often.
        pollfd wait{reader.socket, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&wait, 1, std::min(left, stepMs));
    }
    return false;
}

void Leaf::followRedirect(QsTracker& member, const std::string& location)
{
    QsTracker::Address from;
    {
        // The old redirect is copied before it is dropped, because a location without a host is
        // relative to the address that sent it. Dropping it first also means that an unusable
        // location leaves no outdated redirect behind.
        std::lock_guard<std::mutex> lock(mutex);
        from = member.current();
        member.clearRedirect();
    }
    QsTracker::Address to;
    if (!redirectTarget(location, from, to)) {
        attemptError(member, "{%p} no location header in redirect", self());
        return;
    }
    getLogger()->d(tag, "{%p} redirecting to %s", self(), location.c_str());
    // Parsing and logging ran without the lock; it is taken again for the assignment alone. The
    // caller must not hold it, as it is not recursive.
    std::lock_guard<std::mutex> lock(mutex);
    member.redirect = to;
}

bool Leaf::redirectTarget(const std::string& location, const QsTracker::Address& from, QsTracker::Address& to)
{
    // On every false return the target is left untouched, because it is filled in after the last
    // check.
    if (location.empty()) {
        return false;
    }
    std::string scheme;
    std::string host;
    unsigned port = 0;
    std::string path;
    if (!Utils::parseUrl(location, scheme, host, port, path)) {
        return false;
    }
    // Schemes are compared without regard to case, so "HTTPS" and "https" lead to the same
    // transport. The unsigned char keeps bytes above 127 from reaching tolower as negative
    // numbers.
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (scheme == "https") {
        scheme = "wss";
    }
    // A location without a scheme stays on the transport in use; one of a scheme that is no
    // transport of ours (http, ws) cannot be followed.
    const int kind = scheme.empty() ? static_cast<int>(from.protocol) : transportKindFromName(scheme.c_str());
    if (kind < 0 || kind > 2) {
        return false;
    }
    to = QsTracker::Address();
    to.protocol = static_cast<std::uint32_t>(kind);
    // Carried over from the address in use, because a location says nothing about them.
    to.additionalProtocols = from.additionalProtocols;
    // A location such as "/b" keeps host and port: from host h on port 9000 it leads to h, port
    // 9000, path /b. One that names a host drops the old port even if it gives none itself, and
    // takes the transport's default: 8443 for kind 1 and 7443 for kinds 0 and 2.
    if (host.empty()) {
        to.host = from.host;
        to.port = from.port;
    } else {
        to.host = host;
        to.port = port != 0 ? static_cast<int>(port) : kind == 1 ? defaultWebSocketPort : defaultPort;
    }
    to.path = path.empty() ? "/" : path;
    to.active = 1;
    return true;
}

// ---- the TLS probe -----------------------------------------------------------------------------

bool Leaf::probeTlsMember(const QsTracker* member)
{
    // Looked at before the lock, so a stopped or offline link does not wait for a running attempt
    // just to give up afterwards.
    if (member == nullptr || !running.load() || !isNetworkConnected()) {
        return false;
    }
    // Held until the return, so a probe and a connection attempt do not run at the same time. The
    // probe works on its own context and socket and leaves the reader's connection as it is.
    std::lock_guard<std::mutex> lock(readerObjectsMutex);
    QsTracker::Address address;
    {
        std::lock_guard<std::mutex> memberLock(mutex);
        address = member->current();
    }
    // QUIC members are probed by probeQuicMember. A null context means that no attempt has set the
    // link up or that its objects were released.
    if (tlsContext == nullptr || address.protocol == 2) {
        return false;
    }
    const ConfigurationObjects::Quaystone& configured = member->member;
    const char* host = address.host.c_str();
    const int port = address.port;
    const char* protocol = member->protocolName();
    std::vector<sockaddr_storage> addresses;
    const int resolveState = resolve(address.host, addresses);
    // The host is resolved before the context is built, so an unknown host costs no certificate
    // work.
    if (resolveState != AsyncAddressResolver::stateResolved || !keepTrying()) {
        getLogger()->d(tag, "{%p} failback TLS probe: host resolve failed or aborted for %s:%d (resolveState=%d)",
                       self(), host, port, resolveState);
        return false;
    }
    // The probed member is judged by its own trusted certificates and shown its own client
    // certificate: the current member's context would hold another member's trust list, and a
    // member trusting other authorities would never be reached again.
    const std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> probeContext(buildContext(*member, false, true, address),
                                                                    &SSL_CTX_free);
    if (!probeContext) {
        return false;
    }
    const int timeoutMs = configured.connectionTimeoutSecs * 1000;
    // A copy, because the port is written into it.
    for (sockaddr_storage peer : addresses) {
        if (!keepTrying()) {
            break;
        }
        setPort(peer, port);
        TcpResult tcp = connectTcp(
            peer, configured, timeoutMs, [this] { return running.load(); }, [this] { return isNetworkConnected(); });
        if (tcp.state == TcpResult::noPeerName) {
            getLogger()->d(tag, "{%p} failback TLS probe: getpeername failed for %s:%d", self(), host, port);
            continue;
        }
        if (tcp.state != TcpResult::connected) {
            getLogger()->d(tag, "{%p} failback TLS probe: TCP connect did not establish for %s:%d within timeout",
                           self(), host, port);
            continue;
        }
        SSL* ssl = SSL_new(probeContext.get());
        bool succeeded = false;
        bool handshaken = false;
        const std::string expected = configured.sni.empty() ? address.host : configured.sni;
        // The preparations run left to right and the first that fails skips the rest. handshaken
        // then stays false and the clean-up below still frees what was made. SNI, name check and
        // descriptor are set up as in a real attempt, so that the probe's answer holds for one.
        if (ssl != nullptr && (configured.sni.empty() || SSL_set_tlsext_host_name(ssl, configured.sni.c_str()) == 1)
            && (!configured.verifyPeer || applyExpectedPeerName(ssl, expected)) && SSL_set_fd(ssl, tcp.socket) == 1) {
            const HandshakeResult handshake =
                runHandshake(ssl, tcp.socket, timeoutMs, false, [this] { return keepTrying(); });
            const ErrorSuffix suffix(handshake.errors);
            if (handshake.state == HandshakeResult::failed) {
                getLogger()->d(tag, "{%p} failback TLS probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)",
                               self(), host, port, handshake.rc, handshake.sslError, suffix.prefix(), suffix.errors());
            } else if (handshake.state == HandshakeResult::timedOut) {
                getLogger()->d(tag,
                               "{%p} failback TLS probe: SSL_connect timeout for %s:%d after %llums, sslErr=%d%s%s",
                               self(), host, port, static_cast<unsigned long long>(handshake.elapsedMs),
                               handshake.sslError, suffix.prefix(), suffix.errors());
            }
            handshaken = handshake.state == HandshakeResult::done;
        }
        // A handshake alone does not prove a websocket member: a web server in front of it could
        // complete that as well, so the upgrade has to succeed too. Other members have to pass the
        // key export, as in a real attempt.
        if (handshaken && address.protocol == 1) {
            succeeded = probeUpgrade(ssl, tcp.socket, address, timeoutMs);
            if (succeeded) {
                getLogger()->d(tag, "{%p} failback TLS probe websocket upgrade OK for %s://%s:%d", self(), protocol,
                               host, port);
            }
        } else if (handshaken) {
            succeeded = exportKeyingMaterial(ssl);
            if (succeeded) {
                getLogger()->d(tag, "{%p} failback TLS probe handshake OK for %s://%s:%d", self(), protocol, host,
                               port);
            } else {
                getLogger()->d(tag, "{%p} failback TLS probe: SSL_export_keying_material failed for %s:%d", self(),
                               host, port);
            }
        }
        if (ssl != nullptr) {
            // The closing message may be sent only after a completed handshake; before that
            // SSL_shutdown is an error. The peer's own closing message is not waited for.
            if (handshaken) {
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
        // The probe's errors are dropped so that they do not show up in the next TLS call of this
        // thread. The socket is closed after the object that used it has been freed.
        ERR_clear_error();
        closeSocket(tcp.socket);
        if (succeeded) {
            return true;
        }
    }
    getLogger()->d(tag, "{%p} failback TLS probe: exhausted resolved addresses for %s:%d without handshake success",
                   self(), host, port);
    return false;
}

bool Leaf::probeUpgrade(SSL* ssl, int socket, const QsTracker::Address& address, int timeoutMs)
{
    const char* host = address.host.c_str();
    const int port = address.port;
    // The upgrade gets a time-out of its own, which starts after the TLS handshake.
    const std::int64_t start = Utils::getMonotonicMs();
    const std::string key = newUpgradeKey();
    int sslError = 0;
    if (!writeAll(
            ssl, socket,
            WebSocketUpgrade::request(address.path, address.host, address.port, key, address.additionalProtocols),
            start, timeoutMs, [this] { return keepTrying(); }, sslError)) {
        getLogger()->d(tag, "{%p} failback TLS probe: websocket upgrade write failed for %s:%d", self(), host, port);
        return false;
    }
    WebSocketUpgrade answer(key);
    unsigned char chunk[readChunk];
    // The state is part of the condition, so the loop ends with the answer complete, redirecting
    // or invalid, and the switch below judges it. Bytes behind the answer are not kept, as the
    // probe's connection is closed right after.
    while (keepTrying() && answer.state() == WebSocketUpgrade::State::pending) {
        ERR_clear_error();
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got > 0) {
            // The returned state is not needed, because the loop asks for it again.
            answer.feed(chunk, static_cast<std::size_t>(got));
            continue;
        }
        const int error = SSL_get_error(ssl, got);
        const int left = remainingMs(start, timeoutMs);
        if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left <= 0) {
            getLogger()->d(tag, "{%p} failback TLS probe: websocket upgrade read failed for %s:%d", self(), host, port);
            return false;
        }
        pollfd wait{socket, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        ::poll(&wait, 1, std::min(left, stepMs));
    }
    switch (answer.state()) {
    case WebSocketUpgrade::State::ready:
        return true;
    // Still pending here means that keepTrying ended the loop; the other ways out have returned
    // already.
    case WebSocketUpgrade::State::pending:
        return false;
    case WebSocketUpgrade::State::redirect:
        // A probe follows no redirect: the member did not answer as a relay.
        getLogger()->d(tag, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", self(), host, port,
                       ("redirect with status " + std::to_string(answer.status())).c_str());
        return false;
    case WebSocketUpgrade::State::error:
        getLogger()->d(tag, "{%p} failback TLS probe: websocket upgrade invalid for %s:%d (%s)", self(), host, port,
                       answer.errorText().c_str());
        return false;
    }
    return false;
}

// ---- QUIC --------------------------------------------------------------------------------------

namespace {

// A QUIC connection object on a UDP socket connected to peer, ready for its handshake; the name
// the peer's certificate must carry applied when verifying. Null (the socket closed) on failure,
// with what failed in step.
enum class QuicStep { none, socket, connect, object, alpn, peerAddress, sni, name, fd, blocking };

SSL* newQuicConnection(SSL_CTX* context, const ConfigurationObjects::Quaystone& configured,
                       const sockaddr_storage& peer, const std::string& expectedName, int& socket, QuicStep& step)
{
    // The step is set before each action, so on failure it names the action that did not succeed.
    // The caller turns it into a message; none is left on success alone.
    step = QuicStep::socket;
    socket = QuicQs::createUdpSocket(peer.ss_family);
    if (socket < 0) {
        return nullptr;
    }
    QuicQs::setSocketTtl(socket, configured.tcpTxOptions.ttl);
    Utils::setSocketTransmitPriority(socket, configured.tcpTxOptions.priority, nullptr, 0, nullptr);
    step = QuicStep::connect;
    // A connected UDP socket receives datagrams from this peer alone, and errors the network
    // reports for it reach the socket.
    if (!QuicQs::connectUdpSocket(socket, &peer)) {
        closeSocket(socket);
        return nullptr;
    }
    step = QuicStep::object;
    SSL* ssl = SSL_new(context);
    // Every failure inside falls through to the common clean-up at the end. The order is that of
    // use: protocol, address and names have to be in place before the handshake starts.
    if (ssl != nullptr) {
        step = QuicStep::alpn;
        if (QuicQs::setAlpn(ssl)) {
            step = QuicStep::peerAddress;
            if (QuicQs::setInitialPeerAddress(ssl, &peer)) {
                step = QuicStep::sni;
                if (configured.sni.empty() || SSL_set_tlsext_host_name(ssl, configured.sni.c_str()) == 1) {
                    step = QuicStep::name;
                    if (!configured.verifyPeer || Leaf::applyExpectedPeerName(ssl, expectedName)) {
                        step = QuicStep::fd;
                        ERR_clear_error();
                        if (SSL_set_fd(ssl, socket) == 1) {
                            step = QuicStep::blocking;
                            // QUIC objects start out blocking. Left so, SSL_connect would wait
                            // inside OpenSSL, where neither a stop nor a network loss would be
                            // noticed.
                            if (SSL_set_blocking_mode(ssl, 0) == 1) {
                                step = QuicStep::none;
                                return ssl;
                            }
                        }
                    }
                }
            }
        }
    }
    // SSL_free accepts null, so this also serves a failed SSL_new. The close sets the caller's
    // descriptor to -1.
    SSL_free(ssl);
    closeSocket(socket);
    return nullptr;
}

} // namespace

bool Leaf::connectQuic(const QsTracker& member, const Endpoint& endpoint)
{
    if (quicContext == nullptr) {
        return false;
    }
    const ConfigurationObjects::Quaystone& configured = member.member;
    const char* protocol = endpoint.protocol.c_str();
    const char* host = endpoint.address.host.c_str();
    const int port = endpoint.address.port;
    // Taken before the socket is made, so connectMs covers the whole QUIC handshake. For TCP
    // members it covers the TCP connection without the TLS handshake, so the two figures do not
    // compare directly.
    const std::int64_t start = Utils::getMonotonicMs();
    // A connection left in the reader would be lost when the new object and socket are stored over
    // it.
    closeConnectionLocked();
    QuicStep step = QuicStep::none;
    const std::string expected = configured.sni.empty() ? endpoint.address.host : configured.sni;
    reader.ssl = newQuicConnection(quicContext, configured, endpoint.peer, expected, reader.socket, step);
    if (reader.ssl == nullptr) {
        // The reader's socket is -1 again at this point and nothing is left to clean up; the step
        // only chooses the message.
        switch (step) {
        case QuicStep::socket:
            attemptError(member, "{%p} QUIC UDP socket() failed for %s://%s:%d", self(), protocol, host, port);
            break;
        case QuicStep::connect:
            attemptError(member, "{%p} QUIC UDP connect() failed for %s://%s:%d", self(), protocol, host, port);
            break;
        case QuicStep::object:
            attemptError(member, "{%p} SSL_new() failed for QUIC %s://%s:%d", self(), protocol, host, port);
            break;
        case QuicStep::alpn:
            attemptError(member, "{%p} QUIC ALPN setup failed for %s://%s:%d", self(), protocol, host, port);
            break;
        case QuicStep::peerAddress:
            attemptError(member, "{%p} SSL_set1_initial_peer_addr() failed for %s://%s:%d", self(), protocol, host,
                         port);
            break;
        case QuicStep::sni:
            attemptError(member, "{%p} SSL_set_tlsext_host_name() failed for QUIC sni [%s]", self(),
                         configured.sni.c_str());
            break;
        case QuicStep::name:
            attemptError(member, "{%p} cannot check the server certificate against [%s] for %s://%s:%d", self(),
                         expected.c_str(), protocol, host, port);
            break;
        case QuicStep::fd: {
            // The OpenSSL errors are added for this step because the queue was cleared just before
            // SSL_set_fd, so that whatever it holds comes from that call.
            const ErrorSuffix suffix(openSslErrorQueueText());
            attemptError(member, "{%p} SSL_set_fd() failed for QUIC %s://%s:%d%s%s", self(), protocol, host, port,
                         suffix.prefix(), suffix.errors());
            break;
        }
        case QuicStep::blocking:
            attemptError(member, "{%p} SSL_set_blocking_mode() failed for QUIC %s://%s:%d", self(), protocol, host,
                         port);
            break;
        case QuicStep::none:
            break;
        }
        return false;
    }
    SSL* ssl = reader.ssl;
    // The true selects the QUIC way of waiting, in steps of at most 50 ms. An abandoned handshake
    // sets no message and simply leaves connected false.
    const HandshakeResult handshake = runHandshake(ssl, reader.socket, configured.connectionTimeoutSecs * 1000, true,
                                                   [this] { return keepTrying(); });
    bool connected = handshake.state == HandshakeResult::done;
    if (handshake.state == HandshakeResult::failed) {
        const ErrorSuffix suffix(handshake.errors);
        attemptError(member, "{%p} QUIC SSL_connect() failed for %s://%s:%d, rc=%d, sslErr=%d%s%s", self(), protocol,
                     host, port, handshake.rc, handshake.sslError, suffix.prefix(), suffix.errors());
    } else if (handshake.state == HandshakeResult::timedOut) {
        const ErrorSuffix suffix(handshake.errors);
        attemptError(member, "{%p} QUIC SSL_connect() timeout for %s://%s:%d after %llums%s%s", self(), protocol, host,
                     port, static_cast<unsigned long long>(handshake.elapsedMs), suffix.prefix(), suffix.errors());
    }
    if (connected && !exportKeyingMaterial(ssl)) {
        securityError.store(true);
        const ErrorSuffix suffix(openSslErrorQueueText());
        attemptError(member, "{%p} QUIC SSL_export_keying_material() failed for %s://%s:%d%s%s", self(), protocol, host,
                     port, suffix.prefix(), suffix.errors());
        connected = false;
    }
    // Unlike tlsHandshake, this closes the failed connection itself, so the address loop can go on
    // without a clean-up.
    if (!connected) {
        closeConnectionLocked();
        return false;
    }
    if (X509* certificate = SSL_get0_peer_certificate(ssl)) {
        getLogger()->d(tag, "far-end QUIC certificate:\n%s", Crypto::describeCertificate(certificate).c_str());
    }
    getLogger()->d(tag, "{%p} connected qs QUIC to %s://%s:%d (%s)", self(), protocol, host, port,
                   endpoint.numeric.c_str());
    reader.connectMs = elapsedSince(start);
    return true;
}

int Leaf::readQuic(unsigned char* buffer, int length, int waitMs, int& sslError)
{
    // A return of -1 with sslError still 0 means that the connection is gone or the link is
    // stopping. Otherwise a result of 0 or less comes with the reason from SSL_get_error.
    sslError = 0;
    // The mutex guards the connection object, which other threads may use too. It is let go during
    // the wait, so a quiet connection does not keep them out for the whole of waitMs.
    std::unique_lock<std::mutex> lock(connectionMutex);
    SSL* ssl = reader.ssl;
    if (ssl == nullptr) {
        return -1;
    }
    // Bytes already buffered are read at once: SSL_read services the connection itself, and a
    // round of network events before every read cost several receive calls per message.
    std::int64_t emptyAt = -1;
    if (SSL_pending(ssl) <= 0) {
        // Read through now only when the socket holds nothing either: datagrams that lay in it
        // while the reader was held (or busy) arrived before now, and their time is the older one.
        pollfd socketWait{reader.socket, POLLIN, 0};
        // Taken before the socket is looked at. A datagram that lands between the two is then
        // newer than the noted time, so the time does not claim more than was read.
        const std::int64_t now = arrivalNowMs();
        if (reader.socket < 0 || ::poll(&socketWait, 1, 0) == 0) {
            emptyAt = now;
        }
        // Turns waiting datagrams into readable bytes and serves the timers; the second
        // SSL_pending then tells whether a wait is needed at all.
        SSL_handle_events(ssl);
    }
    if (SSL_pending(ssl) <= 0) {
        // Everything the wait needs is read from the connection under the lock, because once it is
        // released the object may be used or freed by others. The wait itself uses the plain
        // descriptor.
        const QuicQs::PollParameters wait = QuicQs::getPollParameters(ssl, waitMs);
        lock.unlock();
        // Everything that arrived before the events were handled has been read: caught up while
        // waiting, read up to then once it reads again.
        if (emptyAt >= 0) {
            giveBackBeforeWaiting();
            readThroughMs.store(caughtUp, std::memory_order_release);
        }
        QuicQs::waitOnSocket(wait.descriptor, wait.waitMs, wait.read, wait.write);
        // The time from before the wait is stored and not the present one: what arrived during the
        // wait lies unread, and a newer time would claim it had been read.
        if (emptyAt >= 0) {
            readThroughMs.store(emptyAt, std::memory_order_release);
        }
        if (!keepTrying()) {
            return -1;
        }
        if (emptyAt >= 0) {
            // What the wait brought is read into buffers taken for it now.
            reserveBeforeRead(true, 1, framedReserve);
            // Asked a second time because the flags may have changed while the buffers were
            // reserved.
            if (!keepTrying()) {
                return -1;
            }
        }
        lock.lock();
        // The connection may have been closed while the lock was free, and a freed object must not
        // be touched.
        if (reader.ssl == nullptr) {
            return -1;
        }
        SSL_handle_events(ssl);
    }
    // Cleared for the sake of SSL_get_error below, which would take an old entry for a failure of
    // this read. When the wait brought nothing, the read ends with want-read, which means that
    // there is nothing yet and not that the connection failed.
    ERR_clear_error();
    const int got = SSL_read(ssl, buffer, length);
    if (got <= 0) {
        // The error queue is left to the caller, which logs why a connection failed before its
        // first message and then clears it; it is this thread's own.
        sslError = SSL_get_error(ssl, got);
    }
    return got;
}

bool Leaf::probeQuicMember(const QsTracker* member)
{
    // Unlike the TLS probe, this one does not take readerObjectsMutex: context, socket and
    // connection object are its own locals, and the member's address is copied under the other
    // mutex.
    if (member == nullptr || !running.load() || !isNetworkConnected()) {
        return false;
    }
    QsTracker::Address address;
    {
        std::lock_guard<std::mutex> memberLock(mutex);
        address = member->current();
    }
    if (address.protocol != 2) {
        return false;
    }
    const char* host = address.host.c_str();
    const int port = address.port;
    if (!QuicQs::isAvailable()) {
        getLogger()->d(tag, "{%p} failback QUIC probe skipped: QUIC is not available in this OpenSSL build", self());
        return false;
    }
    // The probe's own context, from the probed member's certificate and trust.
    SSL_CTX* probeContext = buildContext(*member, true, true, address);
    // The context is a plain pointer, so every return after this one has to free it first; a new
    // early return must do the same.
    if (probeContext == nullptr) {
        return false;
    }
    std::vector<sockaddr_storage> addresses;
    const int resolveState = resolve(address.host, addresses);
    if (resolveState != AsyncAddressResolver::stateResolved || !keepTrying()) {
        getLogger()->d(tag, "{%p} failback QUIC probe: host resolve failed or aborted for %s:%d (resolveState=%d)",
                       self(), host, port, resolveState);
        SSL_CTX_free(probeContext);
        return false;
    }
    const ConfigurationObjects::Quaystone& configured = member->member;
    const std::string expected = configured.sni.empty() ? address.host : configured.sni;
    for (sockaddr_storage peer : addresses) {
        if (!keepTrying()) {
            break;
        }
        setPort(peer, port);
        int socket = -1;
        QuicStep step = QuicStep::none;
        SSL* ssl = newQuicConnection(probeContext, configured, peer, expected, socket, step);
        // newQuicConnection has freed and closed everything, so the next address can be tried at
        // once. A UDP connect that failed is logged, as happens when there is no route to that
        // family; other steps are passed over silently.
        if (ssl == nullptr) {
            if (step == QuicStep::connect) {
                getLogger()->d(tag, "{%p} failback QUIC probe: UDP connect failed for %s:%d", self(), host, port);
            }
            continue;
        }
        const HandshakeResult handshake =
            runHandshake(ssl, socket, configured.connectionTimeoutSecs * 1000, true, [this] { return keepTrying(); });
        // Empty after a success, as the handshake fills in the error text for a failure or a
        // time-out alone.
        const ErrorSuffix suffix(handshake.errors);
        bool succeeded = false;
        if (handshake.state == HandshakeResult::failed) {
            getLogger()->d(tag, "{%p} failback QUIC probe: SSL_connect failed for %s:%d (rc=%d, sslErr=%d%s%s)", self(),
                           host, port, handshake.rc, handshake.sslError, suffix.prefix(), suffix.errors());
        } else if (handshake.state == HandshakeResult::timedOut) {
            getLogger()->d(tag, "{%p} failback QUIC probe: SSL_connect timeout for %s:%d after %llums, sslErr=%d%s%s",
                           self(), host, port, static_cast<unsigned long long>(handshake.elapsedMs), handshake.sslError,
                           suffix.prefix(), suffix.errors());
        } else if (handshake.state == HandshakeResult::done) {
            // The same test as in a real attempt: a member whose handshake works but whose export
            // fails would be refused there too, so it does not count as reachable.
            succeeded = exportKeyingMaterial(ssl);
            if (!succeeded) {
                getLogger()->d(tag, "{%p} failback QUIC probe: SSL_export_keying_material failed for %s:%d", self(),
                               host, port);
            }
        }
        // Object first, then the error queue, then the socket, on success and failure alike; the
        // next address starts with nothing left over from this one.
        SSL_free(ssl);
        ERR_clear_error();
        closeSocket(socket);
        if (succeeded) {
            SSL_CTX_free(probeContext);
            getLogger()->d(tag, "{%p} failback QUIC probe handshake OK for %s://%s:%d", self(), "quic", host, port);
            return true;
        }
    }
    SSL_CTX_free(probeContext);
    getLogger()->d(tag, "{%p} failback QUIC probe: exhausted resolved addresses for %s:%d without handshake success",
                   self(), host, port);
    return false;
}
