// A relay-server client: one link to one relay-server cluster, shared by the groups configured for
// that cluster, reporting to its owner through ILeafNotifications.
//
// This is the part the engine's event relay needs: the link's identity and the host name of the
// server it currently uses. Connecting, streams and failover come with the relay client.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "shared/memory/ReferenceCountedObject.hpp"

class ILeafNotifications;

class Leaf : public ReferenceCountedObject {
public:
    Leaf(ILeafNotifications* owner, void* ownerContext, std::string deviceId, std::string nodeId);

    // The host name of the relay server in use (a redirect's host while one is active); empty
    // before the link has chosen a server. Any thread.
    virtual std::string serverHost() const;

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
    // The link's server changes on connection, redirect and failover.
    void setServerHost(const std::string& host);

private:
    ILeafNotifications* const notifications;
    void* const context;
    const std::string device;
    const std::string node;
    mutable std::mutex mutex;
    std::string host; // guarded by mutex
    std::atomic<bool> networkUp{false};
};
