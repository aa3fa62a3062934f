// Socket options and the datagram receive that reports the destination address.
// Address families in this interface are the system-independent values 2 (IPv4) and 23 (IPv6);
// socket addresses are the system's own structures, ready for the socket calls.
#pragma once

#include <cstddef>
#include <cstdint>

struct sockaddr_storage;

// The length of the socket's local address, or -1 when it cannot be read.
int platformSocketLocalAddressLength(int socket);
// The local address's port in network byte order; 0 when it cannot be read or the family is
// neither IPv4 nor IPv6.
unsigned short platformSocketLocalPort(int socket);
// True for a stream socket; false for any other type or when the type cannot be read.
bool platformIsStreamSocket(int socket);

bool platformSetSocketBlocking(int socket, bool blocking);
bool platformSetSocketReuseAddress(int socket, bool on);

// Each returns 0 on success, else the system's error number.
int platformSetIpv4TypeOfService(int socket, int typeOfService);
int platformSetIpv6TrafficClass(int socket, int trafficClass);
int platformSetIpv6ReceiveTrafficClass(int socket, int value);
int platformSetIpv4UnicastTtl(int socket, int ttl);
int platformSetIpv4MulticastTtl(int socket, int ttl);
int platformSetIpv6UnicastHops(int socket, int hops);
int platformSetIpv6MulticastHops(int socket, int hops);
// Asks the system to deliver the destination address of each datagram with it (family 2 or 23).
int platformSetPacketInfo(int socket, int family, bool on);

// Receives one datagram into buffer. The sender's address (when sender is not null) and the
// destination address from the packet information (when destination is not null; port 0;
// all-zero storage when the datagram carried none) are written as the system's socket addresses.
// Returns the byte count, or -1 with the error in platformLastSocketError(). A datagram longer
// than the buffer is an error (EMSGSIZE; the datagram is consumed unless flags hold MSG_PEEK), so
// the result never exceeds size. dropCount (when not null) receives the socket's count of
// datagrams the system dropped before this one was queued, as the socket stamps it once asked to
// (SO_RXQ_OVFL); 0 when the datagram carried none.
int platformRecvFromWithDestination(int socket, void* buffer, size_t size, int flags, sockaddr_storage* sender,
                                    sockaddr_storage* destination, uint32_t* dropCount = nullptr);

// Shuts both directions down (waking any thread blocked on the socket) and closes it.
void platformCloseSocket(int socket);

// The last socket error of the calling thread.
int platformLastSocketError();
