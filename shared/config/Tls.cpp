/*
 * Puts the TLS trust settings back to their defaults, and makes the example form of the FIPS
 * settings a plain reset.
 */
#include "shared/config/Tls.hpp"

namespace ConfigurationObjects {

void Tls::clear()
{
    verifyPeers = true;
    allowSelfSignedCertificates = false;
    caCertificates.clear();
    subjectRestrictions.elements.clear();
    issuerRestrictions.elements.clear();
    crlSerials.clear();
    useOsTrustStore = true;
}

void FipsCryptoSettings::fillWithExampleValues()
{
    clear();
}

} // namespace ConfigurationObjects
