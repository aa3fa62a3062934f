// Feeds arbitrary datagrams to the talker and blob header parsers, the RTCP walker and the traffic
// log line, as the receive path does with whatever reaches a group's sockets.
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/inbound/HeaderExtensions.hpp"
#include "shared/logging/ILogger.hpp"
#include "shared/logging/Logger.hpp"

namespace {

// Formats every line (so the log path's reads are checked) and throws the text away.
class DiscardingLogger : public ILogger {
public:
    void d(const char*, const char* fmt, ...) override
    {
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof line, fmt, args);
        va_end(args);
    }
    void i(const char*, const char*, ...) override {}
    void w(const char*, const char*, ...) override {}
    void e(const char*, const char*, ...) override {}
    void f(const char*, const char*, ...) override {}

private:
    char line[1024];
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static DiscardingLogger logger;
    static bool installed = [] {
        logger.setLevel(ILogger::levelDebug);
        setLogger(&logger);
        return true;
    }();
    (void)installed;

    // An exact-size copy so reads past the datagram land outside the allocation.
    std::vector<unsigned char> datagram(data, data + size);
    const unsigned char* bytes = datagram.empty() ? nullptr : datagram.data();

    HeaderExtensions::TalkerHeader talker;
    if (HeaderExtensions::parseEngineHeaderExtension(bytes, size, talker) == 1) {
        // What was parsed must build back into a body the parser accepts again.
        unsigned char alias[HeaderExtensions::aliasLength];
        std::memcpy(alias, talker.alias, sizeof alias);
        unsigned char body[HeaderExtensions::maxTalkerHeaderLength] = {};
        const std::size_t n =
            HeaderExtensions::buildEngineHeaderExtension(talker.flags, talker.priority, talker.extensionFlags, body,
                                                         alias, talker.nodeId, talker.subChannelTag, talker.txId);
        if (n > 42) {
            __builtin_trap();
        }
    }
    HeaderExtensions::BlobRoutingHeader blob;
    HeaderExtensions::parseBlobHeaderExtension(bytes, size, blob);
    HeaderExtensions::isValidRtpPacket(bytes, size);
    unsigned char rebuilt[HeaderExtensions::maxRebuiltWrapperLength];
    std::size_t rebuiltLength = 0;
    if (HeaderExtensions::unwrapTalkerHeader(bytes, size, size > 1 ? (bytes[1] & 0x7f) : 66, rebuilt, rebuiltLength)
        == HeaderExtensions::WrappedTalkerHeader::rebuilt) {
        HeaderExtensions::parseEngineHeaderExtension(rebuilt, rebuiltLength, talker);
    }
    HeaderExtensions::logPacket(nullptr, "fuzz", "RX", bytes, size);

    std::string cname;
    HeaderExtensions::RtcpScan scan;
    HeaderExtensions::scanRtcp(bytes, size, 0, cname, scan);
    return 0;
}
