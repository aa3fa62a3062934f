#pragma once

// Relay-server entries and clusters of them.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/NetworkAddress.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// One relay server. "host" is required: an entry without it cannot be read.
class Quaystone : public ConfigurationObject<Quaystone> {
public:
    NetworkAddress host; // address: host name, IP address or URL (scheme, host, port, path)
    std::string certificate;
    std::string certificateKey;
    // On for entries built in code as for entries read from text: a relay peer is never left
    // unchecked by default.
    bool verifyPeer = true;
    bool allowSelfSignedCertificate = false;
    std::vector<std::string> caCertificates;
    int32_t transactionTimeoutMs = 0; // below 1: the cluster's value
    bool disableMessageSigning = false;
    int32_t connectionTimeoutSecs = 0; // below 1: the cluster's value
    TcpNetworkTxOptions tcpTxOptions;
    std::string sni;
    int32_t protocol = 0; // enumeration: 0 TLS over TCP, 1 WebSocket, 2 QUIC
    std::string path;
    std::string additionalProtocols;

    template <class V> void fields(V& v)
    {
        v.required("host", host);
        v("certificate", certificate, std::string());
        v("certificateKey", certificateKey, std::string());
        v("verifyPeer", verifyPeer, true);
        v("allowSelfSignedCertificate", allowSelfSignedCertificate, false);
        v("caCertificates", caCertificates);
        v("transactionTimeoutMs", transactionTimeoutMs, 0);
        v("disableMessageSigning", disableMessageSigning, false);
        v("connectionTimeoutSecs", connectionTimeoutSecs, 0);
        v("tcpTxOptions", tcpTxOptions);
        v("sni", sni, std::string());
        v.enumeration("protocol", protocol, 0);
        v("path", path, std::string());
        v("additionalProtocols", additionalProtocols, std::string());
    }
    bool operator==(const Quaystone&) const = default;
};

// Relay servers in priority order with the cluster's strategy and default time-outs.
class QuaystoneCluster : public ConfigurationObject<QuaystoneCluster> {
public:
    int32_t connectionStrategy = 0; // enumeration: 1 fails back to higher-priority members
    std::vector<Quaystone> quaystones;
    int32_t rolloverSecs = 10;
    int32_t connectionTimeoutSecs = 5;
    int32_t transactionTimeoutMs = 10000;

    template <class V> void fields(V& v)
    {
        v.enumeration("connectionStrategy", connectionStrategy, 0);
        // All or nothing: one entry that cannot be read (no "host") leaves the cluster without members
        // rather than with a shortened failover order.
        v("quaystones", quaystones);
        v("rolloverSecs", rolloverSecs, 10);
        v("connectionTimeoutSecs", connectionTimeoutSecs, 5);
        v("transactionTimeoutMs", transactionTimeoutMs, 10000);
    }
    bool operator==(const QuaystoneCluster&) const = default;
};

} // namespace ConfigurationObjects
