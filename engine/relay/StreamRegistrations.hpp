// The stream registrations of one relay link: the groups' streams in registration order, found by
// the token the link hands out (outbound data) and by the token the server gave (inbound data).
// Owned by the link's "leafQ" alone: not thread-safe.
//
// Holds for every registration: it is found under its client token; it is found under its server
// token exactly while that token is not 0, and no other registration holds the same server token;
// no two registrations share both mission id and stream id.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class IStreamNotifications;

// The group a registration reports to, shared by the link's "leafQ", which calls it, and the
// group's own thread, which closes it when it unregisters without waiting for "leafQ": once closed
// (owner null and no call under way), no call for the stream is running or will follow.
struct StreamOwnerGate {
    explicit StreamOwnerGate(IStreamNotifications* notifications) : owner(notifications) {}
    std::atomic<IStreamNotifications*> owner;
    std::atomic<bool> calling{false};
};

struct StreamRegistration {
    IStreamNotifications* owner = nullptr; // not owned; reached through gate when there is one
    std::shared_ptr<StreamOwnerGate> gate;
    std::uint16_t clientToken = 0;
    std::string missionId;
    std::string streamId;
    std::uint16_t serverToken = 0;
    bool pending = false; // a registration request is outstanding
    bool forwardToUnicastMesh = false;
    std::string multicastReflectRxAddress;
    std::int32_t multicastReflectRxPort = 0;
    std::string multicastReflectTxAddress;
    std::int32_t multicastReflectTxPort = 0;
    std::uint32_t securityLevel = 0;
};

class StreamRegistrations {
public:
    // What a registration response did.
    enum class Answer {
        notFound, // no registration has the client token
        connected, // accepted (a server token of 0 accepts without one)
        notAllowed, // refused with "NotAllowed"
        refused, // refused with any other result
        serverTokenHeld, // "OK" with a server token another registration holds: refused
    };

    // Adds the registration with a fresh client token, returned; 0 with error set when the mission
    // and stream are registered already or no token is free.
    std::uint16_t add(std::unique_ptr<StreamRegistration> registration, std::string& error);
    // As add, under the client token given (not 0): 0 with error set when it is in use as well.
    std::uint16_t addAs(std::unique_ptr<StreamRegistration> registration, std::uint16_t clientToken,
                        std::string& error);
    // Takes the registration out of every table; null when the token is not registered.
    std::unique_ptr<StreamRegistration> remove(std::uint16_t clientToken);

    StreamRegistration* byClientToken(std::uint16_t clientToken) const;
    StreamRegistration* byServerToken(std::uint16_t serverToken) const;

    // Applies a registration response for clientToken. On "OK" with a server token, an earlier
    // server token of the same registration is forgotten, so its data can no longer reach it.
    Answer answer(std::uint16_t clientToken, const std::string& result, std::uint16_t serverToken);
    // Every registration loses its server token and its outstanding request, ready to be sent again.
    void reset();
    // Registrations to send now (no server token, no request outstanding), in registration order;
    // each is marked pending.
    std::vector<StreamRegistration*> takeUnsent();

    // In registration order.
    std::vector<StreamRegistration*> all() const;
    std::size_t size() const { return list.size(); }
    bool empty() const { return list.empty(); }
    std::uint16_t lastToken() const { return tokenCounter; }
    // Makes the next search for a token begin after value (tests).
    void setLastToken(std::uint16_t value) { tokenCounter = value; }

private:
    static std::string nameOf(const StreamRegistration& registration);
    std::uint16_t insert(std::unique_ptr<StreamRegistration> registration, std::uint16_t clientToken, std::string name);

    std::list<std::unique_ptr<StreamRegistration>> list;
    std::unordered_map<std::uint16_t, StreamRegistration*> clientTokens;
    std::unordered_map<std::uint16_t, StreamRegistration*> serverTokens;
    std::unordered_set<std::string> names; // mission id, a 0 byte, stream id
    std::uint16_t tokenCounter = 0;
    // A token freed last is not handed out next, so late data for the old stream cannot reach
    // the new one.
    std::uint16_t lastFreed = 0;
};
