// The test relay program (relay_test_peer) as a relay server for orld: it answers every stream
// registration with OK and a server token of its own per stream id, keeps the hello and
// registration payloads it saw, and forwards stream data (a talker's datagrams) to a registered
// stream. A stream datagram counts as delivered once the program wrote it to the connection, and
// was sent when the program says it wrote it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

class RelayPeerProcess {
public:
    using Json = nlohmann::ordered_json;

    // transport: "tls", "wss" or "quic". Waits for the program's first event (its port and CA).
    explicit RelayPeerProcess(const std::string& transportName) : transport(transportName)
    {
        // A program that ended early must fail the test, not end it with SIGPIPE.
        ::signal(SIGPIPE, SIG_IGN);
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        child = ::fork();
        if (child == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const char* argv[] = {RELAY_TEST_PEER, transport.c_str(), nullptr};
            ::execv(RELAY_TEST_PEER, const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild = in[1];
        events = ::fdopen(out[0], "r");
        const Json listening = next();
        if (listening.value("event", "") == "listening") {
            port = listening.value("port", 0);
            ca = listening.value("ca", "");
        }
        reader = std::thread([this] { readEvents(); });
    }
    ~RelayPeerProcess()
    {
        if (toChild >= 0) {
            command("quit", Kind::other);
            ::close(toChild);
        }
        if (reader.joinable()) {
            reader.join();
        }
        if (events != nullptr) {
            std::fclose(events);
        }
        if (child > 0) {
            ::waitpid(child, nullptr, 0);
        }
    }
    RelayPeerProcess(const RelayPeerProcess&) = delete;
    RelayPeerProcess& operator=(const RelayPeerProcess&) = delete;

    bool ok() const { return port > 0 && !ca.empty(); }

    // One datagram as stream data for the stream answered with serverToken; its number among
    // this peer's stream data.
    std::size_t sendStream(std::uint16_t serverToken, const std::vector<std::uint8_t>& datagram)
    {
        const std::size_t length = 2 + datagram.size();
        std::vector<std::uint8_t> message = {1,
                                             0,
                                             0,
                                             9,
                                             0,
                                             0,
                                             0,
                                             0,
                                             static_cast<std::uint8_t>(length >> 8),
                                             static_cast<std::uint8_t>(length),
                                             static_cast<std::uint8_t>(serverToken >> 8),
                                             static_cast<std::uint8_t>(serverToken)};
        message.insert(message.end(), datagram.begin(), datagram.end());
        // WebSocket: one binary frame per message; the program complements its payload.
        return command((transport == "wss" ? "frame 2 " : "send ") + hexOf(message), Kind::stream);
    }

    // Plays the stream plan in the file (StreamPlan.hpp) in real time; the program answers once it
    // has sent it all (playDone), with the datagrams sent (played).
    void play(const std::string& path) { command("play " + path, Kind::play); }
    bool playDone()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return playsAnswered == playsAsked;
    }
    std::size_t played()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return datagramsPlayed;
    }

    // Closes the connection gracefully and refuses connections until listen().
    void refuse() { command("refuse", Kind::other); }
    void listen() { command("listen", Kind::other); }

    // Whether stream data number n was written to a connection; empty until the program answered.
    std::optional<bool> delivered(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return n < streamResults.size() ? std::optional<bool>(streamResults[n]) : std::nullopt;
    }
    // When the program put stream data number n on the connection (Talker::SendTimes' clock); 0
    // until it answered, or when it did not say.
    std::int64_t sentAt(std::size_t n)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return n < streamTimes.size() ? streamTimes[n] : 0;
    }
    // True once the program answered every command given so far.
    bool settled()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return awaiting.empty();
    }

    // The JSON payloads of every hello and every stream registration seen, and the registrations
    // answered so far (each answer follows its registration on the connection).
    std::vector<Json> hellos()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return helloPayloads;
    }
    std::vector<Json> registrations()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return registrationPayloads;
    }
    std::size_t registrationsOf(const std::string& streamId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t n = 0;
        for (const Json& r : registrationPayloads) {
            n += r.value("streamId", "") == streamId ? 1 : 0;
        }
        return n;
    }
    // The server token a stream id gets (the same on every registration).
    std::uint16_t serverToken(const std::string& streamId)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tokenOf(streamId);
    }

    const std::string transport;
    int port = 0;
    std::string ca;

private:
    enum class Kind { stream, play, other };

    static std::string hexOf(const std::vector<std::uint8_t>& bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (std::uint8_t b : bytes) {
            text += digits[b >> 4];
            text += digits[b & 0x0F];
        }
        return text;
    }

    static std::string textOfHex(const std::string& hex)
    {
        std::string text;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            text.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        }
        return text;
    }

    std::uint16_t tokenOf(const std::string& streamId)
    {
        auto it = tokens.find(streamId);
        if (it == tokens.end()) {
            it = tokens.emplace(streamId, static_cast<std::uint16_t>(0x0100 + tokens.size())).first;
        }
        return it->second;
    }

    // The command's number among those of its kind.
    std::size_t command(const std::string& line, Kind kind)
    {
        std::lock_guard<std::mutex> writing(writeMutex);
        std::size_t number = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            number = kind == Kind::stream ? streamCommands++ : 0;
            playsAsked += kind == Kind::play ? 1 : 0;
            awaiting.push_back(kind);
        }
        const std::string text = line + "\n";
        if (::write(toChild, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            ADD_FAILURE() << "the relay program took no command";
        }
        return number;
    }

    Json next()
    {
        std::string line;
        char chunk[4096];
        while (events != nullptr && std::fgets(chunk, sizeof chunk, events) != nullptr) {
            line += chunk;
            if (!line.empty() && line.back() == '\n') {
                return Json::parse(line, nullptr, false);
            }
        }
        return nullptr;
    }

    void readEvents()
    {
        for (Json event = next(); !event.is_null(); event = next()) {
            const std::string name = event.value("event", "");
            if (name == "done") {
                std::lock_guard<std::mutex> lock(mutex);
                if (!awaiting.empty()) {
                    if (awaiting.front() == Kind::stream) {
                        streamResults.push_back(event.value("ok", false));
                        streamTimes.push_back(event.value("at", std::int64_t{0}));
                    } else if (awaiting.front() == Kind::play) {
                        ++playsAnswered;
                        datagramsPlayed += event.value("sent", std::size_t{0});
                    }
                    awaiting.pop_front();
                }
            } else if (name == "message") {
                take(event.value("op", 0u), event.value("transactionId", 0u),
                     Json::parse(textOfHex(event.value("payload", "")), nullptr, false));
            }
        }
    }

    void take(unsigned op, std::uint32_t transactionId, const Json& payload)
    {
        constexpr unsigned hello = 19;
        constexpr unsigned registerStream = 1;
        constexpr unsigned registerStreamAnswer = 2;
        constexpr unsigned roundtrip = 10;
        constexpr unsigned roundtripAnswer = 11;
        std::string answer;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (op == hello) {
                helloPayloads.push_back(payload);
            } else if (op == roundtrip && payload.is_object()) {
                // Unanswered, the link would take the relay for dead and drop a run's connection.
                answer = "message " + std::to_string(roundtripAnswer) + " " + std::to_string(transactionId) + " "
                         + Json{{"clientTs", payload.value("clientTs", std::uint64_t{0})}}.dump();
            } else if (op == registerStream && payload.is_object()) {
                const Json result = {{"result", "OK"},
                                     {"clientToken", payload.value("clientToken", 0u)},
                                     {"serverToken", tokenOf(payload.value("streamId", ""))}};
                answer = "message " + std::to_string(registerStreamAnswer) + " " + std::to_string(transactionId) + " "
                         + result.dump();
            }
        }
        if (!answer.empty()) {
            command(answer, Kind::other);
        }
        if (!answer.empty() && op == registerStream) {
            // Counted once answered, so stream data sent after it follows the answer.
            std::lock_guard<std::mutex> lock(mutex);
            registrationPayloads.push_back(payload);
        }
    }

    pid_t child = -1;
    int toChild = -1;
    FILE* events = nullptr;
    std::thread reader;
    std::mutex writeMutex;
    std::mutex mutex;
    std::deque<Kind> awaiting;
    std::size_t streamCommands = 0;
    std::size_t playsAsked = 0;
    std::size_t playsAnswered = 0;
    std::size_t datagramsPlayed = 0;
    std::vector<bool> streamResults;
    std::vector<std::int64_t> streamTimes;
    std::vector<Json> helloPayloads;
    std::vector<Json> registrationPayloads;
    std::map<std::string, std::uint16_t> tokens;
};
