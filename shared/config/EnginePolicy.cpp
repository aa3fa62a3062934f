/*
 * Turns policy settings into what the engine works with: a database name, usable timeline limits
 * and the certificate pair for recordings. The correction step overwrites the timeline members in
 * place, while the other two methods only read. Both certificate methods use the same test, that a
 * pair counts only when neither text is empty.
 */
#include "shared/config/EnginePolicy.hpp"

namespace ConfigurationObjects {

std::string EnginePolicyDatabase::databaseName(const std::string& rootDataDirectory) const
{
    switch (type) {
    case 1:
        return ":pagedmemory:";
    case 2: {
        const std::string name = fixedFileName.empty() ? std::string(defaultFileName) : fixedFileName;
        // Any separator, even in a relative name such as "db/x.sqlite", makes the name stand as
        // given, without the root directory.
        if (name.find_first_of("/\\") != std::string::npos) {
            return name;
        }
        return rootDataDirectory + "/" + name;
    }
    default:
        return ":memory:";
    }
}

std::vector<PolicyCorrection> EnginePolicyTimelines::applyEngineCorrections(const SecurityCertificate& identity,
                                                                            bool* certificateReplaced)
{
    std::vector<PolicyCorrection> out;
    PolicyCorrection::defaultIfBelowOne(maxEventAgeSecs, 2592000, "maxEventAgeSecs", out);
    PolicyCorrection::defaultIfBelowOne(maxEvents, 1000, "maxEvents", out);
    PolicyCorrection::defaultIfBelowOne(groomingIntervalSecs, 1800, "groomingIntervalSecs", out);

    // A certificate without its key (or the reverse) cannot sign: take the identity as a pair.
    const bool replace = security.certificate.empty() || security.key.empty();
    if (replace) {
        security.certificate = identity.certificate;
        security.key = identity.key;
    }
    if (certificateReplaced != nullptr) {
        *certificateReplaced = replace;
    }
    return out;
}

const SecurityCertificate* EnginePolicy::recordingSigningPair() const
{
    if (!timelines.enabled || timelines.disableSigningAndVerification)
        return nullptr;
    const SecurityCertificate& own = timelines.security;
    // The result points into this policy, so it must not outlive it.
    return own.certificate.empty() || own.key.empty() ? &security.certificate : &own;
}

} // namespace ConfigurationObjects
