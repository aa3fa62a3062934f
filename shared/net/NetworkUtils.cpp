/*
 * Chooses network interfaces, recognises and resolves addresses, and sets options on sockets,
 * mostly through the platform functions. Families travel as the addressFamily constants and are
 * turned into the system's values, or back, only next to system calls. The select functions search
 * a list the caller supplies, while getDefaultNic, findNic and getFirstIpForNicByName fetch a new
 * list and pass it to them. Most option setters first ask socketAddressFamily, because IPv4 and
 * IPv6 sockets take different options.
 */
#include "shared/net/NetworkUtils.hpp"

#include "shared/logging/Logger.hpp"
#include "shared/net/AsyncAddressResolver.hpp"
#include "shared/platform/NetworkInterfaces.hpp"
#include "shared/platform/SocketOptions.hpp"
#include "shared/text/Clock.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace Utils {

namespace {

// Limits names that need a lookup; numeric addresses are recognised before it is tested.
constexpr size_t maxHostLength = 64;
constexpr int resolvePollMs = 10;
// Measured on the clock, not counted in polls: on a busy machine every poll sleeps longer than
// asked, and 250 of them could add up to many times the limit.
constexpr int64_t resolveLimitMs = 2500;

// Exact and case-sensitive. Neither text may be null, which is why the callers test name first.
bool equalsText(const char* a, const char* b)
{
    return std::strcmp(a, b) == 0;
}

} // namespace

// The two numberings differ: AF_INET6 is 10 on Linux, while the records use 23 for IPv6. An
// unknown family becomes AF_UNSPEC.
int toNativeFamily(int family)
{
    switch (family) {
    case addressFamilyIpv4:
        return AF_INET;
    case addressFamilyIpv6:
        return AF_INET6;
    default:
        return AF_UNSPEC;
    }
}

// The 0 for other families is what resolveAddress tests to pass over results it cannot use.
int fromNativeFamily(int nativeFamily)
{
    switch (nativeFamily) {
    case AF_INET:
        return addressFamilyIpv4;
    case AF_INET6:
        return addressFamilyIpv6;
    default:
        return 0;
    }
}

// Asks the platform anew on every call, so two calls can differ. To take several decisions on the
// same state, fetch one list and use the select functions on it.
std::vector<NetworkInterfaceInfo> getNetworkInterfaces()
{
    std::vector<NetworkInterfaceInfo> records;
    platformGetInterfaceAddresses(records);
    return records;
}

// The first match in list order wins, and nic is left as it was when nothing matches.
bool selectDefaultNic(const std::vector<NetworkInterfaceInfo>& nics, int family, bool requireMulticast,
                      NetworkInterfaceInfo& nic)
{
    for (const NetworkInterfaceInfo& candidate : nics) {
        if (candidate.family == family && candidate.available && !candidate.isLoopback
            && (!requireMulticast || candidate.supportsMulticast)) {
            nic = candidate;
            return true;
        }
    }
    return false;
}

bool selectNic(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family, NetworkInterfaceInfo& nic)
{
    if (name == nullptr) {
        return false;
    }
    // System names are tried over the whole list before friendly names. If the first record has
    // the friendly name "eth0" and the second the system name "eth0", the second is chosen.
    // Whether the interface is up plays no part.
    for (const NetworkInterfaceInfo& candidate : nics) {
        if (candidate.family == family && equalsText(candidate.name, name)) {
            nic = candidate;
            return true;
        }
    }
    for (const NetworkInterfaceInfo& candidate : nics) {
        if (candidate.family == family && equalsText(candidate.friendlyName, name)) {
            nic = candidate;
            return true;
        }
    }
    return false;
}

bool selectFirstIpForNic(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family,
                         std::string& address)
{
    if (name == nullptr) {
        return false;
    }
    // Unlike selectNic this is a single pass, so list order decides between a match by system name
    // and one by friendly name. Records without address text are passed over, and address is
    // written only on success.
    for (const NetworkInterfaceInfo& candidate : nics) {
        if (candidate.family == family && candidate.address[0] != '\0'
            && (equalsText(candidate.name, name) || equalsText(candidate.friendlyName, name))) {
            address = candidate.address;
            return true;
        }
    }
    return false;
}

// nic receives a copy, so it stays valid after the temporary list is gone.
bool getDefaultNic(int family, bool requireMulticast, NetworkInterfaceInfo& nic)
{
    return selectDefaultNic(getNetworkInterfaces(), family, requireMulticast, nic);
}

bool findNic(const char* name, int family, NetworkInterfaceInfo& nic)
{
    return selectNic(getNetworkInterfaces(), name, family, nic);
}

bool getFirstIpForNicByName(const char* name, int family, std::string& address)
{
    return selectFirstIpForNic(getNetworkInterfaces(), name, family, address);
}

bool isIpv4Address(const char* text)
{
    in_addr address{};
    return text != nullptr && inet_pton(AF_INET, text, &address) == 1;
}

bool isIpv6Address(const char* text)
{
    in6_addr address{};
    return text != nullptr && inet_pton(AF_INET6, text, &address) == 1;
}

// Gives -1 for null and for anything that is not a numeric address, host names included.
// resolveAddress relies on -1 being neither family.
int addressFamilyOf(const char* text)
{
    if (isIpv4Address(text)) {
        return addressFamilyIpv4;
    }
    if (isIpv6Address(text)) {
        return addressFamilyIpv6;
    }
    return -1;
}

int classifyAddress(const char* text)
{
    if (text == nullptr) {
        return addressKindNone;
    }
    in_addr v4{};
    if (inet_pton(AF_INET, text, &v4) == 1) {
        const unsigned firstByte = ntohl(v4.s_addr) >> 24;
        return firstByte >= 224 && firstByte <= 239 ? addressKindIpv4Multicast : addressKindIpv4Unicast;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text, &v6) == 1) {
        // An IPv6 multicast address is one whose first byte is 0xFF.
        return v6.s6_addr[0] == 0xFF ? addressKindIpv6Multicast : addressKindIpv6Unicast;
    }
    return addressKindNone;
}

// Returns constant text that must not be freed, or null for an unknown family, which the caller
// has to check.
const char* loopbackAddressForFamily(int family)
{
    switch (family) {
    case addressFamilyIpv4:
        return "127.0.0.1";
    case addressFamilyIpv6:
        return "::1";
    default:
        return nullptr;
    }
}

// Fills address and returns the length of the structure used, or -1. A numeric host is converted
// at once; a name is looked up, which can block the caller for about resolveLimitMs. wantedFamily
// (0 for either) narrows only the lookup, so a numeric address keeps its own family.
int resolveAddress(const char* host, int port, sockaddr_storage* address, int wantedFamily)
{
    const char* text = host != nullptr ? host : "";
    if (port < 0 || port > 65535) {
        // Cut to 16 bits it would be another port, silently.
        getLogger()->e("IP", "failed to resolve address '%s': port %d out of range", text, port);
        return -1;
    }
    const size_t length = std::strlen(text);
    // Stays -1 for a name until a usable result sets it, and -1 leads past both address blocks to
    // the failure at the end.
    int family = addressFamilyOf(text);
    in_addr v4{};
    in6_addr v6{};

    // addressFamilyOf tells only the family, so the text is converted again here to get the bytes.
    if (family == addressFamilyIpv4) {
        inet_pton(AF_INET, text, &v4);
    } else if (family == addressFamilyIpv6) {
        inet_pton(AF_INET6, text, &v6);
    } else if (length > 0 && length <= maxHostLength) {
        // A longer name is refused rather than cut: a cut name is another host.
        const std::vector<int> families =
            wantedFamily == 0 ? std::vector<int>{addressFamilyIpv4, addressFamilyIpv6} : std::vector<int>{wantedFamily};
        AsyncAddressResolver* resolver = AsyncAddressResolver::create(text, families);
        std::vector<sockaddr_storage> results;
        const int64_t giveUpMs = Utils::getMonotonicMs() + resolveLimitMs;
        // Asked once before the first sleep, so a lookup that is already finished costs no wait.
        int state = resolver->getResults(results);
        while (state == AsyncAddressResolver::statePending && Utils::getMonotonicMs() < giveUpMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(resolvePollMs));
            state = resolver->getResults(results);
        }
        // A lookup still running goes on holding its own reference and deletes the resolver.
        resolver->release();
        // A lookup still pending at the limit is treated like a failed one: family remains -1.
        if (state == AsyncAddressResolver::stateResolved) {
            for (const sockaddr_storage& result : results) {
                const int resultFamily = fromNativeFamily(result.ss_family);
                // The first result of an acceptable family wins; later ones are not looked at.
                if (resultFamily == 0 || (wantedFamily != 0 && resultFamily != wantedFamily)) {
                    continue;
                }
                family = resultFamily;
                if (family == addressFamilyIpv4) {
                    v4 = reinterpret_cast<const sockaddr_in*>(&result)->sin_addr;
                } else {
                    v6 = reinterpret_cast<const sockaddr_in6*>(&result)->sin6_addr;
                }
                break;
            }
        }
    }

    // A null address skips both blocks and ends in the logged failure, even if the host was
    // resolved.
    if (address != nullptr && family == addressFamilyIpv4) {
        // Clears the whole storage, not just the part for this family, so nothing of an earlier
        // and longer address remains.
        std::memset(address, 0, sizeof(*address));
        auto* out = reinterpret_cast<sockaddr_in*>(address);
        out->sin_family = AF_INET;
        out->sin_port = htons(static_cast<uint16_t>(port));
        out->sin_addr = v4;
        // This is the length that socket calls expect next to the address: 16 for IPv4 here, 28
        // for IPv6 below.
        return static_cast<int>(sizeof(sockaddr_in));
    }
    if (address != nullptr && family == addressFamilyIpv6) {
        std::memset(address, 0, sizeof(*address));
        auto* out = reinterpret_cast<sockaddr_in6*>(address);
        out->sin6_family = AF_INET6;
        out->sin6_port = htons(static_cast<uint16_t>(port));
        out->sin6_addr = v6;
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    getLogger()->e("IP", "failed to resolve address '%s'", text);
    return -1;
}

std::string getHostName()
{
    // Zeroed and offered one byte short, so the name is terminated even if gethostname cuts it. A
    // failure gives the empty text.
    char name[256] = {};
    if (gethostname(name, sizeof(name) - 1) != 0) {
        return {};
    }
    return name;
}

// Tells the family by the size of the socket's local address: 16 bytes mean IPv4, 28 mean IPv6,
// and any other length gives 0.
int socketAddressFamily(int socket)
{
    const int length = platformSocketLocalAddressLength(socket);
    if (length == static_cast<int>(sizeof(sockaddr_in))) {
        return addressFamilyIpv4;
    }
    if (length == static_cast<int>(sizeof(sockaddr_in6))) {
        return addressFamilyIpv6;
    }
    return 0;
}

// A negative descriptor is refused before the platform is asked.
bool setSocketBlocking(int socket, bool blocking)
{
    return socket >= 0 && platformSetSocketBlocking(socket, blocking);
}

bool setSocketReuseAddress(int socket, bool on)
{
    return platformSetSocketReuseAddress(socket, on);
}

// Marking is best effort: failures are only logged at debug level and the result is 0 in every
// case.
int setSocketTransmitPriority(int socket, int priority, void* qosHandle, uint32_t flowId, const sockaddr* destination)
{
    (void)flowId;
    (void)destination;
    // Priority 0 gives DSCP 0, priority 1 gives 38, and every other value, negative ones included,
    // gives 46. The DSCP fills the upper six bits of the byte, hence the shift by two: 38 becomes
    // 152 and 46 becomes 184.
    const int dscp = priority == 0 ? 0 : (priority == 1 ? 38 : 46);
    const int typeOfService = dscp << 2;
    ILogger* logger = getLogger();

    // A socket whose family is not recognised also takes the IPv6 branch.
    if (socketAddressFamily(socket) == addressFamilyIpv4) {
        if (platformSetIpv4TypeOfService(socket, typeOfService) == 0) {
            logger->d("QOS", "[IP_TOS] set ip tos to %d", typeOfService);
        } else {
            logger->d("QOS", "[IP_TOS] setsockopt setting ip tos to %d failed with error, rc=%d", typeOfService,
                      platformLastSocketError());
        }
    } else {
        if (platformSetIpv6TrafficClass(socket, typeOfService) == 0) {
            logger->d("QOS", "[IPV6_TCLASS] set ip tos to %d", typeOfService);
        } else {
            logger->d("QOS", "[IPV6_TCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", typeOfService,
                      platformLastSocketError());
        }
        const int receiveValue = dscp * 4;
        if (platformSetIpv6ReceiveTrafficClass(socket, receiveValue) == 0) {
            logger->d("QOS", "[IPV6_RECVTCLASS] set ip tos to %d", receiveValue);
        } else {
            logger->d("QOS", "[IPV6_RECVTCLASS] setsockopt setting ip tos to %d failed with error, rc=%d", receiveValue,
                      platformLastSocketError());
        }
    }

    if (qosHandle != nullptr) {
        // Traffic shaping flows do not exist here; the marking above is all a packet carries.
        static std::atomic<bool> noted{false};
        // exchange returns the former value, so just one caller in the process logs this, even
        // when several threads arrive together.
        if (!noted.exchange(true)) {
            logger->w("QOS", "QoS flows are not available on this platform; only the DSCP marking is applied");
        }
    }
    return 0;
}

int setSocketTtl(int socket, int ttl)
{
    // A value below 1 means leave the socket's TTL alone, and counts as success.
    if (ttl < 1) {
        return 0;
    }
    ILogger* logger = getLogger();
    const int family = socketAddressFamily(socket);
    // The multicast TTL is a separate option (it defaults to 1, which would keep multicast on the
    // local link); stream sockets refuse it.
    const bool datagram = !platformIsStreamSocket(socket);

    if (family == addressFamilyIpv4) {
        int error = platformSetIpv4UnicastTtl(socket, ttl);
        // The multicast option is tried only after the unicast one succeeded. If it then fails,
        // the result is -1 although the unicast TTL has already changed.
        if (error == 0 && datagram) {
            error = platformSetIpv4MulticastTtl(socket, ttl);
        }
        if (error != 0) {
            logger->w("TTL", "[IP_TTL] setting socket ttl to %d failed with error, rc=%d", ttl, error);
            return -1;
        }
        logger->d("TTL", "[IP_TTL] set socket ttl to %d", ttl);
        return 0;
    }
    if (family == addressFamilyIpv6) {
        int error = platformSetIpv6UnicastHops(socket, ttl);
        if (error == 0 && datagram) {
            error = platformSetIpv6MulticastHops(socket, ttl);
        }
        if (error != 0) {
            // For an IPv6 stream socket the failure is returned without a log line; the caller
            // sees only the -1.
            if (!datagram) {
                return -1;
            }
            logger->w("TTL", "[IPV6_HOPLIMIT] setting socket ttl to %d failed with error, rc=%d", ttl, error);
            return -1;
        }
        logger->d("TTL", "[IPV6_HOPLIMIT] set socket ttl to %d", ttl);
        return 0;
    }
    return -1;
}

bool setSocketPacketInfo(int socket, bool on)
{
    const int family = socketAddressFamily(socket);
    // Without a known family there is no telling which option to set, so nothing is changed.
    if (family == 0) {
        return false;
    }
    if (platformSetPacketInfo(socket, family, on) != 0) {
        return false;
    }
    // A dual-stack IPv6 socket also receives IPv4 datagrams, whose information is IPv4's.
    if (family == addressFamilyIpv6) {
        // The result is not looked at: the IPv6 option is already set, and that alone decides the
        // answer.
        platformSetPacketInfo(socket, addressFamilyIpv4, on);
    }
    return true;
}

int recvFromWithDestination(int socket, void* buffer, size_t size, int flags, sockaddr_storage* sender,
                            sockaddr_storage* destination, uint32_t* dropCount)
{
    // A null buffer is accepted only together with size 0.
    if (socket < 0 || (buffer == nullptr && size > 0)) {
        return -1;
    }
    return platformRecvFromWithDestination(socket, buffer, size, flags, sender, destination, dropCount);
}

// Call it directly after the failing call, before another socket call can replace the error.
int getLastSocketError()
{
    return platformLastSocketError();
}

bool isEarlierDatagramError(int error)
{
    // The kernel's translations of the ICMP errors it keeps for a connected socket (IPv6 gives
    // EACCES for an administratively prohibited destination). Each of them can also be the send's
    // own failure: the one retry then fails the same way.
    switch (error) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EACCES:
        return true;
    // Other errors, such as EAGAIN or EMSGSIZE, concern the present send, so sendDatagram returns
    // them without a retry.
    default:
        return false;
    }
}

// Sends one datagram, with at most one retry, and returns the last try's result with errno to
// match. If the first try gives ECONNREFUSED and the second succeeds, the result is the sent
// length and earlierError is ECONNREFUSED. If both give EHOSTUNREACH, the result is -1 and
// earlierError stays 0. A non-zero earlierError therefore does not mean that this datagram failed.
ssize_t sendDatagram(int socket, const void* bytes, size_t length, const sockaddr* to, socklen_t toLength,
                     int& earlierError)
{
    earlierError = 0;
    // MSG_NOSIGNAL makes a broken connection come back as an error instead of raising SIGPIPE,
    // which by default ends the process.
    ssize_t sent = ::sendto(socket, bytes, length, MSG_NOSIGNAL, to, toLength);
    if (sent < 0 && isEarlierDatagramError(errno)) {
        // The failing send took a report off the socket, if it was one: this try is about this
        // datagram alone. Failing the same way again, it was this send's own failure (a route
        // marked unreachable, no route at all), which no earlier datagram reported.
        const int first = errno;
        // Overwrites errno on failure, which is why the first error is saved before this call.
        sent = ::sendto(socket, bytes, length, MSG_NOSIGNAL, to, toLength);
        if (sent >= 0 || errno != first)
            earlierError = first;
    }
    return sent;
}

} // namespace Utils
