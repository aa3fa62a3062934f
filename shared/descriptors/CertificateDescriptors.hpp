#pragma once

// Descriptions of certificates, of the certificate store, of signed recordings and of a signature,
// as the engine's synchronous queries hand them to the host. Only SecureSignature is read back.

#include "shared/config/ConfigurationObjectBase.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ConfigurationObjects {

// One stored certificate. "certificatePem" is written only when the caller asked for the PEM text.
class CertStoreCertificateElement : public ConfigurationObject<CertStoreCertificateElement> {
public:
    std::string id;
    bool hasPrivateKey = false;
    std::string certificatePem;
    std::string tags;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("hasPrivateKey", hasPrivateKey);
        v.writeIf(!certificatePem.empty(), "certificatePem", certificatePem);
        v("tags", tags);
    }
    bool operator==(const CertStoreCertificateElement&) const = default;
};

class KvPair : public ConfigurationObject<KvPair> {
public:
    std::string key;
    std::string value;

    template <class V> void fields(V& v)
    {
        v("key", key);
        v("value", value);
    }
    bool operator==(const KvPair&) const = default;
};

// The open certificate store: its id, file, header version and flags bytes, certificates in store
// order and its key/value list.
class CertStoreDescriptor : public ConfigurationObject<CertStoreDescriptor> {
public:
    std::string id;
    std::string fileName;
    int32_t version = 0;
    int32_t flags = 0;
    std::vector<CertStoreCertificateElement> certificates;
    std::vector<KvPair> kvp;

    template <class V> void fields(V& v)
    {
        v("id", id);
        v("fileName", fileName);
        v("version", version);
        v("flags", flags);
        v("certificates", certificates);
        v("kvp", kvp);
    }
    bool operator==(const CertStoreDescriptor&) const = default;
};

// One element of a distinguished name: "CN" and its value.
class CertificateSubjectElement : public ConfigurationObject<CertificateSubjectElement> {
public:
    std::string name;
    std::string value;

    template <class V> void fields(V& v)
    {
        v("name", name);
        v("value", value);
    }
    bool operator==(const CertificateSubjectElement&) const = default;
};

// One X.509 certificate. Names are in one-line form (/C=../O=../CN=..); serial and fingerprint
// (SHA-1) are upper-case hex pairs joined by ":"; version counts from 1.
class CertificateDescriptor : public ConfigurationObject<CertificateDescriptor> {
public:
    std::string subject;
    std::string issuer;
    bool selfSigned = false;
    int32_t version = 0;
    std::string notBefore;
    std::string notAfter;
    std::string serial;
    std::string fingerprint;
    std::vector<CertificateSubjectElement> subjectElements;
    std::vector<CertificateSubjectElement> issuerElements;
    std::string certificatePem;
    std::string publicKeyPem;

    template <class V> void fields(V& v)
    {
        v("subject", subject);
        v("issuer", issuer);
        v("selfSigned", selfSigned);
        v("version", version);
        v("notBefore", notBefore);
        v("notAfter", notAfter);
        v("serial", serial);
        v("fingerprint", fingerprint);
        v("subjectElements", subjectElements);
        v("issuerElements", issuerElements);
        v("certificatePem", certificatePem);
        v("publicKeyPem", publicKeyPem);
    }
    bool operator==(const CertificateDescriptor&) const = default;
};

// A signed RIFF/WAVE recording. A file that cannot be read leaves everything but `file` cleared.
class RiffDescriptor : public ConfigurationObject<RiffDescriptor> {
public:
    std::string file;
    bool verified = false;
    int32_t channels = 0;
    int32_t sampleCount = 0; // 16-bit samples, all channels counted
    std::string meta; // the json chunk
    std::string certPem; // the cert chunk
    CertificateDescriptor certDescriptor;
    std::string signature; // the sig chunk, hex

    template <class V> void fields(V& v)
    {
        v("file", file);
        v("verified", verified);
        v("channels", channels);
        v("sampleCount", sampleCount);
        v("meta", meta);
        v("certPem", certPem);
        v("certDescriptor", certDescriptor);
        v("signature", signature);
    }
    bool operator==(const RiffDescriptor&) const = default;
};

// A signature and the certificate that made it: PEM text and upper-case hex without separators.
class SecureSignature : public ConfigurationObject<SecureSignature> {
public:
    std::string certificate;
    std::string signature;

    template <class V> void fields(V& v)
    {
        v("certificate", certificate);
        v("signature", signature);
    }
    bool operator==(const SecureSignature&) const = default;
};

} // namespace ConfigurationObjects
