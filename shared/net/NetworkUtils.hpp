// Network interfaces, numeric addresses, name resolution and the socket options our senders set.
//
// Address families appear everywhere in this interface as the values 2 (IPv4) and 23 (IPv6),
// the values that records, JSON and log lines carry; toNativeFamily() gives the platform's value
// for a socket call. Socket addresses (sockaddr_storage) are the platform's own structures.
// Sockets are descriptors; -1 is "no socket".
#pragma once

#include "shared/net/NetworkInterfaceInfo.hpp"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Utils {

constexpr int addressFamilyIpv4 = 2;
constexpr int addressFamilyIpv6 = 23;

// Address kinds of classifyAddress().
constexpr int addressKindNone = 0;
constexpr int addressKindIpv4Unicast = 1;
constexpr int addressKindIpv4Multicast = 2;
constexpr int addressKindIpv6Unicast = 3;
constexpr int addressKindIpv6Multicast = 4;

// 2 -> AF_INET, 23 -> AF_INET6, anything else -> AF_UNSPEC.
int toNativeFamily(int family);
// AF_INET -> 2, AF_INET6 -> 23, anything else -> 0.
int fromNativeFamily(int nativeFamily);

// One record per IPv4 or IPv6 unicast address of every interface; empty when the list cannot
// be read. Every lookup below enumerates afresh.
std::vector<NetworkInterfaceInfo> getNetworkInterfaces();
// The first available, non-loop-back record of the family (and multicast-capable when asked).
bool getDefaultNic(int family, bool requireMulticast, NetworkInterfaceInfo& nic);
// The first record of the family whose name equals name exactly; failing that, the first whose
// friendly name does.
bool findNic(const char* name, int family, NetworkInterfaceInfo& nic);
// The address of the first record of the family whose name or friendly name equals name and
// whose address is not empty.
bool getFirstIpForNicByName(const char* name, int family, std::string& address);

// The same three rules over a given list (the functions above apply them to a fresh enumeration).
bool selectDefaultNic(const std::vector<NetworkInterfaceInfo>& nics, int family, bool requireMulticast,
                      NetworkInterfaceInfo& nic);
bool selectNic(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family, NetworkInterfaceInfo& nic);
bool selectFirstIpForNic(const std::vector<NetworkInterfaceInfo>& nics, const char* name, int family,
                         std::string& address);

// 2 for a numeric IPv4 text, else 23 for a numeric IPv6 text, else -1.
int addressFamilyOf(const char* text);
bool isIpv4Address(const char* text);
bool isIpv6Address(const char* text);
// One of the addressKind values above.
int classifyAddress(const char* text);
// "127.0.0.1" for 2, "::1" for 23, null otherwise.
const char* loopbackAddressForFamily(int family);

// Fills address with host (a numeric text, or a name of at most 64 characters looked up for at
// most about 2.5 seconds) and port. Returns the length written (16 for IPv4, 28 for IPv6) or -1,
// after logging "failed to resolve address '%s'" (a port outside 0..65535 is refused so).
// wantedFamily (2 or 23) picks among a name's
// addresses; 0 takes the first IPv4 or IPv6 one.
int resolveAddress(const char* host, int port, sockaddr_storage* address, int wantedFamily);
// The machine's host name; empty when it cannot be read.
std::string getHostName();

// 2 or 23 by the length of the socket's local address; 0 otherwise or when it cannot be read.
int socketAddressFamily(int socket);
bool setSocketBlocking(int socket, bool blocking);
bool setSocketReuseAddress(int socket, bool on);
// DSCP marking: priority 0 -> DSCP 0, 1 -> 38, others -> 46, set as type-of-service / traffic
// class (DSCP << 2). This platform has no QoS flows: a non-null qosHandle is noted once in the
// log and otherwise ignored. Always returns 0.
int setSocketTransmitPriority(int socket, int priority, void* qosHandle, uint32_t flowId, const sockaddr* destination);
// Sets the unicast TTL / hop limit, and for datagram sockets the multicast one too. A ttl below 1
// does nothing and returns 0; -1 for a socket that is neither IPv4 nor IPv6.
int setSocketTtl(int socket, int ttl);
// Switches on (or off) the packet information that recvFromWithDestination reads.
bool setSocketPacketInfo(int socket, bool on);
// Receives one datagram; sender and destination (either may be null) receive the sender's
// address and the local address the datagram was sent to (port 0). Byte count or -1; a datagram
// longer than the buffer gives -1 with EMSGSIZE. dropCount (may be null): the socket's count of
// datagrams the system dropped before this one, once asked to stamp it (0: none stamped).
int recvFromWithDestination(int socket, void* buffer, size_t size, int flags, sockaddr_storage* sender,
                            sockaddr_storage* destination, uint32_t* dropCount = nullptr);
// The last socket error of the calling thread.
int getLastSocketError();

// Whether a failed send's error may be the kernel's report about an earlier datagram: an ICMP
// error (port or host unreachable, ...) that came back for it on a connected datagram socket is
// kept on the socket and handed to the next send, which then fails without being sent.
bool isEarlierDatagramError(int error);
// One datagram sent with sendto (to may be null on a connected socket). When the send fails with
// an error that may be the report of an earlier datagram, that report is now read off the socket:
// the datagram is sent once more, and earlierError says the report (0 when there was none, or
// when the second send failed the same way: then the failure was this send's own). The result is
// the last sendto's, with errno as it left it.
ssize_t sendDatagram(int socket, const void* bytes, size_t length, const sockaddr* to, socklen_t toLength,
                     int& earlierError);

} // namespace Utils
