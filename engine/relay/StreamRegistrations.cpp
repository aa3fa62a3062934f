/*
 * Keeps each stream registration in one owning list and indexes the same objects by client token,
 * by server token and by a combined name. add and addAs settle on a client token and end in
 * insert; answer later files the server token that a response brings. takeUnsent sets and reset
 * clears the pending flag that decides what is sent next. The maps hold raw pointers to objects
 * the list owns, so insert and remove have to change the tables in step.
 */
#include "engine/relay/StreamRegistrations.hpp"

namespace {

constexpr std::uint32_t tokenCount = 65535; // 1..65535

} // namespace

std::string StreamRegistrations::nameOf(const StreamRegistration& registration)
{
    std::string name = registration.missionId;
    // The zero byte keeps apart pairs that would otherwise join to the same text: "ab" with "c"
    // and "a" with "bc" give different names.
    name.push_back('\0');
    name += registration.streamId;
    return name;
}

// Ownership comes in by value, so a registration that is turned down is destroyed on return.
std::uint16_t StreamRegistrations::add(std::unique_ptr<StreamRegistration> registration, std::string& error)
{
    std::string name = nameOf(*registration);
    if (names.count(name) != 0) {
        error = "stream already registered";
        return 0;
    }
    std::uint16_t candidate = tokenCounter;
    // Tries each of 1..65535 at most once, upward from the last token handed out; past 65535 the
    // sum wraps to 0, which becomes 1 because 0 means no token. With tokenCounter at 65535 and
    // token 1 in use, the stream gets 2, unless 2 was freed last.
    for (std::uint32_t tried = 0; tried < tokenCount; ++tried) {
        candidate = static_cast<std::uint16_t>(candidate + 1);
        if (candidate == 0) {
            candidate = 1;
        }
        if (candidate == lastFreed || clientTokens.count(candidate) != 0) {
            continue;
        }
        tokenCounter = candidate;
        return insert(std::move(registration), candidate, std::move(name));
    }
    error = "no free stream token";
    return 0;
}

// Unlike add, this leaves tokenCounter alone and accepts the token freed last; a later add steps
// over the token because it finds it in clientTokens.
std::uint16_t StreamRegistrations::addAs(std::unique_ptr<StreamRegistration> registration, std::uint16_t clientToken,
                                         std::string& error)
{
    std::string name = nameOf(*registration);
    if (names.count(name) != 0) {
        error = "stream already registered";
        return 0;
    }
    if (clientToken == 0 || clientTokens.count(clientToken) != 0) {
        error = "stream token in use";
        return 0;
    }
    return insert(std::move(registration), clientToken, std::move(name));
}

std::uint16_t StreamRegistrations::insert(std::unique_ptr<StreamRegistration> registration, std::uint16_t clientToken,
                                          std::string name)
{
    registration->clientToken = clientToken;
    registration->serverToken = 0;
    registration->pending = false;
    // The pointer is taken before the move into the list, after which registration is null.
    clientTokens[clientToken] = registration.get();
    names.insert(std::move(name));
    list.push_back(std::move(registration));
    return clientToken;
}

std::unique_ptr<StreamRegistration> StreamRegistrations::remove(std::uint16_t clientToken)
{
    for (auto it = list.begin(); it != list.end(); ++it) {
        if ((*it)->clientToken != clientToken) {
            continue;
        }
        std::unique_ptr<StreamRegistration> registration = std::move(*it);
        list.erase(it);
        clientTokens.erase(clientToken);
        // The name is rebuilt from the ids, so these must not change while the stream is
        // registered, or the old name would stay behind and block it.
        names.erase(nameOf(*registration));
        if (registration->serverToken != 0) {
            serverTokens.erase(registration->serverToken);
        }
        lastFreed = clientToken;
        return registration;
    }
    return nullptr;
}

StreamRegistration* StreamRegistrations::byClientToken(std::uint16_t clientToken) const
{
    const auto it = clientTokens.find(clientToken);
    return it != clientTokens.end() ? it->second : nullptr;
}

StreamRegistration* StreamRegistrations::byServerToken(std::uint16_t serverToken) const
{
    if (serverToken == 0) {
        return nullptr;
    }
    const auto it = serverTokens.find(serverToken);
    return it != serverTokens.end() ? it->second : nullptr;
}

StreamRegistrations::Answer StreamRegistrations::answer(std::uint16_t clientToken, const std::string& result,
                                                        std::uint16_t serverToken)
{
    StreamRegistration* registration = byClientToken(clientToken);
    if (registration == nullptr) {
        return Answer::notFound;
    }
    // A refused registration stays pending: it is not asked again before the next reset.
    if (result == "NotAllowed") {
        return Answer::notAllowed;
    }
    if (result != "OK") {
        return Answer::refused;
    }
    // Accepted without a token: pending stays set, so takeUnsent passes the registration over
    // until reset, and a server token it already has stays in force.
    if (serverToken == 0) {
        return Answer::connected;
    }
    StreamRegistration* holder = byServerToken(serverToken);
    if (holder != nullptr && holder != registration) {
        return Answer::serverTokenHeld;
    }
    // When the token moves from 7 to 9, key 7 goes and key 9 is added below; a repeated 7 changes
    // neither map nor token.
    if (registration->serverToken != 0 && registration->serverToken != serverToken) {
        serverTokens.erase(registration->serverToken);
    }
    registration->serverToken = serverToken;
    registration->pending = false;
    serverTokens[serverToken] = registration;
    return Answer::connected;
}

void StreamRegistrations::reset()
{
    serverTokens.clear();
    for (const auto& registration : list) {
        registration->serverToken = 0;
        registration->pending = false;
    }
}

std::vector<StreamRegistration*> StreamRegistrations::takeUnsent()
{
    std::vector<StreamRegistration*> out;
    for (const auto& registration : list) {
        if (registration->serverToken == 0 && !registration->pending) {
            // Marked before the caller has sent anything, so a second call does not return it
            // again; only reset makes it due once more, refused ones included.
            registration->pending = true;
            out.push_back(registration.get());
        }
    }
    return out;
}

std::vector<StreamRegistration*> StreamRegistrations::all() const
{
    std::vector<StreamRegistration*> out;
    out.reserve(list.size());
    for (const auto& registration : list) {
        out.push_back(registration.get());
    }
    return out;
}
