// What the relay link tests share: recording stand-ins for a group and for the link's owner, and a
// stand-in for the connection's reader that connects TLS to a RelayTestPeer, hands the connection
// to the link and pumps what it reads into the link's message hand-off.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/relay/ILeafNotifications.hpp"
#include "engine/relay/IStreamNotifications.hpp"
#include "engine/relay/Leaf.hpp"
#include "tests/engine/relay/support/RelayTestPeer.hpp"
#include "tests/shared/support/Eventually.hpp"

namespace RelayTestSupport {

// Waits until done() holds, as long as the shared limit, so a loaded machine only slows a test down.
inline bool waitUntil(const std::function<bool()>& done)
{
    return eventually(done);
}

inline Bytes jsonMessage(std::uint16_t op, std::uint32_t transactionId, const nlohmann::json& payload)
{
    const std::string text = payload.dump();
    return RelayTestPeer::message(op, transactionId, Bytes(text.begin(), text.end()));
}

inline Bytes streamMessage(std::uint16_t serverToken, const Bytes& bytes)
{
    Bytes payload = {static_cast<unsigned char>(serverToken >> 8), static_cast<unsigned char>(serverToken)};
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    return RelayTestPeer::message(9, 0, payload);
}

inline nlohmann::json payloadOf(const PeerMessage& message)
{
    return nlohmann::json::parse(message.payload.begin(), message.payload.end(), nullptr, false);
}

// A group as the link sees it: every call recorded.
class RecordingStream : public IStreamNotifications {
public:
    void onStreamConnected(IRelayLink* link, std::uint16_t token) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastLink = link;
        events.push_back("connected " + std::to_string(token));
    }
    void onStreamDisconnected(IRelayLink* link, std::uint16_t token, int reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lastLink = link;
        events.push_back("disconnected " + std::to_string(token) + " " + std::to_string(reason));
    }
    void allocateStreamBuffer(IRelayLink* link, std::uint16_t token, const unsigned char* bytes,
                              std::size_t length) override
    {
        if (closed.load()) {
            lateCalls.fetch_add(1);
        }
        std::lock_guard<std::mutex> lock(mutex);
        lastLink = link;
        packets.emplace_back(bytes, bytes + length);
        packetTokens.push_back(token);
    }

    std::vector<std::string> eventList()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    bool has(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& e : events) {
            if (e == event) {
                return true;
            }
        }
        return false;
    }
    std::size_t packetCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }

    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<Bytes> packets;
    std::vector<std::uint16_t> packetTokens;
    IRelayLink* lastLink = nullptr;
    std::atomic<bool> closed{false}; // set by the test once the stream is unregistered
    std::atomic<int> lateCalls{0};
};

// The link's owner: every notification with its detail.
class RecordingOwner : public ILeafNotifications {
public:
    struct Event {
        std::string name;
        nlohmann::json detail;
    };

    void onLeafConnecting(Leaf*, void*, const nlohmann::json& detail) override { add("connecting", detail); }
    void onLeafPausingConnectionAttempt(Leaf*, void*, const nlohmann::json& detail) override { add("pausing", detail); }
    void onLeafConnected(Leaf*, void*, const nlohmann::json& detail) override { add("connected", detail); }
    void onLeafDisconnected(Leaf*, void*, const nlohmann::json& detail) override { add("disconnected", detail); }
    void onLeafRoundtripReport(Leaf*, void*, const nlohmann::json& detail) override { add("roundtrip", detail); }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // Called with each notification as it comes, on the link's thread (set before the link starts).
    std::function<void(const std::string& name, const nlohmann::json& detail)> onEvent;

    std::vector<Event> named(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Event> out;
        for (const Event& e : events) {
            if (e.name == name) {
                out.push_back(e);
            }
        }
        return out;
    }

private:
    void add(const char* name, const nlohmann::json& detail)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({name, detail});
        }
        if (onEvent)
            onEvent(name, detail);
    }

    std::mutex mutex;
    std::vector<Event> events;
};

// Plays the link's reader for one connection: TLS to the peer, the connected hand-off, then every
// message read goes to the message hand-off; when the connection ends (or on destruction) the
// disconnected hand-off, then the connection is freed and closed.
class ReaderStandIn {
public:
    ReaderStandIn(Leaf& link, const RelayTestPeer& peer) : leaf(link)
    {
        context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(peer.port()));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            return;
        }
        ssl = SSL_new(context);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) {
            ERR_clear_error();
            return;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        sockaddr_storage peerAddress{};
        std::memcpy(&peerAddress, &address, sizeof address);
        connected = leaf.readerConnected(ssl, fd, peerAddress, false);
        thread = std::thread([this] { pump(); });
    }
    ~ReaderStandIn()
    {
        stopping.store(true);
        if (thread.joinable()) {
            thread.join();
        }
        if (ssl != nullptr) {
            SSL_free(ssl);
        }
        SSL_CTX_free(context);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ReaderStandIn(const ReaderStandIn&) = delete;
    ReaderStandIn& operator=(const ReaderStandIn&) = delete;

    bool isConnected() const { return connected; }
    // True once the connection ended and the disconnected hand-off ran.
    bool hasEnded() const { return ended.load(); }

private:
    void pump()
    {
        Bytes pending;
        unsigned char chunk[16384];
        while (!stopping.load()) {
            pollfd wait{fd, POLLIN, 0};
            ::poll(&wait, 1, 20);
            int n = 0;
            int error = SSL_ERROR_NONE;
            {
                std::lock_guard<std::mutex> lock(leaf.getConnectionMutex());
                n = SSL_read(ssl, chunk, sizeof chunk);
                if (n <= 0) {
                    error = SSL_get_error(ssl, n);
                }
            }
            if (n <= 0) {
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    continue;
                }
                break;
            }
            pending.insert(pending.end(), chunk, chunk + n);
            while (pending.size() >= 10) {
                const std::size_t whole = 10 + ((std::size_t{pending[8]} << 8) | pending[9]);
                if (pending.size() < whole) {
                    break;
                }
                if (!leaf.readerMessage(pending.data(), whole)) {
                    stopping.store(true);
                    break;
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(whole));
            }
        }
        ERR_clear_error();
        leaf.readerDisconnected();
        ended.store(true);
    }

    Leaf& leaf;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    int fd = -1;
    bool connected = false;
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
    std::thread thread;
};

} // namespace RelayTestSupport
