// A relay-server client: one link to one relay-server cluster, shared by the groups configured for
// that cluster, reporting to its owner through ILeafNotifications and to each group through
// IStreamNotifications.
//
// Threads. Every change of the link's state runs as a task on its executor "leafQ": the groups'
// calls, the owner's housekeeping, what the connection's reader hands over and what the UDP side
// path receives. The reader (a thread of its own, started by "start") calls the hand-offs below,
// which post to "leafQ" and, for connection changes, wait. The registration monitor
// "leafRegMonitor" only posts. The UDP streamer, its creation and its deletion belong to "leafQ"
// alone, so no task ever uses a streamer another thread is deleting.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/relay/FramedMessageReader.hpp"
#include "engine/relay/IPacketBufferRoom.hpp"
#include "engine/relay/IRelayLink.hpp"
#include "engine/relay/SharedKeyUdpStreamer.hpp"
#include "engine/relay/StreamRegistrations.hpp"
#include "engine/relay/TcpSslSocketWriter.hpp"
#include "engine/relay/TransactionManager.hpp"
#include "engine/relay/WebSocketFrameParser.hpp"
#include "engine/transport/IPacketReceiver.hpp"
#include "engine/transport/ReceiveBacklog.hpp"
#include "shared/config/EnginePolicyNetworking.hpp"
#include "shared/config/Quaystone.hpp"
#include "shared/logging/LogThrottle.hpp"
#include "shared/memory/BufferPool.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"
#include "shared/net/AsyncAddressResolver.hpp"
#include "shared/net/CloseBound.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"
#include "shared/tasks/TaskExecutor.hpp"
#include "shared/text/IClock.hpp"

class ILeafNotifications;
class IRelayLink;
class SharedKeyUdpStreamer;
typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;

class Leaf : public ReferenceCountedObject, public IPacketReceiver {
public:
    // One cluster member as the link uses it: its configuration with the time-outs in force, its
    // trusted CA certificates and where to connect. The link changes the redirect and reads the
    // records of other threads' trackers only under its own lock (see Leaf's accessors).
    class QsTracker {
    public:
        struct Address {
            std::string host;
            int port = 0;
            std::string path;
            std::string additionalProtocols;
            std::uint32_t protocol = 0; // 0 TLS over TCP, 1 WebSocket over TLS, 2 QUIC
            std::uint8_t active = 0; // on the redirect record: the redirect is in force

            void clear();
        };

        QsTracker() = default;
        virtual ~QsTracker();
        QsTracker(const QsTracker&) = delete;
        QsTracker& operator=(const QsTracker&) = delete;

        // The redirect when active, else the configured address.
        const Address& current() const { return redirect.active != 0 ? redirect : address; }
        const std::string& currentHost() const { return current().host; }
        int currentPort() const { return current().port; }
        const std::string& currentPath() const { return current().path; }
        const std::string& currentAdditionalProtocols() const { return current().additionalProtocols; }
        // "tcp", "wss", "quic" or "(unknown)".
        const char* protocolName() const;
        bool isWebSocket() const { return current().protocol == 1; }
        bool isQuic() const { return current().protocol == 2; }
        void clearRedirect() { redirect.clear(); }

        // The name the relay server's certificate must carry: the configured sni when set, else
        // the host connected to (the redirect's while it is active).
        std::string expectedPeerName() const;

        ConfigurationObjects::Quaystone member; // time-outs replaced by the values in force
        std::vector<X509*> caCertificates; // owned
        std::uint64_t nextAttemptMs = 0;
        Address address;
        Address redirect;
    };

    Leaf(ILeafNotifications* owner, void* ownerContext, std::string deviceId, std::string nodeId);

    // Builds one tracker per member and makes the first current. Called once, before the link
    // starts. False, with the reason logged, when a member cannot be used; the link then has no
    // current member and must not connect.
    bool configureCluster(const ConfigurationObjects::QuaystoneCluster& cluster);
    // True when the cluster equals the one the link was configured with: the same strategy and
    // members matched one to one in any order. rolloverSecs and the cluster's time-outs, each
    // member's additionalProtocols and ttl do not count. Any thread.
    bool isSameCluster(const ConfigurationObjects::QuaystoneCluster& cluster) const;
    // Makes tracker number index the current member; ignored for an index out of range.
    void useMember(std::size_t index);
    // A group was created on the link (using) or deleted (not using): the link's error lines name
    // the groups it serves. Any thread.
    void noteGroup(const std::string& groupId, bool inUse);
    // "group 'a'", "groups 'a', 'b'" or, past a few, "groups 'a', 'b', 'c' and 7 more"; "no group"
    // while none is noted. Any thread.
    std::string groupsText() const;
    // "relay server 2 of 3 'relay.example'" with the member's configured address.
    std::string memberText(const QsTracker& member) const;
    // Sets or clears (active 0) the current member's redirect.
    void setRedirect(const QsTracker::Address& redirect);

    // The current member's current address, copied; false before a member is current. Any thread.
    bool currentAddress(QsTracker::Address& out) const;
    // The host name of the relay server in use (a redirect's host while one is active); empty
    // before the link has chosen a server. Any thread.
    virtual std::string serverHost() const;
    // The relay server in use as "host:port". Any thread.
    std::string serverAddressText() const;
    // The name the current relay server's certificate must carry; empty before a member is
    // current. Any thread.
    std::string expectedPeerName() const;
    // Makes the TLS handshake check the server certificate against name: an IP literal as an
    // address, anything else as a host name. False when the name cannot be applied.
    static bool applyExpectedPeerName(SSL* ssl, const std::string& name);

    std::size_t trackerCount() const { return trackers.size(); }
    const QsTracker& tracker(std::size_t index) const { return *trackers.at(index); }
    std::int32_t connectionStrategy() const { return cluster.connectionStrategy; }
    // The rollover period in milliseconds.
    std::uint64_t rolloverMs() const;

    // Settings the owner gives a new link before it starts.
    // The clock of round trips and transaction deadlines; null: the process's monotonic clock.
    void setClock(IClock* value);
    // Limits of each of the link's buffer pools: what the reader reads, what the link writes and what
    // the UDP side path reads (0 keeps a pool's default).
    void setPoolLimits(std::uint64_t maxPooled, std::uint64_t maxActive);
    void setUdpStreamingSettings(const ConfigurationObjects::EngineNetworkingQsUdpStreaming& settings);
    void setAddressResolutionPolicy(std::int32_t policy) { addressResolutionPolicy = policy; }
    std::int32_t getAddressResolutionPolicy() const { return addressResolutionPolicy; }
    // Whether the host reports its application network up; without it the network counts as up
    // once networkConnected(true) was called.
    void setNetworkAvailable(std::function<bool()> available);
    // The name lookup of the UDP side path's endpoint (tests); empty: the system's.
    void setAddressLookup(AsyncAddressResolver::Lookup lookup);
    // The clock and waits of the connection's reader (tests); null: the system's. Before start.
    void setReaderClock(IClock* value) { readerClockOverride = value; }
    // The engine's packet buffers, which the reader leaves the connection unread for while they run
    // low; null: read on regardless. Before start.
    void setPacketBufferRoom(IPacketBufferRoom* room) { packetRoom = room; }
    // Times the reader left the connection unread for want of packet buffers, or of room for
    // messages in the link itself (see holdForMessageRoom).
    std::uint64_t readHoldCount() const { return readHolds.load(); }
    // Messages the readers read that "leafQ" has not handled yet.
    std::uint64_t readMessagesWaiting() const { return readMessagesQueued.load(); }
    // Bytes of the messages the connection's reader read that "leafQ" has not handled yet: from
    // this many on the reader leaves the connection unread, so a server cannot make the link hold
    // more than this and one read.
    static constexpr std::uint64_t maxReadBytesWaiting = std::uint64_t{1} << 20;
    // The time up to which every stream datagram that arrived on the connection or the UDP side
    // path has been handled by the groups, given upTo on the engine's clock: less while datagrams
    // wait unread in the connection or the side path's socket (the reader held, or behind), in
    // "leafQ" or in a group's queue, and never past the earliest arrival of the oldest of them.
    // Any thread.
    std::int64_t heardUpTo(std::int64_t upTo) const;
    // The link the groups know: passed to every IStreamNotifications call (an adapter's own
    // pointer); null until set.
    void setStreamLink(IRelayLink* link) { streamLink = link; }

    // Queues "start" and waits for it: threads started, or already running. False when the task did
    // not run, no TLS method came or the cluster has no usable member. A stop still finishing (see
    // beginStop) ends first, what it had left unsent discarded.
    bool start();
    // Ends the threads and the connection, and on "leafQ" the UDP side path and the registrations'
    // server tokens: beginStop(), then finishStop(). Never from "leafQ" itself. A stopped link can
    // be started again.
    void stop();
    // The part of a stop an owner that must not wait long (on "engineMainQ") runs: waits, until
    // the deadline of the close under way (CloseBound), for what the groups sent so far to leave.
    void beginStop();
    // The rest, off that queue: the writer and the side path go on writing what they hold until
    // CloseBound::finishMs after beginStop, what is left then is discarded (counted, logged), the
    // threads end and the connection closes. The link must stay alive until it returns.
    void finishStop();
    bool isStarted() const { return started.load(); }
    // start without waiting, for a caller that must not wait for the link's threads: a stop still
    // finishing (see finishStop) ends its wait for the writers and starts the link as it ends;
    // otherwise the start is queued on "leafQ". Any thread.
    void requestStart();

    // Groups' calls, from any thread: neither waits for "leafQ", which a server can keep busy.
    // The stream's client token, handed out at once, the registration itself queued for "leafQ";
    // 0 when refused (the same mission and stream twice, no free token) or when the queue is stopped.
    std::uint16_t registerStream(IStreamNotifications* owner, const std::string& missionId, const std::string& streamId,
                                 const std::string& multicastReflectRxAddress, std::int32_t multicastReflectRxPort,
                                 const std::string& multicastReflectTxAddress, std::int32_t multicastReflectTxPort,
                                 bool forwardToUnicastMesh, std::uint32_t securityLevel);
    // Once this returns, no call for the token is running or will follow: the stream's owner is
    // told reasonUnregistered here, and "leafQ" forgets the stream (and tells the server) later.
    // False when the queue is stopped (nothing runs there any more either).
    bool unregisterStream(std::uint16_t clientToken);
    // Takes a reference on the buffer for its task; flags non-zero allows the UDP side path.
    void sendStreamBlob(std::uint16_t clientToken, ReferencedBuffer* buffer, unsigned flags);
    // Stream datagrams the link discarded unsent since it was made: handed over while their stream
    // had no server token or the link was stopped, or with its outbound buffers all in use, and the
    // messages its writer and side path discarded at a close or overflow. Counted before the marks
    // they settle pass. Any thread.
    std::uint64_t discardedCount() const;

    // The owner's upkeep; each queues its task and says whether it was queued.
    bool performHouseKeeping();
    bool sendRoundtripRequest();
    // The host's network went up or down. The link connects only while it is up; on up a waiting
    // reconnect pause ends at once. Any thread.
    virtual void networkConnected(bool up);
    bool isNetworkConnected() const;
    bool isOutboundQueueEmpty() { return writer.isQueueEmpty(); }
    // A mark behind every sendStreamBlob so far, placed once "leafQ" has handed them to the
    // writer or the side path; hasSent once both have sent or discarded all of it (what was
    // discarded counted in discardedCount first).
    std::shared_ptr<RelayOutboundMark> markOutbound();
    bool hasSent(const RelayOutboundMark& mark) const;
    bool isConnected() const { return connected.load(); }
    bool isReady() const { return ready.load(); }
    const std::string& getId() const { return id; }

    // Hand-offs of the connection's reader ("leafReader"), posted to "leafQ" as "readerThread".
    // The waiting ones return false when the task did not run.
    bool readerUseMember(std::size_t index);
    // The connection is usable: the writer takes ssl (the handshake done), socket is what stop and a
    // transaction time-out shut down (never closed here), peer the server's address.
    bool readerConnected(SSL* ssl, int socket, const sockaddr_storage& peer, bool webSocket);
    // The connection ended: the link forgets it and stops the writer; the reader then frees and
    // closes it.
    bool readerDisconnected();
    bool readerResetRegistrations();
    // One whole message as read, header in network order. Checked, converted and copied, then
    // handled on "leafQ" without waiting. False when its header fails the check (the reader ends the
    // connection); a message the pool cannot take is dropped with true.
    bool readerMessage(const unsigned char* bytes, std::size_t length);
    // The connection's mutex, shared by the reader and the writer around the TLS object.
    std::mutex& getConnectionMutex() { return connectionMutex; }
    bool isRunning() const { return running.load(); }

    // ---- connection attempts and probes (the reader's) ----------------------------------------

    // What one connection attempt left for the reader. The link's own connected and ready flags
    // are set by the connected hand-off, once the writer has the connection.
    struct AttemptOutcome {
        bool connected = false; // the transport and its TLS or QUIC handshake stand
        bool ready = false; // it carries relay messages (WebSocket: after the upgrade)
        int reason = 0; // the last reason raised with onLeafDisconnected; 0 for none
        bool securityError = false; // the link's security-error flag afterwards
        std::int32_t pauseMs = 0; // the link's reconnect pause afterwards
    };
    // The connection an attempt made: the reader's, until it hands it over (readerConnected) and
    // again once the link let go of it (readerDisconnected). Reader thread only.
    struct ReaderConnection {
        SSL* ssl = nullptr;
        int socket = -1; // non-blocking
        sockaddr_storage peer{};
        bool webSocket = false;
        bool quic = false;
        std::string leftover; // read past the upgrade answer: the start of the WebSocket stream
        std::uint64_t connectMs = 0; // the TCP connect, or the QUIC handshake from its start
    };

    // One connection attempt to member memberIndex of the cluster, which must be the current one
    // (readerUseMember): the TLS (and QUIC) context,
    // the resolution of its host, then each address until one connects, with the TLS handshake and
    // for WebSocket the upgrade, or the QUIC handshake. Raises onLeafConnecting and
    // onLeafDisconnected, grows the pause or sets the security-error flag, follows redirects.
    // Gives up within about 100 ms once the link stops or the network goes.
    AttemptOutcome attemptConnection(std::size_t memberIndex);
    // The failback probes: whether member (not the current one) takes a TLS handshake (and the
    // upgrade) or a QUIC handshake. They change no state of the link and raise nothing.
    bool probeTlsMember(const QsTracker* member);
    bool probeQuicMember(const QsTracker* member);
    // One read of the QUIC connection for the framed read loop: up to length bytes, after waiting
    // at most waitMs for them (less when the library's timers are due sooner), with the connection
    // mutex held around every call on the connection object but not while waiting. > 0: bytes read;
    // otherwise sslError says why (2 and 3: nothing yet); -1 with sslError 0: the connection object
    // is gone, the link stopped or the network went.
    int readQuic(unsigned char* buffer, int length, int waitMs, int& sslError);
    ReaderConnection& readerConnection() { return reader; }
    // Frees the connection object and closes the socket of the reader's connection.
    void closeReaderConnection();
    // Frees the reader's connection and both contexts.
    void releaseTlsObjects();
    // pause + random % 1500 ms, then clamped to 400..30000.
    void growReconnectPause();
    std::int32_t reconnectPauseMs() const { return pauseMs.load(); }
    bool hasSecurityError() const { return securityError.load(); }
    // Tests: start runs no reader thread; the test makes the attempts and probes itself.
    void setReaderThreadEnabled(bool on) { readerThreadEnabled = on; }
    // Where a redirect's location leads from the address in use; false when it leads nowhere we
    // can go (no location, a port that is no port, a scheme that is no transport of ours). A
    // location without host keeps from's host and port; one without port takes the transport's
    // default; one without scheme keeps from's transport.
    static bool redirectTarget(const std::string& location, const QsTracker::Address& from, QsTracker::Address& to);

    // IPacketReceiver, for the UDP streamer, on its threads: they only check and queue.
    void onPacketReceiverConnected(std::uint64_t context) override;
    void onPacketReceiverConnectFailed(std::uint64_t context) override;
    void onPacketReceiverDisconnected(std::uint64_t context) override;
    void onPacketReceived(std::uint64_t context, ReferencedBuffer* buffer) override;
    // Takes the engine's packet buffers for the side path's next datagrams, up to wanted: how many
    // it may read. What its round leaves unused goes back at the round's end.
    std::size_t onPacketReceiverRoom(std::uint64_t context, std::size_t wanted) override;
    void onPacketReceiverRoundEnd() override;
    // The side path's socket was read empty in the round.
    void onPacketReceiverDrained(std::uint64_t context) override;
    // The system dropped datagrams of the side path's socket unread: counted with the engine's.
    void onPacketReceiverDatagramsLost(std::uint64_t context, std::uint32_t count) override;
    ReferencedBuffer* onPacketReceiverAllocateReferencedBuffer(std::uint64_t context, const unsigned char* bytes,
                                                               std::size_t length) override;

    // Host and numeric text of one address of family (AF_INET or AF_INET6) for host, looked up for
    // at most timeoutMs: the family, or AF_UNSPEC with out unchanged.
    int resolveAddressText(const std::string& host, int family, int timeoutMs, std::string& out);

    // Tests and benchmarks: the queue, and the handling of one message (header in host order) on
    // it. handleIncomingMessage takes over the buffer's reference.
    TaskExecutor& queue() { return executor; }
    bool handleIncomingMessage(ReferencedBuffer* buffer, bool viaUdp);
    BufferPool& getMessagePool() { return *messagePool; }
    // Stream datagrams of the groups dropped because the link's outbound buffers were all in use.
    std::uint64_t outboundDropCount() const { return outboundDrops; } // "leafQ"
    // Transactions whose answer did not come in time.
    std::uint64_t transactionTimeoutCount() const { return transactionTimeouts; } // "leafQ"
    // Requests of the server that cost the link work (a peer authentication's signature, a side
    // path's setup) refused over the link's budget for them.
    std::uint64_t serverWorkRefusedCount() const { return serverWorkRefused; } // "leafQ"
    // The budget: so many such requests at once, and so many more a second.
    static constexpr std::int64_t serverWorkBurst = 8;
    static constexpr std::int64_t serverWorkPerSecond = 4;
    std::size_t registrationCount() const { return registrations.size(); } // "leafQ"
    SharedKeyUdpStreamer* getUdpStreamer() const { return udpStreamer.get(); } // "leafQ"

    // "leafQ" bookkeeping owned by the owner: groups using the link and when an idle one stops.
    std::uint64_t useCount = 0;
    std::uint64_t idleExpiryMs = 0;

    ILeafNotifications* owner() const { return notifications; }
    void* ownerContext() const { return context; }
    const std::string& deviceId() const { return device; }
    const std::string& nodeId() const { return node; }

protected:
    ~Leaf() override;
    // Names the server in use for a link that has no configured cluster (tests and stand-ins).
    void setServerHost(const std::string& host);

private:
    bool configureMember(const ConfigurationObjects::Quaystone& configured, QsTracker& tracker);
    static bool sameMember(const ConfigurationObjects::Quaystone& a, const ConfigurationObjects::Quaystone& b);

    // "leafQ" tasks.
    void startTask(bool& result);
    void stopTask(const CloseBound::Deadline& flushUntil);
    void registerStreamTask(std::unique_ptr<StreamRegistration> registration);
    void unregisterStreamTask(std::uint16_t clientToken);
    void sendStreamBlobTask(std::uint16_t clientToken, ReferencedBuffer* buffer, unsigned flags);
    void performHouseKeepingTask();
    void sendRoundtripRequestTask();
    void sendHello();
    void sendPendingRegistrations();
    void handleConnected(SSL* ssl, const sockaddr_storage& peer, bool webSocket);
    void handleDisconnected();
    void resetStreamRegistrations();
    void reportUploadPath();
    // Stops the side path, which sends what it holds until flushUntil and discards the rest.
    void stopUdpStreaming(const CloseBound::Deadline& flushUntil);
    void stopUdpStreaming() { stopUdpStreaming(CloseBound::holdDeadline()); }
    bool udpUploadQualifies() const;
    // Shuts the connection's socket down, so the reader's blocking read ends; the reader closes it.
    void dropConnection();
    static bool onTransactionTimeout(std::uint32_t transactionId, void* user);
    // One expired transaction, counted, its line throttled; the connection is dropped once a round.
    void transactionExpired(std::uint32_t transactionId);
    // Whether a request of the server that costs the link work may be served now (taken from the
    // budget), else counted and refused with a throttled line naming what.
    bool admitServerWork(const char* what);
    // Closes a stream's gate: no call to its owner runs or follows once this returns. The owner.
    IStreamNotifications* closeGate(StreamOwnerGate& gate);
    // Counts stream datagrams "leafQ" could not hand on, with a throttled line naming why.
    void discardStreamDatagram(const char* why);
    std::uint32_t beginTransaction();
    int transactionTimeoutMs() const;
    void registrationMonitorThread();

    // A call to a registration's owner, through its gate ("leafQ"): owner() is null once the group
    // unregistered; while it lives, unregisterStream waits for it to end.
    class OwnerCall {
    public:
        explicit OwnerCall(const StreamRegistration* registration);
        ~OwnerCall();
        OwnerCall(const OwnerCall&) = delete;
        OwnerCall& operator=(const OwnerCall&) = delete;
        IStreamNotifications* owner() const { return notifications; }

    private:
        StreamOwnerGate* gate = nullptr;
        IStreamNotifications* notifications = nullptr;
    };

    // Inbound, "leafQ".
    bool handleIncoming_registerStream_Response(ReferencedBuffer* buffer);
    bool handleIncoming_unregisterStream_Response(ReferencedBuffer* buffer);
    bool handleIncoming_roundtrip_Response(ReferencedBuffer* buffer);
    bool handleIncoming_serverMediaStreamingInfo(ReferencedBuffer* buffer);
    bool handleIncoming_peerAuth_Request(ReferencedBuffer* buffer);
    void handleStreamData(ReferencedBuffer* buffer, bool viaUdp);
    void reportDownloadPath(bool viaUdp);
    // The owner's connection detail: {"quaystoneConnectionDetail":{internalId, host, port, protocol, path}}.
    nlohmann::json connectionDetail() const;
    // Queues a task that sends an empty op (17 or 18) with a line first, as the UDP slots need.
    void queueUdpPathAnswer(const char* taskName, const char* line, int op);

    std::int64_t now() const;
    void* self() { return static_cast<void*>(this); }
    IReferencedBufferQueue* writerQueue() { return &writer; }

    TaskExecutor executor;
    ILeafNotifications* const notifications;
    void* const context;
    const std::string device;
    const std::string node;
    const std::string id;
    IClock* clock; // never null
    std::function<bool()> networkAvailable;
    AsyncAddressResolver::Lookup addressLookup;
    IRelayLink* streamLink = nullptr;
    std::int32_t addressResolutionPolicy = 0;
    ConfigurationObjects::EngineNetworkingQsUdpStreaming udpStreamingSettings;

    // Written by configureCluster before the link starts, read-only afterwards.
    ConfigurationObjects::QuaystoneCluster cluster;
    std::vector<std::unique_ptr<QsTracker>> trackers;
    // Guards what "leafQ" and the reader change while other threads read: the current member, every
    // tracker's redirect, and host.
    mutable std::mutex mutex;
    QsTracker* currentMember = nullptr;
    std::string host; // without a current member
    std::vector<std::string> groupIds; // the groups created on the link, in order
    std::atomic<bool> networkUp{false};

    // Serialises start and stop (their callers may be any threads).
    std::mutex lifecycleMutex;
    // A stop begun and not yet finished: what it waits for, and until when; a start cuts it short.
    std::atomic<bool> stopping{false};
    std::atomic<bool> stopCut{false};
    std::atomic<std::int64_t> stopFinishByMs{0};
    std::shared_ptr<RelayOutboundMark> stopMark; // set by beginStop before stopping, read by finishStop
    void finishStopLocked();
    // A start asked for by requestStart and not yet queued: whoever holds lifecycleMutex queues
    // it once done (kickStart after unlocking), or the requester when it is free.
    std::atomic<bool> startWanted{false};
    void kickStart();
    // Moved on by every stop: a start queued before it does not run.
    std::atomic<std::uint64_t> stopGeneration{0};
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};
    std::atomic<bool> connected{false};
    std::atomic<bool> ready{false};
    std::atomic<bool> pauseCut{false};
    std::atomic<std::int32_t> pauseMs{0};
    std::atomic<bool> securityError{false};
    bool tlsVersion12 = false; // "start" only: the TLS context is pinned to 1.2

    TransactionManager transactions;
    std::mutex connectionMutex;
    TcpSslSocketWriter writer;
    // The connection's socket while handed over; guarded by socketMutex so a shut-down never
    // reaches a descriptor the reader has closed and the system given out again.
    std::mutex socketMutex;
    int connectionSocket = -1;

    // What the connection's reader reads into, taken by the reader alone and given back once
    // "leafQ" handled the message; see holdForMessageRoom.
    std::unique_ptr<BufferPool> messagePool;
    // "leafQ" only: the messages the link writes (the writer holds them until they are written,
    // which a server that does not read holds up), a pool apart so that they never take the
    // reader's room.
    std::unique_ptr<BufferPool> outboundPool;
    std::uint64_t outboundDrops = 0;
    LogThrottle outboundDropLines;
    // Stream datagrams "leafQ" discarded (written there only); the writer and the side path count
    // their own.
    std::atomic<std::uint64_t> streamDiscards{0};
    LogThrottle streamDiscardLines;
    std::uint64_t transactionTimeouts = 0;
    bool transactionsExpired = false; // in the current upkeep round
    LogThrottle transactionTimeoutLines;
    // The server's costly requests: budget in thousandths of a request, refilled by the clock.
    std::int64_t serverWorkBudget = serverWorkBurst * 1000;
    std::int64_t serverWorkRefilledMs = 0;
    bool serverWorkClockSet = false;
    std::uint64_t serverWorkRefused = 0;
    LogThrottle serverWorkLines;
    std::unique_ptr<SharedKeyUdpStreamer> udpStreamer;
    // Counted across the side path's streamers, for the outbound marks.
    SharedKeyUdpStreamer::OutboundCounts sidePathCounts;
    StreamRegistrations registrations;
    // The groups' side of the registrations, kept by their callers under bookMutex (which "leafQ"
    // never takes): the tokens handed out and not yet given back, and their gates. "leafQ"'s table
    // follows it in the order of the tasks queued under the same lock.
    std::mutex bookMutex;
    StreamRegistrations book;
    std::unordered_map<std::uint16_t, std::shared_ptr<StreamOwnerGate>> gates;
    sockaddr_storage peerAddress{};
    bool udpUploadEnabled = false;
    bool uploadPathReported = false;
    bool uploadPathIsUdp = false;
    bool downloadPathReported = false;
    bool downloadPathIsUdp = false;
    LogThrottle notFoundLines, unsupportedLines, inboundErrorLines, registrationLines, streamingInfoLines,
        peerAuthLines;

    // The streamer's reader only (one streamer at a time).
    BufferPool receivePool;
    std::string lastHeaderError;
    LogThrottle udpDiscardLines;

    // The attempts' and probes' objects: held by whoever makes or frees them, so a stop that frees
    // them waits for an attempt to notice it.
    struct Endpoint;
    bool setUpContexts(const QsTracker& member, const QsTracker::Address& address, bool quic);
    SSL_CTX* buildContext(const QsTracker& member, bool quic, bool probe, const QsTracker::Address& address);
    bool keepTrying() const { return running.load() && isNetworkConnected(); }
    void releaseObjectsLocked();
    void closeConnectionLocked();
    int resolve(const std::string& name, std::vector<sockaddr_storage>& addresses);
    bool tlsHandshake(const QsTracker& member, const Endpoint& endpoint);
    bool probeUpgrade(SSL* ssl, int socket, const QsTracker::Address& address, int timeoutMs);
    bool webSocketUpgrade(QsTracker& member, const Endpoint& endpoint);
    bool connectQuic(const QsTracker& member, const Endpoint& endpoint);
    void followRedirect(QsTracker& member, const std::string& location);
    void raiseDisconnected(int reason, AttemptOutcome& outcome);
    // An error line of a connection attempt to member, followed by the groups and the member.
    void attemptError(const QsTracker& member, const char* format, ...) __attribute__((format(printf, 3, 4)));
    AttemptOutcome finishAttempt(AttemptOutcome outcome);
    std::mutex readerObjectsMutex;
    SSL_CTX* tlsContext = nullptr;
    SSL_CTX* quicContext = nullptr;
    ReaderConnection reader;
    bool readerThreadEnabled = true;

    OstrelSemaphore registrationWake;
    std::atomic<bool> monitorRunning{false};
    std::thread monitor;

    // The connection's reader "leafReader" (LeafReader.cpp): one pass per connection attempt.
    // What follows is the reader's own, except readerThreadHandle (start and stop).
    class ReadSink;
    enum class ReadEnd {
        ended, // read error, protocol error, close: the member's period and the pause renewed
        leftLink, // the link stopped or the network went: straight to the disconnect hand-off
        failback // a higher-priority member answered a probe
    };
    void readerThread();
    void readerPass();
    // The end of a handed-over connection: the disconnect hand-off, then the connection freed.
    void endConnection(bool renew);
    void growReconnectPauseGuarded();
    void takeSecurityPause();
    // onLeafPausingConnectionAttempt (pausing) or onLeafDisconnected with reason; ms < 0 leaves
    // msToNextConnectionAttempt out of a disconnect.
    void notifyOwner(bool pausing, int reason, std::int64_t msToNextAttempt);
    // The failback check before a read while probing: true when the connection is to end for it.
    bool failbackCheck(bool webSocket);
    // One failback probe cycle over members 0 .. count - 1: the first that answered, or -1.
    std::int64_t probeHigherPriorityMembers(std::int64_t count);
    bool waitReadable(int socket, bool forWrite, int waitMs);
    // Packet buffers a reader took out of the engine's pool for the stream datagrams it is about to
    // read, one per datagram, each handed on with its datagram to the group
    // (IPacketBufferRoom::reservePacketBuffers). The connection's reader and the UDP side path each
    // keep their own, and give back what they hold once their connection or socket is read empty.
    class ReservedBuffers {
    public:
        static constexpr std::size_t capacity = 96;
        ReservedBuffers() = default;
        ReservedBuffers(const ReservedBuffers&) = delete;
        ReservedBuffers& operator=(const ReservedBuffers&) = delete;
        ~ReservedBuffers() { giveBack(); }
        // Tops the stock up to want (at most capacity) when it holds fewer than need; how many it
        // holds then. A room that keeps no buffers of its own is asked again every time.
        std::size_t fill(IPacketBufferRoom& room, std::size_t need, std::size_t want, std::uint64_t pending);
        std::size_t held() const { return count; }
        // Whether the room hands out buffers of its own: then nothing queued still needs one.
        bool keepsBuffers() const { return real; }
        // The buffer of one stream datagram read (its reference the caller's), or null when none
        // is held for it: the group then takes one when the datagram reaches it.
        ReferencedBuffer* take() { return count > 0 ? items[--count] : nullptr; }
        void giveBack();

    private:
        ReferencedBuffer* items[capacity];
        std::size_t count = 0;
        bool real = false;
    };
    // Before the reader waits on an empty connection: what it holds goes back, unless the pool has
    // room to spare for several times as many (then the next reads find them, without a take and
    // a give-back under the pool's lock around every wait).
    void giveBackBeforeWaiting();
    // A framed read brings one message at most; buffers are taken this many at a time for them.
    static constexpr std::size_t framedReserve = 32;
    // Before a read: takes the packet buffers for what the read can bring (up to want, once fewer
    // than refillBelow are held: a take under one lock serves several reads), and leaves the
    // connection unread while the engine has none to give (see setPacketBufferRoom).
    void reserveBeforeRead(bool quic, std::size_t refillBelow, std::size_t want);
    // The reader's submit of one message to "leafQ", with the buffer taken for it (or null),
    // counted until it is handled.
    void queueReadMessage(ReferencedBuffer* buffer, ReferencedBuffer* reserved);
    // Whether the next read's messages find room: a buffer of the link's message pool free and
    // fewer than maxReadBytesWaiting waiting. Only the reader takes from that pool, so room seen
    // before a read is still there for what the read brings.
    bool hasMessageRoom() const;
    // Before a read: leaves the connection unread while there is no message room, as
    // reserveBeforeRead does for the engine's packet buffers.
    void holdForMessageRoom(bool quic);
    // "leafQ" handled a message the reader read (length bytes): its room is back.
    void readMessageHandled(std::uint64_t length);
    // Datagrams queued that still need a packet buffer: none once the room hands out its own.
    std::uint64_t unbufferedQueued(const ReservedBuffers& stock) const
    {
        return stock.keepsBuffers() ? 0 : readMessagesQueued.load();
    }
    // Hands a stream datagram's reserved buffer to its group ("leafQ").
    ReferencedBuffer* arrivingReserved = nullptr;
    int readLocked(unsigned char* into, int length, int& sslError);
    ReadEnd readWebSocket();
    ReadEnd readFramed(bool quic);
    std::string serverText();
    void logSslErrors(int line);
    IClock& readerClock();
    std::uint64_t readerNow();

    IClock* readerClockOverride = nullptr;
    IPacketBufferRoom* packetRoom = nullptr;
    // Messages the reader queued that "leafQ" has not handled yet: each may still need a packet buffer.
    std::atomic<std::uint64_t> readMessagesQueued{0};
    // Now on the clock arrivals are stamped with (the engine's when there is one).
    std::int64_t arrivalNowMs();
    // What the connection's reader and the UDP side path took, each from its read until a group
    // handled it (a backlog each: each hands on in its own order); the message "leafQ" handles
    // meanwhile carries its place ("leafQ" only).
    ReceiveBacklog arrivals;
    ReceiveBacklog sideArrivals;
    ReceiveBacklog::Waiting* arrivingMessage = nullptr;
    // When the reader last found its connection empty (on the arrival clock): everything that
    // arrived before was read. caughtUp while it waits on an empty connection, or has none.
    static constexpr std::int64_t caughtUp = INT64_MAX;
    std::atomic<std::int64_t> readThroughMs{caughtUp};
    std::atomic<std::uint64_t> readHolds{0};
    std::atomic<std::uint64_t> readBytesWaiting{0};
    // Set while the reader waits for message room: "leafQ" wakes it once a message is handled.
    std::atomic<bool> awaitingMessageRoom{false};
    OstrelSemaphore messageRoomWake;
    LogThrottle messageHoldLines;
    ReservedBuffers readerReserved; // the connection's reader's
    // The UDP side path's reader: its buffers, when its round began, and since when what arrived
    // may wait unread in its socket (caughtUp once a round read it empty).
    ReservedBuffers sideReserved;
    std::int64_t sideRoundBeganMs = 0;
    std::atomic<std::int64_t> sideReadThroughMs{0};
    std::atomic<std::int64_t> sideUnreadSinceMs{caughtUp};
    LogThrottle readHoldLines;
    std::thread readerThreadHandle;
    std::size_t currentIndex = 0;
    std::int64_t failbackTarget = -1;
    std::uint64_t nextProbeMs = ~std::uint64_t{0};
    std::uint64_t probePeriodMs = 5000;
    bool handedOver = false;
    // The read buffers live while the reader runs.
    std::unique_ptr<WebSocketFrameParser> frameParser;
    std::unique_ptr<FramedMessageReader> messageReader;
};
