// The test relay as a program of its own, for tests that run a relay link in another process
// (orld's): it listens on loopback as its arguments say, writes events as JSON lines on stdout and
// takes commands on stdin, one a line.
//
// Arguments: tls | wss | quic (default tls), --ipv6, --port N, --certificate server | otherName |
// selfSigned | expiredSelfSigned | forgedSelfIssued, --fault silentAfterTcp | silentAfterTls |
// splitHead | badAcceptKey, --redirect LOCATION (wss: answer the upgrade with a 301 to LOCATION).
//
// Events: {"event":"listening","port":P,"ca":PEM,"clientCertificate":PEM,"clientKey":PEM} first,
// then {"event":"connected"} when a TLS handshake finished, {"event":"message","op":N,
// "transactionId":N,"payload":HEX} for every whole relay message the client sent, and
// {"event":"ended"} when a connection ended.
//
// Commands: "send HEX" (raw bytes on the connection), "message OP TRANSACTION JSON" (a relay
// message), "frame OPCODE HEX [masked]" (a WebSocket frame), "drop" (shut down), "close" (TLS
// close_notify, then shut down), "reset" (RST), "refuse" (close, then stop listening: connections
// are refused), "listen" (listen again on the same port), "quit"; over QUIC only "send" and
// "message", which go out once the client opened its stream, and the client's messages are cut
// out of its stream bytes. Each is answered {"event":"done","ok":B}; a "send" that went out on the
// connection also with "at", when it did (Talker::SendTimes' clock). "play PATH" (tls and quic)
// sends the stream plan in the file (StreamPlan.hpp) in real time and is answered once it is all
// out, with "sent" the datagrams it sent; when each went out is then in PATH.times
// (StreamPlan::readTimes).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/engine/relay/support/QuicTestPeer.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"
#include "tests/engine/relay/support/StreamPlan.hpp"
#include "tools/talker/SendTimes.hpp"

using namespace RelayTestSupport;
using nlohmann::json;

namespace {

std::mutex outputMutex;

void emit(const json& event)
{
    std::lock_guard<std::mutex> lock(outputMutex);
    std::cout << event.dump() << std::endl;
}

std::string hexOf(const Bytes& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

bool bytesOf(const std::string& hex, Bytes& out)
{
    if (hex.size() % 2 != 0) {
        return false;
    }
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        char* end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const long value = std::strtol(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) {
            return false;
        }
        out.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

// Whole relay messages at the front of bytes (header in network order), from offset on; offset
// moves past them.
void emitMessages(const Bytes& bytes, std::size_t& offset)
{
    while (bytes.size() - offset >= 10) {
        const unsigned char* m = bytes.data() + offset;
        const std::size_t payloadLength = (std::size_t{m[8]} << 8) | m[9];
        if (bytes.size() - offset < 10 + payloadLength) {
            return;
        }
        const unsigned op = (unsigned{m[2]} << 8) | m[3];
        const std::uint32_t transaction =
            (std::uint32_t{m[4]} << 24) | (std::uint32_t{m[5]} << 16) | (std::uint32_t{m[6]} << 8) | m[7];
        emit({{"event", "message"},
              {"op", op},
              {"transactionId", transaction},
              {"payload", hexOf(Bytes(m + 10, m + 10 + payloadLength))}});
        offset += 10 + payloadLength;
    }
}

bool parseCertificate(const std::string& name, PeerCertificate& out)
{
    const std::pair<const char*, PeerCertificate> names[] = {
        {"server", PeerCertificate::server},
        {"otherName", PeerCertificate::otherName},
        {"selfSigned", PeerCertificate::selfSigned},
        {"expiredSelfSigned", PeerCertificate::expiredSelfSigned},
        {"forgedSelfIssued", PeerCertificate::forgedSelfIssued},
    };
    for (const auto& [text, value] : names) {
        if (name == text) {
            out = value;
            return true;
        }
    }
    return false;
}

bool parseFault(const std::string& name, PeerFault& out)
{
    const std::pair<const char*, PeerFault> names[] = {
        {"silentAfterTcp", PeerFault::silentAfterTcp},
        {"silentAfterTls", PeerFault::silentAfterTls},
        {"splitHead", PeerFault::splitHead},
        {"badAcceptKey", PeerFault::badAcceptKey},
    };
    for (const auto& [text, value] : names) {
        if (name == text) {
            out = value;
            return true;
        }
    }
    return false;
}

// When the QUIC peer's stream took the bytes up to the ticket; the time it gave up waiting (0 with
// nothing written at all) after limit.
std::int64_t writtenWithin(QuicTestPeer& quic, std::uint64_t ticket, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const std::int64_t at = quic.writtenAt(ticket); at != 0) {
            return at;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Plays the plan on the connection, with the moment each datagram went out in times (a SendTimes a
// plan entry). Over TLS, when the write that carried it returned, the time that write waited for
// the client left out (it waits only while the client leaves the connection unread: the client's
// wait, no pause of ours). Over QUIC the stream is written by the peer's own thread: each datagram
// is stamped when the stream took it.
std::size_t playWithTimes(const std::vector<StreamPlan::Entry>& plan, RelayTestPeer* tls, QuicTestPeer* quic,
                          std::vector<Talker::SendTimes>& times)
{
    if (quic != nullptr) {
        std::uint64_t ticket = 0;
        // The marks are the stream's tickets until the stream took them all.
        const std::size_t sent = StreamPlan::play(
            plan,
            [&](const Bytes& batch) {
                ticket = quic->send(batch);
                return true;
            },
            &times, [&] { return static_cast<std::int64_t>(ticket); });
        writtenWithin(*quic, ticket, std::chrono::seconds(120));
        for (Talker::SendTimes& t : times) {
            Talker::SendTimes stamped(t.size());
            for (std::size_t k = 0; k < t.size(); ++k) {
                stamped.sentAt(1, quic->writtenAt(static_cast<std::uint64_t>(t.at(k))));
            }
            t = std::move(stamped);
        }
        return sent;
    }
    std::int64_t heldNs = 0;
    return StreamPlan::play(
        plan,
        [&](const Bytes& batch) {
            const std::int64_t before = Talker::SendTimes::now();
            const bool ok = tls != nullptr && tls->send(batch);
            heldNs += Talker::SendTimes::now() - before;
            return ok;
        },
        &times, [&] { return Talker::SendTimes::now() - heldNs; });
}

int usage()
{
    std::fprintf(stderr, "usage: relay_test_peer [tls|wss|quic] [--ipv6] [--port N] [--certificate NAME] "
                         "[--fault NAME] [--redirect LOCATION]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::string transport = "tls";
    RelayTestPeerOptions options;
    QuicTestPeerOptions quicOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "tls" || argument == "wss" || argument == "quic") {
            transport = argument;
        } else if (argument == "--ipv6") {
            options.ipv6 = true;
            quicOptions.ipv6 = true;
        } else if (argument == "--port" && hasValue) {
            options.port = std::atoi(argv[++i]);
            if (options.port < 0 || options.port > 65535) {
                return usage();
            }
        } else if (argument == "--certificate" && hasValue) {
            if (!parseCertificate(argv[++i], options.certificate)) {
                return usage();
            }
            quicOptions.certificate = options.certificate;
        } else if (argument == "--fault" && hasValue) {
            if (!parseFault(argv[++i], options.fault)) {
                return usage();
            }
        } else if (argument == "--redirect" && hasValue) {
            options.fault = PeerFault::redirect;
            options.redirectHead = std::string("HTTP/1.1 301 Moved Permanently\r\nLocation: ") + argv[++i] + "\r\n\r\n";
        } else {
            return usage();
        }
    }
    options.webSocket = transport == "wss";
    options.upgrade = options.webSocket;

    const PeerCertificates& certificates = PeerCertificates::instance();
    // The peer is replaced while the watcher reads it ("refuse", "listen"): both under peerMutex.
    std::mutex peerMutex;
    int peerGeneration = 0;
    std::unique_ptr<RelayTestPeer> peer;
    std::unique_ptr<QuicTestPeer> quicPeer;
    const auto startPeer = [&] {
        peer = std::make_unique<RelayTestPeer>(options);
        ++peerGeneration;
        peer->onMessage = [](const PeerMessage& m) {
            emit({{"event", "message"},
                  {"op", m.op},
                  {"transactionId", m.transactionId},
                  {"payload", hexOf(m.payload)}});
        };
    };
    if (transport == "quic") {
        quicPeer = std::make_unique<QuicTestPeer>(quicOptions);
    } else {
        startPeer();
        options.port = peer->port();
    }
    emit({{"event", "listening"},
          {"port", peer ? peer->port() : quicPeer->port()},
          {"ca", certificates.ca.certificatePem},
          {"clientCertificate", certificates.client.certificatePem},
          {"clientKey", certificates.client.keyPem}});

    // Connections come and go on the peer's thread; their events are noticed here.
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        int connections = 0;
        bool ended = true;
        int watched = 0;
        std::size_t quicParsed = 0;
        while (watching.load()) {
            {
                std::lock_guard<std::mutex> lock(peerMutex);
                if (watched != peerGeneration) {
                    // A new peer counts its connections from zero again.
                    watched = peerGeneration;
                    connections = 0;
                    ended = true;
                }
                const int now = peer ? peer->connections() : quicPeer ? quicPeer->connections() : connections;
                if (now > connections) {
                    connections = now;
                    ended = false;
                    emit({{"event", "connected"}});
                }
                if (peer && !ended && peer->connectionEnded()) {
                    ended = true;
                    emit({{"event", "ended"}});
                }
                if (quicPeer && quicPeer->rawSize() > quicParsed) {
                    emitMessages(quicPeer->rawBytes(), quicParsed);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        bool ok = false;
        if (command == "quit") {
            emit({{"event", "done"}, {"ok", true}});
            break;
        }
        if (command == "play") {
            std::string path;
            std::vector<StreamPlan::Entry> plan;
            std::size_t sent = 0;
            if ((words >> path) && StreamPlan::read(path, plan) && !options.webSocket) {
                std::vector<Talker::SendTimes> times;
                sent = playWithTimes(plan, peer.get(), quicPeer.get(), times);
                ok = (sent > 0 || plan.empty()) && StreamPlan::writeTimes(path + ".times", times);
            }
            emit({{"event", "done"}, {"ok", ok}, {"sent", sent}});
            continue;
        }
        std::int64_t at = 0;
        if (quicPeer) {
            // QUIC: bytes and messages go out on the client's stream once it opened it.
            Bytes bytes;
            std::string hex;
            unsigned op = 0;
            std::uint32_t transaction = 0;
            if (command == "send" && (words >> hex) && bytesOf(hex, bytes)) {
                const std::uint64_t ticket = quicPeer->send(bytes);
                // Answered once the stream took them, with when: the moment the client could have them.
                at = quicPeer->streamOpen() ? writtenWithin(*quicPeer, ticket, std::chrono::seconds(10)) : 0;
                ok = true;
            } else if (command == "message" && (words >> op >> transaction)) {
                std::string payload;
                std::getline(words, payload);
                const std::size_t start = payload.find_first_not_of(' ');
                payload = start == std::string::npos ? std::string() : payload.substr(start);
                quicPeer->send(RelayTestPeer::message(static_cast<std::uint16_t>(op), transaction,
                                                      Bytes(payload.begin(), payload.end())));
                ok = true;
            }
        }
        if (peer) {
            Bytes bytes;
            std::string hex;
            if (command == "send" && (words >> hex) && bytesOf(hex, bytes)) {
                ok = peer->send(bytes);
                at = Talker::SendTimes::now();
            } else if (command == "message") {
                unsigned op = 0;
                std::uint32_t transaction = 0;
                std::string payload;
                if (words >> op >> transaction) {
                    std::getline(words, payload);
                    const std::size_t start = payload.find_first_not_of(' ');
                    payload = start == std::string::npos ? std::string() : payload.substr(start);
                    const Bytes message = RelayTestPeer::message(static_cast<std::uint16_t>(op), transaction,
                                                                 Bytes(payload.begin(), payload.end()));
                    ok = peer->send(options.webSocket ? RelayTestPeer::serverFrame(0x2, message) : message);
                }
            } else if (command == "frame") {
                unsigned opcode = 0;
                std::string masked;
                if ((words >> opcode >> hex) && bytesOf(hex, bytes)) {
                    words >> masked;
                    ok = peer->send(RelayTestPeer::serverFrame(opcode, bytes, masked == "masked"));
                }
            } else if (command == "drop") {
                peer->dropConnection();
                ok = true;
            } else if (command == "close") {
                peer->closeGracefully();
                ok = true;
            } else if (command == "reset") {
                peer->resetConnection();
                ok = true;
            } else if (command == "refuse") {
                peer->closeGracefully();
                std::lock_guard<std::mutex> lock(peerMutex);
                peer.reset();
                ok = true;
            }
        } else if (command == "listen" && !quicPeer && !peer) {
            std::lock_guard<std::mutex> lock(peerMutex);
            startPeer();
            ok = true;
        }
        emit(at != 0 ? json{{"event", "done"}, {"ok", ok}, {"at", at}} : json{{"event", "done"}, {"ok", ok}});
    }
    watching.store(false);
    watcher.join();
    return 0;
}
