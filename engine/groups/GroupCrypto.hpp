// The media encryption of one group: an encryptor and a decryptor (both or neither) and, for
// groups that send a 2-byte table index instead of a 16-byte IV, the IV table both use.
//
// Every peer of the group derives the key and the table from the same password text, so the
// derivation, the table length rule and the certificate inputs are part of the wire format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/crypto/Transformer.hpp"

class GroupCrypto {
public:
    // Table length = tableBaseLength + key[0] + key[1] + key[2] + key[4] (8192..9212).
    static constexpr std::size_t tableBaseLength = 8192;

    GroupCrypto() = default;
    GroupCrypto(const GroupCrypto&) = delete;
    GroupCrypto& operator=(const GroupCrypto&) = delete;
    ~GroupCrypto() { clear(); }

    // Replaces whatever was set. An empty password leaves the group in the clear and succeeds.
    // A password that is not hex pairs (optionally ':'-separated, at most 512 digits) or decodes
    // to no byte, or any failing step, leaves nothing set and returns false after an error line
    // tagged with owner. certificate and privateKey (the engine's default identity) are inputs
    // of the table only, and only when both are non-empty.
    bool setup(const void* owner, const std::string& password, bool ivTable, const std::string& certificate,
               const std::string& privateKey);
    void clear();

    bool isSet() const { return encryptor_ != nullptr; }
    Crypto::Transformer* encryptor() const { return encryptor_.get(); }
    Crypto::Transformer* decryptor() const { return decryptor_.get(); }
    const uint8_t* ivTable() const { return ivTable_.get(); }
    std::size_t ivTableSize() const { return ivTableSize_; }

private:
    // The transformers point into the table: they are declared after it so they go first.
    std::unique_ptr<uint8_t[]> ivTable_;
    std::size_t ivTableSize_ = 0;
    std::unique_ptr<Crypto::Transformer> encryptor_;
    std::unique_ptr<Crypto::Transformer> decryptor_;
};
