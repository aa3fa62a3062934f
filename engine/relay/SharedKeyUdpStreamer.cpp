/*
 * Carries payloads over a UDP socket as datagrams headed by version, op, session and, with a
 * password set, a counter, the whole then being encrypted. start readies the destination, wake-up
 * socket and keys, then launches the reader thread, which opens the data socket, runs a sender
 * thread beside it and begins again after a failure. Received datagrams pass peer, decryption,
 * version, session and counter checks before the owner gets their payload. Outgoing ones are built
 * under encryptMutex and queued under queueMutex for the sender. stop flushes, wakes and joins the
 * reader before sockets and keys go.
 */
#include "engine/relay/SharedKeyUdpStreamer.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "engine/transport/IPacketReceiver.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteOrder.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/net/NetworkUtils.hpp"
#include "shared/net/OutboundGate.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/system/Environment.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/SystemClock.hpp"

namespace {

// The long wait does not delay a stop, which ends the poll through the wake-up socket.
constexpr int readWaitMs = 3600 * 1000;
constexpr std::int64_t pauseStepMs = 100;
constexpr std::int64_t setupPauseStepMs = 1500;
constexpr std::int64_t setupPauseMaximumMs = 30000;
constexpr int probesAfterConnect = 5;
constexpr std::uint32_t replayWindowWarning = 25;
// Datagrams taken per poll round before the running flag is looked at again.
constexpr int datagramsPerRound = 64;
// How long a reader the engine has no room for leaves its socket before it looks again.
constexpr int holdOffMs = 5;

std::string tagFor(const std::string& name)
{
    std::string tag = "udp." + name;
    if (tag.size() > 255) {
        tag.resize(255);
    }
    return tag;
}

// Gives 100 to 1599 ms. The random part spreads out the retries of streamers that lost their
// sockets at the same moment.
std::int64_t retryPauseMs()
{
    return static_cast<std::int64_t>(Crypto::randomUint32() % setupPauseStepMs) + pauseStepMs;
}

} // namespace

// The tag is made from the member name, not from the parameter, so name has to be declared before
// tag in the class. The receiver is called from the reader thread and has to stay alive until stop
// has joined it.
SharedKeyUdpStreamer::SharedKeyUdpStreamer(const std::string& streamerName, IPacketReceiver* receiver,
                                           std::uint64_t receiverContext, IClock* monotonicClock)
    : name(streamerName.empty() ? "?" : streamerName), tag(tagFor(name)), owner(receiver), context(receiverContext),
      clock(monotonicClock != nullptr ? *monotonicClock : SystemClock::instance()),
      debug(Utils::getEnvBool("VTQ_DEBUG_UDP_STREAMER_IN_RELEASE", false))
{
}

SharedKeyUdpStreamer::~SharedKeyUdpStreamer()
{
    stop();
}

std::int64_t SharedKeyUdpStreamer::now() const
{
    return clock.nowMs();
}

// Undoes what start has set up so far and returns false, so that start can return its result
// directly.
bool SharedKeyUdpStreamer::fail(const char* text)
{
    // Copied first, because start also passes failureText.c_str(), and the assignment below would
    // then read from the string it is changing.
    const std::string reason = text;
    getLogger()->f(tag.c_str(), "exception encountered in start() [%s]", reason.c_str());
    failureText = reason;
    if (wakeUpSocket >= 0) {
        ::close(wakeUpSocket);
        wakeUpSocket = -1;
    }
    releaseCrypto();
    running.store(false);
    return false;
}

// The lock keeps a producer inside buildDatagram from losing the encryptor in mid-use. The
// decryptor is used by the reader without this lock, so call this only while no reader runs:
// before start launches it or after stop has joined it. The IV table is overwritten before its
// memory is given back.
void SharedKeyUdpStreamer::releaseCrypto()
{
    std::lock_guard<std::mutex> lock(encryptMutex);
    encryptor.reset();
    decryptor.reset();
    if (ivTable) {
        OPENSSL_cleanse(ivTable.get(), ivFieldSize);
        ivTable.reset();
    }
}

// An empty password leaves encryptor and decryptor null, which the other methods take to mean
// plain datagrams. With a password, everything is built in locals and moved into the members at
// the very end, so a refusal leaves no crypto at all rather than half of it. The reason for a
// refusal is left in failureText for start to pass on.
bool SharedKeyUdpStreamer::prepareCrypto()
{
    releaseCrypto();
    if (password.empty()) {
        return true;
    }
    auto refuse = [this](const char* text) {
        getLogger()->e(tag.c_str(), "{%p} %s", self(), text);
        failureText = text;
        return false;
    };
    if (!Crypto::isValidHexPassword(password.c_str())) {
        return refuse("crypto password invalid");
    }
    int algorithm = 0;
    if (cryptoType == 1 || cryptoType == 2) {
        algorithm = Crypto::Transformer::algorithmAes256Cbc;
    } else if (cryptoType == 3 || cryptoType == 4) {
        algorithm = Crypto::Transformer::algorithmChaCha20;
    } else {
        return refuse("crypto type invalid");
    }
    // The hex rule every peer applies to these texts: ':'-separated ones decode as the server does.
    std::vector<std::uint8_t> passwordBytes;
    if (Crypto::decodeHexPasswordBytes(password.c_str(), passwordBytes) == 0) {
        return refuse("crypto key size invalid");
    }
    std::uint8_t key[32];
    const int keyLength =
        Crypto::deriveKeyFromPassword(passwordBytes.data(), static_cast<std::uint32_t>(passwordBytes.size()), key);
    // Wiped before the result is looked at, so the decoded password is gone on the failure path
    // too.
    OPENSSL_cleanse(passwordBytes.data(), passwordBytes.size());
    if (keyLength != 32) {
        return refuse("PBKDF2 algorithm failed");
    }
    getLogger()->d(tag.c_str(), "{%p} crypto set", self());

    std::unique_ptr<std::uint8_t[]> table;
    // An IV offset indexes the first half of the table; a half under one IV would fail every datagram.
    const bool tableWanted = ivFieldSize != 0;
    // With half a table at least as long as one IV, an IV begun at the last offset of the first
    // half still ends inside the table.
    if (tableWanted && ivFieldSize / 2 < Crypto::Transformer::ivSize) {
        OPENSSL_cleanse(key, sizeof key);
        return refuse("crypto IV table size invalid");
    }
    if (tableWanted && !Crypto::createRandomBytesFromPassphrase(key, sizeof key, ivFieldSize, table)) {
        OPENSSL_cleanse(key, sizeof key);
        return refuse("crypto IV table failed");
    }
    std::unique_ptr<Crypto::Transformer> newEncryption(newEncryptor(algorithm, key, 256));
    std::unique_ptr<Crypto::Transformer> newDecryption(newDecryptor(algorithm, key, 256));
    // The key may go only now, after both transformers have been made from it.
    OPENSSL_cleanse(key, sizeof key);
    if (!newEncryption || newEncryption->direction() == Crypto::Transformer::directionNone) {
        return refuse("failed to create an encryptor");
    }
    if (!newDecryption || newDecryption->direction() == Crypto::Transformer::directionNone) {
        return refuse("failed to create a decryptor");
    }
    if (debug) {
        // The password itself never goes to the log.
        getLogger()->i(tag.c_str(), "{%p} using udp streaming master pwd=<set>, ivBytes=%u", self(),
                       static_cast<unsigned>(ivFieldSize));
    }
    if (table) {
        newEncryption->setIvTable(table.get(), ivFieldSize / 2);
        newDecryption->setIvTable(table.get(), ivFieldSize / 2);
    }
    std::lock_guard<std::mutex> lock(encryptMutex);
    ivTable = std::move(table);
    encryptor = std::move(newEncryption);
    decryptor = std::move(newDecryption);
    return true;
}

// Returns true at once when already running. Otherwise the destination, the wake-up socket and the
// keys have to be ready before the thread is launched, because the reader uses them without a
// lock.
bool SharedKeyUdpStreamer::start()
{
    if (running.load()) {
        return true;
    }
    getLogger()->d(tag.c_str(), "starting rx=???????:%d, tx=%s:%d", localPort, destinationAddress.c_str(),
                   destinationPort);
    failureText.clear();
    // A length of 0 stands for no destination: readerThread then starts no sender, and
    // processDatagram does not compare the peer.
    destinationLength = 0;
    lastRxTimestamp.store(0);
    if (!destinationAddress.empty() && destinationPort > 0) {
        const int length = Utils::resolveAddress(destinationAddress.c_str(), destinationPort, &destination, familyHint);
        if (length <= 0) {
            return fail("invalid target ip address");
        }
        destinationLength = static_cast<socklen_t>(length);
        // Traffic shaping flows do not exist here: the socket is marked with DSCP only.
        static std::once_flag qosNote;
        std::call_once(qosNote, [this] {
            getLogger()->w(tag.c_str(), "QOSCreateHandle failed - QOS will not be available for traffic shaping");
        });
    }

    wakeUpSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (wakeUpSocket < 0) {
        getLogger()->e(tag.c_str(), "cannot create wakeup socket - errno=%d", errno);
        return fail("cannot create wakeup socket");
    }
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left 0, so the system picks a free one; getsockname reads it back for the
    // connect to itself.
    if (::bind(wakeUpSocket, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) != 0) {
        return fail("bind() failed for wakeup socket");
    }
    socklen_t loopbackLength = sizeof loopback;
    if (::getsockname(wakeUpSocket, reinterpret_cast<sockaddr*>(&loopback), &loopbackLength) != 0) {
        return fail("getsockname() failed for wakeup socket");
    }
    // Connected to itself, the socket takes datagrams from itself alone: stray ones never wake the reader.
    if (::connect(wakeUpSocket, reinterpret_cast<const sockaddr*>(&loopback), loopbackLength) != 0) {
        return fail("connect() failed for wakeup socket");
    }
    if (!prepareCrypto()) {
        return fail(failureText.c_str());
    }
    wakeUpLocalPort.store(ntohs(loopback.sin_port));

    // At 0 the next counter received is accepted whatever its value. txPacketCtr is not touched
    // here, so counters sent go on rising across a restart, as a peer that checks them the way
    // processDatagram does requires.
    rxPacketCtr.store(0);
    pauseMs = 0;
    pauseSetting = 0;
    // Set before the thread exists, since readerThread ends at once when it finds running false.
    running.store(true);
    std::promise<void> started;
    std::future<void> startedFuture = started.get_future();
    // The lambda refers to the promise on this stack, so start may not return before set_value has
    // been called; the wait below sees to that.
    reader = std::thread([this, &started] {
        platformSetThreadName("skus");
        getLogger()->d(tag.c_str(), "{%p} starting reader", self());
        // Cleared before start is let go, so its caller cannot see a connected state left from an
        // earlier run.
        connected.store(false);
        started.set_value();
        readerThread();
    });
    startedFuture.wait();
    return true;
}

bool SharedKeyUdpStreamer::stop()
{
    return stop(CloseBound::finishDeadline());
}

// The order carries the teardown: flush while the sender still runs, clear running, wake the
// reader, join it, and only then close the sockets, discard the rest and release the keys. It may
// not be called from an owner callback on the reader thread, which would have to join itself.
bool SharedKeyUdpStreamer::stop(const CloseBound::Deadline& flushUntil)
{
    // Never started, failed in start or stopped before. A thread that has ended still has to be
    // joined, because destroying a joinable std::thread terminates the program.
    if (!running.load()) {
        if (reader.joinable()) {
            reader.join();
        }
        if (wakeUpSocket >= 0) {
            ::close(wakeUpSocket);
            wakeUpSocket = -1;
        }
        return true;
    }
    flushQueued(flushUntil);
    {
        // Cleared under the mutex of the pause, so the reader cannot find running true and then
        // miss the notification just before it goes to sleep.
        std::lock_guard<std::mutex> lock(pauseMutex);
        running.store(false);
    }
    pauseWake.notify_all();
    {
        // Only shut down: the reader may be inside poll on it; it is closed after the join.
        std::lock_guard<std::mutex> lock(socketMutex);
        if (dataSocket >= 0) {
            ::shutdown(dataSocket, SHUT_RDWR);
        }
    }
    // Ends the poll in readLoop. It also covers a data socket the reader opened just after the
    // shutdown above, since the datagram waits in the wake-up socket until it is polled. The
    // socket is connected to itself, so send needs no address, and the content does not matter.
    if (wakeUpSocket >= 0) {
        unsigned char kill[32];
        std::memset(kill, 'A', sizeof kill);
        if (::send(wakeUpSocket, kill, sizeof kill, MSG_NOSIGNAL) <= 0) {
            getLogger()->e(tag.c_str(), "sendto failed for wakeup socket");
        } else {
            getLogger()->d(tag.c_str(), "sent kill packet");
        }
    }
    if (reader.joinable()) {
        reader.join();
    }
    // The reader leaves its last socket open when it ends. After the join neither it nor the
    // sender can still be using the descriptor.
    closeDataSocket();
    // Queued while no sender ran: nothing else gives these back.
    discardQueued("as the side path stops");
    releaseCrypto();
    if (wakeUpSocket >= 0) {
        ::close(wakeUpSocket);
        wakeUpSocket = -1;
    }
    wakeUpLocalPort.store(0);
    return true;
}

// One pass of the loop is one connection: clear away the last one, pause if asked to, open the
// socket, start the sender and read until the socket fails or stop is called. Clearing away at the
// top lets the continue after a failed open go through it as well. The pause comes from readLoop
// for a failed socket and from pauseSetting for a failed open.
void SharedKeyUdpStreamer::readerThread()
{
    while (running.load()) {
        lastRxTimestamp.store(0);
        closeDataSocket();
        stopSender();
        if (pauseMs > 0) {
            getLogger()->d(tag.c_str(), "{%p} pause for %ld before connection", self(), static_cast<long>(pauseMs));
            std::unique_lock<std::mutex> lock(pauseMutex);
            // Slept in steps of 100 ms, each taken off pauseMs, so 1500 ms is 15 steps; stop cuts
            // the current step short through pauseWake.
            while (pauseMs > 0 && running.load()) {
                pauseWake.wait_for(lock, std::chrono::milliseconds(pauseStepMs), [this] { return !running.load(); });
                pauseMs -= pauseStepMs;
            }
        }
        if (!running.load()) {
            break;
        }
        getLogger()->d(tag.c_str(), "{%p} trying connection", self());
        if (!openDataSocket()) {
            // Failed opens in a row pause for 1500, 3000, 4500 ms and so on up to 30000; one
            // successful open sets the row back to 0.
            pauseSetting = std::min(pauseSetting + setupPauseStepMs, setupPauseMaximumMs);
            pauseMs = pauseSetting;
            continue;
        }
        pauseMs = 0;
        pauseSetting = 0;
        if (destinationLength > 0) {
            startSender();
            // Datagrams can be lost, so several probes go out at once: a single answer is enough
            // to show that the peer is there.
            for (int i = 0; i < probesAfterConnect; ++i) {
                sendKeepaliveProbe();
            }
        }
        readLoop();
        stopSender();
        // Testing and clearing in one step makes the owner hear of a disconnect only when
        // connected was set, and keeps the same check after the loop from telling it twice.
        if (connected.exchange(false) && owner != nullptr) {
            owner->onPacketReceiverDisconnected(context);
        }
    }
    stopSender();
    if (connected.exchange(false) && owner != nullptr) {
        owner->onPacketReceiverDisconnected(context);
    }
    getLogger()->d(tag.c_str(), "{%p} done", self());
}

// Works on a local descriptor and puts it into dataSocket only once it is bound and connected, so
// neither stop nor the sender ever sees a half-made socket. On failure dataSocket stays -1 and
// readerThread chooses the pause.
bool SharedKeyUdpStreamer::openDataSocket()
{
    const int family = Utils::addressFamilyOf(destinationAddress.c_str());
    if (family < 0) {
        getLogger()->e(tag.c_str(), "{%p} invalid ip address family '%s'", self(), destinationAddress.c_str());
        return false;
    }
    const int fd = ::socket(Utils::toNativeFamily(family), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        getLogger()->e(tag.c_str(), "{%p} socket(RX) failed, errno=%d", self(), errno);
        return false;
    }
    auto refuse = [fd](int) {
        ::close(fd);
        return false;
    };
    if (!Utils::setSocketReuseAddress(fd, true)) {
        getLogger()->w(tag.c_str(), "{%p} setsockopt(SO_REUSEADDR) failed, errno=%d", self(), errno);
    }
    Utils::setSocketTtl(fd, ttl);
    // What the system drops unread (the reader behind a burst from the server) is counted and said.
    SocketDropCount::enable(fd);
    dataDrops = SocketDropCount();
    sockaddr_storage local{};
    socklen_t localLength = 0;
    if (family == Utils::addressFamilyIpv4) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&local);
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_ANY);
        v4->sin_port = htons(static_cast<std::uint16_t>(localPort));
        localLength = sizeof(sockaddr_in);
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&local);
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_any;
        v6->sin6_port = htons(static_cast<std::uint16_t>(localPort));
        localLength = sizeof(sockaddr_in6);
    }
    // Port 0 lets the system choose. The range is tested on the int because the 16-bit cast above
    // would have turned 65536 into 0 and bound some other port without a word.
    if (localPort < 0 || localPort > 65535 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), localLength) != 0) {
        getLogger()->w(tag.c_str(), "{%p} bind(RX) failed, errno=%d", self(), errno);
        return refuse(0);
    }
    // Fixes the peer in the kernel, which then filters out other senders and reports ICMP errors
    // on this socket; readLoop and senderThread both expect such reports.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&destination), destinationLength) != 0) {
        getLogger()->e(tag.c_str(), "{%p} connect failed, errno=%d", self(), errno);
        return refuse(0);
    }
    Utils::setSocketTransmitPriority(fd, priority, nullptr, 0, reinterpret_cast<const sockaddr*>(&destination));
    localLength = sizeof local;
    // Read back because the system may have chosen the port. If this fails, boundLocalPort keeps
    // the 0 that closeDataSocket stored.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0) {
        boundLocalPort.store(ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                                              : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port));
    }
    std::lock_guard<std::mutex> lock(socketMutex);
    dataSocket = fd;
    return true;
}

// The descriptor is taken out under the lock that stop holds for its shutdown, and closed
// afterwards. stop therefore finds either the open socket or -1, never a number that was closed
// and given to something else.
void SharedKeyUdpStreamer::closeDataSocket()
{
    int fd = -1;
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        fd = dataSocket;
        dataSocket = -1;
    }
    if (fd >= 0) {
        // What the system dropped after the last datagram read no stamp tells any more. The reader
        // has ended or is this thread: the count is its own.
        if (dataDrops.noteSystemCount(fd)) {
            if (const std::uint32_t lost = dataDrops.take(); lost != 0 && owner != nullptr) {
                owner->onPacketReceiverDatagramsLost(context, lost);
            }
        }
        ::close(fd);
    }
    dataDrops = SocketDropCount();
    boundLocalPort.store(0);
}

// Reads until the socket is empty, so that one wake-up does not leave poll returning at once again
// and again.
void SharedKeyUdpStreamer::drainWakeUp()
{
    unsigned char scratch[64];
    while (::recv(wakeUpSocket, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {}
}

// Each round polls both sockets, asks the owner how much room it has and reads at most that many
// datagrams. The result is false on every way out; what tells readerThread how to go on is
// pauseMs, which is set when the socket failed and left alone when stop ended the loop.
bool SharedKeyUdpStreamer::readLoop()
{
    pollfd fds[2] = {{dataSocket, POLLIN, 0}, {wakeUpSocket, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, readWaitMs);
        rounds.fetch_add(1, std::memory_order_relaxed);
        // Looked at before the poll results: the shutdown done by stop makes the data socket ready
        // too and must not be taken for a failure.
        if (!running.load()) {
            getLogger()->d(tag.c_str(), "{%p} not running - exiting read loop", self());
            return false;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            getLogger()->d(tag.c_str(), "{%p} select() failed - exiting read loop, errno=%lu", self(),
                           static_cast<unsigned long>(errno));
            pauseMs = retryPauseMs();
            return false;
        }
        if (ready == 0) {
            getLogger()->d(tag.c_str(), "select() timeout");
            continue;
        }
        if (fds[1].revents != 0) {
            drainWakeUp();
        }
        if ((fds[0].revents & POLLNVAL) != 0) {
            getLogger()->d(tag.c_str(), "{%p} socket exception - exiting read loop", self());
            pauseMs = retryPauseMs();
            return false;
        }
        // POLLERR and POLLHUP go on to the read as well, because the read takes the pending error
        // off the socket and tells which one it is.
        if ((fds[0].revents & (POLLIN | POLLERR | POLLHUP)) == 0) {
            continue;
        }
        const int room = owner == nullptr
                             ? datagramsPerRound
                             : static_cast<int>(std::min<std::size_t>(
                                 owner->onPacketReceiverRoom(context, datagramsPerRound), datagramsPerRound));
        if (room == 0) {
            // The engine is behind: the datagrams wait in the socket, and the next look comes after
            // a short pause (or a stop) rather than at once on a socket that stays readable.
            pollfd wake = fds[1];
            if (::poll(&wake, 1, holdOffMs) > 0) {
                drainWakeUp();
            }
            continue;
        }
        // The owner took buffers for the round's datagrams before it: what the round leaves
        // unused goes back at its end, however it ends.
        struct RoundEnd {
            IPacketReceiver* owner;
            ~RoundEnd()
            {
                if (owner != nullptr) {
                    owner->onPacketReceiverRoundEnd();
                }
            }
        } roundEnd{owner};
        // Empty datagrams and reported errors use up a turn as well, so a flood of them cannot
        // hold the loop past its round. Testing running each time lets a stop through on a busy
        // socket.
        for (int i = 0; i < room && running.load(); ++i) {
            sockaddr_storage sender{};
            std::uint32_t dropStamp = 0;
            const int n = Utils::recvFromWithDestination(dataSocket, receiveBuffer, sizeof receiveBuffer, MSG_DONTWAIT,
                                                         &sender, nullptr, &dropStamp);
            dataDrops.note(dropStamp);
            if (n == 0) {
                // Any host can send these, as many as it likes: the line is throttled with the short ones'.
                if (const char* note = shortLines.admit(now())) {
                    getLogger()->d(tag.c_str(), "{%p} ignoring zero-length datagram%s", self(), note);
                }
                continue;
            }
            if (n < 0) {
                // Kept at once, as the owner callback and the logger below may change errno.
                const int error = errno;
                if ((error == EAGAIN || error == EWOULDBLOCK) && owner != nullptr) {
                    // Read empty: whatever comes next arrived after this round began.
                    owner->onPacketReceiverDrained(context);
                }
                if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
                    break;
                }
                if (Utils::isEarlierDatagramError(error)) {
                    // The socket is connected: this is the report of an ICMP error for a datagram
                    // it sent (the server's port closed a moment), taken off the socket by this
                    // read. Nothing was read and nothing is wrong with the socket.
                    if (const char* note = refusalLines.admit(now())) {
                        getLogger()->w(tag.c_str(),
                                       "{%p} the server reported an earlier datagram undelivered, err=%d%s", self(),
                                       error, note);
                    }
                    continue;
                }
                if (error == EMSGSIZE) {
                    // Longer than any datagram of ours: dropped, the connection stays.
                    if (const char* note = oversizeLines.admit(now())) {
                        getLogger()->w(tag.c_str(), "{%p} oversized datagram dropped%s", self(), note);
                    }
                    continue;
                }
                getLogger()->d(tag.c_str(), "{%p} recv failed bytesRead=%zd err=%d", self(), static_cast<ssize_t>(n),
                               error);
                pauseMs = retryPauseMs();
                return false;
            }
            processDatagram(receiveBuffer, static_cast<std::size_t>(n), &sender);
        }
        // Losses are gathered over the round and told in one call, after the datagrams that were
        // read.
        if (const std::uint32_t lost = dataDrops.take(); lost != 0 && owner != nullptr) {
            owner->onPacketReceiverDatagramsLost(context, lost);
        }
    }
}

// Compares address and port with the resolved destination. For IPv6 the scope counts too, because
// the same link-local address can exist on several interfaces.
bool SharedKeyUdpStreamer::senderMatches(const sockaddr_storage& sender) const
{
    if (sender.ss_family != destination.ss_family) {
        return false;
    }
    if (sender.ss_family == AF_INET) {
        const auto& a = reinterpret_cast<const sockaddr_in&>(sender);
        const auto& b = reinterpret_cast<const sockaddr_in&>(destination);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (sender.ss_family == AF_INET6) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(sender);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(destination);
        return a.sin6_port == b.sin6_port && a.sin6_scope_id == b.sin6_scope_id
               && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
}

// Runs the checks in order and drops the datagram at the first one it fails, with a throttled log
// line for most of them, so a flood of bad datagrams cannot flood the log. Only a datagram that
// passed them all moves the counter and the receive time. It works in decryptBlock without a lock,
// so two calls may not overlap. A null sender skips the peer check.
void SharedKeyUdpStreamer::processDatagram(const unsigned char* bytes, std::size_t length,
                                           const sockaddr_storage* sender)
{
    if (bytes == nullptr && length > 0) {
        return;
    }
    const std::int64_t arrival = now();
    const auto bytesRead = static_cast<ssize_t>(length);
    if (sender != nullptr && destinationLength > 0 && !senderMatches(*sender)) {
        if (const char* note = peerLines.admit(arrival)) {
            getLogger()->d(tag.c_str(),
                           "{%p} ignoring datagram from unexpected peer (expected configured destination)%s", self(),
                           note);
        }
        return;
    }
    if (debug) {
        getLogger()->d(tag.c_str(), "{%p} read %zd bytes", self(), bytesRead);
    }
    const bool encrypted = decryptor != nullptr;
    const unsigned char* plain = bytes;
    std::size_t plainLength = length;
    std::size_t headerSize = plainHeaderSize;
    if (encrypted) {
        headerSize = encryptedHeaderSize;
        if (length < encryptedHeaderSize + 2) {
            if (const char* note = shortLines.admit(arrival)) {
                getLogger()->e(tag.c_str(), "bytesRead=%zd but not sufficient%s", bytesRead, note);
            }
            return;
        }
        // Grows to fit the longest datagram seen and is then kept, so most datagrams need no
        // allocation.
        if (decryptBlock.size() < length + 32) {
            decryptBlock.resize(length + 32);
        }
        plainLength = decryptor->process(bytes, length, 0, decryptBlock.data());
        if (plainLength == 0) {
            if (const char* note = decryptLines.admit(arrival)) {
                getLogger()->e(tag.c_str(), "decryption failure%s", note);
            }
            return;
        }
        plain = decryptBlock.data();
    }
    // Tested on the decrypted length, because the fixed offsets read below lie in the plain text:
    // version at 0, op at 1, session at 3 and, when encrypted, the counter at 11.
    if (plainLength < headerSize) {
        if (const char* note = shortLines.admit(arrival)) {
            getLogger()->e(tag.c_str(), "bytesRead=%zd but not sufficient%s", bytesRead, note);
        }
        return;
    }
    const int version = plain[0];
    const int op = plain[2];
    const std::uint64_t session = Utils::readBigEndian64(plain + 3);
    if (version != 1) {
        if (const char* note = versionLines.admit(arrival)) {
            getLogger()->e(tag.c_str(), "bytesRead=%zd but unsupported version %d%s", bytesRead, version, note);
        }
        return;
    }
    // The session first: another session's counters must not move ours.
    if (session != sessionId) {
        if (const char* note = sessionLines.admit(arrival)) {
            getLogger()->e(tag.c_str(), "received session %llu does not match active session %llu%s",
                           static_cast<unsigned long long>(session), static_cast<unsigned long long>(sessionId), note);
        }
        return;
    }
    if (encrypted) {
        const auto counter = Utils::readBigEndian32(plain + 11);
        const std::uint32_t last = rxPacketCtr.load();
        // 0 means that nothing was accepted since start, so the first counter is taken as it comes
        // and becomes the base for the next.
        if (last != 0) {
            // The sender skips 0 when its counter wraps, so 1 follows 0xFFFFFFFF at a distance of 1.
            const std::uint32_t distance = counter > last ? counter - last : counter - last - 1;
            // Distances wrap at 32 bits. After 100, counter 101 is at distance 1 and passes, while
            // 99 gives 0xFFFFFFFE and is refused as late. Only the newest counter is remembered,
            // so a datagram merely overtaken on its way is refused as well.
            if (counter == 0 || counter == last || distance > 0x7FFFFFFFu) {
                if (const char* note = replayLines.admit(arrival)) {
                    getLogger()->e(tag.c_str(), "bytesRead=%zd duplicate/replayed or late packet ctr=%u lastCtr=%u%s",
                                   bytesRead, counter, last, note);
                }
                return;
            }
            // A jump is logged but still accepted: after 100, counter 125 brings the warning and
            // becomes the new base.
            if (distance >= replayWindowWarning) {
                if (const char* note = resyncLines.admit(arrival)) {
                    getLogger()->w(tag.c_str(),
                                   "SKU UDP ctr resync bytesRead=%zd lastCtr=%u newCtr=%u (gap loss or spoof)%s",
                                   bytesRead, last, counter, note);
                }
            }
        }
        rxPacketCtr.store(counter);
    }

    // A receive time of 0 marks the first accepted datagram since the socket was opened. The owner
    // is told before it gets that datagram's payload, and the time is stored afterwards, so later
    // datagrams do not come back here.
    if (lastRxTimestamp.load() == 0 && !connected.exchange(true) && owner != nullptr) {
        owner->onPacketReceiverConnected(context);
    }
    lastRxTimestamp.store(arrival);
    // Points into decryptBlock or the caller's bytes, both of which are reused for the next
    // datagram, so the owner has to copy the payload while it allocates the buffer.
    const unsigned char* payload = plain + headerSize;
    const std::size_t payloadLength = plainLength - headerSize;
    switch (op) {
    case opData: {
        ReferencedBuffer* buffer =
            owner != nullptr ? owner->onPacketReceiverAllocateReferencedBuffer(context, payload, payloadLength)
                             : nullptr;
        if (buffer == nullptr) {
            if (const char* note = allocationLines.admit(arrival)) {
                getLogger()->e(tag.c_str(), "{%p} onPacketReceiverAllocateReferencedBuffer failed%s", self(), note);
            }
            return;
        }
        sockaddr_storage from{};
        if (sender != nullptr) {
            from = *sender;
        }
        // The whole storage is appended whatever the address family, so the attachment has one
        // fixed size; it is all zero when the sender is not known.
        buffer->attachment.append(reinterpret_cast<const unsigned char*>(&from), sizeof from);
        // From here on the buffer is the owner's; it is not released here.
        owner->onPacketReceived(context, buffer);
        return;
    }
    case opKeepaliveResponse: {
        if (payloadLength != 8) {
            return;
        }
        std::int64_t sent = 0;
        // Read in this machine's own byte order, as sendKeepaliveProbe wrote it, so the figure
        // holds only when the peer returns the 8 bytes unchanged.
        std::memcpy(&sent, payload, sizeof sent);
        // The peer wrote "sent": any value at all, so the difference wraps rather than overflows.
        const auto roundTrip =
            static_cast<long long>(static_cast<std::uint64_t>(arrival) - static_cast<std::uint64_t>(sent));
        getLogger()->d(tag.c_str(), "keepalive response RTT ~%lld ms", roundTrip);
        // The first datagram since the socket opened has set connected above, so finding it false
        // here means that performHouseKeeping cleared it during a silence.
        if (!connected.exchange(true)) {
            getLogger()->d(tag.c_str(), "keepalive probe OK; restoring internal connected state");
        }
        return;
    }
    default:
        if (const char* note = opLines.admit(arrival)) {
            getLogger()->e(tag.c_str(), "invalid op %d from session=%llu%s", op,
                           static_cast<unsigned long long>(session), note);
        }
        return;
    }
}

// Goes from 0xFFFFFFFF to 1 because a receiver takes 0 to mean no counter yet. A failed exchange
// reloads current, so the loop works out next again and no two callers get the same value.
std::uint32_t SharedKeyUdpStreamer::nextTxCounter()
{
    std::uint32_t current = txPacketCtr.load();
    std::uint32_t next = 0;
    do {
        next = current == 0xFFFFFFFFu ? 1 : current + 1;
    } while (!txPacketCtr.compare_exchange_weak(current, next));
    return next;
}

// Lays out version, op, session and counter big-endian at offsets 0, 1, 3 and 11. The encrypted
// form uses up a counter, so it has to be written under encryptMutex; otherwise a later counter
// could be queued first and the peer would refuse the earlier one.
void SharedKeyUdpStreamer::writeHeader(unsigned char* header, std::uint16_t op, bool encrypted)
{
    header[0] = 1;
    Utils::writeBigEndian16(header + 1, op);
    Utils::writeBigEndian64(header + 3, sessionId);
    if (encrypted) {
        Utils::writeBigEndian32(header + 11, nextTxCounter());
    }
}

// The payload is copied into a datagram of its own, so the buffer and its reference stay with the
// caller.
void SharedKeyUdpStreamer::enqueue(ReferencedBuffer* buffer)
{
    enqueueWithHeader(buffer, nullptr);
}

void SharedKeyUdpStreamer::enqueueWithHeader(ReferencedBuffer* buffer, const unsigned char* header)
{
    buildDatagram(buffer, header, opData);
}

// Turns one payload into one queued datagram; a null buffer gives a header alone. A header passed
// in is used as it stands: op is then ignored, no counter is taken, and it has to hold
// encryptedHeaderSize bytes with a password set, plainHeaderSize without. When the streamer is not
// running, the payload is dropped without a word, and a failed encryption or allocation is only
// logged, so callers learn nothing of either.
void SharedKeyUdpStreamer::buildDatagram(ReferencedBuffer* buffer, const unsigned char* header, std::uint16_t op)
{
    if (!running.load()) {
        return;
    }
    const unsigned char* payload = buffer != nullptr ? buffer->data() : nullptr;
    const std::size_t payloadLength = buffer != nullptr ? buffer->size() : 0;
    // The counter step, the encryption and the queueing happen together, so counters leave in order.
    std::lock_guard<std::mutex> lock(encryptMutex);
    ReferencedBuffer* datagram = nullptr;
    if (encryptor) {
        unsigned char plainHeader[encryptedHeaderSize];
        if (header != nullptr) {
            std::memcpy(plainHeader, header, sizeof plainHeader);
        } else {
            writeHeader(plainHeader, op, true);
        }
        if (encryptBlock.size() < payloadLength + 47) {
            encryptBlock.resize(payloadLength + 47);
        }
        // Two sources spare joining header and payload first. An empty payload is left out
        // altogether, as its pointer may be null.
        const Crypto::Transformer::Source sources[2] = {{plainHeader, static_cast<std::uint32_t>(encryptedHeaderSize)},
                                                        {payload, static_cast<std::uint32_t>(payloadLength)}};
        const std::size_t length = encryptor->encryptSources(sources, payloadLength > 0 ? 2 : 1, encryptBlock.data());
        // The counter written into this header is gone with it. The peer sees a gap of one, which
        // a check like the one in processDatagram lets pass.
        if (length == 0) {
            getLogger()->w(tag.c_str(), "{%p} encryption failure - discarding a packet", self());
            return;
        }
        datagram = pool.get(encryptBlock.data(), length);
    } else {
        datagram = pool.get(nullptr, plainHeaderSize + payloadLength);
        if (datagram != nullptr) {
            if (header != nullptr) {
                std::memcpy(datagram->data(), header, plainHeaderSize);
            } else {
                writeHeader(datagram->data(), op, false);
            }
            if (payloadLength > 0) {
                std::memcpy(datagram->data() + plainHeaderSize, payload, payloadLength);
            }
        }
    }
    if (datagram == nullptr) {
        getLogger()->w(tag.c_str(), "{%p} outbound buffer allocation failure - discarding a packet", self());
        return;
    }
    // Still under encryptMutex, with queueMutex taken inside it, so no code may take the two locks
    // in the opposite order.
    queueDatagram(datagram);
}

// Takes over the caller's reference. Each datagram raises taken once here and settled once
// wherever it ends, be it sent, pushed out, refused or discarded; flushQueued relies on the two
// meeting. What is dropped is held in a local and released after the lock is given back.
void SharedKeyUdpStreamer::queueDatagram(ReferencedBuffer* datagram)
{
    RefPtr<ReferencedBuffer> dropped;
    const char* note = nullptr;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        counts->taken.fetch_add(1, std::memory_order_relaxed);
        if (!running.load()) {
            // Built as the stop discarded the queue: nothing would ever send or release it.
            counts->discarded.fetch_add(1, std::memory_order_release);
            // Raised after discarded, so whoever reads the settled count with acquire also sees
            // the discards that belong to it.
            counts->settled.fetch_add(1, std::memory_order_release);
            dropped = RefPtr<ReferencedBuffer>::adopt(datagram);
            datagram = nullptr;
        } else {
            queue.push_back(RefPtr<ReferencedBuffer>::adopt(datagram));
        }
        // The oldest datagram makes way, not the new one. One goes in and at most one comes out,
        // so the queue never stays above maximumQueued.
        if (queue.size() > maximumQueued) {
            counts->discarded.fetch_add(1, std::memory_order_release);
            counts->settled.fetch_add(1, std::memory_order_release);
            dropped = std::move(queue.front());
            queue.pop_front();
            note = overflowLines.admit(now());
            if (note != nullptr) {
                getLogger()->w(tag.c_str(), "{%p} queue overflowing - discarding a packet%s", self(), note);
            }
        }
    }
    dropped.reset();
    senderWake.notify_one();
}

// A stopped streamer counts as empty, so nobody waits for it in vain. The datagram in the sender's
// hands has already left the queue, so empty does not mean that everything was sent.
bool SharedKeyUdpStreamer::isQueueEmpty()
{
    if (!running.load()) {
        return true;
    }
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.empty();
}

std::size_t SharedKeyUdpStreamer::queuedCount()
{
    std::lock_guard<std::mutex> lock(queueMutex);
    return queue.size();
}

// The flag has to be set before the thread is made, or the sender would find it false and end at
// once.
void SharedKeyUdpStreamer::startSender()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        senderRunning.store(true);
    }
    sender = std::thread(&SharedKeyUdpStreamer::senderThread, this);
    senderWake.notify_all();
}

// The flag is cleared under queueMutex, so the sender cannot test it and then miss the
// notification before it waits. Without a sender this does nothing more, which is why readerThread
// can call it on every path.
void SharedKeyUdpStreamer::stopSender()
{
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        senderRunning.store(false);
    }
    senderWake.notify_all();
    if (sender.joinable()) {
        sender.join();
    }
}

// Takes one datagram at a time and sends it outside the lock, so producers are not held up by the
// socket. dataSocket is read without socketMutex because it is set before this thread starts and
// closed only after it has been joined.
void SharedKeyUdpStreamer::senderThread()
{
    platformSetThreadName("udpSocketSender");
    getLogger()->d(tag.c_str(), "{%p} starting sender", self());
    for (;;) {
        RefPtr<ReferencedBuffer> datagram;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            senderWake.wait(lock, [this] { return !running.load() || !senderRunning.load() || !queue.empty(); });
            if (!running.load() || !senderRunning.load()) {
                break;
            }
            datagram = std::move(queue.front());
            queue.pop_front();
        }
        const std::size_t size = datagram->size();
        OutboundGate::pass();
        // The socket is connected: an ICMP error for an earlier datagram (the server's port closed
        // while it restarts) fails the next send, which then goes once more.
        int earlierError = 0;
        const ssize_t sent = Utils::sendDatagram(dataSocket, datagram->data(), size, nullptr, 0, earlierError);
        // Saved before the buffer is released, which may change errno.
        const int error = sent < 0 ? errno : 0;
        // Let go before settled is raised, so when flushQueued sees the datagram settled, the
        // sender no longer holds it.
        datagram.reset();
        // A failed send gives -1 and so counts as discarded too; the datagram is not queued again.
        if (sent < static_cast<ssize_t>(size)) {
            counts->discarded.fetch_add(1, std::memory_order_release);
        }
        counts->settled.fetch_add(1, std::memory_order_release);
        if (debug) {
            getLogger()->d(tag.c_str(), "{%p} internalSend(ReferencedBuffer sizeToSend=%zd, bytesSent=%zd, err=%d)",
                           self(), static_cast<ssize_t>(size), sent, error);
        }
        if (earlierError != 0) {
            if (const char* note = earlierReportLines.admit(now())) {
                getLogger()->w(tag.c_str(), "{%p} the server reported an earlier datagram undelivered, err=%d%s",
                               self(), earlierError, note);
            }
        }
        if (sent < static_cast<ssize_t>(size)) {
            failedSends.fetch_add(1, std::memory_order_relaxed);
            if (const char* note = sendLines.admit(now())) {
                getLogger()->w(tag.c_str(), "{%p} internalSend[ReferencedBuffer-2] failed, err=%d%s", self(), error,
                               note);
            }
        }
    }
    // Datagrams left over when the loop was told to end are given up here, so they do not go out
    // late on the next connection.
    discardQueued("as the sender ended");
    getLogger()->d(tag.c_str(), "{%p} sender ended", self());
}

// Waits for the datagrams taken before the call, not for an empty queue, so producers that go on
// adding cannot prolong it: with 120 taken and 115 settled it waits for 120. Datagrams leave from
// the front, so later ones are not settled ahead of these. It ends early at the deadline or when
// no sender runs.
void SharedKeyUdpStreamer::flushQueued(const CloseBound::Deadline& until)
{
    std::uint64_t mark = 0;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        mark = counts->taken.load(std::memory_order_relaxed);
    }
    (void)CloseBound::waitUntil(
        [&] { return !senderRunning.load() || counts->settled.load(std::memory_order_acquire) >= mark; }, until);
}

// The queue is swapped out under the lock and released outside it, so producers and the sender do
// not wait while the buffers are given back.
void SharedKeyUdpStreamer::discardQueued(const char* why)
{
    std::deque<RefPtr<ReferencedBuffer>> left;
    {
        std::lock_guard<std::mutex> lock(queueMutex);
        left.swap(queue);
    }
    if (left.empty()) {
        return;
    }
    counts->discarded.fetch_add(left.size(), std::memory_order_release);
    counts->settled.fetch_add(left.size(), std::memory_order_release);
    CloseBound::countDiscarded(left.size());
    getLogger()->w(tag.c_str(), "{%p} %zu queued datagrams discarded unsent %s", self(), left.size(), why);
    left.clear();
}

// The payload is the time of sending, which processDatagram subtracts from the arrival time when
// the answer brings it back. Without a sender the probe would only sit in the queue, so none is
// made.
void SharedKeyUdpStreamer::sendKeepaliveProbe()
{
    if (!senderRunning.load()) {
        return;
    }
    const std::int64_t timestamp = now();
    if (debug) {
        getLogger()->d(tag.c_str(), "sending keepalive probe (ts=%llu)", static_cast<unsigned long long>(timestamp));
    }
    ReferencedBuffer* probe = pool.get(&timestamp, sizeof timestamp);
    if (probe == nullptr) {
        getLogger()->w(tag.c_str(), "{%p} keepalive buffer allocation failed", self());
        return;
    }
    // The counter is taken inside the build, so probes and data leave in counter order.
    buildDatagram(probe, nullptr, opKeepaliveProbe);
    // The build copied the bytes, so this reference is given back whether or not the probe was
    // queued.
    probe->release();
    // Noted even when the build gave the probe up, so the next one still waits a full interval.
    lastKeepaliveSent.store(now());
}

// Works from stored times alone, so it can be called at any pace: a probe goes out only when both
// the last accepted datagram and the last probe are at least one interval old. An interval of 0
// turns it off.
void SharedKeyUdpStreamer::performHouseKeeping()
{
    if (keepaliveIntervalSecs == 0) {
        return;
    }
    const std::int64_t current = now();
    const std::int64_t lastRx = lastRxTimestamp.load();
    const std::int64_t lastProbe = lastKeepaliveSent.load();
    if (debug) {
        getLogger()->d(tag.c_str(),
                       "performHouseKeeping: now=%llu, _lastRxTs=%llu, _lastKeepaliveSent=%llu, "
                       "_txPacketCtr=%u, _rxPacketCtr=%u",
                       static_cast<unsigned long long>(current), static_cast<unsigned long long>(lastRx),
                       static_cast<unsigned long long>(lastProbe), txPacketCtr.load(), rxPacketCtr.load());
    }
    // A value of 0 counts as long ago.
    const std::uint64_t sinceRx = lastRx == 0 ? UINT64_MAX : static_cast<std::uint64_t>(current - lastRx);
    const std::uint64_t sinceProbe = lastProbe == 0 ? UINT64_MAX : static_cast<std::uint64_t>(current - lastProbe);
    const std::uint64_t interval = keepaliveIntervalSecs * 1000;
    if (sinceRx < interval || sinceProbe < interval) {
        return;
    }
    // One and a quarter intervals. With 20 s the interval is 20000 and the grace 25000: a silence
    // of 22000 ms brings a probe and leaves connected set, while one of 26000 ms clears it as
    // well.
    const std::uint64_t grace = keepaliveIntervalSecs * 5000 / 4;
    if (connected.load() && sinceRx > grace) {
        getLogger()->w(tag.c_str(),
                       "no RX for %llu ms (>%llu ms incl. grace); clearing internal liveness, sending probe",
                       static_cast<unsigned long long>(sinceRx), static_cast<unsigned long long>(grace));
        connected.store(false);
    }
    sendKeepaliveProbe();
}
