// Writes the payloads a group sends or receives into a classic pcap 2.4 file (link type Ethernet)
// that standard packet analysers open. The real link, network and transport headers are not known
// where the group captures, so every payload is wrapped in a fixed synthetic Ethernet/IPv4/UDP
// header (0.0.0.0:998 -> 0.0.0.0:999); the direction is told by the file. The file is started
// afresh when the next record would pass the size limit.
//
// Not thread-safe: a writer belongs to one group and is written from that group's queue only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class PCapper {
public:
    static constexpr size_t kGlobalHeaderSize = 24;
    static constexpr size_t kRecordHeaderSize = 16;
    static constexpr size_t kSyntheticHeaderSize = 42; // Ethernet 14 + IPv4 20 + UDP 8
    static constexpr size_t kRecordOverhead = kRecordHeaderSize + kSyntheticHeaderSize;
    // Covers the largest record (a 65507-byte payload behind the 42-byte synthetic header), so
    // readers never cut a payload.
    static constexpr uint32_t kSnapshotLength = 262144;
    static constexpr size_t kMaxUdpPayload = 65535 - 20 - 8;
    static constexpr uint16_t kSourcePort = 998;
    static constexpr uint16_t kDestinationPort = 999;

    PCapper();
    virtual ~PCapper();

    PCapper(const PCapper&) = delete;
    PCapper& operator=(const PCapper&) = delete;

    // Sets the limit to maxMegabytes x 1,000,000 bytes (0: no limit), names the file and opens it.
    bool start(const std::string& fileName, bool forWriting, uint32_t maxMegabytes);
    // Resets the byte count and opens the named file; for writing it is created or truncated and
    // the global header is written. True when the file is open.
    bool open(bool forWriting);
    // Appends one record; a null payload or a length of 0 adds nothing.
    void write(const void* payload, size_t length);
    void close();

    bool isOpen() const { return file != nullptr; }
    const std::string& getFileName() const { return fileName; }
    uint64_t getMaxBytes() const { return maxBytes; }
    // Record bytes written since the file was opened (the global header not counted).
    uint64_t getBytesWritten() const { return bytesWritten; }

private:
    void fillRecordHeader(size_t length);

    unsigned char globalHeader[kGlobalHeaderSize];
    unsigned char recordHeader[kRecordOverhead];
    FILE* file = nullptr;
    std::string fileName;
    // 64 bits: a configured limit of up to 4,294,967,295 megabytes must not wrap.
    uint64_t maxBytes = 0;
    uint64_t bytesWritten = 0;
};
