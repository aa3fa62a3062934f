// A relay server for tests, on loopback only, written from the wire format alone (no code of the
// engine's relay protocol): a TLS listener with certificates made at test time that reads what a
// client sends, as relay messages or, in WebSocket mode, as client frames first, keeps the raw
// bytes, and writes back whatever a test gives it. Its UDP end is SkuTestPeer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/relay/support/PeerServerName.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"

namespace RelayTestSupport {

using Bytes = std::vector<unsigned char>;
using CryptoTestSupport::Identity;

inline void addCertificateExtension(X509* certificate, X509* issuer, int nid, const char* value)
{
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A CA, a server certificate for localhost, relay.test, 127.0.0.1 and ::1, one for another name,
// and a client certificate, all issued by the CA; and server certificates the CA did not issue, for
// relay.test: self-signed, self-signed and expired, and self-issued (issuer name = subject name)
// but signed by the CA's key. Made once per test process.
struct PeerCertificates {
    Identity ca;
    Identity server;
    Identity otherName;
    Identity client;
    Identity selfSigned;
    Identity expiredSelfSigned;
    Identity forgedSelfIssued;

    static const PeerCertificates& instance()
    {
        static const PeerCertificates certificates;
        return certificates;
    }

private:
    PeerCertificates()
    {
        ca = CryptoTestSupport::makeIdentity({.subject = {{"CN", "relay test CA"}}});
        addCertificateExtension(ca.certificate, ca.certificate, NID_basic_constraints, "critical,CA:TRUE");
        addCertificateExtension(ca.certificate, ca.certificate, NID_key_usage, "critical,keyCertSign,cRLSign");
        X509_sign(ca.certificate, ca.key, EVP_sha256());
        ca.certificatePem = CryptoTestSupport::pemOf(ca.certificate);
        server = issue(2, "relay test server", "DNS:localhost,DNS:relay.test,IP:127.0.0.1,IP:::1");
        otherName = issue(3, "relay elsewhere", "DNS:relay.elsewhere");
        client = issue(4, "relay test member", nullptr);
        selfSigned = own(5, {}, nullptr);
        expiredSelfSigned = own(6, {.notBefore = "20200101000000Z", .notAfter = "20210101000000Z"}, nullptr);
        forgedSelfIssued = own(7, {}, ca.key);
    }

    struct Validity {
        std::string notBefore{};
        std::string notAfter{};
    };

    // Issuer name = subject name "relay.test"; signed by its own key unless signer is given.
    Identity own(std::uint64_t serial, const Validity& validity, EVP_PKEY* signer)
    {
        CryptoTestSupport::IdentityOptions options;
        options.serial = serial;
        options.subject = {{"CN", "relay.test"}};
        options.notBefore = validity.notBefore;
        options.notAfter = validity.notAfter;
        Identity id = CryptoTestSupport::makeIdentity(options);
        addCertificateExtension(id.certificate, id.certificate, NID_subject_alt_name, "DNS:relay.test,DNS:localhost");
        X509_sign(id.certificate, signer != nullptr ? signer : id.key, EVP_sha256());
        id.certificatePem = CryptoTestSupport::pemOf(id.certificate);
        return id;
    }

    Identity issue(std::uint64_t serial, const char* commonName, const char* names)
    {
        CryptoTestSupport::IdentityOptions options;
        options.issuer = &ca;
        options.serial = serial;
        options.subject = {{"CN", commonName}};
        Identity id = CryptoTestSupport::makeIdentity(options);
        if (names != nullptr) {
            addCertificateExtension(id.certificate, ca.certificate, NID_subject_alt_name, names);
        }
        X509_sign(id.certificate, ca.key, EVP_sha256());
        id.certificatePem = CryptoTestSupport::pemOf(id.certificate);
        return id;
    }
};

// One relay message as it crossed the wire (header in network order there).
struct PeerMessage {
    unsigned version = 0;
    unsigned flags = 0;
    std::uint16_t op = 0;
    std::uint32_t transactionId = 0;
    Bytes payload;
};

// One WebSocket frame a client sent.
struct PeerFrame {
    bool fin = false;
    unsigned opcode = 0;
    bool masked = false;
    unsigned lengthForm = 0; // the 7-bit length field: the length itself, 126 or 127
    Bytes mask;
    Bytes payload; // unmasked, and for binary frames complemented back
};

// Which certificate the peer shows.
enum class PeerCertificate { server, otherName, selfSigned, expiredSelfSigned, forgedSelfIssued };

inline const Identity& peerIdentity(PeerCertificate which)
{
    const PeerCertificates& certificates = PeerCertificates::instance();
    switch (which) {
    case PeerCertificate::otherName:
        return certificates.otherName;
    case PeerCertificate::selfSigned:
        return certificates.selfSigned;
    case PeerCertificate::expiredSelfSigned:
        return certificates.expiredSelfSigned;
    case PeerCertificate::forgedSelfIssued:
        return certificates.forgedSelfIssued;
    case PeerCertificate::server:
        break;
    }
    return certificates.server;
}

// What the peer does wrong on request.
enum class PeerFault {
    none,
    silentAfterTcp, // accepts the TCP connection and never says anything
    silentAfterTls, // completes the TLS handshake and never answers the upgrade
    splitHead, // the 101 answer in two TLS records, a moment apart
    headWithFrame, // the 101 answer and firstFrame in one TLS record
    redirect, // answers the upgrade with redirectHead, then closes
    badAcceptKey, // a 101 answer whose Sec-WebSocket-Accept belongs to another key
};

struct RelayTestPeerOptions {
    bool ipv6 = false;
    bool webSocket = false;
    bool otherNameCertificate = false;
    bool requireClientCertificate = false;
    bool countOnly = false; // keep no bytes, count them (for long runs)
    bool upgrade = false; // WebSocket: reads the client's upgrade request and answers it first
    PeerCertificate certificate = PeerCertificate::server;
    PeerFault fault = PeerFault::none;
    std::string redirectHead{}; // PeerFault::redirect: the whole answer head
    Bytes firstFrame{}; // PeerFault::headWithFrame: sent with the head
    int port = 0; // 0: any free one
};

class RelayTestPeer {
public:
    using Options = RelayTestPeerOptions;

    explicit RelayTestPeer(const Options& peerOptions = {}) : options(peerOptions)
    {
        // A write to a connection the peer dropped must fail, not end the test process.
        std::signal(SIGPIPE, SIG_IGN);
        const PeerCertificates& certificates = PeerCertificates::instance();
        context = SSL_CTX_new(TLS_server_method());
        const Identity& own = options.otherNameCertificate ? certificates.otherName : peerIdentity(options.certificate);
        serverNameSeen.listenOn(context);
        SSL_CTX_use_certificate(context, own.certificate);
        SSL_CTX_use_PrivateKey(context, own.key);
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificates.ca.certificate);
        SSL_CTX_set_verify(context,
                           SSL_VERIFY_PEER | (options.requireClientCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                           [](int, X509_STORE_CTX*) { return 1; }); // judged after the handshake
        listener = ::socket(options.ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (options.ipv6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            v6->sin6_port = htons(static_cast<std::uint16_t>(options.port));
            length = sizeof *v6;
            ::setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4->sin_port = htons(static_cast<std::uint16_t>(options.port));
            length = sizeof *v4;
        }
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 8);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        listenPort = ntohs(options.ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        thread = std::thread([this] { run(); });
    }

    ~RelayTestPeer()
    {
        running.store(false);
        ::shutdown(listener, SHUT_RDWR);
        dropConnection();
        thread.join();
        ::close(listener);
        SSL_CTX_free(context);
    }

    int port() const { return listenPort; }
    const char* host() const { return options.ipv6 ? "::1" : "127.0.0.1"; }

    // Connections whose handshake finished, and whether the last one showed a client certificate
    // the CA issued.
    int connections() const { return accepted.load(); }
    // TCP connections accepted, handshake or not.
    int tcpConnections() const { return tcpAccepted.load(); }
    // The server name the last client sent ("" for none), and whether it sent one.
    std::string serverName() const { return serverNameSeen.name(); }
    bool serverNameSent() const { return serverNameSeen.sent(); }
    // The last upgrade request as it came, blank line included.
    std::string upgradeRequest()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return request;
    }
    // The key of the last upgrade request.
    std::string upgradeKey()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return headerValue(request, "Sec-WebSocket-Key");
    }
    bool clientCertificateVerified() const { return clientVerified.load(); }
    // True once the current connection has ended (the client closed or shut it down).
    bool connectionEnded() const { return ended.load(); }

    Bytes rawBytes()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return raw;
    }
    std::vector<PeerMessage> messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return parsedMessages;
    }
    std::vector<PeerFrame> frames()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return parsedFrames;
    }
    std::size_t rawSize()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return options.countOnly ? counted : raw.size();
    }

    // Writes bytes to the current connection as they are; false without one.
    bool send(const Bytes& bytes)
    {
        std::lock_guard<std::mutex> lock(sslMutex);
        if (ssl == nullptr) {
            return false;
        }
        std::size_t offset = 0;
        while (offset < bytes.size()) {
            const int n = SSL_write(ssl, bytes.data() + offset, static_cast<int>(bytes.size() - offset));
            if (n <= 0) {
                if (SSL_get_error(ssl, n) == SSL_ERROR_WANT_WRITE || SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ) {
                    continue;
                }
                return false;
            }
            offset += static_cast<std::size_t>(n);
        }
        return true;
    }

    // A server frame: FIN, opcode, payload as given (binary frames carry complemented bytes, as
    // the relay's do), unmasked unless masked.
    static Bytes serverFrame(unsigned opcode, const Bytes& payload, bool masked = false)
    {
        Bytes out = {static_cast<unsigned char>(0x80 | (opcode & 0x0F))};
        const unsigned char maskBit = masked ? 0x80 : 0;
        if (payload.size() < 126) {
            out.push_back(static_cast<unsigned char>(maskBit | payload.size()));
        } else if (payload.size() <= 0xFFFF) {
            out.push_back(static_cast<unsigned char>(maskBit | 126));
            out.push_back(static_cast<unsigned char>(payload.size() >> 8));
            out.push_back(static_cast<unsigned char>(payload.size()));
        } else {
            out.push_back(static_cast<unsigned char>(maskBit | 127));
            for (int shift = 56; shift >= 0; shift -= 8) {
                out.push_back(static_cast<unsigned char>(static_cast<std::uint64_t>(payload.size()) >> shift));
            }
        }
        const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
        if (masked) {
            out.insert(out.end(), mask, mask + 4);
        }
        for (std::size_t i = 0; i < payload.size(); ++i) {
            unsigned char byte = opcode == 0x2 ? static_cast<unsigned char>(~payload[i]) : payload[i];
            out.push_back(masked ? static_cast<unsigned char>(byte ^ mask[i % 4]) : byte);
        }
        return out;
    }

    // The Sec-WebSocket-Accept value for key.
    static std::string acceptFor(const std::string& key)
    {
        const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        unsigned char encoded[64] = {};
        EVP_EncodeBlock(encoded, digest, sizeof digest);
        return reinterpret_cast<const char*>(encoded);
    }

    // Ends the TLS session with a close_notify, then the connection.
    void closeGracefully()
    {
        {
            std::lock_guard<std::mutex> lock(sslMutex);
            if (ssl != nullptr) {
                SSL_shutdown(ssl);
            }
        }
        dropConnection();
    }

    // Resets the connection (RST, no close_notify).
    void resetConnection()
    {
        const int fd = connectionFd.load();
        if (fd >= 0) {
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::shutdown(fd, SHUT_RDWR);
        }
    }

    // A relay message with its header in network order.
    static Bytes message(std::uint16_t op, std::uint32_t transactionId, const Bytes& payload, unsigned flags = 0)
    {
        Bytes out = {1,
                     static_cast<unsigned char>(flags),
                     static_cast<unsigned char>(op >> 8),
                     static_cast<unsigned char>(op),
                     static_cast<unsigned char>(transactionId >> 24),
                     static_cast<unsigned char>(transactionId >> 16),
                     static_cast<unsigned char>(transactionId >> 8),
                     static_cast<unsigned char>(transactionId),
                     static_cast<unsigned char>(payload.size() >> 8),
                     static_cast<unsigned char>(payload.size())};
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }

    // A callback the test may set or clear while the peer's thread calls it: setting waits for a
    // call in progress, so once a test has cleared it (as a fixture must before it goes away) no
    // call reaches the test's objects.
    class MessageCallback {
    public:
        MessageCallback& operator=(std::function<void(const PeerMessage&)> callback)
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            function = std::move(callback);
            return *this;
        }
        explicit operator bool() const
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            return static_cast<bool>(function);
        }
        void operator()(const PeerMessage& m)
        {
            std::lock_guard<std::recursive_mutex> lock(mutex);
            if (function) {
                function(m);
            }
        }

    private:
        mutable std::recursive_mutex mutex;
        std::function<void(const PeerMessage&)> function;
    };

    // Called on the peer's thread with every whole message the client sent, once recorded; it may
    // answer with send(). Set before the client connects.
    MessageCallback onMessage;

    // While set, nothing is read: the client's writes back up.
    std::atomic<bool> readingPaused{false};

    // Ends the current connection at once (the client sees the stream end).
    void dropConnection()
    {
        const int fd = connectionFd.load();
        if (fd >= 0) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }

private:
    void run()
    {
        while (running.load()) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (!running.load()) {
                    return;
                }
                continue;
            }
            serve(fd);
        }
    }

    static std::string headerValue(const std::string& head, const std::string& name)
    {
        const std::size_t at = head.find("\r\n" + name + ": ");
        if (at == std::string::npos) {
            return {};
        }
        const std::size_t begin = at + name.size() + 4;
        return head.substr(begin, head.find("\r\n", begin) - begin);
    }

    // Waits, without reading, until the client ends the connection or the peer stops.
    void holdSilent(int fd)
    {
        while (running.load()) {
            pollfd wait{fd, POLLIN, 0};
            if (::poll(&wait, 1, 20) == 1) {
                char scratch[4096];
                if (::recv(fd, scratch, sizeof scratch, 0) <= 0) {
                    return;
                }
            }
        }
    }

    // Reads the client's upgrade request (the bytes after its blank line stay in leftover) and
    // answers it as the options say. False when the connection is over.
    bool answerUpgrade(SSL* session, int fd, Bytes& leftover)
    {
        std::string head;
        char buffer[4096];
        std::size_t end = std::string::npos;
        while (running.load() && (end = head.find("\r\n\r\n")) == std::string::npos) {
            pollfd wait{fd, POLLIN, 0};
            if (SSL_pending(session) == 0 && ::poll(&wait, 1, 20) == 0) {
                continue;
            }
            const int n = SSL_read(session, buffer, sizeof buffer);
            if (n <= 0) {
                if (SSL_get_error(session, n) == SSL_ERROR_WANT_READ) {
                    continue;
                }
                return false;
            }
            head.append(buffer, static_cast<std::size_t>(n));
        }
        if (end == std::string::npos) {
            return false;
        }
        leftover.assign(head.begin() + static_cast<long>(end + 4), head.end());
        head.resize(end + 4);
        {
            std::lock_guard<std::mutex> lock(mutex);
            request = head;
        }
        if (options.fault == PeerFault::silentAfterTls) {
            holdSilent(fd);
            return false;
        }
        if (options.fault == PeerFault::redirect) {
            writeAll(session, options.redirectHead);
            return false;
        }
        const std::string key = options.fault == PeerFault::badAcceptKey ? "AAAAAAAAAAAAAAAAAAAAAA=="
                                                                         : headerValue(head, "Sec-WebSocket-Key");
        const std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                   "Sec-WebSocket-Accept: "
                                   + acceptFor(key) + "\r\nSec-WebSocket-Protocol: vtq-quaystone-v1\r\n\r\n";
        if (options.fault == PeerFault::splitHead) {
            writeAll(session, answer.substr(0, 20));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            return writeAll(session, answer.substr(20));
        }
        if (options.fault == PeerFault::headWithFrame) {
            return writeAll(session, answer + std::string(options.firstFrame.begin(), options.firstFrame.end()));
        }
        return writeAll(session, answer);
    }

    bool writeAll(SSL* session, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(sslMutex);
        std::size_t offset = 0;
        while (offset < text.size()) {
            const int n = SSL_write(session, text.data() + offset, static_cast<int>(text.size() - offset));
            if (n <= 0) {
                return false;
            }
            offset += static_cast<std::size_t>(n);
        }
        return true;
    }

    void serve(int fd)
    {
        tcpAccepted.fetch_add(1);
        connectionFd.store(fd);
        ended.store(false);
        if (options.fault == PeerFault::silentAfterTcp) {
            holdSilent(fd);
            connectionFd.store(-1);
            ::close(fd);
            ended.store(true);
            return;
        }
        SSL* session = SSL_new(context);
        SSL_set_fd(session, fd);
        if (SSL_accept(session) != 1) {
            ERR_clear_error();
            SSL_free(session);
            connectionFd.store(-1);
            ::close(fd);
            ended.store(true);
            return;
        }
        X509* shown = SSL_get1_peer_certificate(session);
        clientVerified.store(shown != nullptr && SSL_get_verify_result(session) == X509_V_OK);
        X509_free(shown);
        {
            std::lock_guard<std::mutex> lock(mutex);
            raw.clear();
            counted = 0;
            pending.clear();
            framePending.clear();
            parsedMessages.clear();
            parsedFrames.clear();
        }
        {
            std::lock_guard<std::mutex> lock(sslMutex);
            ssl = session;
        }
        accepted.fetch_add(1);
        unsigned char buffer[16384];
        bool open = true;
        if (options.upgrade) {
            Bytes leftover;
            open = answerUpgrade(session, fd, leftover);
            if (open && !leftover.empty()) {
                take(leftover.data(), leftover.size());
            }
        }
        while (open) {
            if (readingPaused.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!running.load()) {
                    break;
                }
                continue;
            }
            // Reads without the write lock: wait for bytes first, so the test can write meanwhile.
            pollfd wait{fd, POLLIN, 0};
            if (SSL_pending(session) == 0 && ::poll(&wait, 1, 100) == 0) {
                if (!running.load()) {
                    break;
                }
                continue;
            }
            int n = 0;
            {
                std::lock_guard<std::mutex> lock(sslMutex);
                n = SSL_read(session, buffer, sizeof buffer);
                if (n <= 0 && SSL_get_error(session, n) == SSL_ERROR_WANT_READ) {
                    continue;
                }
            }
            if (n <= 0) {
                break;
            }
            take(buffer, static_cast<std::size_t>(n));
        }
        ERR_clear_error();
        {
            std::lock_guard<std::mutex> lock(sslMutex);
            ssl = nullptr;
        }
        connectionFd.store(-1);
        SSL_free(session);
        ::close(fd);
        ended.store(true);
    }

    void take(const unsigned char* bytes, std::size_t length)
    {
        std::vector<PeerMessage> fresh;
        {
            std::lock_guard<std::mutex> lock(mutex);
            const std::size_t before = parsedMessages.size();
            record(bytes, length);
            if (onMessage) {
                fresh.assign(parsedMessages.begin() + static_cast<long>(before), parsedMessages.end());
            }
        }
        for (const PeerMessage& m : fresh) {
            onMessage(m);
        }
    }

    void record(const unsigned char* bytes, std::size_t length)
    {
        if (options.countOnly) {
            counted += length;
            return;
        }
        raw.insert(raw.end(), bytes, bytes + length);
        if (!options.webSocket) {
            pending.insert(pending.end(), bytes, bytes + length);
            parseMessages();
            return;
        }
        framePending.insert(framePending.end(), bytes, bytes + length);
        for (;;) {
            PeerFrame frame;
            std::size_t used = 0;
            if (!parseFrame(framePending, frame, used)) {
                return;
            }
            framePending.erase(framePending.begin(), framePending.begin() + static_cast<long>(used));
            if (frame.opcode == 0x2) {
                pending.insert(pending.end(), frame.payload.begin(), frame.payload.end());
                parseMessages();
            }
            parsedFrames.push_back(std::move(frame));
        }
    }

    // One complete frame from the front of bytes; false while incomplete.
    static bool parseFrame(const Bytes& bytes, PeerFrame& frame, std::size_t& used)
    {
        if (bytes.size() < 2) {
            return false;
        }
        frame.fin = (bytes[0] & 0x80) != 0;
        frame.opcode = bytes[0] & 0x0F;
        frame.masked = (bytes[1] & 0x80) != 0;
        frame.lengthForm = bytes[1] & 0x7F;
        std::size_t at = 2;
        std::uint64_t length = frame.lengthForm;
        if (frame.lengthForm == 126) {
            if (bytes.size() < 4) {
                return false;
            }
            length = (std::uint64_t{bytes[2]} << 8) | bytes[3];
            at = 4;
        } else if (frame.lengthForm == 127) {
            if (bytes.size() < 10) {
                return false;
            }
            length = 0;
            for (int i = 0; i < 8; ++i) {
                length = (length << 8) | bytes[2 + static_cast<std::size_t>(i)];
            }
            at = 10;
        }
        const std::size_t maskSize = frame.masked ? 4 : 0;
        if (bytes.size() < at + maskSize + length) {
            return false;
        }
        frame.mask.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + maskSize));
        at += maskSize;
        frame.payload.resize(length);
        for (std::size_t i = 0; i < length; ++i) {
            unsigned char byte = bytes[at + i];
            if (frame.masked) {
                byte ^= frame.mask[i % 4];
            }
            frame.payload[i] = frame.opcode == 0x2 ? static_cast<unsigned char>(~byte) : byte;
        }
        used = at + length;
        return true;
    }

    void parseMessages()
    {
        while (pending.size() >= 10) {
            const std::size_t payloadLength = (std::size_t{pending[8]} << 8) | pending[9];
            if (pending.size() < 10 + payloadLength) {
                return;
            }
            PeerMessage m;
            m.version = pending[0];
            m.flags = pending[1];
            m.op = static_cast<std::uint16_t>((pending[2] << 8) | pending[3]);
            m.transactionId = (std::uint32_t{pending[4]} << 24) | (std::uint32_t{pending[5]} << 16)
                              | (std::uint32_t{pending[6]} << 8) | pending[7];
            m.payload.assign(pending.begin() + 10, pending.begin() + static_cast<long>(10 + payloadLength));
            parsedMessages.push_back(std::move(m));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(10 + payloadLength));
        }
    }

    const Options options;
    SSL_CTX* context = nullptr;
    int listener = -1;
    int listenPort = 0;
    std::atomic<bool> running{true};
    std::atomic<int> accepted{0};
    std::atomic<int> tcpAccepted{0};
    std::atomic<bool> clientVerified{false};
    std::atomic<bool> ended{false};
    std::atomic<int> connectionFd{-1};
    std::thread thread;

    std::mutex sslMutex;
    SSL* ssl = nullptr; // guarded by sslMutex

    std::mutex mutex;
    PeerServerName serverNameSeen;
    std::string request;
    std::size_t counted = 0;
    Bytes raw;
    Bytes pending;
    Bytes framePending;
    std::vector<PeerMessage> parsedMessages;
    std::vector<PeerFrame> parsedFrames;
};

// The client end the tests drive: TCP to the peer, then a TLS handshake that trusts the test CA,
// checks the expected name when asked and shows the client certificate when asked.
struct TlsClientOptions {
    bool verifyPeer = true;
    bool showClientCertificate = false;
};

class TlsClient {
public:
    using Options = TlsClientOptions;

    // verifier applies the expected name to the session before the handshake (null: none).
    TlsClient(const RelayTestPeer& peer, const Options& clientOptions,
              bool (*verifier)(SSL*, const std::string&) = nullptr, const std::string& expectedName = {})
    {
        const PeerCertificates& certificates = PeerCertificates::instance();
        context = SSL_CTX_new(TLS_client_method());
        X509_STORE_add_cert(SSL_CTX_get_cert_store(context), certificates.ca.certificate);
        SSL_CTX_set_verify(context, clientOptions.verifyPeer ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        if (clientOptions.showClientCertificate) {
            SSL_CTX_use_certificate(context, certificates.client.certificate);
            SSL_CTX_use_PrivateKey(context, certificates.client.key);
        }
        const bool ipv6 = std::strchr(peer.host(), ':') != nullptr;
        fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage address{};
        socklen_t length = 0;
        if (ipv6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            v6->sin6_port = htons(static_cast<std::uint16_t>(peer.port()));
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            v4->sin_port = htons(static_cast<std::uint16_t>(peer.port()));
            length = sizeof *v4;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
            return;
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (clientOptions.verifyPeer && verifier != nullptr && !verifier(ssl, expectedName)) {
            return;
        }
        connected = SSL_connect(ssl) == 1;
        ERR_clear_error();
    }
    ~TlsClient()
    {
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        SSL_CTX_free(context);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    TlsClient(const TlsClient&) = delete;
    TlsClient& operator=(const TlsClient&) = delete;

    // Reads until count bytes arrived or the connection ended.
    Bytes read(std::size_t count)
    {
        Bytes out(count);
        std::size_t got = 0;
        while (got < count) {
            const int n = SSL_read(ssl, out.data() + got, static_cast<int>(count - got));
            if (n <= 0) {
                break;
            }
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool connected = false;
};

} // namespace RelayTestSupport
