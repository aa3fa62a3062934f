/*
 * Checks Crypto::Transformer for algorithm 1, AES-256-CBC, and algorithm 2, ChaCha20, against
 * published vectors, the openssl program and its own round trips. A packet starts with an IV
 * field, goes on with an optional clear prefix and ends with the cipher text. The field holds the
 * 16-byte IV itself or, once setIvTable was called, a two-byte offset into a table both sides must
 * share. Round trips go through run, which sizes the buffer and cuts it to the count process
 * returns; a count of 0 means refusal.
 */
#include "shared/crypto/Transformer.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace TransformerTests {

using namespace CryptoTestSupport;
using Bytes = std::vector<unsigned char>;

namespace {

// Takes two digits at a time, so "0a1b" gives 10 and 27. A single digit left at the end is
// dropped, and an empty text gives no bytes.
Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

std::string toHex(const unsigned char* bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (size_t i = 0; i < n; ++i) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    return hex;
}

// Fills the 32 bytes of a 256-bit key in steps of 7 from the seed, modulo 256: seed 3 gives 3, 10,
// 17. Keys from two different seeds differ in every byte.
Bytes key32(unsigned char seed)
{
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(seed + i * 7);
    return key;
}

// Steps by 13 from 1, modulo 256: 1, 14, 27. The values repeat only after 256 positions, so a
// misplaced block shows up in a comparison.
Bytes pattern(size_t n)
{
    Bytes data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = static_cast<unsigned char>(i * 13 + 1);
    return data;
}

using TransformerPtr = std::unique_ptr<Crypto::Transformer>;

TransformerPtr encryptor(int algorithm, const Bytes& key)
{
    return TransformerPtr(newEncryptor(algorithm, key.data(), 256));
}
TransformerPtr decryptor(int algorithm, const Bytes& key)
{
    return TransformerPtr(newDecryptor(algorithm, key.data(), 256));
}

// The 64 spare bytes cover what encrypting adds, at most a 16-byte IV field and a 16-byte pad
// block. A refused packet comes back as an empty vector.
Bytes run(Crypto::Transformer& t, const Bytes& input, size_t clearPrefix = 0)
{
    Bytes output(input.size() + 64);
    const size_t n = t.process(input.data(), input.size(), clearPrefix, output.data());
    output.resize(n);
    return output;
}

// Published vectors: NIST SP 800-38A F.2.5 with the PKCS#7 block a standard tool appends, and
// RFC 8439 section 2.4.2 (IV field = block counter 1 little-endian, then the nonce).
TEST(Transformer, DecryptsPublishedVectors)
{
    struct Case {
        int algorithm;
        const char* key;
        const char* iv;
        const char* cipherText;
        std::string plainText;
    };
    const Case cases[] = {
        {1, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "000102030405060708090a0b0c0d0e0f",
         "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461"
         "b2eb05e2c39be9fcda6c19078c6a9d1b3f461796d6b0d6b2e0c2a72b4d80e644",
         std::string("\x6b\xc1\xbe\xe2\x2e\x40\x9f\x96\xe9\x3d\x7e\x11\x73\x93\x17\x2a\xae\x2d\x8a\x57\x1e\x03\xac\x9c"
                     "\x9e\xb7\x6f\xac\x45\xaf\x8e\x51\x30\xc8\x1c\x46\xa3\x5c\xe4\x11\xe5\xfb\xc1\x19\x1a\x0a\x52\xef"
                     "\xf6\x9f\x24\x45\xdf\x4f\x9b\x17\xad\x2b\x41\x7b\xe6\x6c\x37\x10",
                     64)},
        {2, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "01000000000000000000004a00000000",
         "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0bf91b65c5524733ab8f593dabcd62b357"
         "1639d624e65152ab8f530c359f0861d807ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
         "5af90bbf74a35be6b40b8eedf2785e42874d",
         "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
         "sunscreen would be it."},
    };
    for (const Case& c : cases) {
        TransformerPtr d = decryptor(c.algorithm, fromHex(c.key));
        // process expects the IV field in front of the cipher text, so the two are joined here.
        // The AES input is 16 + 80 bytes, whose last block holds only padding, leaving 64 bytes of
        // text.
        Bytes input = fromHex(c.iv);
        const Bytes cipherText = fromHex(c.cipherText);
        input.insert(input.end(), cipherText.begin(), cipherText.end());
        const Bytes plain = run(*d, input);
        EXPECT_EQ(std::string(plain.begin(), plain.end()), c.plainText) << c.algorithm;
        // The same transformer keeps working on the next packet.
        EXPECT_EQ(run(*d, input), plain);
    }
}

// What we encrypt, an independent implementation decrypts.
TEST(Transformer, CommandLineToolDecryptsWhatWeEncrypt)
{
    const std::string openssl = opensslProgram();
    if (openssl.empty())
        GTEST_SKIP() << "no openssl program";
    const Bytes key = key32(3);
    const Bytes plain = pattern(1000);
    TemporaryDirectory dir;
    for (int algorithm : {1, 2}) {
        TransformerPtr e = encryptor(algorithm, key);
        const Bytes output = run(*e, plain);
        ASSERT_FALSE(output.empty());
        // Without a table the first 16 bytes are the IV, and no clear prefix was asked for, so the
        // rest is the bare cipher text the tool reads. The IV reaches it through -iv instead.
        writeFile(dir.path("c"), std::string(output.begin() + 16, output.end()));
        // With -K the key is used as given, not derived from a password. As no output file is
        // named, the plain text arrives on standard output.
        auto [status, decrypted] =
            runCommand(openssl + " enc -d " + (algorithm == 1 ? "-aes-256-cbc" : "-chacha20") + " -K "
                       + toHex(key.data(), key.size()) + " -iv " + toHex(output.data(), 16) + " -in " + dir.path("c"));
        EXPECT_EQ(status, 0);
        EXPECT_EQ(decrypted, std::string(plain.begin(), plain.end())) << algorithm;
    }
}

TEST(Transformer, OutputLengthsAndRoundTrips)
{
    Bytes table = pattern(4096);
    struct Case {
        int algorithm;
        bool withTable;
        size_t inputLength;
        size_t clearPrefix;
        size_t expectedLength;
    };
    // AES pads even a full block: 16 bytes become 16 + 32 = 48. Only what follows the clear prefix
    // is padded, so 172 bytes with a prefix of 12 leave 160, padded to 176, plus the two-byte
    // field and the prefix. A prefix that takes all 20 bytes still leaves one pad block. ChaCha20
    // adds the field and nothing else.
    const Case cases[] = {
        {1, false, 0, 0, 32},
        {1, true, 0, 0, 18},
        {1, false, 16, 0, 48},
        {1, false, 15, 0, 32},
        {1, false, 172, 0, 192},
        {1, true, 172, 12, 2 + 12 + 176},
        {1, false, 20, 20, 16 + 20 + 16},
        {2, false, 0, 0, 16},
        {2, true, 0, 0, 2},
        {2, false, 172, 0, 188},
        {2, true, 172, 12, 174},
    };
    for (const Case& c : cases) {
        const Bytes key = key32(9);
        TransformerPtr e = encryptor(c.algorithm, key);
        TransformerPtr d = decryptor(c.algorithm, key);
        if (c.withTable) {
            e->setIvTable(table.data(), table.size());
            d->setIvTable(table.data(), table.size());
        }
        const Bytes plain = pattern(c.inputLength);
        const Bytes encrypted = run(*e, plain, c.clearPrefix);
        EXPECT_EQ(encrypted.size(), c.expectedLength) << c.algorithm << " " << c.withTable << " " << c.inputLength;
        const size_t field = c.withTable ? 2 : 16;
        // Stops on a short result, since the comparison below reads the prefix without checking
        // the size.
        ASSERT_GE(encrypted.size(), field + c.clearPrefix);
        // The clear prefix travels unchanged behind the IV field.
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + static_cast<long>(c.clearPrefix),
                               encrypted.begin() + static_cast<long>(field)));
        // The decryptor must be told the same prefix length. It drops the IV field but returns the
        // prefix in front of the text, so the result equals the whole plain input.
        EXPECT_EQ(run(*d, encrypted, c.clearPrefix), plain)
            << c.algorithm << " " << c.withTable << " " << c.inputLength;
        // A fresh IV for every packet.
        if (!c.withTable) {
            // Left out with a table: two packets may then name the same offset, and equal input
            // would give equal output.
            EXPECT_NE(run(*e, plain, c.clearPrefix), encrypted);
        }
    }
}

TEST(Transformer, RefusesWhatItCannotDecryptOrEncrypt)
{
    const Bytes key = key32(1);
    Bytes table = pattern(100);
    TransformerPtr aes = encryptor(1, key);
    const Bytes good = run(*aes, pattern(40));
    ASSERT_EQ(good.size(), 64u);
    // The last block's pad bytes (8 of 8) are the block before it, changed: 8 ^ 0x55 is no pad
    // length. Changing the last block itself would leave a valid pad one time in 256.
    Bytes damaged = good;
    // Index 64 - 17 = 47 is the last byte of the block before the final one. CBC XORs a cipher
    // block into the next decrypted one, so the change lands on the final pad byte and turns it
    // into 93, above the block size of 16.
    damaged[good.size() - 17] ^= 0x55;

    struct Case {
        const char* what;
        int algorithm;
        bool decrypt;
        bool withTable;
        // The size announced to setIvTable. The buffer behind it stays 100 bytes long, so a value
        // of 15 tests the stated length alone.
        size_t tableSize;
        Bytes input;
        size_t clearPrefix;
    };
    // 31 is one short of the IV plus one block. 40 bytes less the IV and a prefix of 10 leave 14,
    // again under a block. For ChaCha20 with a table, 4 bytes less the offset field leave 2, too
    // few for a prefix of 3. The offset bytes 0, 101 read as 101, one past the highest accepted
    // for a table of 100.
    const Case cases[] = {
        {"AES input of 31 bytes", 1, true, false, 0, pattern(31), 0},
        {"AES input without a whole block behind the prefix", 1, true, false, 0, pattern(40), 10},
        {"AES input not a multiple of the block", 1, true, false, 0, Bytes(good.begin(), good.end() - 1), 0},
        {"damaged padding", 1, true, false, 0, damaged, 0},
        {"ChaCha20 input shorter than its IV field", 2, true, false, 0, pattern(15), 0},
        {"ChaCha20 prefix beyond the input", 2, true, true, 100, pattern(4), 3},
        {"table offset beyond the table", 2, true, true, 100, Bytes{0, 101, 1, 2, 3}, 0},
        {"clear prefix longer than the input (encrypting)", 1, false, false, 0, pattern(4), 5},
        {"clear prefix longer than the input (encrypting, ChaCha20)", 2, false, true, 100, pattern(4), 5},
        {"IV table under 16 bytes (encrypting)", 2, false, true, 15, pattern(10), 0},
        {"IV table under 16 bytes (decrypting)", 2, true, true, 15, Bytes{0, 1, 1, 2, 3}, 0},
    };
    for (const Case& c : cases) {
        TransformerPtr t = c.decrypt ? decryptor(c.algorithm, key) : encryptor(c.algorithm, key);
        if (c.withTable)
            t->setIvTable(table.data(), c.tableSize);
        Bytes output(c.input.size() + 64, 0xEE);
        EXPECT_EQ(t->process(c.input.data(), c.input.size(), c.clearPrefix, output.data()), 0u) << c.what;
    }
    // Another key fails the padding check but one time in 256 or so: never does it give the text back.
    TransformerPtr wrongKey = decryptor(1, key32(2));
    // Compared with the text and not with an empty result, because a pad that happens to be valid
    // makes process return some bytes.
    EXPECT_NE(run(*wrongKey, good), pattern(40));
}

TEST(Transformer, IvTableIsReadCircularly)
{
    Bytes table = pattern(100);
    const Bytes key = key32(4);
    struct Case {
        size_t offset;
        Bytes iv;
    };
    auto slice = [&](std::initializer_list<std::pair<size_t, size_t>> ranges) {
        Bytes iv;
        for (auto [from, to] : ranges)
            iv.insert(iv.end(), table.begin() + static_cast<long>(from), table.begin() + static_cast<long>(to));
        return iv;
    };
    // Offset 84 is the last that needs no wrap, as 84 + 16 = 100. From 90 the copy takes ten bytes
    // and goes on with six from the start. An offset equal to the table size acts as 0 and is not
    // refused.
    const Case cases[] = {
        {0, slice({{0, 16}})},
        {84, slice({{84, 100}})},
        {90, slice({{90, 100}, {0, 6}})},
        {100, slice({{0, 16}})},
    };
    for (const Case& c : cases) {
        unsigned char iv[16];
        ASSERT_TRUE(Crypto::copyWrapped(iv, table.data(), c.offset, 16, table.size())) << c.offset;
        EXPECT_EQ(Bytes(iv, iv + 16), c.iv) << c.offset;

        // A decryptor given that offset uses that IV: ChaCha20 with a zero plaintext yields the
        // keystream, which an IV-field decryption with the same IV reproduces.
        TransformerPtr withTable = decryptor(2, key);
        withTable->setIvTable(table.data(), table.size());
        // The offset field has its high byte first.
        Bytes input{static_cast<unsigned char>(c.offset >> 8), static_cast<unsigned char>(c.offset)};
        input.resize(2 + 32, 0);
        TransformerPtr plain = decryptor(2, key);
        // The same packet in its other form: the full IV in 16 bytes, then the same 32 zero bytes,
        // so both outputs are keystream and a different IV would show.
        Bytes reference(c.iv);
        reference.resize(16 + 32, 0);
        EXPECT_EQ(run(*withTable, input), run(*plain, reference)) << c.offset;
    }
    unsigned char iv[16];
    EXPECT_FALSE(Crypto::copyWrapped(iv, table.data(), 101, 16, table.size()));
    EXPECT_FALSE(Crypto::copyWrapped(iv, table.data(), 0, 16, 15));
}

TEST(Transformer, GatheredSourcesDecryptAsOnePacket)
{
    Bytes table = pattern(4096);
    // Neither piece fills a block, but together they make exactly 16 bytes. The first 3 bytes thus
    // have to be carried over to the second source, and AES still adds a full pad block, giving
    // 32.
    const Bytes a = pattern(3);
    const Bytes b = pattern(13);
    Bytes joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    for (int algorithm : {1, 2}) {
        for (bool withTable : {false, true}) {
            const Bytes key = key32(7);
            TransformerPtr e = encryptor(algorithm, key);
            TransformerPtr d = decryptor(algorithm, key);
            if (withTable) {
                e->setIvTable(table.data(), table.size());
                d->setIvTable(table.data(), table.size());
            }
            const Crypto::Transformer::Source sources[] = {{a.data(), 3}, {b.data(), 13}};
            Bytes output(64);
            const size_t n = e->encryptSources(sources, 2, output.data());
            EXPECT_EQ(n, (withTable ? 2u : 16u) + (algorithm == 1 ? 32u : 16u));
            output.resize(n);
            EXPECT_EQ(run(*d, output), joined) << algorithm << withTable;
        }
    }
}

// The factories return an object even for arguments they cannot use. Callers learn of it from
// direction 0, a result of 0 and the log, not from a null pointer.
TEST(Transformer, UnusableTransformersSayWhy)
{
    ScopedCapturingLogger capture;
    const Bytes key = key32(5);
    struct Case {
        int algorithm;
        uint64_t bits;
        const unsigned char* key;
    };
    for (const Case& c : {Case{3, 256, key.data()}, Case{0, 256, key.data()}, Case{1, 128, key.data()},
                          Case{1, 512, key.data()}, Case{1, 256, nullptr}}) {
        // Cleared for each case, so a count of 1 means this object logged the message once.
        capture.logger.clear();
        TransformerPtr t(newEncryptor(c.algorithm, c.key, c.bits));
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->direction(), 0);
        Bytes output(64);
        EXPECT_EQ(t->process(key.data(), 16, 0, output.data()), 0u);
        EXPECT_EQ(capture.logger.count(ILogger::levelFatal, "Crypto", "no crypto"), 1);
        const Crypto::Transformer::Source source{key.data(), 16};
        EXPECT_EQ(t->encryptSources(&source, 1, output.data()), 0u);
        EXPECT_EQ(capture.logger.count(ILogger::levelFatal, "Crypto", "encryptSources called but this is a decryptor!"),
                  1);
    }
    // A working decryptor refuses encryptSources too, since gathering exists for the encrypting
    // direction only.
    TransformerPtr d = decryptor(1, key);
    Bytes output(64);
    const Crypto::Transformer::Source source{key.data(), 16};
    EXPECT_EQ(d->encryptSources(&source, 1, output.data()), 0u);
}

} // namespace

} // namespace TransformerTests
