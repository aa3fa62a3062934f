/*
 * Checks RiffUtils from both sides: the bytes and signatures it writes, and what it accepts,
 * refuses and logs when reading. Most tests write a recording into a temporary directory, take it
 * apart or damage it with the RecordingTest helpers, and read it back through readRiff. The
 * helpers parse and verify on their own, so a mistake shared by writer and reader still shows. The
 * write tests also look at the directory afterwards, since a write goes to a temporary beside the
 * final name. Tests that need a write to be cut off or killed run the writer in a forked child,
 * which keeps limits and signals out of the test process.
 */
#include "engine/timeline/RiffUtils.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine/timeline/StagedFile.hpp"
#include "tests/engine/timeline/RecordingTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace RiffUtilsTests {

using namespace RecordingTest;

namespace {

const char* const riffTag = "RiffUtils";

// Steps by 7 so that neighbouring samples differ and a lost, repeated or swapped stretch shows up
// in a comparison. Values wrap within 16 bits: index 4681 gives 32767 and index 4682 gives -32762.
std::vector<int16_t> ramp(size_t count, int16_t start = 0)
{
    std::vector<int16_t> samples(count);
    for (size_t i = 0; i < count; ++i)
        samples[i] = int16_t(start + int16_t(i * 7));
    return samples;
}

// Builds the expected log line from a message with a single %s. The result is cut at 4095
// characters, so it suits ordinary temporary paths.
std::string formatted(const char* format, const std::string& path)
{
    char text[4096];
    std::snprintf(text, sizeof(text), format, path.c_str());
    return text;
}

// Writes a signed file with the EVP signer; returns the bytes the signer was fed.
std::vector<uint8_t> writeSigned(const std::string& path, const std::vector<int16_t>& samples, const char* metadata)
{
    EvpSigner signer;
    const Identity& id = testIdentity();
    // EXPECT is used because a fatal ASSERT returns without a value and cannot stand in a function
    // that returns one.
    EXPECT_TRUE(signer.begin(id.certificatePem.c_str(), id.privateKeyPem.c_str()));
    EXPECT_TRUE(RiffUtils::writeRiff(path, 1, 8000, samples.data(), samples.size(), metadata, &signer));
    return signer.signedBytes;
}

// With no verifier and no outputs asked for, the result says only whether the reader accepts the
// file's structure.
bool readPlain(const std::string& path)
{
    return RiffUtils::readRiff(path, {});
}

// Takes a new verifier for each read, because the verifier's failure flag stays set once a file
// has failed.
bool readVerified(const std::string& path)
{
    EvpVerifier verifier;
    return RiffUtils::readRiff(path, {.verifier = &verifier});
}

// Lists hidden names too, which is how a forgotten temporary is noticed. The order is whatever the
// directory gives, so a caller expecting several names has to sort them.
std::vector<std::string> leftovers(const std::string& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    return names;
}

} // namespace

// The size adds up as 12 bytes of head, 24 of fmt chunk, 8 of data header and 2 of sample. The
// comparison is byte for byte, so any change to the layout fails here first.
TEST(RiffUtilsLayout, OneMonoSampleIsTheDocumentedFortySixBytes)
{
    TemporaryDirectory dir;
    // 258 is 0x0102, whose two bytes differ, so the wrong byte order would be seen: the file has
    // to end in 02 01.
    const int16_t sample = 258;
    ASSERT_TRUE(RiffUtils::writeRiff(dir.path("one.wav"), 1, 8000, &sample, 1, nullptr, nullptr));
    const std::vector<uint8_t> expected = {0x52, 0x49, 0x46, 0x46, 0x26, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45,
                                           0x66, 0x6D, 0x74, 0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00,
                                           0x40, 0x1F, 0x00, 0x00, 0x80, 0x3E, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00,
                                           0x64, 0x61, 0x74, 0x61, 0x02, 0x00, 0x00, 0x00, 0x02, 0x01};
    EXPECT_EQ(readBytes(dir.path("one.wav")), expected);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"one.wav"});
}

TEST(RiffUtilsLayout, ChunkLengthsCountThePadByteAndFormatFieldsFollowTheChannels)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("a.wav");

    // 10 characters + NUL is odd: the pad byte is counted, the chunk occupies 20 bytes.
    ASSERT_TRUE(RiffUtils::writeRiff(path, 2, 16000, nullptr, 0, "0123456789", nullptr));
    std::vector<uint8_t> bytes = readBytes(path);
    std::vector<Chunk> chunks = splitChunks(bytes);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].id, "json");
    EXPECT_EQ(chunks[0].length, 12u);
    EXPECT_EQ(chunks[1].offset - chunks[0].offset, 20u);
    EXPECT_EQ(chunks[1].id, "fmt ");
    // 16000 samples a second times 2 channels times 2 bytes each; the block align below is the 4
    // bytes of one sample for both channels.
    EXPECT_EQ(u32At(chunks[1].body, 8), 64000u); // byte rate
    EXPECT_EQ(chunks[1].body[12] | (chunks[1].body[13] << 8), 4); // block align
    // No samples: a data header without body, and the file ends there.
    EXPECT_EQ(chunks[2].id, "data");
    EXPECT_EQ(chunks[2].length, 0u);
    EXPECT_EQ(chunks[2].offset + 8, bytes.size());
    EXPECT_EQ(u32At(bytes, 4), bytes.size() - 8);

    // The outputs start with values the file does not hold, so the checks below prove that the
    // reader set them. The three old samples must be cleared even though the file has none to
    // replace them.
    int channels = -1, rate = -1;
    size_t count = 99;
    std::vector<int16_t> samples = {1, 2, 3};
    std::string metadata;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.channels = &channels,
                                           .samplingRate = &rate,
                                           .samples = &samples,
                                           .sampleCount = &count,
                                           .metadata = &metadata,
                                           .synthesizeMetadata = true}));
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(rate, 16000);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(metadata, "0123456789");
}

TEST(RiffUtilsLayout, UnsignedRoundTripKeepsSamplesAndMetadata)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("r.wav");
    const std::vector<int16_t> written = ramp(12345, -3000);
    ASSERT_TRUE(RiffUtils::writeRiff(path, 1, 8000, written.data(), written.size(), "{\"k\":1}", nullptr));

    std::vector<int16_t> read;
    size_t count = 0;
    std::string metadata, certificate = "untouched", signature = "untouched";
    // Synthesis is asked for although the file has json: the stored text has to win over anything
    // made up.
    ASSERT_TRUE(RiffUtils::readRiff(path, {.samples = &read,
                                           .sampleCount = &count,
                                           .metadata = &metadata,
                                           .synthesizeMetadata = true,
                                           .certificate = &certificate,
                                           .signature = &signature}));
    EXPECT_EQ(read, written);
    EXPECT_EQ(count, written.size());
    EXPECT_EQ(metadata, "{\"k\":1}");
    EXPECT_EQ(certificate, "untouched"); // no cert chunk: nothing handed out
    EXPECT_EQ(signature, "untouched");

    // The count alone (the rebuild's read) comes out the same without the samples in memory.
    count = 0;
    // The count was set back to 0 so that the value from the first read cannot satisfy the check.
    ASSERT_TRUE(RiffUtils::readRiff(path, {.sampleCount = &count}));
    EXPECT_EQ(count, written.size());
}

TEST(RiffUtilsSigned, SignatureCoversWaveThroughCertChunkAndVerifiesWithOpenSsl)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("s.wav");
    const std::vector<uint8_t> fed = writeSigned(path, ramp(801), "{\"meta\":\"odd\"}"); // odd json and data

    const std::vector<uint8_t> file = readBytes(path);
    const std::vector<Chunk> chunks = splitChunks(file);
    // The signature comes last because it cannot cover itself, and the certificate comes before it
    // so that it lies inside the signed range.
    ASSERT_EQ(chunks.size(), 5u);
    const char* order[] = {"json", "fmt ", "data", "cert", "sig "};
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(chunks[i].id, order[i]);
        EXPECT_EQ(chunks[i].length % 2, 0u) << chunks[i].id;
    }
    const Chunk& cert = chunks[3];
    const Chunk& sig = chunks[4];

    // Cut the signed range out ourselves: offset 8 to the end of the cert chunk, pad included.
    const std::vector<uint8_t> range(file.begin() + 8, file.begin() + long(cert.offset + 8 + cert.length));
    // The signer must have been fed exactly the range that lies on disk, headers and pad bytes
    // included. Any difference would make files that only this writer's own view of the range
    // could verify.
    EXPECT_EQ(fed, range);
    // Building the string from a char pointer stops at the NUL, so the pad byte behind it is left
    // out.
    const std::string signatureHex(reinterpret_cast<const char*>(sig.body.data()));
    // Hex text has an even number of digits, so with its NUL it is odd and gets a pad byte: a
    // 71-byte signature gives 142 digits, then 143, and a chunk length of 144.
    ASSERT_EQ(sig.length, signatureHex.size() + 1 + ((signatureHex.size() + 1) & 1));
    std::vector<uint8_t> signature(signatureHex.size() / 2);
    ASSERT_EQ(Utils::hexDecode(signatureHex.c_str(), signature.data(), signature.size()), signature.size());
    // This check goes through OpenSSL alone, without the reader, so it shows that the signature is
    // usable outside RiffUtils.
    EXPECT_TRUE(opensslVerifies(testIdentity().certificatePem, range, signature));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cert.body.data())), testIdentity().certificatePem);

    std::string certificateOut, signatureOut;
    EvpVerifier verifier;
    EXPECT_TRUE(
        RiffUtils::readRiff(path, {.verifier = &verifier, .certificate = &certificateOut, .signature = &signatureOut}));
    EXPECT_EQ(certificateOut, testIdentity().certificatePem);
    EXPECT_EQ(signatureOut, signatureHex);
}

TEST(RiffUtilsSigned, FailingSignerLeavesNoFile)
{
    struct Case {
        const char* name;
        int failAtUpdate;
        bool failFinish;
        const char* message;
    };
    // The two failures surface at different points. After a failed update certificatePem() returns
    // null, so the write stops at the certificate. A failed finish comes once the certificate has
    // been signed, so only the signature is missing. A failAtUpdate of 0 lets every update
    // through.
    const Case cases[] = {
        {"update fails while feeding data", 5, false, "no certificate available for '%s'"},
        {"finish fails", 0, true, "no signature available for '%s'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        ScopedCapturingLogger log;
        const std::string path = dir.path("f.wav");
        EvpSigner signer;
        signer.failAtUpdate = c.failAtUpdate;
        signer.failFinish = c.failFinish;
        ASSERT_TRUE(signer.begin(testIdentity().certificatePem.c_str(), testIdentity().privateKeyPem.c_str()));
        std::vector<int16_t> samples = ramp(100);
        EXPECT_FALSE(RiffUtils::writeRiff(path, 1, 8000, samples.data(), samples.size(), "{}", &signer));
        EXPECT_EQ(log.logger.count(ILogger::levelError, riffTag, formatted(c.message, path)), 1);
        // Neither the final name nor the temporary may remain.
        EXPECT_TRUE(leftovers(dir.path()).empty());
    }
}

TEST(RiffUtilsRead, DamagedFilesFailWithTheirMessage)
{
    TemporaryDirectory dir;
    const std::string signedPath = dir.path("signed.wav");
    const std::string unsignedPath = dir.path("plain.wav");
    writeSigned(signedPath, ramp(400), "{\"a\":1}");
    const std::vector<int16_t> plainSamples = ramp(10);
    ASSERT_TRUE(RiffUtils::writeRiff(unsignedPath, 1, 8000, plainSamples.data(), plainSamples.size(), "{}", nullptr));
    const std::vector<uint8_t> signedFile = readBytes(signedPath);
    const std::vector<uint8_t> plainFile = readBytes(unsignedPath);
    const std::vector<Chunk> signedChunks = splitChunks(signedFile);
    const std::vector<Chunk> plainChunks = splitChunks(plainFile);

    // Changes a single bit of a copy of the signed file; the structure stays valid wherever the
    // offset lies in a body.
    auto flipped = [&](size_t offset) {
        std::vector<uint8_t> b = signedFile;
        b[offset] ^= 0x01;
        return b;
    };
    // Edits a copy of the chunks and joins them again. joinChunks works out the RIFF length anew,
    // so the reader gets past its size check and has to object to the edited chunk itself.
    auto withChunks = [&](std::function<void(std::vector<Chunk>&)> edit, const std::vector<Chunk>& base) {
        std::vector<Chunk> chunks = base;
        edit(chunks);
        return joinChunks(chunks);
    };
    const Chunk fmtChunk = plainChunks[1];

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool verify;
        bool succeeds;
        const char* message; // null: no error expected
    };
    // States 2 bytes more than the file has while no chunk changes. The length lies before offset
    // 8, outside the signed range, so it is not the signature that catches this.
    std::vector<uint8_t> riffLengthChanged = signedFile;
    putU32At(riffLengthChanged, 4, u32At(signedFile, 4) + 2);
    // The 16 usual bytes are kept and two zeros added, so the size is the only thing wrong with
    // this chunk.
    std::vector<uint8_t> fmt18 = fmtChunk.body;
    fmt18.resize(18, 0);

    // The cases pair one kind of damage with the one message it must give. An inserted LIST chunk
    // shows the difference between the two reads: a plain read skips the unknown chunk, while a
    // verifying read fails because the signed bytes changed. "ABCDE" cannot be whole bytes and is
    // refused for its length; "ABXY" has a fitting length but is not hex, and fails as a
    // signature.
    const std::vector<Case> cases = {
        {"json byte changed", flipped(signedChunks[0].offset + 9), true, false, "'%s' failed signature verification!"},
        {"fmt body byte changed", flipped(signedChunks[1].offset + 8 + 14), true, false,
         "'%s' failed signature verification!"},
        {"data byte changed", flipped(signedChunks[2].offset + 8 + 100), true, false,
         "'%s' failed signature verification!"},
        {"cert pad byte changed", flipped(signedChunks[3].offset + 8 + signedChunks[3].length - 1), true, false,
         "'%s' failed signature verification!"},
        {"odd-length signature",
         withChunks([](std::vector<Chunk>& c) { c[4] = textChunk("sig ", "ABCDE"); }, signedChunks), true, false,
         "'%s' has an invalid signature data length"},
        {"signature not hex", withChunks([](std::vector<Chunk>& c) { c[4] = textChunk("sig ", "ABXY"); }, signedChunks),
         true, false, "'%s' failed signature verification!"},
        {"RIFF length changed, verifying", riffLengthChanged, true, false, "'%s' has no certificate"},
        {"RIFF length changed, plain", riffLengthChanged, false, false,
         nullptr /* message checked below with its numbers */},
        {"LIST chunk inserted, plain",
         withChunks([](std::vector<Chunk>& c) { c.insert(c.begin() + 2, textChunk("LIST", "INFOabc")); }, signedChunks),
         false, true, nullptr},
        {"LIST chunk inserted, verifying",
         withChunks([](std::vector<Chunk>& c) { c.insert(c.begin() + 2, textChunk("LIST", "INFOabc")); }, signedChunks),
         true, false, "'%s' failed signature verification!"},
        {"second json", withChunks([](std::vector<Chunk>& c) { c.push_back(textChunk("json", "{}")); }, plainChunks),
         false, false, "duplicate 'json' chunk from %s"},
        {"second fmt", withChunks([&](std::vector<Chunk>& c) { c.push_back(fmtChunk); }, plainChunks), false, false,
         "duplicate 'fmt' chunk from %s"},
        {"second sig", withChunks([](std::vector<Chunk>& c) { c.push_back(textChunk("sig ", "AB")); }, signedChunks),
         false, false, "duplicate 'esig' chunk from %s"},
        {"fmt of 18 bytes", withChunks([&](std::vector<Chunk>& c) { c[1] = makeChunk("fmt ", fmt18); }, plainChunks),
         false, false, "invalid 'fmt' chunk size from %s"},
        {"empty json", withChunks([](std::vector<Chunk>& c) { c[0] = makeChunk("json", {}); }, plainChunks), false,
         false, "corrupted json element '%s'"},
        {"chunk longer than the file",
         [&] {
             // The data chunk holds 20 bytes but now claims 4000. The RIFF length is left correct,
             // so the chunk's own bound is what gets tested.
             std::vector<uint8_t> b = plainFile;
             putU32At(b, plainChunks[2].offset + 4, 4000);
             return b;
         }(),
         false, false, "corruption detected in '%s'"},
        {"truncated chunk header",
         [&] {
             // Four bytes after the last chunk are half a header. The RIFF length is raised to
             // include them, otherwise the size mismatch would be reported first.
             std::vector<uint8_t> b = plainFile;
             b.insert(b.end(), {'x', 'x', 0, 0});
             putU32At(b, 4, uint32_t(b.size() - 8));
             return b;
         }(),
         false, false, "cannot read chunk header from '%s'"},
        {"8 bytes", {'R', 'I', 'F', 'F', 0, 0, 0, 0}, false, false, "failed to read format FOURCC from '%s'"},
        {"11 bytes",
         {'R', 'I', 'F', 'F', 3, 0, 0, 0, 'W', 'A', 'V'},
         false,
         false,
         "failed to read format FOURCC from '%s'"},
        {"12 bytes", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}, false, false, "'%s' has no fmt chunk"},
        {"not WAVE", {'R', 'I', 'F', 'F', 4, 0, 0, 0, 'A', 'V', 'I', ' '}, false, false, "format of '%s' is not WAVE"},
        {"7 bytes", {'R', 'I', 'F', 'F', 0, 0, 0}, false, false, "'%s' has an invalid file size(1)"},
        {"empty cert chunk, verifying",
         withChunks([](std::vector<Chunk>& c) { c[3] = makeChunk("cert", {}); }, signedChunks), true, false,
         "'%s' has an invalid certificate"},
        {"unsigned, verifying", plainFile, true, false, "'%s' has no certificate"},
        {"unsigned, plain", plainFile, false, true, nullptr},
        {"signed, plain", signedFile, false, true, nullptr},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path("damaged.wav");
        writeBytes(path, c.bytes);
        // A new capture for each case keeps the errors of earlier cases out of the count below.
        ScopedCapturingLogger log;
        EXPECT_EQ(c.verify ? readVerified(path) : readPlain(path), c.succeeds);
        const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, riffTag);
        if (c.message != nullptr) {
            // Exactly one error is wanted: a refusal that logs a second, follow-on message fails
            // as well.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], formatted(c.message, path));
        } else if (c.succeeds) {
            EXPECT_TRUE(errors.empty());
        }
    }

    // The plain read of a changed RIFF length names both sizes.
    const std::string path = dir.path("length.wav");
    writeBytes(path, riffLengthChanged);
    ScopedCapturingLogger log;
    EXPECT_FALSE(readPlain(path));
    char expected[512];
    // The first number is what really follows the 8-byte RIFF header, the second what the header
    // claims, here 2 more.
    std::snprintf(expected, sizeof(expected), "'%s' has mismatched sizing remainingBytes=%zu, chunk.size=%u",
                  path.c_str(), signedFile.size() - 8, u32At(riffLengthChanged, 4));
    EXPECT_EQ(log.logger.texts(ILogger::levelError, riffTag), std::vector<std::string>{expected});
}

TEST(RiffUtilsRead, DataChunksJoinInFileOrder)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("two.wav");
    const std::vector<int16_t> samples = ramp(6);
    ASSERT_TRUE(RiffUtils::writeRiff(path, 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    std::vector<Chunk> chunks = splitChunks(readBytes(path));
    // Two little-endian samples, 0x1234 and 0x5678, which must come after the six of the first
    // chunk and bring the count to 8.
    const std::vector<uint8_t> more = {0x34, 0x12, 0x78, 0x56};
    chunks.push_back(makeChunk("data", more));
    writeBytes(path, joinChunks(chunks));

    std::vector<int16_t> read;
    size_t count = 0;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.samples = &read, .sampleCount = &count}));
    std::vector<int16_t> expected = samples;
    expected.push_back(0x1234);
    expected.push_back(0x5678);
    EXPECT_EQ(read, expected);
    EXPECT_EQ(count, 8u);
}

TEST(RiffUtilsRead, RefusesNonRegularFilesWithoutBlocking)
{
    TemporaryDirectory dir;
    const std::string fifo = dir.path("fifo.wav");
    // A reader that opened the FIFO in the ordinary way would hang the test and not merely fail
    // it.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ScopedCapturingLogger log;
    // A FIFO with no writer would block an ordinary open forever.
    EXPECT_FALSE(readPlain(fifo));
    // A directory and a missing name have to be refused too; the message is checked for the FIFO
    // only.
    EXPECT_FALSE(readPlain(dir.path()));
    EXPECT_FALSE(readPlain(dir.path("missing.wav")));
    EXPECT_EQ(log.logger.count(ILogger::levelError, riffTag, formatted("cannot open '%s' for read", fifo)), 1);
}

TEST(RiffUtilsMetadata, MadeUpForAFileWithoutJson)
{
    TemporaryDirectory dir;
    // The directory has a fixed name because the made-up group id is taken from the directory that
    // holds the file.
    ASSERT_EQ(mkdir(dir.path("g").c_str(), 0700), 0);
    const std::string path = dir.path("g/x.wav");
    const std::vector<int16_t> samples(8000, 5);
    ASSERT_TRUE(RiffUtils::writeRiff(path, 1, 8000, samples.data(), samples.size(), nullptr, nullptr));
    const int64_t T = 1700000000123;
    // Splits the milliseconds into 1700000000 seconds and 123000000 nanoseconds. The first entry
    // is the access time and the second the modification time.
    struct timespec times[2] = {{T / 1000, (T % 1000) * 1000000}, {T / 1000, (T % 1000) * 1000000}};
    // This has to follow the write, which would set the modification time itself. The made-up end
    // is this time, and the start lies one recording earlier: 8000 samples at 8000 a second are
    // 1000 ms, giving 1699999999123.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    std::string metadata;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.metadata = &metadata, .synthesizeMetadata = true}));
    EXPECT_EQ(metadata, "{\"ostrelEvent\":{\"id\":\"x\",\"groupId\":\"g\",\"type\":1,\"direction\":4,"
                        "\"started\":1699999999123,\"ended\":1700000000123,\"inProgress\":false,"
                        "\"audio\":{\"ms\":1000.0,\"samples\":8000},\"uri\":\"file://"
                            + path + "\"}}");

    // Without synthesis nothing is made up.
    metadata = "untouched";
    ASSERT_TRUE(RiffUtils::readRiff(path, {.metadata = &metadata}));
    EXPECT_EQ(metadata, "untouched");
}

TEST(RiffUtilsMetadata, LongPathsAndOddNamesStillGiveValidJson)
{
    TemporaryDirectory dir;
    std::string directory = dir.path();
    // Each round adds 201 characters, so the path ends between 2000 and 2200, within Linux's
    // limits for a path and for each name in it.
    while (directory.size() < 2000) {
        directory += "/" + std::string(200, 'd');
        ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    }
    // The quote and the tab have to be escaped in JSON, and the byte 0xff is not valid UTF-8 on
    // its own.
    const std::string path = directory + "/quote\"tab\t\xff.wav";
    const int16_t sample = 1;
    ASSERT_TRUE(RiffUtils::writeRiff(path, 2, 16000, &sample, 1, nullptr, nullptr));

    std::string metadata;
    ASSERT_TRUE(RiffUtils::readRiff(path, {.metadata = &metadata, .synthesizeMetadata = true}));
    EXPECT_GT(metadata.size(), 2000u);
    // Passing false turns exceptions off, so bad JSON gives a discarded value that the next line
    // can report together with the text.
    const nlohmann::json parsed = nlohmann::json::parse(metadata, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << metadata.substr(0, 200);
    const nlohmann::json& event = parsed["ostrelEvent"];
    // Only the last directory becomes the group id, not the whole path.
    EXPECT_EQ(event["groupId"], std::string(200, 'd'));
    EXPECT_EQ(event["id"], "quote\"tab\t\xEF\xBF\xBD");
    EXPECT_EQ(event["uri"].get<std::string>().size(), 7 + path.size() + 2); // the bad byte became U+FFFD
    EXPECT_EQ(event["audio"]["samples"], 1);
}

TEST(RiffUtilsWrite, RefusesFilesPastTheSizeLimitWithoutCreatingOne)
{
    TemporaryDirectory dir;
    ScopedCapturingLogger log;
    const std::string path = dir.path("big.wav");
    const int16_t sample = 0;
    // The samples are never touched: the size is refused before anything is read or created.
    EXPECT_FALSE(RiffUtils::writeRiff(path, 1, 8000, &sample, size_t(1) << 30, nullptr, nullptr));
    // An unsigned file without json has 44 bytes before its samples, so this is the smallest count
    // that no longer fits. The call above asks for 2 GiB of samples.
    EXPECT_FALSE(RiffUtils::writeRiff(path, 1, 8000, &sample, (RiffUtils::maxFileSize - 44) / 2 + 1, nullptr, nullptr));
    // A null pointer is accepted only with a count of 0; with 3 samples promised it is refused.
    EXPECT_FALSE(RiffUtils::writeRiff(path, 1, 8000, nullptr, 3, nullptr, nullptr));
    EXPECT_TRUE(leftovers(dir.path()).empty());
    EXPECT_EQ(log.logger.texts(ILogger::levelError, riffTag).size(), 3u);
}

TEST(RiffUtilsWrite, TemporaryNameIsNeverFollowedAsALink)
{
    TemporaryDirectory dir;
    // Stands for a file elsewhere that a followed link would overwrite.
    const std::string victim = dir.path("victim");
    writeBytes(victim, {'k', 'e', 'e', 'p'});
    // The name earlier versions wrote under; today's are drawn anew and never opened when present.
    ASSERT_EQ(symlink(victim.c_str(), dir.path(".x.wav.tmp").c_str()), 0);
    const int16_t sample = 9;
    ASSERT_TRUE(RiffUtils::writeRiff(dir.path("x.wav"), 1, 8000, &sample, 1, nullptr, nullptr));
    EXPECT_EQ(readBytes(victim), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    EXPECT_TRUE(readPlain(dir.path("x.wav")));
    std::vector<std::string> names = leftovers(dir.path());
    // Sorting is needed because the directory gives its names in no fixed order.
    std::sort(names.begin(), names.end());
    // The link itself must still be there, and no temporary of this write beside it.
    EXPECT_EQ(names, (std::vector<std::string>{".x.wav.tmp", "victim", "x.wav"}));
}

// The temporary name does not grow with the final one: every name the file system takes can be
// written, up to its 255 bytes, and nothing is left beside it.
TEST(RiffUtilsWrite, EveryValidNameCanBeWrittenUpToTheLongest)
{
    TemporaryDirectory dir;
    const std::vector<int16_t> samples = ramp(160);
    for (size_t length : {250u, 251u, 254u, 255u}) {
        SCOPED_TRACE(length);
        // The four characters of ".wav" count towards the length, so the last round uses a name of
        // exactly 255 bytes.
        const std::string name = std::string(length - 4, 'n') + ".wav";
        ASSERT_TRUE(RiffUtils::writeRiff(dir.path(name), 1, 8000, samples.data(), samples.size(), "{}", nullptr));
        size_t count = 0;
        EXPECT_TRUE(RiffUtils::readRiff(dir.path(name), {.sampleCount = &count}));
        EXPECT_EQ(count, samples.size());
        EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{name});
        // The file is removed so that the next round's check finds its own name alone.
        std::filesystem::remove(dir.path(name));
    }
    // A name the file system refuses is still refused, and leaves nothing either.
    ScopedCapturingLogger log;
    EXPECT_FALSE(
        RiffUtils::writeRiff(dir.path(std::string(256, 'n')), 1, 8000, samples.data(), samples.size(), "{}", nullptr));
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

// What a killed write leaves is what the clean-up at start removes.
TEST(RiffUtilsWrite, TemporaryIsBesideTheFinalNameAndKnownToTheCleanUp)
{
    TemporaryDirectory dir;
    std::string temporary;
    // The descriptor comes back open and belongs to the caller. Closing it leaves the empty file
    // behind, which is the state a killed write would leave.
    const int fd = RiffUtils::createTemporaryBeside(dir.path("a.wav"), temporary);
    ASSERT_GE(fd, 0);
    close(fd);
    // dir.path("") gives the directory as a prefix, so cutting off its length leaves the bare file
    // name that isTemporaryName expects.
    ASSERT_EQ(temporary.rfind(dir.path(""), 0), 0u) << temporary;
    const std::string name = temporary.substr(dir.path("").size());
    EXPECT_TRUE(RiffUtils::isTemporaryName(name)) << name;
    EXPECT_EQ(name[0], '.');
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{name});
}

TEST(RiffUtilsWrite, FailedRewriteKeepsTheEarlierFile)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("keep.wav");
    const std::vector<int16_t> small = ramp(100);
    ASSERT_TRUE(RiffUtils::writeRiff(path, 1, 8000, small.data(), small.size(), "{}", nullptr));
    const std::vector<uint8_t> before = readBytes(path);

    ScopedCapturingLogger log; // the child logs here rather than to a logger thread it does not have
    // The limit is set in a child because lowering the hard limit cannot be undone by an ordinary
    // process and would hit every later test.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // By default this signal kills the process at the limit. Ignored, it makes the write fail
        // with an error, which is the path under test.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        // 200000 samples are 400000 bytes, far past the limit of 65536, while the first file fits
        // easily.
        const std::vector<int16_t> large = ramp(200000);
        bool written = RiffUtils::writeRiff(path, 1, 8000, large.data(), large.size(), "{}", nullptr);
        // _exit skips destructors and test teardown. An ordinary return would run the child's copy
        // of TemporaryDirectory and carry on with the remaining tests in a second process.
        _exit(written ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "writeRiff reported success past the file size limit";
    // The earlier file has to be the same byte for byte, so the new data cannot have been written
    // over it in place.
    EXPECT_EQ(readBytes(path), before);
    EXPECT_EQ(leftovers(dir.path()), std::vector<std::string>{"keep.wav"});
}

TEST(RiffUtilsWrite, KilledWriterNeverLeavesABrokenFileUnderTheFinalName)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("rec.wav");
    const std::vector<int16_t> first = ramp(1000);
    ASSERT_TRUE(RiffUtils::writeRiff(path, 1, 8000, first.data(), first.size(), "{}", nullptr));
    // About 4 MB of samples make one write last long enough for a kill to land inside it.
    const std::vector<int16_t> large = ramp(2000000, 11);

    ScopedCapturingLogger log;
    // A fixed seed gives the same delays in each run, though where in a write the kill lands still
    // depends on the machine.
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> delayUs(0, 40000);
    int interrupted = 0;
    for (int round = 0; round < 12; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child writes until it is killed, each time replacing the file under the same
            // final name.
            for (;;)
                RiffUtils::writeRiff(path, 1, 8000, large.data(), large.size(), "{\"round\":1}", nullptr);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        // SIGKILL cannot be caught, so the writer gets no chance to clean up after itself.
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the writer is gone before the directory is examined.
        ASSERT_EQ(waitpid(child, &status, 0), child);

        size_t count = 0;
        ASSERT_TRUE(RiffUtils::readRiff(path, {.sampleCount = &count})) << "round " << round;
        // Only a complete file may be found: the 1000 samples written first or the 2000000 of a
        // finished rewrite.
        EXPECT_TRUE(count == first.size() || count == large.size()) << count;
        for (const std::string& name : leftovers(dir.path())) {
            if (RiffUtils::isTemporaryName(name)) {
                // Counted, then removed, so that a leftover is not counted again in the next
                // round.
                ++interrupted;
                std::filesystem::remove(dir.path(name));
            }
        }
    }
    // The number is printed and not checked because it depends on timing; a run in which no kill
    // hit a write would prove little.
    std::printf("%d of 12 writers were killed in the middle of a file\n", interrupted);
}

namespace {

// A signer whose certificate and signature are fixed texts, so that two files of the same input are
// the same bytes; it keeps what it was fed.
class FixedSigner : public ISigner {
public:
    std::vector<uint8_t> fed;
    bool begin(const char*, const char*) override { return true; }
    void reset() override {}
    void update(const uint8_t* bytes, size_t length) override { fed.insert(fed.end(), bytes, bytes + length); }
    void finish() override {}
    bool hasFailed() const override { return false; }
    // ECDSA signatures contain a random part, so two files signed with EvpSigner would differ;
    // fixed texts make a byte comparison possible. This one has 19 characters, 20 with its NUL,
    // and needs no pad byte.
    const char* certificatePem() const override { return "-----CERT-----\nodd\n"; }
    // 18 digits and the NUL make 19, so this chunk does get a pad byte.
    const char* signatureHex() const override { return "0123456789ABCDEF01"; }
};

// Writes a recording from the samples cut into pieces of the given sizes (the last takes the rest).
bool writeInPieces(const std::string& path, const std::vector<int16_t>& samples, const std::vector<size_t>& cuts,
                   const char* metadata, ISigner* signer)
{
    // The spans only view the caller's samples, which must stay in place until the file is
    // committed.
    std::vector<std::span<const int16_t>> pieces;
    size_t at = 0;
    for (size_t cut : cuts) {
        // The cut is limited to what is left, and the position moves by what was really taken, so
        // oversized cuts cannot run past the end. With 3001 samples, {1, 1023, 1024} gives those
        // three pieces and a last one of 953.
        pieces.emplace_back(samples.data() + at, std::min(cut, samples.size() - at));
        at += pieces.back().size();
    }
    pieces.emplace_back(samples.data() + at, samples.size() - at);
    StagedFile staged;
    // Writing and publishing are two steps: the commit that puts the file under its final name
    // runs only if the staging succeeded.
    return RiffUtils::writeRiffStaged(path, 1, 8000, pieces, metadata, signer, staged)
           && RiffUtils::commitRiff(path, staged);
}

} // namespace

// A recording held in pieces (a recording buffer's chunks, a ring that wrapped) is written as the
// same bytes as from one array, signed over the same bytes, whatever the cut: empty pieces,
// pieces of one sample, more pieces than one gathering write takes.
TEST(RiffUtilsWrite, PiecesGiveTheFileOfOneArray)
{
    TemporaryDirectory dir;
    const std::vector<int16_t> samples = ramp(3001, -5);
    // 1500 single samples and a last piece of 1501 exceed the 1024 buffers that Linux takes in one
    // writev, so the writer has to split the list.
    const std::vector<size_t> manyOnes(1500, 1);
    const std::vector<std::vector<size_t>> cuts = {{}, {0, 0, 1024, 0}, {1, 1023, 1024}, {3000}, manyOnes};
    // The cast gives both list elements the type const char*; a bare nullptr would leave the
    // list's type undeducible.
    for (const char* metadata : {(const char*)nullptr, "{\"odd\":1}"}) {
        for (bool signing : {false, true}) {
            FixedSigner wholeSigner;
            const std::string whole = dir.path("whole.wav");
            ASSERT_TRUE(RiffUtils::writeRiff(whole, 1, 8000, samples.data(), samples.size(), metadata,
                                             signing ? &wholeSigner : nullptr));
            for (size_t i = 0; i < cuts.size(); ++i) {
                SCOPED_TRACE(testing::Message()
                             << "cut " << i << (signing ? " signed" : "") << (metadata ? " json" : ""));
                FixedSigner signer;
                const std::string cut = dir.path("cut.wav");
                ASSERT_TRUE(writeInPieces(cut, samples, cuts[i], metadata, signing ? &signer : nullptr));
                EXPECT_EQ(readBytes(cut), readBytes(whole));
                // Without signing neither signer is fed, so this compares two empty vectors and
                // holds trivially.
                EXPECT_EQ(signer.fed, wholeSigner.fed);
            }
        }
    }
    // Both names are rewritten in every round, so exactly whole.wav and cut.wav remain.
    EXPECT_EQ(leftovers(dir.path()).size(), 2u);
}

// A write the kernel cuts short (here the file size limit, met inside the samples) is reported by
// the part it was writing and leaves no file under the final name nor beside it.
TEST(RiffUtilsWrite, WriteCutShortNamesItsPartAndLeavesNoFile)
{
    TemporaryDirectory dir;
    const std::string path = dir.path("cut.wav");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ScopedCapturingLogger log;
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        const std::vector<int16_t> large = ramp(200000);
        // The first two pieces take 4048 bytes and the third reaches far beyond 65536, so the
        // limit is met in the middle of a piece and not at a border between two.
        const bool written = writeInPieces(path, large, {1000, 1024, 70000}, "{}", nullptr);
        // The message is checked in the child because the captured log exists only in the child's
        // memory.
        const bool named =
            log.logger.count(ILogger::levelError, riffTag, formatted("failed to write riff data chunk for '%s'", path))
            == 1;
        // The exit status carries both findings to the parent: 0 means refused and reported with
        // the right message.
        _exit(!written && named ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the cut write was not refused with the data chunk's message";
    EXPECT_TRUE(leftovers(dir.path()).empty());
}

} // namespace RiffUtilsTests
