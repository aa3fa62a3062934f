/*
 * Derives a mission document from a passphrase by hashing it with an attempt counter, turning the
 * digest into a pool of bytes and cutting ids, passwords, addresses and a port seed from that
 * pool. generate runs the attempts: each one resets the pool and the record of drawn blocks, lets
 * buildGroups draw in a fixed order, and is kept only if groupsAreDistinct finds no clash. The
 * draws share pool_, cursor_ and the two block lookups, so their order decides every value. A
 * clash or an exhausted pool moves on to the next counter, while a failing digest or key
 * derivation ends the request.
 */
#include "engine/core/MissionGenerator.hpp"

#include <cstdio>
#include <cstring>

#include "shared/crypto/Digester.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "MissionGenerator";
// The lengths of the blocks an attempt draws: port seed, address, id, crypto password.
constexpr size_t blockLengths[] = {2, 3, 16, 32};

// The material of one attempt: SHA-256 over the passphrase and the counter (8 bytes, least
// significant first) as 64 upper-case hex digits.
bool attemptMaterial(const std::string& passphrase, uint64_t counter, std::string& material)
{
    // Shifting fixes the byte order whatever the host's own: counter 1 gives 01 followed by seven
    // zero bytes, so every platform derives the same mission.
    uint8_t counterBytes[8];
    for (int i = 0; i < 8; ++i)
        counterBytes[i] = static_cast<uint8_t>(counter >> (8 * i));
    Crypto::Digester digester;
    if (!digester.init() || !digester.update(passphrase.data(), passphrase.size())
        || !digester.update(counterBytes, sizeof counterBytes) || !digester.finalize())
        return false;
    material = digester.digestHex();
    return true;
}

// A text the JSON writer can write (valid UTF-8).
bool isWritable(const std::string& text)
{
    // The strict handler makes dump throw on invalid UTF-8, and the catch turns that into false.
    // Testing the caller's texts up front rejects them before the work of an attempt.
    try {
        (void)nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        return true;
    } catch (...) {
        return false;
    }
}

// Whether any two groups share an id, a crypto password, an address or a port, or a group has
// the mission's id.
bool groupsAreDistinct(const nlohmann::json& mission)
{
    // True means no clash. insert().second is false for a value the set already holds, which ends
    // the check at the first repeat; seeding ids with the mission's own id makes a group that
    // equals it count as a repeat too.
    std::unordered_set<std::string> ids{mission["id"].get<std::string>()};
    std::unordered_set<std::string> passwords;
    std::unordered_set<std::string> addresses;
    std::unordered_set<int> ports;
    for (const nlohmann::json& group : mission["groups"]) {
        const nlohmann::json& rx = group["rx"];
        if (!ids.insert(group["id"].get<std::string>()).second
            || !passwords.insert(group["cryptoPassword"].get<std::string>()).second
            || !addresses.insert(rx["address"].get<std::string>()).second
            || !ports.insert(rx["port"].get<int>()).second)
            return false;
    }
    return true;
}

} // namespace

MissionGenerator::~MissionGenerator()
{
    reset();
}

// Everything tied to one pool goes together: a cursor or a remembered block means nothing in the
// next pool. portCounter_ is left alone because buildGroups overwrites it from the new seed before
// any port is made.
void MissionGenerator::reset()
{
    pool_.reset();
    poolSize_ = 0;
    cursor_ = 0;
    wholeBlocks_.clear();
    prefixes_.clear();
    drawnCount_ = 0;
}

std::string MissionGenerator::makeIdText(const uint8_t* bytes)
{
    // Two braces, 32 hex digits and four hyphens make 38 characters, plus the terminating NUL.
    char text[39];
    std::snprintf(text, sizeof text, "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string MissionGenerator::makeCryptoPassword(const uint8_t* bytes)
{
    return Utils::hexEncode(bytes, 32);
}

uint16_t MissionGenerator::nextPort(uint16_t portCounter, bool isMissionControl)
{
    // The cast wraps 65535 to 0, which the range check turns into 13333. Parity is settled after
    // that check, so 13333 stays for Mission Control and becomes 13334 for an audio group, and a
    // Mission Control port of 60000 ends as 60001.
    uint16_t port = static_cast<uint16_t>(portCounter + 1);
    if (port < 7000 || port > 60000)
        port = 13333;
    const bool odd = (port & 1) != 0;
    if (isMissionControl != odd)
        ++port;
    return port;
}

// Example: after a 3-byte block ABC, a 16-byte block starting with ABC is found in wholeBlocks_,
// and a 2-byte block AB in prefixes_. This works only for the sizes in blockLengths, so a draw of
// a new size needs its length added there.
bool MissionGenerator::wasDrawnBefore(const std::string& block) const
{
    if (drawnCount_ == 0)
        return false;
    // An earlier block no longer than this one repeats it when it equals this one's start ...
    for (size_t length : blockLengths) {
        if (length <= block.size() && wholeBlocks_.count(block.substr(0, length)) != 0)
            return true;
    }
    // ... and a longer one when its start equals this whole block.
    return prefixes_.count(block) != 0;
}

// Tries one start position after another from the cursor, reading the pool as a ring, and takes
// the first block that repeats no earlier one. The destination is written only on success, and the
// cursor then stands behind the block taken.
bool MissionGenerator::drawBytes(uint8_t* destination, size_t n)
{
    uint64_t start = cursor_;
    std::string block(n, '\0');
    for (uint64_t tried = 0; tried < poolSize_; ++tried) {
        uint64_t i = start;
        for (size_t k = 0; k < n; ++k) {
            // A block may run over the end of the pool and go on at its beginning. The check also
            // covers a cursor left at poolSize_ by a block that ended on the last byte.
            if (i >= poolSize_)
                i = 0;
            block[k] = static_cast<char>(pool_[i]);
            ++i;
        }
        if (!wasDrawnBefore(block)) {
            cursor_ = i;
            std::memcpy(destination, block.data(), n);
            // The prefixes have to be taken before the block is moved into wholeBlocks_ below,
            // which leaves it without its bytes.
            for (size_t length : blockLengths) {
                if (length < n)
                    prefixes_.insert(block.substr(0, length));
            }
            wholeBlocks_.insert(std::move(block));
            ++drawnCount_;
            return true;
        }
        start = start + 1 >= poolSize_ ? 0 : start + 1;
    }
    return false;
}

bool MissionGenerator::addRxTx(nlohmann::json& group, bool isMissionControl)
{
    const uint16_t port = nextPort(portCounter_, isMissionControl);
    // The counter keeps the port just given, so the ports of one mission climb from group to
    // group: 13333 for Mission Control, then 13334, 13336 and so on.
    portCounter_ = port;
    uint8_t b[3];
    if (!drawBytes(b, sizeof b))
        return false;
    // Keeps 0 and 255 out of the address: bytes 0, 7, 255 become 1, 7, 3. Two different blocks can
    // therefore end as the same address, for instance those starting with 0 and with 1 and equal
    // after that, which groupsAreDistinct catches later.
    for (int i = 0; i < 3; ++i) {
        if (b[i] == 0 || b[i] == 255)
            b[i] = static_cast<uint8_t>(i + 1);
    }
    char address[16];
    std::snprintf(address, sizeof address, "239.%u.%u.%u", b[0], b[1], b[2]);
    const nlohmann::json endpoint = {{"address", address}, {"port", port}};
    group["rx"] = endpoint;
    group["tx"] = endpoint;
    return true;
}

void MissionGenerator::addQuaystones(const std::string& relayHost, nlohmann::json& group)
{
    if (relayHost.empty())
        return;
    // The explicit array call keeps the single relay a one-element list; plain braces leave the
    // JSON library to choose between array and object.
    group["quaystones"] = nlohmann::json::array({{{"host", {{"address", relayHost}, {"port", relayPort}}},
                                                  {"verifyPeer", true},
                                                  {"allowSelfSignedCertificate", false}}});
}

// Draws the port seed and the mission id, then an id, a password and an address for each group.
// Adding, dropping or moving a draw changes the values after it for every existing passphrase.
bool MissionGenerator::buildGroups(int groupCount, const std::string& relayHost, const std::string& missionName,
                                   nlohmann::json& mission)
{
    uint8_t seed[2];
    uint8_t id[16];
    uint8_t password[32];
    if (!drawBytes(seed, sizeof seed))
        return false;
    // Low byte first: bytes 0x34 and 0x12 give 4660. The next port, 4661, lies below 7000, so
    // Mission Control gets 13333.
    portCounter_ = static_cast<uint16_t>(seed[0] | (seed[1] << 8));
    if (!drawBytes(id, sizeof id))
        return false;
    mission["id"] = makeIdText(id);
    mission["name"] = missionName.empty() ? "Sample Generated Mission" : missionName;
    mission["description"] = "Generated by the Ostrel Mission Generator";
    mission["meta"] = {{"version", 1}, {"created", Utils::toIso8601(Utils::getEpochMs() * 10000)}};

    nlohmann::json groups = nlohmann::json::array();
    // Inclusive, because group 0 is Mission Control: a count of 2 makes three groups and 2 + 3 x 3
    // = 11 draws.
    for (int k = 0; k <= groupCount; ++k) {
        const bool isMissionControl = k == 0;
        nlohmann::json group;
        group["type"] = isMissionControl ? 2 : 1;
        if (!drawBytes(id, sizeof id))
            return false;
        group["id"] = makeIdText(id);
        group["name"] = isMissionControl ? std::string("Mission Control") : "Group " + std::to_string(k);
        if (!drawBytes(password, sizeof password))
            return false;
        group["cryptoPassword"] = makeCryptoPassword(password);
        group["blockAdvertising"] = true;
        if (!addRxTx(group, isMissionControl))
            return false;
        addQuaystones(relayHost, group);
        if (!isMissionControl) {
            group["txAudio"] = {{"encoder", 25}, {"framingMs", 60}, {"fdx", false}, {"maxTxSecs", 30}};
            group["timeline"] = {{"enabled", true}, {"maxAudioTimeMs", 60000}};
        }
        groups.push_back(std::move(group));
    }
    mission["groups"] = std::move(groups);
    return true;
}

std::string MissionGenerator::generate(const std::string& passphrase, int groupCount, const std::string& relayHost,
                                       const std::string& missionName, const std::string& certificate,
                                       const std::string& key)
{
    const int64_t startNs = Utils::getMonotonicNs();
    if (groupCount > maxGroupCount) {
        getLogger()->e(logTag, "group count %d exceeds the limit of %d", groupCount, maxGroupCount);
        return std::string();
    }
    if (!isWritable(relayHost) || !isWritable(missionName)) {
        getLogger()->e(logTag, "the mission name or relay host is not valid UTF-8");
        return std::string();
    }
    // A negative count is taken as 0 and gives a mission with Mission Control alone.
    const int count = groupCount < 0 ? 0 : groupCount;
    for (uint64_t attempt = 1; attempt <= static_cast<uint64_t>(maxAttempts); ++attempt) {
        std::string material;
        if (!attemptMaterial(passphrase, attempt, material))
            return std::string();
        // Must come before the new pool is made, since it frees pool_ and zeroes poolSize_; the
        // size is then set again because drawBytes reads it.
        reset();
        poolSize_ = poolSize;
        if (!Crypto::createRandomBytesFromPassphrase(material.data(), material.size(), poolSize, pool_,
                                                     certificate.c_str(), key.c_str()))
            return std::string();

        nlohmann::json mission = nlohmann::json::object();
        if (!buildGroups(count, relayHost, missionName, mission) || !groupsAreDistinct(mission))
            continue;

        // Hashes the whole pool, not just the bytes drawn, so the hash depends on the stream of
        // the successful attempt and not on group count or names.
        Crypto::Digester digester;
        if (!digester.init() || !digester.update(pool_.get(), poolSize) || !digester.finalize())
            return std::string();
        const double execMs = static_cast<double>(Utils::getMonotonicNs() - startNs) / 1e6;
        mission["generator"] = {{"fieldHash", digester.digestHex()}, {"execMs", execMs}};
        try {
            return mission.dump(3, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (...) {
            getLogger()->e(logTag, "the mission cannot be written");
            return std::string();
        }
    }
    getLogger()->e(logTag, "no mission with distinct groups after %d attempts", maxAttempts);
    return std::string();
}
