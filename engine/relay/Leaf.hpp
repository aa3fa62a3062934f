// A relay-server client: one link to one relay-server cluster, shared by the groups configured for
// that cluster, reporting to its owner through ILeafNotifications.
//
// This holds the link's identity, its cluster (one tracker per member, the current member and its
// redirect) and the host name of the server it currently uses. Connecting, streams and failover
// come with the relay client.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "shared/config/Quaystone.hpp"
#include "shared/memory/ReferenceCountedObject.hpp"

class ILeafNotifications;
typedef struct ssl_st SSL;
typedef struct x509_st X509;

class Leaf : public ReferenceCountedObject {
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
            std::uint8_t active = 0;    // on the redirect record: the redirect is in force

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
        std::vector<X509*> caCertificates;      // owned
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

    // The host's network went up or down. The link connects only while it is up; on up it will
    // try again at once instead of waiting out its reconnect pause. Any thread.
    virtual void networkConnected(bool up) { networkUp.store(up); }
    bool isNetworkConnected() const { return networkUp.load(); }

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

    ILeafNotifications* const notifications;
    void* const context;
    const std::string device;
    const std::string node;
    // Written by configureCluster before the link starts, read-only afterwards.
    ConfigurationObjects::QuaystoneCluster cluster;
    std::vector<std::unique_ptr<QsTracker>> trackers;
    // Guards what "leafQ" and the reader change while other threads read: the current member, every
    // tracker's redirect, and host.
    mutable std::mutex mutex;
    QsTracker* currentMember = nullptr;
    std::string host; // without a current member
    std::atomic<bool> networkUp{false};
};
