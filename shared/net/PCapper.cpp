#include "shared/net/PCapper.hpp"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/memory/ByteOrder.hpp"

namespace {

// Creates or truncates the capture file. Capture folders may be writable by others: a symbolic
// link planted at the name must not make us overwrite the file it points to (O_NOFOLLOW), and a
// FIFO or device there must neither block us nor receive the capture.
FILE* openForWriting(const std::string& name)
{
    const int fd =
        ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd == -1) {
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) {
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
        ::close(fd);
    }
    return stream;
}

} // namespace

PCapper::PCapper()
{
    Utils::writeLittleEndian32(globalHeader + 0, 0xA1B2C3D4u); // magic, microsecond timestamps
    Utils::writeLittleEndian16(globalHeader + 4, 2); // major version
    Utils::writeLittleEndian16(globalHeader + 6, 4); // minor version
    Utils::writeLittleEndian32(globalHeader + 8, 0); // time-zone correction
    Utils::writeLittleEndian32(globalHeader + 12, 0); // timestamp accuracy
    Utils::writeLittleEndian32(globalHeader + 16, kSnapshotLength);
    Utils::writeLittleEndian32(globalHeader + 20, 1); // link type: Ethernet
    std::memset(recordHeader, 0, sizeof(recordHeader));
}

PCapper::~PCapper()
{
    close();
}

bool PCapper::start(const std::string& name, bool forWriting, uint32_t maxMegabytes)
{
    maxBytes = static_cast<uint64_t>(maxMegabytes) * 1000000u;
    fileName = name;
    return open(forWriting);
}

bool PCapper::open(bool forWriting)
{
    close();
    bytesWritten = 0;
    if (fileName.empty()) {
        return false;
    }
    if (forWriting) {
        file = openForWriting(fileName);
    } else {
        // "e": close-on-exec, so the capture file does not leak into commands the system runs.
        file = std::fopen(fileName.c_str(), "rbe");
    }
    if (file != nullptr && forWriting) {
        std::fwrite(globalHeader, 1, sizeof(globalHeader), file);
        std::fflush(file);
    }
    return file != nullptr;
}

void PCapper::close()
{
    if (file != nullptr) {
        std::fclose(file);
        file = nullptr;
    }
}

void PCapper::fillRecordHeader(size_t length)
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const uint32_t frameLength = static_cast<uint32_t>(length + kSyntheticHeaderSize);

    unsigned char* h = recordHeader;
    Utils::writeLittleEndian32(h + 0, static_cast<uint32_t>(ms / 1000));
    Utils::writeLittleEndian32(h + 4, static_cast<uint32_t>(ms % 1000) * 1000u);
    Utils::writeLittleEndian32(h + 8, frameLength); // captured length
    Utils::writeLittleEndian32(h + 12, frameLength); // length on the wire

    // Ethernet: zero addresses, EtherType IPv4.
    std::memset(h + 16, 0, 12);
    Utils::writeBigEndian16(h + 28, 0x0800);
    // IPv4: version 4, 5-word header, TTL 63, UDP, zero addresses, checksum not computed.
    h[30] = 0x45;
    h[31] = 0;
    Utils::writeBigEndian16(h + 32, static_cast<uint16_t>(length + 28));
    Utils::writeBigEndian16(h + 34, 0);
    Utils::writeBigEndian16(h + 36, 0);
    h[38] = 0x3F;
    h[39] = 17;
    Utils::writeBigEndian16(h + 40, 0);
    std::memset(h + 42, 0, 8);
    // UDP: fixed ports, no checksum.
    Utils::writeBigEndian16(h + 50, kSourcePort);
    Utils::writeBigEndian16(h + 52, kDestinationPort);
    Utils::writeBigEndian16(h + 54, static_cast<uint16_t>(length + 8));
    Utils::writeBigEndian16(h + 56, 0);
}

void PCapper::write(const void* payload, size_t length)
{
    // Checked before the limit, so an empty write near the limit does not restart the file; a
    // writer without a file (closed, or a failed restart) stays without one.
    if (payload == nullptr || length == 0) {
        return;
    }
    // The synthetic IPv4 and UDP length fields are 16 bits: a larger payload cannot be a UDP
    // datagram, and writing it would leave frames whose headers lie about their size.
    if (length > kMaxUdpPayload) {
        return;
    }
    if (file != nullptr && maxBytes != 0 && bytesWritten + length + kRecordOverhead > maxBytes) {
        close();
        if (!open(true)) {
            return;
        }
    }
    if (file == nullptr) {
        return;
    }
    fillRecordHeader(length);
    // Write errors are not examined: a capture is a diagnostic aid and must never stop the group.
    std::fwrite(recordHeader, 1, sizeof(recordHeader), file);
    std::fwrite(payload, 1, length, file);
    std::fflush(file);
    bytesWritten += length + kRecordOverhead;
}
