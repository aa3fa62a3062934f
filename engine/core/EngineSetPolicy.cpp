// Engine::setPolicy: reads the policy text and completes it. Kept apart from the lifecycle because
// it is long and runs once, before the engine starts.

#include "engine/core/Engine.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/x509.h>

#include "engine/transport/ReceivePollerPool.hpp"
#include "shared/crypto/CertStore.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/system/Environment.hpp"
#include "shared/system/FileUtils.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "Engine";
constexpr const char* certStorePrefix = "@certstore://";
constexpr const char* identityTag = "-enginedefault";

void correctBelow(int32_t& value, int32_t bound, int32_t replacement, const char* message)
{
    if (value < bound) {
        value = replacement;
        getLogger()->e(logTag, "%s", message);
    }
}

void correctAtOrBelow(int32_t& value, int32_t bound, int32_t replacement, const char* message)
{
    if (value <= bound) {
        value = replacement;
        getLogger()->e(logTag, "%s", message);
    }
}

// The directory resolveDirectory is meant to settle on for a configured text.
std::string intendedDirectory(const std::string& configured, const char* suffix)
{
    std::string intended = configured;
    if (!intended.empty() && intended[0] == '$') {
        const char* value = std::getenv(intended.c_str() + 1);
        if (value != nullptr && *value != '\0')
            intended = std::string(value) + suffix;
    }
    for (char& c : intended) {
        if (c == '\\')
            c = '/';
    }
    return intended;
}

// Resolves a configured (non-empty) directory as the foundation does, and tells whether it could
// be used. Either way the text is the directory meant, so that what is logged names it.
bool resolveConfiguredDirectory(std::string& directory, const char* suffix)
{
    const std::string intended = intendedDirectory(directory, suffix);
    Utils::resolveDirectory(directory, suffix);
    const bool used = directory == intended;
    directory = intended;
    return used;
}

// The temporary directory is shared with every local user, who could make our folders first or
// plant links in them. Each folder below it is made private to us; one that already exists must be
// a real directory owned by us. Empty when fine, else the reason.
std::string makePrivateFallback(std::string& directory, const char* suffix)
{
    const std::string base = Utils::getTempDirectory();
    directory = base + suffix;
    std::string path = base;
    for (const std::string& part : Utils::split(std::string(suffix), "/")) {
        if (part.empty())
            continue;
        path += "/" + part;
        mkdir(path.c_str(), 0700);
        struct stat status;
        if (lstat(path.c_str(), &status) != 0)
            return "cannot be created";
        if (S_ISLNK(status.st_mode))
            return "is a symbolic link ('" + path + "')";
        if (!S_ISDIR(status.st_mode))
            return "is not a directory ('" + path + "')";
        if (status.st_uid != geteuid())
            return "belongs to another user ('" + path + "')";
    }
    return std::string();
}

// Recordings go into folders made below the storage root: a root where none can be made (a
// read-only file system, a root owned by another user) would fail every recording. Empty when a
// folder can be made there, else the reason.
std::string folderCreationProblem(const std::string& directory)
{
    std::string probe = directory + "/.write-check-XXXXXX";
    if (mkdtemp(probe.data()) == nullptr)
        return "cannot be written (errno=" + std::to_string(errno) + ")";
    rmdir(probe.c_str());
    return std::string();
}

// Empty when the pair can sign, else what is wrong with it. A pair that signs recordings must
// load whole: a certificate that does not load would save every recording unsigned. Any other
// pair is judged only when its certificate loads (a host that does not record may start on a
// placeholder identity); its key must then load and be that certificate's, or whatever it signs
// would carry a signature that never verifies.
std::string signingPairProblem(const ConfigurationObjects::SecurityCertificate& pair, bool signsRecordings)
{
    X509* certificate = Crypto::loadCertificateFromPem(pair.certificate);
    if (certificate == nullptr && !signsRecordings)
        return std::string();
    X509_free(certificate);
    std::string error;
    if (Crypto::checkCertificateAndKey(pair.certificate.c_str(), pair.key.c_str(), error))
        return std::string();
    if (certificate == nullptr)
        return "the certificate does not load (" + error + ")";
    if (error == Crypto::keyOfAnotherCertificate)
        return "the key belongs to another certificate (" + error + ")";
    return "the key does not load (" + error + ")";
}

} // namespace

bool Engine::setPolicy(const char* policyJson)
{
    if (owner != nullptr)
        owner->logArg("bool Engine::setPolicy(const char *policyJson)", "EnginePolicy", policyJson);

    if (!policy.deserialize(policyJson)) {
        getLogger()->f(logTag, "setPolicy failed to deserialize!");
        return false;
    }
    Crypto::setUseOsTrustStore(policy.security.useOsTrustStore);

    if (!applyIdentityCertificate())
        return false;
    applyCaCertificates();
    applyPolicyDefaults();
    if (!signingPairsUsable() || !keepRecordingSigningKey())
        return false;
    applyPolicyBounds();

    ConfigurationObjects::EnginePolicyAudio& audio = policy.audio;
    audio.internalRate = audio.effectiveInternalRate();
    audio.internalChannels = audio.effectiveInternalChannels();
    getLogger()->i(logTag, "all audio set to rate of %dKhz %s", audio.internalRate / 1000,
                   audio.internalChannels == 2 ? "stereo" : "mono");

    resolveRootDataDirectory();
    databaseFileName = policy.database.databaseName(policy.dataDirectory);
    const std::string& fixedName = policy.database.fixedFileName;
    databaseInRootDataDirectory = policy.database.type == 2 && fixedName.find_first_of("/\\") == std::string::npos;
    resolveTimelineStorageRoot();
    // Named above so that the lines refusing the database and the recordings say where; nothing
    // else (packet captures, audio dumps) may make folders there or through a link planted there.
    if (!rootDataDirectoryProblem.empty())
        policy.dataDirectory.clear();

    ConfigurationObjects::EngineNetworkingQsUdpStreaming& udp = policy.networking.qsUdpStreaming;
    if (udp.enabled) {
        if (udp.port < 0) {
            udp.port = 0;
            getLogger()->w(logTag, "invalid port for UDP streaming, defaulted to %d", udp.port);
        }
        if (udp.keepaliveIntervalSecs < 5 || udp.keepaliveIntervalSecs > 60) {
            udp.keepaliveIntervalSecs = 10;
            getLogger()->w(logTag, "invalid kepalive time for UDP streaming, defaulted to %d",
                           udp.keepaliveIntervalSecs);
        }
        if (udp.ttl < 1 || udp.ttl > 255) {
            udp.ttl = 64;
            getLogger()->w(logTag, "invalid TTL for UDP streaming, defaulted to %d", udp.ttl);
        }
    }

    if (audio.enabled)
        rebuildAudioRegistry(true);
    if (policy.rtpMap.empty())
        policy.rtpMap = RtpPayloadManager::defaultCodecList();
    if (payloadManager) {
        payloadManager->setInternalFormat(audio.internalRate, audio.internalChannels);
        payloadManager->setCodecTable(policy.rtpMap);
    }
    return true;
}

bool Engine::applyIdentityCertificate()
{
    ConfigurationObjects::SecurityCertificate& certificate = policy.security.certificate;
    if ((certificate.certificate.empty() || certificate.key.empty()) && certStore != nullptr) {
        std::string id;
        if (certStore->findIdByTag(identityTag, id) && !id.empty()) {
            certificate.certificate = certStorePrefix + id;
            certificate.key = certStorePrefix + id;
            getLogger()->i(logTag, "using certstore identity with tag '%s' : '%s'", identityTag, id.c_str());
        }
    }
    if (certificate.certificate.empty() || certificate.key.empty()) {
        getLogger()->f(logTag, "no default identity certificate and/or key provided");
        return false;
    }
    getLogger()->i(logTag, "default identity certificate:\n%s",
                   Crypto::describeCertificatePem(certificate.certificate).c_str());
    return true;
}

bool Engine::signingPairsUsable() const
{
    const ConfigurationObjects::SecurityCertificate& identity = policy.security.certificate;
    // The pair recordings are signed with, when they are: the timelines' own or the identity.
    const ConfigurationObjects::SecurityCertificate* signing = policy.recordingSigningPair();
    const bool identitySigns = signing != nullptr && *signing == identity;
    if (const std::string problem = signingPairProblem(identity, identitySigns); !problem.empty()) {
        getLogger()->f(logTag, "default identity certificate and key cannot be used: %s", problem.c_str());
        return false;
    }
    if (signing == nullptr || identitySigns)
        return true;
    if (const std::string problem = signingPairProblem(*signing, true); !problem.empty()) {
        getLogger()->f(logTag, "timeline signing certificate and key cannot sign recordings: %s", problem.c_str());
        return false;
    }
    return true;
}

bool Engine::keepRecordingSigningKey()
{
    recordingSigningKey.reset();
    const ConfigurationObjects::SecurityCertificate* signing = policy.recordingSigningPair();
    if (signing == nullptr)
        return true;
    recordingSigningKey = EventSigner::Key::load(signing->certificate, signing->key);
    if (recordingSigningKey)
        return true;
    getLogger()->f(logTag, "timeline signing certificate and key cannot sign recordings: %s",
                   "they changed while they were read");
    return false;
}

void Engine::applyCaCertificates()
{
    std::vector<std::string>& cas = policy.security.caCertificates;
    if (cas.empty() && certStore != nullptr) {
        for (const std::string& id : certStore->findIdsByTags({"-ca", "-cadefault"})) {
            cas.push_back(certStorePrefix + id);
            getLogger()->i(logTag, "added CA certificate from certstore '%s'", id.c_str());
        }
    }
    for (const std::string& ca : cas)
        getLogger()->i(logTag, "ca certificate:\n%s", Crypto::describeCertificatePem(ca).c_str());
}

void Engine::applyPolicyDefaults()
{
    ReceivePollerPool::instance().configure(policy.internals.receivePollerThreads);
    ReceivePoller::setRoundGapUs(policy.internals.receivePollerRoundGapUs);
    for (const ConfigurationObjects::PolicyCorrection& c : policy.internals.applyEngineCorrections()) {
        if (!c.logged)
            continue;
        const int value = static_cast<int>(c.value);
        if (std::strcmp(c.key, "qsConnectionTimeoutSecs") == 0)
            getLogger()->d(logTag, "assigning default qsConnectionTimeoutSecs to %d seconds", value);
        else if (std::strcmp(c.key, "qsTransactionTimeoutMs") == 0)
            getLogger()->d(logTag, "assigning default qsTransactionTimeoutMs to %d ms", value);
        else if (std::strcmp(c.key, "stickyTidHangSecs") == 0)
            getLogger()->d(logTag, "assigning default stickyTidHangSecs to %d seconds", value);
        else
            getLogger()->d(logTag, "assigning default %u to %s", c.value, c.key);
    }

    bool certificateReplaced = false;
    for (const ConfigurationObjects::PolicyCorrection& c :
         policy.timelines.applyEngineCorrections(policy.security.certificate, &certificateReplaced)) {
        if (std::strcmp(c.key, "maxEventAgeSecs") == 0)
            getLogger()->d(logTag, "assigning default timeline event age to 30 days");
        else if (std::strcmp(c.key, "maxEvents") == 0)
            getLogger()->d(logTag, "assigning default timeline maximum events to %u", c.value);
        else
            getLogger()->d(logTag, "assigning default timeline grooming interval to 30 minutes");
    }
    if (certificateReplaced)
        getLogger()->d(logTag, "assigning default certificate for timeline signing");
    getLogger()->i(logTag, "timeline signing certificate:\n%s",
                   Crypto::describeCertificatePem(policy.timelines.security.certificate).c_str());
}

void Engine::applyPolicyBounds()
{
    ConfigurationObjects::RtpProfile& rtp = policy.networking.rtpProfile;
    correctBelow(rtp.jitterMinMs, 20, 20, "rtpJitterMinMs cannot be less than 20");
    correctBelow(rtp.jitterMaxFactor, 1, 1, "rtpJitterMaxFactor cannot be less than 1");
    correctBelow(rtp.jitterTrimPercentage, 0, 10, "rtpJitterTrimPercentage cannot be less than 0");
    correctBelow(rtp.jitterUnderrunReductionThresholdMs, 1500, 1500,
                 "rtpJitterUnderrunReductionThresholdMs cannot be less than 1500");
    correctBelow(rtp.jitterUnderrunReductionAger, 1, 1, "rtpJitterUnderrunReductionAger cannot be less than 1");
    correctAtOrBelow(rtp.latePacketSequenceRange, 0, 5,
                     "rtpProfile.latePacketSequenceRange cannot be less than or equal to 0");
    correctAtOrBelow(rtp.latePacketTimestampRangeMs, 20, 20,
                     "rtpProfile.latePacketTimestampRangeMs cannot be less than or equal to 20");
    correctBelow(rtp.inboundProcessorInactivityMs, 250, 250,
                 "rtpProfile.inboundProcessorInactivityMs cannot be less than 250");
    correctBelow(policy.networking.multicastRejoinSecs, 5, 5, "multicastRejoinSecs cannot be less than 5");
    correctBelow(policy.networking.quaystoneRtTestIntervalMs, 5000, 5000,
                 "quaystoneRtTestIntervalMs cannot be less than 5000");
}

void Engine::resolveRootDataDirectory()
{
    rootDataDirectoryProblem.clear();
    std::string directory = Utils::replaceAll(policy.dataDirectory, "${node_id}", identity.nodeId);
    directory = Utils::expandEnvironmentReferences(directory);
    if (directory.empty()) {
        rootDataDirectoryProblem = makePrivateFallback(directory, rootDataSuffix);
    } else if (!resolveConfiguredDirectory(directory, rootDataSuffix)) {
        rootDataDirectoryProblem = "could not be made (configured as '" + policy.dataDirectory + "')";
    }
    if (!rootDataDirectoryProblem.empty()) {
        getLogger()->e(logTag, "engine root data directory '%s' %s - no database or recordings will be kept there",
                       directory.c_str(), rootDataDirectoryProblem.c_str());
        policy.dataDirectory = directory;
        return;
    }
    policy.dataDirectory = directory;
    getLogger()->i(logTag, "using '%s' as the engine root data directory", directory.c_str());
}

void Engine::resolveTimelineStorageRoot()
{
    storageRootProblem.clear();
    if (!policy.timelines.enabled)
        return;
    std::string root = policy.timelines.storageRoot;
    const bool derived = root.empty();
    if (derived)
        root = policy.dataDirectory + "/timelines";
    root = Utils::replaceAll(root, "${node_id}", identity.nodeId);
    root = Utils::expandEnvironmentReferences(root);
    const std::string configured = root;
    if (derived && !rootDataDirectoryProblem.empty()) {
        // Not even made: making it would write through whatever was planted there.
        storageRootProblem = "lies in the engine root data directory, which " + rootDataDirectoryProblem;
    } else if (!resolveConfiguredDirectory(root, timelinesSuffix)) {
        storageRootProblem = "could not be made (configured as '" + configured + "')";
    } else {
        storageRootProblem = folderCreationProblem(root);
    }
    policy.timelines.storageRoot = root;
    if (storageRootProblem.empty())
        getLogger()->i(logTag, "using '%s' as the timeline persistence root ", root.c_str());
}
