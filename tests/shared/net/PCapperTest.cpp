/*
 * Drives PCapper against real files in a temporary directory and decodes the result with a small
 * independent reader. readCapture checks the fixed header bytes through gtest expectations and
 * returns the varying fields as Frame values, which tests compare with the payloads they wrote.
 * The expected sizes follow one sum: 24 bytes of global header, then per record 16 bytes of record
 * header, 42 bytes of Ethernet, IPv4 and UDP headers, and the payload. The tests also cover the
 * size limit that restarts the file, input that is dropped, and the state after close or a failed
 * start.
 */
#include "shared/net/PCapper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace PCapperTests {

namespace {

using Bytes = std::vector<unsigned char>;

// Little-endian, as the pcap fields are stored here. The top byte is widened before its shift
// because a byte promoted to int and shifted by 24 could reach the sign bit. The caller must
// ensure that at + 3 lies inside b, since operator[] does not check.
uint32_t le32(const Bytes& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// High byte first, the order of the Ethernet, IPv4 and UDP fields: bytes 08 00 give 0x0800.
uint16_t be16(const Bytes& b, size_t at)
{
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// A file that cannot be opened yields an empty vector, because the iterator of a failed stream
// equals the end iterator, so callers see a wrong size.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// One record as a packet analyser decodes it.
struct Frame {
    uint32_t seconds;
    uint32_t micros;
    // Counts the frame without its 16-byte record header: 14 + 20 + 8 + 100 = 142 for a payload of
    // 100 bytes.
    uint32_t capturedLength;
    uint32_t wireLength;
    uint16_t etherType;
    uint16_t ipTotalLength;
    uint8_t ttl;
    uint8_t protocol;
    uint16_t sourcePort;
    uint16_t destinationPort;
    uint16_t udpLength;
    Bytes payload;
};

// Reads a whole capture: checks the global header and splits the records; fails the test on any
// malformed byte.
std::vector<Frame> readCapture(const Bytes& file)
{
    std::vector<Frame> frames;
    EXPECT_GE(file.size(), 24u);
    // EXPECT_GE records a failure but carries on, so this return keeps the slice below inside the
    // buffer. ASSERT macros do not fit here, because they return without a value.
    if (file.size() < 24) {
        return frames;
    }
    // Snapshot length 262144: no record is ever cut by a reader.
    const Bytes expectedHeader = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 1, 0, 0, 0};
    // The first four bytes are the pcap magic number 0xA1B2C3D4 in little-endian order, followed
    // by version 2.4; the last field is link type 1, Ethernet.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 24), expectedHeader);
    size_t at = 24;
    // Here at points to a record header. Each pass advances it by 16 plus the captured length, so
    // a well-formed file ends exactly at its size.
    while (at < file.size()) {
        EXPECT_LE(at + 16, file.size());
        if (at + 16 > file.size()) {
            break;
        }
        Frame f;
        f.seconds = le32(file, at);
        f.micros = le32(file, at + 4);
        f.capturedLength = le32(file, at + 8);
        f.wireLength = le32(file, at + 12);
        // A reader keeps at most the snapshot length of a record.
        EXPECT_LE(f.capturedLength, le32(file, 16));
        const size_t frameStart = at + 16;
        EXPECT_LE(frameStart + f.capturedLength, file.size());
        // The offsets used below need 14 Ethernet, 20 IPv4 and 8 UDP bytes, 42 in all. Stopping
        // returns the frames read so far, so callers compare the number of frames too.
        if (frameStart + f.capturedLength > file.size() || f.capturedLength < 42) {
            break;
        }
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(file[frameStart + i], 0) << "MAC byte " << i;
        }
        f.etherType = be16(file, frameStart + 12);
        // IP version 4 with a header of five 32-bit words, so there are no options and the UDP
        // header starts at 14 + 20 = 34.
        EXPECT_EQ(file[frameStart + 14], 0x45);
        f.ipTotalLength = be16(file, frameStart + 16);
        f.ttl = file[frameStart + 22];
        f.protocol = file[frameStart + 23];
        // Source and destination address, which sit 12 bytes into the IPv4 header: 14 + 12 = 26.
        for (size_t i = 26; i < 34; ++i) {
            EXPECT_EQ(file[frameStart + i], 0) << "address byte " << i;
        }
        f.sourcePort = be16(file, frameStart + 34);
        f.destinationPort = be16(file, frameStart + 36);
        f.udpLength = be16(file, frameStart + 38);
        // A zero checksum means "not computed" in UDP over IPv4.
        EXPECT_EQ(be16(file, frameStart + 40), 0);
        f.payload.assign(file.begin() + frameStart + 42, file.begin() + frameStart + f.capturedLength);
        at = frameStart + f.capturedLength;
        frames.push_back(std::move(f));
    }
    return frames;
}

// A fresh directory for one test's capture file, removed with it.
struct CaptureDirectory {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and is
    // copied only after the call. No capture file is made yet; each test decides what stands at
    // path.
    CaptureDirectory()
    {
        char pattern[] = "/tmp/pcapper-test-XXXXXX";
        EXPECT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        path = directory + "/tx.pcap";
    }
    // rmdir removes only an empty directory, so a test that creates further files in it must
    // delete them itself.
    ~CaptureDirectory()
    {
        unlink(path.c_str());
        rmdir(directory.c_str());
    }

    std::string directory;
    std::string path;
};

// Byte i is seed + i modulo 256, so payloads with different seeds differ from their first byte on.
Bytes payload(size_t length, unsigned char seed)
{
    Bytes bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<unsigned char>(seed + i);
    }
    return bytes;
}

} // namespace

TEST(PCapper, NewFileHoldsOnlyTheGlobalHeader)
{
    const CaptureDirectory dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.path, true, 10));
    // The limit is passed in units of 1,000,000 bytes, not 1,048,576.
    EXPECT_EQ(capper.getMaxBytes(), 10'000'000u);
    EXPECT_EQ(readFile(dir.path).size(), 24u);
    EXPECT_TRUE(readCapture(readFile(dir.path)).empty());
}

TEST(PCapper, OnePayloadReadsBackAsOneUdpFrame)
{
    const CaptureDirectory dir;
    const Bytes data = payload(100, 7);
    const auto before = std::chrono::system_clock::now();
    {
        // The inner scope destroys the capper before the file is read.
        PCapper capper;
        ASSERT_TRUE(capper.start(dir.path, true, 10));
        capper.write(data.data(), data.size());
        // The counter covers records only, 16 + 42 + 100, and leaves out the 24 bytes of the
        // global header.
        EXPECT_EQ(capper.getBytesWritten(), 158u);
    }
    const auto after = std::chrono::system_clock::now();

    const Bytes file = readFile(dir.path);
    ASSERT_EQ(file.size(), 24u + 58u + 100u);
    const auto frames = readCapture(file);
    ASSERT_EQ(frames.size(), 1u);
    const Frame& f = frames[0];
    EXPECT_EQ(f.capturedLength, 142u);
    EXPECT_EQ(f.wireLength, 142u);
    EXPECT_EQ(f.etherType, 0x0800);
    EXPECT_EQ(f.ipTotalLength, 128);
    EXPECT_EQ(f.ttl, 63);
    EXPECT_EQ(f.protocol, 17);
    EXPECT_EQ(f.sourcePort, 998);
    EXPECT_EQ(f.destinationPort, 999);
    EXPECT_EQ(f.udpLength, 108);
    EXPECT_EQ(f.payload, data);

    // The time stamp is the system time with millisecond resolution.
    EXPECT_EQ(f.micros % 1000, 0u);
    EXPECT_LT(f.micros, 1'000'000u);
    const auto stamp = std::chrono::seconds(f.seconds) + std::chrono::microseconds(f.micros);
    // The stamp is cut to whole milliseconds and can lie up to 999 microseconds before the first
    // clock reading, hence the extra 1000. The upper bound needs no such margin.
    EXPECT_GE(stamp.count() + 1000,
              std::chrono::duration_cast<std::chrono::microseconds>(before.time_since_epoch()).count());
    EXPECT_LE(stamp.count(), std::chrono::duration_cast<std::chrono::microseconds>(after.time_since_epoch()).count());
}

TEST(PCapper, PayloadTooLargeForUdpIsNotWritten)
{
    const CaptureDirectory dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.path, true, 10));
    // The IPv4 total length has 16 bits: 65535 - 20 - 8 = 65507 payload bytes at most.
    const Bytes largest = payload(65507, 3);
    const Bytes tooLarge = payload(65508, 4);
    // The oversized payload goes first, so the one frame found also shows that dropping it does
    // not stop later writes.
    capper.write(tooLarge.data(), tooLarge.size());
    capper.write(largest.data(), largest.size());
    const auto frames = readCapture(readFile(dir.path));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ipTotalLength, 65535);
    EXPECT_EQ(frames[0].udpLength, 65515);
    EXPECT_EQ(frames[0].payload, largest);
}

TEST(PCapper, RestartsWhenTheNextRecordWouldPassTheLimit)
{
    const CaptureDirectory dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.path, true, 1));
    const Bytes big = payload(1400, 1);
    // 1,000,000 / 1458 = 685 records fit; the 686th restarts the file.
    for (int i = 0; i < 685; ++i) {
        capper.write(big.data(), big.size());
    }
    // That is 998,730 bytes; one more record would make 1,000,188 and pass the limit.
    EXPECT_EQ(capper.getBytesWritten(), 685u * 1458u);
    EXPECT_EQ(readFile(dir.path).size(), 24u + 685u * 1458u);

    const Bytes last = payload(1400, 99);
    capper.write(last.data(), last.size());
    // The record that triggers the restart is not lost: it becomes the first of the new file, and
    // the counter starts again from zero.
    EXPECT_EQ(capper.getBytesWritten(), 1458u);
    const auto frames = readCapture(readFile(dir.path));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, last);
}

TEST(PCapper, ZeroLimitNeverRestartsAndEmptyWritesAddNothing)
{
    const CaptureDirectory dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.path, true, 0));
    EXPECT_EQ(capper.getMaxBytes(), 0u);
    const Bytes data = payload(8000, 3);
    for (int i = 0; i < 200; ++i) {
        capper.write(data.data(), data.size());
    }
    // A null pointer with a length and a valid pointer with length zero are both ignored, so the
    // count stays at 200 records. A restart along the way would have lowered it as well.
    capper.write(nullptr, 10);
    capper.write(data.data(), 0);
    EXPECT_EQ(capper.getBytesWritten(), 200u * 8058u);
    EXPECT_EQ(readCapture(readFile(dir.path)).size(), 200u);
}

TEST(PCapper, LargeMegabyteLimitDoesNotWrap)
{
    const CaptureDirectory dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.path, true, 5000));
    EXPECT_EQ(capper.getMaxBytes(), 5'000'000'000ull);
    // Starting again without close replaces the limit. This is the largest 32-bit argument, and
    // its product with 1,000,000 still fits in 64 bits.
    ASSERT_TRUE(capper.start(dir.path, true, 0xFFFFFFFFu));
    EXPECT_EQ(capper.getMaxBytes(), 4'294'967'295'000'000ull);
    // A wrapped 32-bit limit would be tiny and restart the file at once.
    const Bytes data = payload(1000, 5);
    capper.write(data.data(), data.size());
    capper.write(data.data(), data.size());
    EXPECT_EQ(readCapture(readFile(dir.path)).size(), 2u);
}

TEST(PCapper, UnopenableFileFailsAndFailedRestartDropsLaterWrites)
{
    const CaptureDirectory dir;
    PCapper capper;
    EXPECT_FALSE(capper.start(dir.directory + "/missing-dir/rx.pcap", true, 1));
    EXPECT_FALSE(capper.isOpen());
    const Bytes data = payload(100, 0);
    capper.write(data.data(), data.size()); // no file: nothing happens

    ASSERT_TRUE(capper.start(dir.path, true, 1));
    // 16 records of 60,058 bytes fit in 1,000,000; the 17th needs a restart.
    const Bytes big = payload(60'000, 0);
    // 16 records take 960,928 bytes and a 17th would make 1,020,986.
    for (int i = 0; i < 16; ++i) {
        capper.write(big.data(), big.size());
    }
    ASSERT_TRUE(capper.isOpen());
    // The restart finds the file's directory gone: the writer is left without a file.
    unlink(dir.path.c_str());
    // An unlinked file no longer counts as a directory entry even while the capper holds it open,
    // so the directory is empty and can go.
    rmdir(dir.directory.c_str());
    capper.write(big.data(), big.size());
    EXPECT_FALSE(capper.isOpen());
    capper.write(data.data(), data.size());
    EXPECT_FALSE(capper.isOpen());
    ASSERT_EQ(mkdir(dir.directory.c_str(), 0700), 0);
}

TEST(PCapper, CloseIsIdempotentAndReopenTruncates)
{
    const CaptureDirectory dir;
    PCapper capper;
    ASSERT_TRUE(capper.start(dir.path, true, 0));
    const Bytes data = payload(50, 0);
    capper.write(data.data(), data.size());
    capper.close();
    capper.close();
    EXPECT_FALSE(capper.isOpen());
    EXPECT_EQ(readFile(dir.path).size(), 24u + 108u);
    // open takes no path and uses the one from the earlier start; the file shrinks from 132 bytes
    // back to its header.
    ASSERT_TRUE(capper.open(true));
    EXPECT_EQ(readFile(dir.path).size(), 24u);
}

TEST(PCapper, NeverWritesThroughALinkOrIntoAFifoPlantedAtTheName)
{
    const CaptureDirectory dir;
    const std::string victim = dir.directory + "/victim";
    {
        std::ofstream out(victim, std::ios::binary);
        out << "keep me";
    }
    ASSERT_EQ(symlink(victim.c_str(), dir.path.c_str()), 0);
    PCapper capper;
    EXPECT_FALSE(capper.start(dir.path, true, 10));
    const Bytes data = payload(10, 1);
    // A write after the refused start must leave the link's target alone too.
    capper.write(data.data(), data.size());
    EXPECT_EQ(readFile(victim), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    // Both names must go: the FIFO needs the path, and the directory has to be empty for its
    // removal at the end.
    unlink(victim.c_str());
    unlink(dir.path.c_str());

    // A FIFO without a reader: refused at once rather than waited on.
    ASSERT_EQ(mkfifo(dir.path.c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    // Opening a FIFO for writing normally blocks until a reader appears, so a blocking open would
    // hang the test here.
    EXPECT_FALSE(capper.start(dir.path, true, 10));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

} // namespace PCapperTests
