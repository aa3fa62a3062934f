// Cost of the crypto layer where it sits on a hot or latency-visible path: one 172-byte media
// packet through the transformer (each cipher, each way, with and without an IV table), signing
// one recording-sized buffer (960,000 bytes: 30 s of 16 kHz 16-bit audio), and the 4096-byte
// passphrase stream a group derives its IV table from when it is set up.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Signer.hpp"
#include "shared/crypto/Transformer.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"

namespace {

constexpr size_t packetSize = 172;

// Repeatable filler: byte i is i * seed + 1 modulo 256. With seed 7 it starts 1, 8, 15, and at i =
// 37 the value 260 wraps to 4. The seeds used here are odd, so the pattern runs through all 256
// values before it repeats.
std::vector<unsigned char> bytes(size_t n, unsigned seed)
{
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * seed + 1);
    return data;
}

// Arguments: algorithm (1 AES-256-CBC, 2 ChaCha20), IV table (0/1).
void setUp(benchmark::State& state, std::unique_ptr<Crypto::Transformer>& encryptor,
           std::unique_ptr<Crypto::Transformer>& decryptor, std::vector<unsigned char>& table)
{
    const int algorithm = static_cast<int>(state.range(0));
    const std::vector<unsigned char> key = bytes(32, 7);
    // Both transformers get the same key, and below the same table, since the decryptor has to
    // open what the encryptor made. The unique_ptrs take over the objects that the factories
    // return.
    encryptor.reset(newEncryptor(algorithm, key.data(), 256));
    decryptor.reset(newDecryptor(algorithm, key.data(), 256));
    if (state.range(1) != 0) {
        // The bytes stay in the caller's vector, so they are still there during the timed loop.
        // Without the second argument the vector remains empty and setIvTable is not called.
        table = bytes(4096, 13);
        encryptor->setIvTable(table.data(), table.size());
        decryptor->setIvTable(table.data(), table.size());
    }
    state.SetLabel(std::string(algorithm == 1 ? "aes-256-cbc" : "chacha20") + (state.range(1) ? " table" : ""));
}

void BM_EncryptPacket(benchmark::State& state)
{
    std::unique_ptr<Crypto::Transformer> encryptor, decryptor;
    std::vector<unsigned char> table;
    setUp(state, encryptor, decryptor, table);
    const std::vector<unsigned char> packet = bytes(packetSize, 3);
    // The 32 extra bytes leave room for what encryption adds to the packet.
    std::vector<unsigned char> output(packetSize + 32);
    for (auto _ : state) {
        // The result is the number of bytes written; zero means failure.
        const size_t n = encryptor->process(packet.data(), packet.size(), 0, output.data());
        if (n == 0)
            state.SkipWithError("encryption failed");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
// The product gives four runs: each cipher without and with the table.
BENCHMARK(BM_EncryptPacket)->ArgsProduct({{1, 2}, {0, 1}});

void BM_DecryptPacket(benchmark::State& state)
{
    std::unique_ptr<Crypto::Transformer> encryptor, decryptor;
    std::vector<unsigned char> table;
    setUp(state, encryptor, decryptor, table);
    const std::vector<unsigned char> packet = bytes(packetSize, 3);
    std::vector<unsigned char> encrypted(packetSize + 32);
    // The packet is encrypted once, outside the timing, and the buffer is then cut to the length
    // actually written, because the decryptor must be given exactly that length. The process call
    // finishes before the resize, so the pointer it uses is still valid.
    encrypted.resize(encryptor->process(packet.data(), packet.size(), 0, encrypted.data()));
    std::vector<unsigned char> output(encrypted.size() + 16);
    for (auto _ : state) {
        const size_t n = decryptor->process(encrypted.data(), encrypted.size(), 0, output.data());
        // Success is judged by the recovered length, which must be the original 172 bytes.
        if (n != packetSize)
            state.SkipWithError("decryption failed");
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecryptPacket)->ArgsProduct({{1, 2}, {0, 1}});

// Argument: 1 RSA 2048, 0 EC P-256.
void BM_SignRecording(benchmark::State& state)
{
    CryptoTestSupport::IdentityOptions options;
    options.rsa = state.range(0) != 0;
    // The key pair and certificate are made before the loop, so their cost is not measured.
    const CryptoTestSupport::Identity id = CryptoTestSupport::makeIdentity(options);
    const std::vector<unsigned char> recording = bytes(960000, 5);
    Crypto::Signer signer;
    for (auto _ : state) {
        // The steps must run in this order, and the first failure skips the rest. As init is
        // inside the loop, the time covers loading the certificate and key from PEM as well as
        // hashing and signing.
        if (!signer.init(id.certificatePem.c_str(), id.keyPem.c_str())
            || !signer.update(recording.data(), recording.size()) || !signer.finalize())
            state.SkipWithError("signing failed");
        // Clears the signer for the next iteration's init, after a failure too.
        signer.reset();
    }
    state.SetLabel(options.rsa ? "rsa-2048" : "ec-p256");
    // Gives throughput in bytes per second: ten iterations count as 9,600,000 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recording.size()));
}
BENCHMARK(BM_SignRecording)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_PassphraseStream4096(benchmark::State& state)
{
    const std::string passphrase = "a group crypto password";
    for (auto _ : state) {
        // A fresh pointer per iteration, so allocating and freeing the 4096 bytes is part of the
        // time and no stream is reused.
        std::unique_ptr<uint8_t[]> stream;
        if (!Crypto::createRandomBytesFromPassphrase(passphrase.data(), passphrase.size(), 4096, stream))
            state.SkipWithError("stream failed");
        // Keeps the compiler from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(stream.get());
    }
}
// Reported in milliseconds, unlike the packet benchmarks, which keep the library's default unit.
BENCHMARK(BM_PassphraseStream4096)->Unit(benchmark::kMillisecond);

} // namespace
