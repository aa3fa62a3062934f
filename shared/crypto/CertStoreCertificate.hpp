#pragma once

// The decrypted body of a certificate store file: the store id, its certificate elements and the
// key/value pairs it carries for others. Serialised as compact JSON with the keys in alphabetical
// order (nlohmann's object map sorts them), which is the body text of the file.

#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/descriptors/CertificateDescriptors.hpp"

namespace ConfigurationObjects {

// One stored identity or trusted certificate. "id" and "certificatePem" are required: an element
// without either (or with another type there) makes the reader drop the whole "certificates"
// array, so one damaged element never yields a half-read store.
class CertStoreCertificate : public ConfigurationObject<CertStoreCertificate> {
public:
    struct X509Free {
        void operator()(X509* certificate) const;
    };
    using ParsedCertificate = std::unique_ptr<X509, X509Free>;

    std::string id;
    std::string certificatePem;
    std::string privateKeyPem; // empty when the element has no key
    // Made when the element is loaded or put, never written to the file. Owned by this element: a
    // copy gets its own duplicate, a move takes it over.
    ParsedCertificate parsedCertificate;
    std::string tags; // separated by any of " ,;\t"

    CertStoreCertificate() = default;
    CertStoreCertificate(const CertStoreCertificate& other);
    CertStoreCertificate(CertStoreCertificate&& other) noexcept = default;
    CertStoreCertificate& operator=(const CertStoreCertificate& other);
    CertStoreCertificate& operator=(CertStoreCertificate&& other) noexcept = default;
    ~CertStoreCertificate() override = default;

    template <class V> void fields(V& v)
    {
        v.required("certificatePem", certificatePem);
        v.required("id", id);
        v("privateKeyPem", privateKeyPem);
        v("tags", tags);
    }

    // The stored texts; the parsed certificate is derived from them and not compared.
    bool operator==(const CertStoreCertificate& other) const;
};

class CertStore : public ConfigurationObject<CertStore> {
public:
    std::string id; // a braced GUID text once the store has been saved
    std::vector<CertStoreCertificate> certificates;
    std::vector<KvPair> kvp; // kept and written back unchanged

    template <class V> void fields(V& v)
    {
        v("certificates", certificates);
        v("id", id);
        v("kvp", kvp);
    }
    bool operator==(const CertStore&) const = default;
};

} // namespace ConfigurationObjects
