#pragma once

// TLS trust settings of an HTTPS client, certificate/key pairs and the FIPS provider settings.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects {

// A typed list of texts; nothing in the system gives the two kinds a meaning yet, so they are only
// carried.
class StringRestrictionList : public ConfigurationObject<StringRestrictionList> {
public:
    int32_t type = 0; // enumeration
    int32_t elementsType = 0; // enumeration
    std::vector<std::string> elements;

    template <class V> void fields(V& v)
    {
        v.enumeration("type", type, 0);
        v.enumeration("elementsType", elementsType, 0);
        v("elements", elements);
    }
    bool operator==(const StringRestrictionList&) const = default;
};

// Certificate and private key, each PEM text or a reference ("@certstore://id", "@file://path",
// "@path") that the crypto layer resolves when it uses them; stored unchanged here.
class SecurityCertificate : public ConfigurationObject<SecurityCertificate> {
public:
    std::string certificate;
    std::string key;

    template <class V> void fields(V& v)
    {
        v("certificate", certificate, std::string());
        v("key", key, std::string());
    }
    bool operator==(const SecurityCertificate&) const = default;
};

class Tls : public ConfigurationObject<Tls> {
public:
    bool verifyPeers = true;
    bool allowSelfSignedCertificates = false;
    std::vector<std::string> caCertificates;
    StringRestrictionList subjectRestrictions;
    StringRestrictionList issuerRestrictions;
    std::vector<std::string> crlSerials;
    bool useOsTrustStore = true;

    // Empties every list but keeps the kinds of both restriction lists: a section that leaves out
    // "subjectRestrictions" keeps the kind it had.
    void clear();

    template <class V> void fields(V& v)
    {
        v("verifyPeers", verifyPeers, true);
        v("allowSelfSignedCertificates", allowSelfSignedCertificates, false);
        v("caCertificates", caCertificates);
        v("subjectRestrictions", subjectRestrictions);
        v("issuerRestrictions", issuerRestrictions);
        v("crlSerials", crlSerials);
        v("useOsTrustStore", useOsTrustStore, true);
    }
    bool operator==(const Tls&) const = default;
};

// Whether and how the FIPS provider is loaded at start. Read only: the recorder never writes it back.
class FipsCryptoSettings : public ReadOnlyConfigurationObject<FipsCryptoSettings> {
public:
    bool enabled = false;
    std::string path; // directory of the provider module
    bool debug = false;
    std::string curves; // empty: the loader's own list
    std::string ciphers; // empty: the loader's own list

    // Resets the five settings; never enters example mode.
    void fillWithExampleValues() override;

    template <class V> void fields(V& v)
    {
        static_assert(V::reading, "read-only configuration");
        v("enabled", enabled, false);
        v("path", path, std::string());
        v("debug", debug, false);
        v("curves", curves, std::string());
        v("ciphers", ciphers, std::string());
    }
    bool operator==(const FipsCryptoSettings&) const = default;
};

} // namespace ConfigurationObjects
