// Builds a sample mission: the "Mission Control" presence group and a number of audio groups with
// their ids, multicast addresses, ports, crypto passwords and optionally a relay server, all drawn
// from a byte stream derived from a passphrase bound to a certificate and its key. The same
// passphrase, certificate and key always give the same groups; only "created" and "execMs" differ.
//
// One generator serves one request on "apiCallQ" and is destroyed after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include <nlohmann/json.hpp>

class MissionGenerator {
public:
    // Every drawn block needs a start position in the pool that no earlier block of the attempt
    // used, so an attempt hands out at most poolSize blocks: 5 + 3 x groups of them.
    static constexpr uint64_t poolSize = 16384;
    static constexpr int maxGroupCount = 5459;
    // Attempts whose groups clash are retried with the next counter value, up to this many.
    static constexpr int maxAttempts = 64;
    static constexpr int relayPort = 7443;

    MissionGenerator() = default;
    MissionGenerator(const MissionGenerator&) = delete;
    MissionGenerator& operator=(const MissionGenerator&) = delete;
    virtual ~MissionGenerator();

    // The mission document (indent 3), or "" (logged) when the count is above maxGroupCount, a
    // text is not UTF-8, the stream cannot be made or no attempt gave distinct groups.
    std::string generate(const std::string& passphrase, int groupCount, const std::string& relayHost,
                         const std::string& missionName, const std::string& certificate, const std::string& key);

    // The 16 bytes in drawn order as "{8-4-4-4-12}" lower-case hex, without byte reordering.
    static std::string makeIdText(const uint8_t* bytes);
    // 32 bytes as 64 upper-case hex digits.
    static std::string makeCryptoPassword(const uint8_t* bytes);
    // The port after portCounter for a group: 13333 outside 7000..60000, then odd for Mission
    // Control and even for an audio group.
    static uint16_t nextPort(uint16_t portCounter, bool isMissionControl);

private:
    void reset();
    // False when every start position of the pool gives a block that repeats an earlier one.
    bool drawBytes(uint8_t* destination, size_t n);
    bool wasDrawnBefore(const std::string& block) const;
    bool addRxTx(nlohmann::json& group, bool isMissionControl);
    static void addQuaystones(const std::string& relayHost, nlohmann::json& group);
    // One attempt's groups; false when a draw found no new block.
    bool buildGroups(int groupCount, const std::string& relayHost, const std::string& missionName,
                     nlohmann::json& mission);

    std::unique_ptr<uint8_t[]> pool_;
    uint64_t poolSize_ = 0;
    uint64_t cursor_ = 0;
    // Blocks drawn in this attempt. Two blocks repeat each other when they agree over the shorter
    // one's length; the lookups keep every drawn block whole (by length) and every prefix of the
    // lengths drawn, so that a check is one lookup per length instead of a walk over all blocks.
    std::unordered_set<std::string> wholeBlocks_;
    std::unordered_set<std::string> prefixes_;
    size_t drawnCount_ = 0;
    uint16_t portCounter_ = 0;
};
