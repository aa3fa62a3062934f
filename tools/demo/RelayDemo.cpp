// orld_relay_demo: a stand-in relay server on loopback, for trying a relay group before a real relay
// server is at hand. It is the tests' relay peer: TLS with a CA and a server certificate (for
// localhost and 127.0.0.1) made when it starts, good for 30 days. It answers every stream
// registration, and every datagram sent to its UDP port (a talker's RTP) goes to every registered
// stream as stream data, as a relay server forwards a group's traffic.
//
//   orld_relay_demo <file for its CA certificate> [TLS port, 8443] [UDP port, 47100]
//
// One relay client at a time (orld shares one link among the groups of one server). Runs until
// SIGINT or SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/engine/relay/support/RelayTestPeer.hpp"

using namespace RelayTestSupport;

namespace {

constexpr std::uint16_t registerStream = 1;
constexpr std::uint16_t registerStreamAnswer = 2;
constexpr std::uint16_t streamData = 9;

std::atomic<bool> stopRequested{false};

void onSignal(int)
{
    stopRequested.store(true);
}

bool portOf(const char* text, int& port)
{
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    int tlsPort = 8443;
    int udpPort = 47100;
    if (argc < 2 || argc > 4 || (argc > 2 && !portOf(argv[2], tlsPort)) || (argc > 3 && !portOf(argv[3], udpPort))) {
        std::fprintf(stderr, "usage: %s <CA certificate file to write> [TLS port] [UDP port]\n", argv[0]);
        return 2;
    }

    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(static_cast<std::uint16_t>(udpPort));
    if (udp < 0 || ::bind(udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("UDP port");
        return 1;
    }

    RelayTestPeerOptions options;
    options.port = tlsPort;
    RelayTestPeer peer(options);
    if (peer.port() != tlsPort) {
        std::fprintf(stderr, "cannot listen on TCP port %d\n", tlsPort);
        return 1;
    }
    {
        std::ofstream ca(argv[1], std::ios::trunc);
        ca << PeerCertificates::instance().ca.certificatePem;
        if (!ca) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    }

    std::mutex mutex;
    std::map<std::string, std::uint16_t> tokens; // stream id -> the server token we gave it
    peer.onMessage = [&](const PeerMessage& m) {
        if (m.op != registerStream)
            return;
        const nlohmann::json request = nlohmann::json::parse(m.payload.begin(), m.payload.end(), nullptr, false);
        if (!request.is_object())
            return;
        const std::string stream = request.value("streamId", "");
        std::uint16_t token = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto it = tokens.emplace(stream, static_cast<std::uint16_t>(0x0100 + tokens.size())).first;
            token = it->second;
        }
        const nlohmann::json answer = {
            {"result", "OK"}, {"clientToken", request.value("clientToken", 0u)}, {"serverToken", token}};
        const std::string text = answer.dump();
        peer.send(RelayTestPeer::message(registerStreamAnswer, m.transactionId, Bytes(text.begin(), text.end())));
        std::printf("stream '%s' registered\n", stream.c_str());
        std::fflush(stdout);
    };

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::printf("relay listening on 127.0.0.1:%d (TLS), its CA in %s; talkers send to 127.0.0.1:%d (UDP)\n", tlsPort,
                argv[1], udpPort);
    std::fflush(stdout);

    unsigned char datagram[2048];
    while (!stopRequested.load()) {
        pollfd p{udp, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const ssize_t n = ::recv(udp, datagram, sizeof datagram, 0);
        if (n <= 0)
            continue;
        std::map<std::string, std::uint16_t> streams;
        {
            std::lock_guard<std::mutex> lock(mutex);
            streams = tokens;
        }
        for (const auto& stream : streams) {
            Bytes payload = {static_cast<unsigned char>(stream.second >> 8), static_cast<unsigned char>(stream.second)};
            payload.insert(payload.end(), datagram, datagram + n);
            peer.send(RelayTestPeer::message(streamData, 0, payload));
        }
    }
    peer.onMessage = nullptr;
    ::close(udp);
    return 0;
}
