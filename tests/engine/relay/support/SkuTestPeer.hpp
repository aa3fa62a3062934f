// The relay server's end of the UDP side path, written from the datagram layout alone with OpenSSL
// directly (no code of the engine's protocol or streamer), so the tests compare the streamer with
// an independent reading of the format. Loopback only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/crypto/KeyDerivation.hpp"

namespace RelayTestSupport {

using Bytes = std::vector<unsigned char>;

// Encodes and decodes datagrams of one side-path configuration.
class SkuCodec {
public:
    // The two table forms use the same ciphers as aes and chacha but take the IV from a shared
    // table, so a datagram carries a 2-byte offset where the others carry the 16-byte IV itself.
    enum class Form { plain, aes, aesTable, chacha, chachaTable };

    static constexpr std::uint16_t tableFieldSize = 1024;

    SkuCodec(Form form, const std::string& hexPassword, std::uint64_t session) : form(form), session(session)
    {
        // The plain form leaves the key zeroed and the table empty; nothing on its paths reads
        // either.
        if (form == Form::plain) {
            return;
        }
        Bytes secret;
        // Each pair of hex digits gives one byte, so "0a1f" becomes 0x0a, 0x1f. An odd last digit
        // is dropped, and a pair that does not start as a number makes std::stoi throw.
        for (std::size_t i = 0; i + 1 < hexPassword.size(); i += 2) {
            secret.push_back(static_cast<unsigned char>(std::stoi(hexPassword.substr(i, 2), nullptr, 16)));
        }
        static const char salt[] = "5e0a7f21-6c3d-4b98-a1e4-7d20c9b35f86";
        // The key is derived from the decoded bytes, not the hex text, and sizeof salt - 1 keeps
        // the string's terminating zero out of the salt. A change to the salt, round count or
        // digest gives another key, and the two ends could no longer read each other.
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()), static_cast<int>(secret.size()),
                          reinterpret_cast<const unsigned char*>(salt), sizeof salt - 1, 15000, EVP_sha1(), 32, key);
        // This must follow the key derivation, since the table is expanded from the finished key.
        if (usesTable()) {
            // The one derivation of the table both ends share; the engine's own, as the server uses it.
            std::unique_ptr<std::uint8_t[]> stream;
            Crypto::createRandomBytesFromPassphrase(key, sizeof key, tableFieldSize, stream);
            table.assign(stream.get(), stream.get() + tableFieldSize);
        }
    }

    bool encrypted() const { return form != Form::plain; }
    bool usesTable() const { return form == Form::aesTable || form == Form::chachaTable; }
    // A table form reports the same number as its plain-IV sibling; ivFieldSize() is what tells
    // the two apart.
    int cryptoType() const { return form == Form::aes || form == Form::aesTable ? 1 : form == Form::plain ? 0 : 3; }
    std::uint16_t ivFieldSize() const { return usesTable() ? tableFieldSize : 0; }

    // The session and version are parameters so that a test can build a datagram that differs from
    // the codec's own configuration. The counter is left out of the plain form.
    Bytes encode(std::uint16_t op, std::uint32_t counter, const Bytes& payload, std::uint64_t sessionId,
                 unsigned char version = 1) const
    {
        // Integers go out high byte first: op 9 becomes 00 09 after the version byte.
        Bytes plain = {version, static_cast<unsigned char>(op >> 8), static_cast<unsigned char>(op)};
        for (int shift = 56; shift >= 0; shift -= 8) {
            plain.push_back(static_cast<unsigned char>(sessionId >> shift));
        }
        if (encrypted()) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                plain.push_back(static_cast<unsigned char>(counter >> shift));
            }
        }
        plain.insert(plain.end(), payload.begin(), payload.end());
        if (!encrypted()) {
            return plain;
        }
        unsigned char iv[16];
        Bytes out;
        if (usesTable()) {
            unsigned char draw[2];
            RAND_bytes(draw, 2);
            // The remainder keeps the offset in the first half of the table. A draw of 03 05 is
            // 773, which becomes 261 and is sent as 01 05.
            const std::size_t offset = ((std::size_t{draw[0]} << 8) | draw[1]) % (tableFieldSize / 2);
            tableIv(offset, iv);
            out = {static_cast<unsigned char>(offset >> 8), static_cast<unsigned char>(offset)};
        } else {
            // A fresh IV for each datagram matters most for chacha, where two datagrams under one
            // key and IV would share a keystream.
            RAND_bytes(iv, sizeof iv);
            out.assign(iv, iv + sizeof iv);
        }
        // Only the IV or offset stays readable; version, op, session and counter are encrypted
        // with the payload. With aes, a 5-byte payload makes 20 bytes of plaintext, padded to 32,
        // so the datagram is 48 bytes, or 34 with a table.
        Bytes cipher = run(true, iv, plain);
        out.insert(out.end(), cipher.begin(), cipher.end());
        return out;
    }

    Bytes encode(std::uint16_t op, std::uint32_t counter, const Bytes& payload) const
    {
        return encode(op, counter, payload, session);
    }

    // When ok is false the other fields keep their defaults. The counter also stays 0 for a good
    // datagram of the plain form, which has none.
    struct Decoded {
        bool ok = false;
        unsigned version = 0;
        std::uint16_t op = 0;
        std::uint64_t session = 0;
        std::uint32_t counter = 0;
        Bytes payload;
    };

    // ok means that the datagram was long enough and the cipher reported no error. Chacha20 has no
    // padding or tag to check, so a wrong key there yields ok with meaningless fields; callers
    // compare version and session themselves.
    Decoded decode(const Bytes& datagram) const
    {
        Decoded d;
        Bytes plain = datagram;
        if (encrypted()) {
            const std::size_t field = usesTable() ? 2 : 16;
            if (datagram.size() < field) {
                return d;
            }
            unsigned char iv[16];
            if (usesTable()) {
                const std::size_t offset = (std::size_t{datagram[0]} << 8) | datagram[1];
                // The offset comes off the wire, so it is bounded before use. The value 512 passes
                // and reads the same bytes as 0, because tableIv() wraps.
                if (offset > tableFieldSize / 2) {
                    return d;
                }
                tableIv(offset, iv);
            } else {
                std::memcpy(iv, datagram.data(), 16);
            }
            plain = run(false, iv, Bytes(datagram.begin() + static_cast<long>(field), datagram.end()));
        }
        // The header is 1 version byte, 2 of op and 8 of session, 11 in all, plus 4 of counter
        // when encrypted. A failed decryption returns no bytes and so is turned away by the length
        // test below.
        const std::size_t header = encrypted() ? 15 : 11;
        if (plain.size() < header) {
            return d;
        }
        d.version = plain[0];
        d.op = static_cast<std::uint16_t>((plain[1] << 8) | plain[2]);
        for (int i = 3; i < 11; ++i) {
            d.session = (d.session << 8) | plain[static_cast<std::size_t>(i)];
        }
        if (encrypted()) {
            for (int i = 11; i < 15; ++i) {
                d.counter = (d.counter << 8) | plain[static_cast<std::size_t>(i)];
            }
        }
        d.payload.assign(plain.begin() + static_cast<long>(header), plain.end());
        d.ok = true;
        return d;
    }

    const Form form;
    const std::uint64_t session;

private:
    void tableIv(std::size_t offset, unsigned char* iv) const
    {
        // Only the first half of the table supplies IVs, and reading wraps inside it: offset 510
        // takes bytes 510 and 511, then 0 to 13.
        const std::size_t size = tableFieldSize / 2;
        for (std::size_t i = 0; i < 16; ++i) {
            iv[i] = table[(offset + i) % size];
        }
    }

    Bytes run(bool encrypting, const unsigned char* iv, const Bytes& input) const
    {
        const bool aes = form == Form::aes || form == Form::aesTable;
        EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
        // CBC padding adds 1 to 16 bytes, a whole block when the input is already a multiple of
        // 16, so the output can outgrow the input.
        Bytes out(input.size() + 32);
        int n = 0;
        int total = 0;
        // One key and one IV buffer serve both ciphers, as OpenSSL takes 32 and 16 bytes for each.
        // Every later step runs only if those before it succeeded.
        bool ok =
            EVP_CipherInit_ex(context, aes ? EVP_aes_256_cbc() : EVP_chacha20(), nullptr, key, iv, encrypting ? 1 : 0)
            == 1;
        ok = ok && EVP_CipherUpdate(context, out.data(), &n, input.data(), static_cast<int>(input.size())) == 1;
        total = n;
        ok = ok && EVP_CipherFinal_ex(context, out.data() + total, &n) == 1;
        total += n;
        EVP_CIPHER_CTX_free(context);
        if (!ok) {
            return {};
        }
        out.resize(static_cast<std::size_t>(total));
        return out;
    }

    unsigned char key[32] = {};
    Bytes table;
};

// A UDP endpoint on 127.0.0.1 that decodes what arrives, answers probes (unless told not to) and
// sends data or crafted datagrams to the last sender.
class SkuPeer {
public:
    explicit SkuPeer(const SkuCodec& codec) : codec(codec)
    {
        socketFd = openSocket(port);
        otherFd = openSocket(otherPort);
        // The thread starts in the constructor body, when the members declared after it, such as
        // the mutex and the list, are already built.
        thread = std::thread([this] { run(); });
    }
    ~SkuPeer()
    {
        // The flag is cleared before the shutdown, so that the thread, once woken from recvfrom,
        // sees it and returns instead of looping. The sockets are closed only after the join, as
        // the thread uses socketFd until then.
        running.store(false);
        ::shutdown(socketFd, SHUT_RDWR);
        thread.join();
        ::close(socketFd);
        ::close(otherFd);
    }

    struct Received {
        Bytes raw;
        SkuCodec::Decoded decoded;
    };

    // Returns a copy, so the caller can go through it while the thread keeps adding.
    std::vector<Received> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams;
    }
    std::size_t receivedCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return datagrams.size();
    }

    // Sends bytes to the streamer from the peer's port, or from another port of the same address.
    void sendRaw(const Bytes& bytes, bool fromOtherPort = false)
    {
        sockaddr_in to{};
        {
            // The lock covers only the copy of the address, not the send.
            std::lock_guard<std::mutex> lock(mutex);
            to = client;
        }
        ::sendto(fromOtherPort ? otherFd : socketFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
    }
    void sendData(const Bytes& payload) { sendCounted(0, payload); }
    // The counter is taken and the datagram sent under one lock: the streamer refuses a counter
    // below one it has seen, so a probe's echo from the peer's thread must not overtake data the
    // test sends with a lower counter.
    void sendCounted(std::uint16_t op, const Bytes& payload)
    {
        std::lock_guard<std::mutex> hold(sendLock);
        // The increment comes first, so the first counter sent is 1.
        sendRaw(codec.encode(op, ++txCounter, payload));
    }
    bool hasClient()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The port is 0 until a first datagram has arrived; before that there is no address to
        // send to.
        return client.sin_port != 0;
    }

    // Held by reference: the codec must outlive the peer, whose thread decodes with it.
    const SkuCodec& codec;
    int port = 0;
    int otherPort = 0;
    std::atomic<bool> echoProbes{true};
    std::atomic<std::uint32_t> txCounter{0};
    std::mutex sendLock;

private:
    // Binding with port 0 lets the system choose a free port, which getsockname then reads back,
    // so peers can run side by side without agreeing on ports.
    static int openSocket(int& boundPort)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        boundPort = ntohs(address.sin_port);
        return fd;
    }

    void run()
    {
        // Larger than any UDP payload over IPv4, so a datagram is never cut short.
        unsigned char buffer[65536];
        while (running.load()) {
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t n =
                ::recvfrom(socketFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // An empty datagram also ends here: it is neither recorded nor taken as the client's
            // address.
            if (n <= 0) {
                if (!running.load()) {
                    return;
                }
                continue;
            }
            Received item{Bytes(buffer, buffer + n), {}};
            item.decoded = codec.decode(item.raw);
            {
                // The sender and its datagram are stored together, even when decoding failed, so a
                // test that sees the count rise can already send back. The lock must be released
                // before the echo, because sendCounted() takes this mutex again through sendRaw().
                std::lock_guard<std::mutex> lock(mutex);
                client = from;
                datagrams.push_back(item);
            }
            // Op 1 is the probe; its payload goes back unchanged under op 2, with a counter of the
            // peer's own.
            if (item.decoded.ok && item.decoded.op == 1 && echoProbes.load()) {
                sendCounted(2, item.decoded.payload);
            }
        }
    }

    int socketFd = -1;
    // Nothing reads from this socket; it exists to send from a port the streamer does not expect.
    int otherFd = -1;
    std::atomic<bool> running{true};
    std::thread thread;
    std::mutex mutex;
    sockaddr_in client{};
    std::vector<Received> datagrams;
};

} // namespace RelayTestSupport
