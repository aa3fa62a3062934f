// Feeds arbitrary datagrams to the UDP side path's receive check in each of its five forms (plain,
// AES, AES with an IV table, ChaCha20, ChaCha20 with an IV table). Random bytes rarely survive
// decryption, so half of the inputs are plain texts that the harness first encrypts with the
// streamer's own key: those reach the version, session, counter and operation checks.
//
// Input: one selector byte, then the datagram (or plain text). Selector bits 0-2: the form (mod 5);
// bit 3: encrypt the rest first; bit 4: forget the last accepted counter first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "engine/transport/IPacketReceiver.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/memory/BufferPool.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace {

constexpr const char* password = "00112233445566778899AABBCCDDEEFF";
constexpr std::uint16_t tableFieldSize = 1024;

class Owner : public IPacketReceiver {
public:
    void onPacketReceiverConnected(std::uint64_t) override {}
    void onPacketReceiverConnectFailed(std::uint64_t) override {}
    void onPacketReceiverDisconnected(std::uint64_t) override {}
    void onPacketReceived(std::uint64_t, ReferencedBuffer* buffer) override
    {
        volatile unsigned sum = 0;
        for (std::size_t i = 0; i < buffer->size(); ++i) {
            sum = sum + buffer->data()[i];
        }
        buffer->release();
    }
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t, const unsigned char* bytes,
                                                               std::size_t length) override
    {
        return pool.get(bytes, length);
    }
    BufferPool pool;
};

struct Form {
    std::unique_ptr<SharedKeyUdpStreamer> streamer;
    std::unique_ptr<Crypto::Transformer> encryptor;
    std::unique_ptr<std::uint8_t[]> table;
};

struct Forms {
    Forms()
    {
        const struct {
            int cryptoType;
            std::uint16_t ivFieldSize;
        } settings[5] = {{0, 0}, {1, 0}, {2, tableFieldSize}, {3, 0}, {4, tableFieldSize}};
        std::uint8_t key[32];
        std::vector<std::uint8_t> bytes;
        Crypto::decodeHexPasswordBytes(password, bytes);
        Crypto::deriveKeyFromPassword(bytes.data(), static_cast<std::uint32_t>(bytes.size()), key);
        for (int i = 0; i < 5; ++i) {
            Form& form = forms[i];
            form.streamer = std::make_unique<SharedKeyUdpStreamer>("fuzz", &owner, 0, &fixedClock);
            form.streamer->sessionId = 0x0102030405060708ull;
            form.streamer->cryptoType = settings[i].cryptoType;
            form.streamer->password = i == 0 ? "" : password;
            form.streamer->ivFieldSize = settings[i].ivFieldSize;
            if (!form.streamer->prepareCrypto()) {
                __builtin_trap();
            }
            if (i == 0) {
                continue;
            }
            const int algorithm = settings[i].cryptoType <= 2 ? Crypto::Transformer::algorithmAes256Cbc
                                                              : Crypto::Transformer::algorithmChaCha20;
            form.encryptor.reset(newEncryptor(algorithm, key, 256));
            if (settings[i].ivFieldSize != 0) {
                Crypto::createRandomBytesFromPassphrase(key, sizeof key, settings[i].ivFieldSize, form.table);
                form.encryptor->setIvTable(form.table.get(), settings[i].ivFieldSize / 2);
            }
        }
    }
    ManualClock fixedClock{1000};
    Owner owner;
    Form forms[5];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Forms all;
    if (data == nullptr || size < 2) {
        return 0;
    }
    const std::uint8_t selector = data[0];
    Form& form = all.forms[(selector & 7) % 5];
    if ((selector & 0x10) != 0) {
        form.streamer->setRxPacketCounter(0);
    }
    // Exact-size copies, so a read past the datagram is caught.
    std::vector<unsigned char> datagram(data + 1, data + size);
    if ((selector & 0x08) != 0 && form.encryptor) {
        std::vector<unsigned char> encrypted(datagram.size() + 48);
        const std::size_t length = form.encryptor->process(datagram.data(), datagram.size(), 0, encrypted.data());
        if (length == 0) {
            return 0;
        }
        encrypted.resize(length);
        datagram.swap(encrypted);
    }
    form.streamer->processDatagram(datagram.data(), datagram.size(), nullptr);
    return 0;
}
