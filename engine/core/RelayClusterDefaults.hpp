// The relay-server cluster a relay group connects through, with what its configuration leaves
// open taken from the engine policy: time-outs, and the certificate, key and CA list each server
// is presented with. Equal results let groups share one relay link.
#pragma once

#include <string>

#include "shared/config/EnginePolicy.hpp"
#include "shared/config/Group.hpp"
#include "shared/config/Quaystone.hpp"

namespace RelayClusterDefaults {

// The group's cluster: a plain "quaystones" list becomes a cluster with the policy's strategy and
// rollover and the cluster's own default time-outs; otherwise the group's "quaystoneCluster".
// Then, in order: the cluster's connection and transaction time-outs below 1 take the policy's;
// for each server, a certificate or key left empty gives both the policy's identity pair, an empty
// CA list the policy's CA certificates, time-outs below 1 the cluster's. groupId only tags the
// debug lines.
ConfigurationObjects::QuaystoneCluster clusterFor(const std::string& groupId, const ConfigurationObjects::Group& group,
                                                  const ConfigurationObjects::EnginePolicy& policy);

} // namespace RelayClusterDefaults
