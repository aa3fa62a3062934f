// Feeds arbitrary packets to the decrypting side of the packet transformer, with both ciphers,
// with and without an IV table (a large one and one barely over the IV size, so offsets wrap),
// and with clear prefixes. Whatever decrypts must come back unchanged through an encrypt/decrypt
// round trip, and no output may exceed the room callers are told to provide.
#include "shared/crypto/Transformer.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

struct Fixture {
    unsigned char key[32];
    std::vector<unsigned char> largeTable = std::vector<unsigned char>(4096);
    std::vector<unsigned char> smallTable = std::vector<unsigned char>(17);
    std::unique_ptr<Crypto::Transformer> decryptors[2];
    std::unique_ptr<Crypto::Transformer> encryptors[2];

    Fixture()
    {
        for (size_t i = 0; i < sizeof key; ++i)
            key[i] = static_cast<unsigned char>(i * 11 + 5);
        for (size_t i = 0; i < largeTable.size(); ++i)
            largeTable[i] = static_cast<unsigned char>(i * 7 + (i >> 8));
        for (size_t i = 0; i < smallTable.size(); ++i)
            smallTable[i] = static_cast<unsigned char>(200 - i);
        for (int a = 0; a < 2; ++a) {
            decryptors[a].reset(newDecryptor(a + 1, key, 256));
            encryptors[a].reset(newEncryptor(a + 1, key, 256));
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Fixture fixture;
    if (size < 2)
        return 0;
    const int algorithm = data[0] & 1;
    const int tableChoice = (data[0] >> 1) % 3; // none, large, small
    const size_t clearPrefix = data[1] % 24;
    const unsigned char* packet = data + 2;
    const size_t length = size - 2;

    const unsigned char* table = tableChoice == 1   ? fixture.largeTable.data()
                                 : tableChoice == 2 ? fixture.smallTable.data()
                                                    : nullptr;
    const size_t tableSize = tableChoice == 1   ? fixture.largeTable.size()
                             : tableChoice == 2 ? fixture.smallTable.size()
                                                : 0;
    Crypto::Transformer& decryptor = *fixture.decryptors[algorithm];
    Crypto::Transformer& encryptor = *fixture.encryptors[algorithm];
    decryptor.setIvTable(table, tableSize);
    encryptor.setIvTable(table, tableSize);

    // Exactly the room the interface promises is needed, so ASan sees any overrun.
    std::vector<unsigned char> plain(length + 16);
    const size_t n = decryptor.process(packet, length, clearPrefix, plain.data());
    check(n <= length + 16);
    if (n == 0)
        return 0;
    check(n >= clearPrefix);
    check(std::memcmp(plain.data(), packet + (table != nullptr ? 2 : 16), clearPrefix) == 0);

    std::vector<unsigned char> again(16 + n + 16);
    const size_t m = encryptor.process(plain.data(), n, clearPrefix, again.data());
    check(m > 0 && m <= again.size());
    std::vector<unsigned char> back(m + 16);
    check(decryptor.process(again.data(), m, clearPrefix, back.data()) == n);
    check(std::memcmp(back.data(), plain.data(), n) == 0);
    return 0;
}
