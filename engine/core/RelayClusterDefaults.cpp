/*
 * Works out the relay cluster a group connects through by copying the group's own settings and
 * filling the gaps. Values flow downwards, from the policy to the cluster and from the cluster to
 * its servers, so the cluster's time-outs have to be settled before the loop over the servers. The
 * group and the policy are only read; the changes go into the returned copy.
 */
#include "engine/core/RelayClusterDefaults.hpp"

#include "shared/logging/Logger.hpp"

namespace {
constexpr const char* logTag = "Engine";
}

ConfigurationObjects::QuaystoneCluster
RelayClusterDefaults::clusterFor(const std::string& groupId, const ConfigurationObjects::Group& group,
                                 const ConfigurationObjects::EnginePolicy& policy)
{
    ConfigurationObjects::QuaystoneCluster cluster;
    // A non-empty plain list wins, and the group's quaystoneCluster is then not looked at.
    if (!group.quaystones.empty()) {
        cluster.connectionStrategy = policy.internals.qsClusterStrategy;
        cluster.rolloverSecs = policy.internals.qsClusterRolloverSecs;
        cluster.quaystones = group.quaystones;
    } else {
        cluster = group.quaystoneCluster;
    }

    // Example: with 0 in the cluster and 5 in the policy the cluster gets 5; below, a server with
    // 0 then takes that 5 while a server with 10 keeps its own.
    if (cluster.connectionTimeoutSecs < 1)
        cluster.connectionTimeoutSecs = policy.internals.qsConnectionTimeoutSecs;
    if (cluster.transactionTimeoutMs < 1)
        cluster.transactionTimeoutMs = policy.internals.qsTransactionTimeoutMs;

    const auto& identity = policy.security.certificate;
    for (ConfigurationObjects::Quaystone& member : cluster.quaystones) {
        // Points into the member's own string, so the address must not be changed while the log
        // lines below still use it.
        const char* host = member.host.address.c_str();
        const int port = member.host.port;
        // A certificate without its own key (or the reverse) cannot be used: both come from the
        // engine's identity, never one of each.
        if (member.certificate.empty() || member.certificateKey.empty()) {
            getLogger()->d(logTag, "assigning default certificate for %s quaystone connection to '%s:%d'",
                           groupId.c_str(), host, port);
            member.certificate = identity.certificate;
            member.certificateKey = identity.key;
        }
        if (member.caCertificates.empty()) {
            getLogger()->d(logTag, "assigning default CA certificates for %s quaystone connection to '%s:%d'",
                           groupId.c_str(), host, port);
            member.caCertificates = policy.security.caCertificates;
        }
        if (member.connectionTimeoutSecs < 1) {
            getLogger()->d(logTag,
                           "assigning cluster connectionTimeoutSecs of %d for %s quaystone connection to '%s:%d'",
                           cluster.connectionTimeoutSecs, groupId.c_str(), host, port);
            member.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
        }
        if (member.transactionTimeoutMs < 1) {
            getLogger()->d(logTag,
                           "assigning cluster transactionTimeoutMs of %d for %s quaystone connection to '%s:%d'",
                           cluster.transactionTimeoutMs, groupId.c_str(), host, port);
            member.transactionTimeoutMs = cluster.transactionTimeoutMs;
        }
    }
    return cluster;
}
