/*
 * Keeps the trust store choice in one process-wide flag.
 */
#include "engine/core/EngineCrypto.hpp"

#include <atomic>

namespace EngineCrypto {

namespace {
// On until a caller changes it; atomic, so threads need no lock.
std::atomic<bool> useOsTrustStore{true};
}

void setUseOsTrustStore(bool on)
{
    useOsTrustStore.store(on);
}

bool isUsingOsTrustStore()
{
    return useOsTrustStore.load();
}

std::string describeCertificate(const std::string& certificate)
{
    return certificate;
}

} // namespace EngineCrypto
