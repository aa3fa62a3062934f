// The crypto services the engine's policy step uses, in one place.
#pragma once

#include <string>

namespace EngineCrypto {

// Whether the operating system's trusted roots join certificate verification.
void setUseOsTrustStore(bool on);
bool isUsingOsTrustStore();
// A readable description of a certificate (PEM text or reference) for the log.
std::string describeCertificate(const std::string& certificate);

} // namespace EngineCrypto
