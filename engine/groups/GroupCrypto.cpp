/*
 * Turns a group's password text into a matched AES-256-CBC encryptor and decryptor, plus an
 * optional IV table. Setup drops the old state, decodes the hex text, derives a 32-byte key,
 * builds both transformers from it and then hands them one shared table. The members hold either
 * the complete result or nothing.
 */
#include "engine/groups/GroupCrypto.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "shared/crypto/KeyDerivation.hpp"
#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Group";
}

void GroupCrypto::clear()
{
    // The transformers go before the table, since they hold raw pointers into it.
    encryptor_.reset();
    decryptor_.reset();
    ivTable_.reset();
    ivTableSize_ = 0;
}

bool GroupCrypto::setup(const void* owner, const std::string& password, bool useIvTable, const std::string& certificate,
                        const std::string& privateKey)
{
    clear();
    if (password.empty()) {
        return true;
    }

    std::vector<uint8_t> bytes;
    if (!Crypto::isValidHexPassword(password.c_str()) || Crypto::decodeHexPasswordBytes(password.c_str(), bytes) < 1) {
        getLogger()->e(logTag, "{%p} crypto password invalid", owner);
        return false;
    }

    std::array<uint8_t, 32> key{};
    const int derived = Crypto::deriveKeyFromPassword(bytes.data(), static_cast<uint32_t>(bytes.size()), key.data());
    // Wiped before the result is checked, so a failed derivation leaves no decoded password bytes
    // in this buffer either.
    std::fill(bytes.begin(), bytes.end(), 0);
    if (derived != static_cast<int>(key.size())) {
        getLogger()->e(logTag, "{%p} PBKDF2 algorithm failed", owner);
        return false;
    }

    getLogger()->d(logTag, "{%p} crypto set", owner);
    // From here a failure sets a flag instead of returning, so that the key wipe below still runs.
    bool ok = true;
    encryptor_.reset(newEncryptor(Crypto::Transformer::algorithmAes256Cbc, key.data(), 256));
    if (encryptor_ == nullptr || encryptor_->direction() == Crypto::Transformer::directionNone) {
        getLogger()->e(logTag, "{%p} newEncryptor failed", owner);
        ok = false;
    }
    if (ok) {
        decryptor_.reset(newDecryptor(Crypto::Transformer::algorithmAes256Cbc, key.data(), 256));
        if (decryptor_ == nullptr || decryptor_->direction() == Crypto::Transformer::directionNone) {
            getLogger()->e(logTag, "{%p} newDecryptor failed", owner);
            ok = false;
        }
    }
    if (ok && useIvTable) {
        // key[3] is skipped: first bytes 16, 32, 48, 99, 64 give 8192 + 160 = 8352.
        const std::size_t length = tableBaseLength + key[0] + key[1] + key[2] + key[4];
        // With just one of the two present, the table comes out as if neither were.
        const bool bound = !certificate.empty() && !privateKey.empty();
        std::unique_ptr<uint8_t[]> table;
        if (!Crypto::createRandomBytesFromPassphrase(key.data(), key.size(), length, table,
                                                     bound ? certificate.c_str() : nullptr,
                                                     bound ? privateKey.c_str() : nullptr)) {
            getLogger()->e(logTag, "{%p} createRandomBytesFromPassphrase failed", owner);
            ok = false;
        } else {
            ivTable_ = std::move(table);
            ivTableSize_ = length;
            encryptor_->setIvTable(ivTable_.get(), ivTableSize_);
            decryptor_->setIvTable(ivTable_.get(), ivTableSize_);
        }
    }
    key.fill(0);
    // A late failure may leave a working encryptor behind; clearing it keeps isSet() false.
    if (!ok) {
        clear();
    }
    return ok;
}
