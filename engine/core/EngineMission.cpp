// The engine's part of mission generation: which certificate and key the mission is bound to.
#include <openssl/crypto.h>

#include "engine/core/Engine.hpp"
#include "engine/core/MissionGenerator.hpp"
#include "shared/crypto/CertStore.hpp"
#include "shared/logging/Logger.hpp"

// Returns an empty string, after logging an error, when the certificate or the key is missing. A
// named store is the sole source: if it fails to load or lacks the element, the policy's pair is
// not tried.
std::string Engine::generateMission(const std::string& passphrase, int groupCount, const std::string& relayHost,
                                    const std::string& missionName, const std::string& certStoreFileName,
                                    const std::string& certStorePassword, const std::string& elementId)
{
    std::string certificate;
    std::string key;
    if (!certStoreFileName.empty()) {
        CertStore store;
        if (store.load(certStoreFileName.c_str(), certStorePassword.c_str())) {
            std::string id = elementId;
            if (id.empty())
                store.findIdByTag("-enginedefault", id);
            if (id.empty() || !store.getCertificatePem(id.c_str(), certificate)
                || !store.getPrivateKeyPem(id.c_str(), key)) {
                // The key lookup may fail after the certificate was filled in, so both are dropped
                // together.
                certificate.clear();
                // Wiped before clear(), which sets the size to 0 and would leave the wipe at the
                // end nothing to cover.
                OPENSSL_cleanse(key.data(), key.size());
                key.clear();
            }
        }
    } else {
        certificate = policy.security.certificate.certificate;
        key = policy.security.certificate.key;
    }
    std::string mission;
    if (!certificate.empty() && !key.empty())
        mission = MissionGenerator().generate(passphrase, groupCount, relayHost, missionName, certificate, key);
    else
        getLogger()->e("Engine", "no certificate and/or key available for mission generation");
    // Wipes this function's own copy; the policy's key stays intact for later calls.
    OPENSSL_cleanse(key.data(), key.size());
    return mission;
}
