// The link's cluster: one tracker per member, the current member and its redirect.
#include <arpa/inet.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>

#include "engine/relay/Leaf.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/Url.hpp"

namespace {

// Tag passed with each log line written here.
constexpr const char* tag = "Leaf";
// Last resort for the two timeouts, used when neither the member nor the cluster gives a value of
// at least 1.
constexpr int defaultTransactionTimeoutMs = 10000;
constexpr int defaultConnectionTimeoutSecs = 10;
// Port for members whose protocol ends up as 1; protocols 0 and 2 share defaultPort. Both apply
// only when neither the URL nor the configuration names a port.
constexpr int defaultWebSocketPort = 8443;
constexpr int defaultPort = 7443;
constexpr int maxPort = 65535;

// Takes its argument by value and changes that copy, so the caller's text stays as it was.
std::string lowerCase(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 can be.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Tells a numeric IPv4 or IPv6 address from a host name, which applyExpectedPeerName has to check
// differently.
bool isIpLiteral(const std::string& name)
{
    // Sixteen bytes hold the larger of the two results, an IPv6 address. The parsed bytes are
    // discarded; only the return code matters.
    unsigned char address[16];
    return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

} // namespace

// Assigns a freshly built Address, so a field added later is reset too without a change here.
void Leaf::QsTracker::Address::clear()
{
    *this = Address();
}

// The tracker owns the CA certificates that configureMember moved into its list, so they are
// released with it.
Leaf::QsTracker::~QsTracker()
{
    Crypto::clearCertificateList(&caCertificates);
}

// The numbers match those configureMember stores for the URL schemes; keep the two in step.
const char* Leaf::QsTracker::protocolName() const
{
    switch (current().protocol) {
    case 0:
        return "tcp";
    case 1:
        return "wss";
    case 2:
        return "quic";
    default:
        return "(unknown)";
    }
}

// A configured sni takes precedence over the host, so the name checked in the certificate can
// differ from the host connected to.
std::string Leaf::QsTracker::expectedPeerName() const
{
    return member.sni.empty() ? currentHost() : member.sni;
}

// Works once per link: a second call is refused as soon as a tracker exists. A single member that
// configureMember refuses makes the whole call fail, and the current member is then not set.
bool Leaf::configureCluster(const ConfigurationObjects::QuaystoneCluster& configuration)
{
    if (!trackers.empty()) {
        getLogger()->e(tag, "{%p} cluster already configured", static_cast<void*>(this));
        return false;
    }
    if (configuration.quaystones.empty()) {
        getLogger()->e(tag, "no quaystones in cluster - connectivity will not be possible");
        return false;
    }
    // Stored before the loop because configureMember reads the cluster's timeouts as fallbacks
    // from this copy.
    cluster = configuration;
    for (const ConfigurationObjects::Quaystone& configured : cluster.quaystones) {
        auto tracker = std::make_unique<QsTracker>();
        if (!configureMember(configured, *tracker)) {
            return false;
        }
        trackers.push_back(std::move(tracker));
    }
    std::lock_guard<std::mutex> lock(mutex);
    // The first configured member starts as the current one. The raw pointer stays valid as long
    // as its tracker is in the list, since each tracker is a separate heap object.
    currentMember = trackers.front().get();
    return true;
}

// The list works as a tally: each call with inUse adds an entry, even for an id already there, and
// each call without it removes one. An id noted twice therefore stays listed after one release,
// and releasing an unknown id does nothing.
void Leaf::noteGroup(const std::string& groupId, bool inUse)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (inUse) {
        groupIds.push_back(groupId);
        return;
    }
    const auto found = std::find(groupIds.begin(), groupIds.end(), groupId);
    if (found != groupIds.end())
        groupIds.erase(found);
}

// Builds the group part of a log line. With five ids a to e it gives "groups 'a', 'b', 'c' and 2
// more". It takes the mutex itself, so a caller must not already hold it.
std::string Leaf::groupsText() const
{
    // Thousands of groups may share one link: a line names a few.
    constexpr std::size_t named = 3;
    std::lock_guard<std::mutex> lock(mutex);
    if (groupIds.empty())
        return "no group";
    std::string text = groupIds.size() == 1 ? "group " : "groups ";
    for (std::size_t i = 0; i < groupIds.size() && i < named; ++i)
        text += (i == 0 ? "'" : ", '") + groupIds[i] + "'";
    if (groupIds.size() > named)
        text += " and " + std::to_string(groupIds.size() - named) + " more";
    return text;
}

// Finds the member by object identity, not by address, so two members with equal addresses keep
// their own numbers. Positions count from 1 in the text: the first of three reads "relay server 1
// of 3", followed by its configured address.
std::string Leaf::memberText(const QsTracker& member) const
{
    std::size_t index = 0;
    while (index < trackers.size() && trackers[index].get() != &member)
        ++index;
    return "relay server " + std::to_string(index + 1) + " of " + std::to_string(trackers.size()) + " '"
           + member.member.host.address + "'";
}

// Fills the tracker from one configured member: address first, then timeouts, then certificates.
// Protocol, port, scheme and host errors refuse the member, while bad timeouts are replaced and
// certificate problems are only logged.
bool Leaf::configureMember(const ConfigurationObjects::Quaystone& configured, QsTracker& tracker)
{
    // Corrections below go into this copy. The stored cluster keeps the values as given, so
    // isSameCluster still matches when the same configuration, such as a timeout of 0, arrives
    // again.
    tracker.member = configured;
    const std::string& url = configured.host.address;
    if (configured.protocol < 0 || configured.protocol > 2) {
        getLogger()->e(tag, "invalid protocol '%d'", configured.protocol);
        return false;
    }
    QsTracker::Address& address = tracker.address;
    address.protocol = static_cast<std::uint32_t>(configured.protocol);
    address.additionalProtocols = configured.additionalProtocols;
    std::string scheme;
    unsigned urlPort = 0;
    // A port text that is not a port refuses the member rather than connecting somewhere else.
    if (!Utils::parseUrl(url, scheme, address.host, urlPort, address.path)) {
        getLogger()->e(tag, "invalid port in URL '%s'", url.c_str());
        return false;
    }
    address.port = static_cast<int>(urlPort);

    if (!scheme.empty()) {
        scheme = lowerCase(scheme);
        // Treated as another spelling of wss, so it passes the conflict check for protocol 1 and
        // selects that protocol.
        if (scheme == "https") {
            scheme = "wss";
        }
        // Protocols 1 and 2 insist on their own scheme, whereas 0 gives way to whatever the URL
        // says. Protocol 0 with "https" becomes 1; protocol 1 with "tcp" is refused.
        if ((configured.protocol == 1 && scheme != "wss") || (configured.protocol == 2 && scheme != "quic")) {
            getLogger()->e(tag, "conflicting protocol '%s' in URL '%s'", scheme.c_str(), url.c_str());
            return false;
        }
        if (scheme == "tcp") {
            address.protocol = 0;
        } else if (scheme == "wss") {
            address.protocol = 1;
        } else if (scheme == "quic") {
            address.protocol = 2;
        } else {
            getLogger()->e(tag, "invalid protocol '%s' in URL '%s'", scheme.c_str(), url.c_str());
            return false;
        }
    }

    // A port in the URL wins, and the configured port is then not even range-checked. Otherwise
    // the configured port applies, and 0 there selects the default.
    if (address.port < 1) {
        if (configured.host.port < 0 || configured.host.port > maxPort) {
            getLogger()->e(tag, "invalid port %d for quaystone '%s'", configured.host.port, url.c_str());
            return false;
        }
        address.port = configured.host.port;
        if (address.port < 1) {
            // Uses the protocol settled by the scheme above, not the configured one, so this step
            // has to come after it. Protocol 0 with a wss URL and no port gets 8443.
            address.port = address.protocol == 1 ? defaultWebSocketPort : defaultPort;
        }
    }
    if (address.host.empty()) {
        getLogger()->e(tag, "no host in quaystone address '%s'", url.c_str());
        return false;
    }
    // The URL's path wins over the configured one, and "/" stands in when both are empty.
    if (address.path.empty()) {
        address.path = configured.path.empty() ? "/" : configured.path;
    }

    // Falls back from member to cluster to constant: 0 with a cluster value of 5000 gives 5000,
    // and 0 with 0 gives 10000. The connection timeout below follows the same steps.
    if (configured.transactionTimeoutMs < 1) {
        getLogger()->w(tag, "invalid transactionTimeoutMs of %d, using cluster default of %d",
                       configured.transactionTimeoutMs, cluster.transactionTimeoutMs);
        tracker.member.transactionTimeoutMs = cluster.transactionTimeoutMs;
        if (cluster.transactionTimeoutMs < 1) {
            getLogger()->w(tag, "invalid transactionTimeoutMs cluster default is invalid - using hardcoded value of %d",
                           defaultTransactionTimeoutMs);
            tracker.member.transactionTimeoutMs = defaultTransactionTimeoutMs;
        }
    }
    if (configured.connectionTimeoutSecs < 1) {
        getLogger()->w(tag, "invalid connectionTimeoutSecs of %d, using cluster default of %d",
                       configured.connectionTimeoutSecs, cluster.connectionTimeoutSecs);
        tracker.member.connectionTimeoutSecs = cluster.connectionTimeoutSecs;
        if (cluster.connectionTimeoutSecs < 1) {
            getLogger()->w(tag,
                           "invalid connectionTimeoutSecs cluster default is invalid - using hardcoded value of %d",
                           defaultConnectionTimeoutSecs);
            tracker.member.connectionTimeoutSecs = defaultConnectionTimeoutSecs;
        }
    }

    if (configured.certificate.empty() || configured.certificateKey.empty()) {
        getLogger()->e(tag, "invalid or null quaystone leaf certificate data - connectivity may not be possible");
    } else if (configured.verifyPeer) {
        if (configured.allowSelfSignedCertificate) {
            getLogger()->w(tag, "allowing self-signed server certificates is a major security threat!");
        }
        for (const std::string& entry : configured.caCertificates) {
            Crypto::CertificateList* loaded = Crypto::loadCertificatesFromPem(entry);
            // An entry that yields nothing is logged and skipped, so the remaining entries still
            // count.
            if (loaded == nullptr || loaded->empty()) {
                getLogger()->e(tag, "failed to load ca certificate(s) '%s'", entry.c_str());
                Crypto::freeCertificateList(loaded);
                continue;
            }
            // The entries are taken over before the source list is emptied, and it is emptied
            // before it is freed, so that freeing it leaves the tracker's certificates alone.
            tracker.caCertificates.insert(tracker.caCertificates.end(), loaded->begin(), loaded->end());
            loaded->clear(); // the tracker owns them now
            Crypto::freeCertificateList(loaded);
        }
        if (!tracker.caCertificates.empty()) {
            getLogger()->d(tag, "leaf certificate:\n%s",
                           Crypto::describeCertificatePem(configured.certificate).c_str());
        } else if (Crypto::usesOsTrustStore()) {
            // The system's roots are added to every connection's store: a server with a certificate
            // from a public CA verifies.
            getLogger()->i(tag, "no CA certificates provided - verifying against the system's trusted roots");
        } else if (configured.allowSelfSignedCertificate) {
            getLogger()->e(tag, "no CA certificates provided - verification will fail on non self-signed certificates");
        } else {
            getLogger()->e(tag, "no CA certificates provided - verification will always fail");
        }
    } else {
        getLogger()->w(tag, "peer verification has been disabled - this is a major security threat!");
    }
    return true;
}

// Compares configured values, not what configureMember derives from them: a port of 0 differs from
// the same default written out.
bool Leaf::sameMember(const ConfigurationObjects::Quaystone& a, const ConfigurationObjects::Quaystone& b)
{
    if (a.caCertificates.size() != b.caCertificates.size()) {
        return false;
    }
    // One to one: [A, A] is not [A, B].
    std::vector<std::string> caA = a.caCertificates;
    std::vector<std::string> caB = b.caCertificates;
    // Sorting the copies makes the order of CA entries irrelevant while repeats still count, so
    // [A, B] equals [B, A].
    std::sort(caA.begin(), caA.end());
    std::sort(caB.begin(), caB.end());
    return a.host.address == b.host.address && a.host.port == b.host.port && a.protocol == b.protocol
           && a.path == b.path && a.certificate == b.certificate && a.certificateKey == b.certificateKey
           && a.verifyPeer == b.verifyPeer && a.allowSelfSignedCertificate == b.allowSelfSignedCertificate && caA == caB
           && a.transactionTimeoutMs == b.transactionTimeoutMs && a.disableMessageSigning == b.disableMessageSigning
           && a.connectionTimeoutSecs == b.connectionTimeoutSecs && a.tcpTxOptions.priority == b.tcpTxOptions.priority
           && a.sni == b.sni;
}

// Member order does not matter, only that the members pair up.
bool Leaf::isSameCluster(const ConfigurationObjects::QuaystoneCluster& other) const
{
    if (other.connectionStrategy != cluster.connectionStrategy
        || other.quaystones.size() != cluster.quaystones.size()) {
        return false;
    }
    // Matching is an equivalence, so taking the first unused match pairs the members one to one
    // whenever such a pairing exists.
    std::vector<bool> used(other.quaystones.size(), false);
    // The sizes are equal, so once each stored member has its own partner none is left over in the
    // other list. Stored [X, X] against [X, Y] fails: the second X finds the first entry already
    // used.
    for (const ConfigurationObjects::Quaystone& stored : cluster.quaystones) {
        bool found = false;
        for (std::size_t i = 0; i < other.quaystones.size() && !found; ++i) {
            if (!used[i] && sameMember(stored, other.quaystones[i])) {
                used[i] = true;
                found = true;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// An index past the end leaves the current member unchanged.
void Leaf::useMember(std::size_t index)
{
    if (index >= trackers.size()) {
        return;
    }
    std::lock_guard<std::mutex> lock(mutex);
    currentMember = trackers[index].get();
}

// The redirect is kept on the member that is current at the time of the call, so switching members
// does not carry it along. With no current member it is dropped.
void Leaf::setRedirect(const QsTracker::Address& redirect)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (currentMember != nullptr) {
        currentMember->redirect = redirect;
    }
}

// Copies the address out under the lock, so the caller can go on using it after another thread
// switches member or redirect. On false, out is left untouched.
bool Leaf::currentAddress(QsTracker::Address& out) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (currentMember == nullptr) {
        return false;
    }
    out = currentMember->current();
    return true;
}

std::string Leaf::serverHost() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentMember != nullptr ? currentMember->currentHost() : host;
}

// Before a member is set this is the plain host without a port; afterwards it is host and port
// joined by a colon.
std::string Leaf::serverAddressText() const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (currentMember == nullptr) {
        return host;
    }
    return currentMember->currentHost() + ":" + std::to_string(currentMember->currentPort());
}

// Empty while there is no current member, and applyExpectedPeerName answers false to an empty
// name.
std::string Leaf::expectedPeerName() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return currentMember != nullptr ? currentMember->expectedPeerName() : std::string();
}

// Records the name the certificate must carry; the comparison itself happens during the handshake,
// so this must be called before it. True means only that the name was stored.
bool Leaf::applyExpectedPeerName(SSL* ssl, const std::string& name)
{
    if (ssl == nullptr || name.empty()) {
        return false;
    }
    if (isIpLiteral(name)) {
        // An address is matched against the certificate's IP entries, which the host name check in
        // the other branch does not do for DNS names.
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    }
    return SSL_set1_host(ssl, name.c_str()) == 1;
}

std::uint64_t Leaf::rolloverMs() const
{
    // Widened before multiplying: 3000000 seconds is 3000000000 ms, more than a 32-bit int holds.
    // Zero or a negative setting gives 10000 ms.
    return cluster.rolloverSecs > 0 ? static_cast<std::uint64_t>(cluster.rolloverSecs) * 1000 : 10000;
}
