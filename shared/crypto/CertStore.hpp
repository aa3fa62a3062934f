#pragma once

// The engine's certificate store: identities (certificates with their private keys) and trusted
// certificates kept in one password-protected file.
//
// File image (every size in bytes):
//   0  32  magic: "@Ostrel CertStore" then 15 zero bytes (readers compare the 17 characters only)
//  32   1  version, 1
//  33   1  flags, 0 (reported as read)
//  34  16  reserved, zero
//  50  16  salt, drawn anew at every save
//  66  32  SHA-256 over bytes 0..65 followed by bytes 98..end
//  98   -  body: 16-byte IV + AES-256-CBC (PKCS#7) of the compact JSON of ConfigurationObjects::CertStore
// The body key is PBKDF2 of the key text (buildKeyText): the store constant, the password as given
// and the salt, all hex. A file of exactly 98 bytes is an empty store.
//
// One recursive mutex guards everything: changing operations save while they hold it, and the
// "@certstore://" reference lookups take it from any thread.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shared/crypto/CertStoreCertificate.hpp"
#include "shared/descriptors/CertificateDescriptors.hpp"

class CertStore {
public:
    static constexpr std::size_t headerSize = 98;
    static constexpr std::size_t saltOffset = 50;
    static constexpr std::size_t saltSize = 16;
    static constexpr std::size_t digestOffset = 66;
    static constexpr std::size_t digestSize = 32;
    static constexpr std::size_t versionOffset = 32;
    static constexpr std::size_t flagsOffset = 33;

    CertStore();
    virtual ~CertStore();
    CertStore(const CertStore&) = delete;
    CertStore& operator=(const CertStore&) = delete;

    // Frees the parsed certificates, empties the body and closes the store; file name, password
    // and header stay.
    void clear();

    // A new empty store saved as fileName (an existing file is replaced). When the save fails the
    // result is false but the empty store stays open in memory. password may be null (empty).
    bool create(const char* fileName, const char* password);
    // Reads and opens the file. Any failure leaves the store empty and closed.
    bool load(const char* fileName, const char* password);
    // Opens a file image held in memory. Any failure leaves the store empty and closed.
    bool parse(const unsigned char* image, std::size_t length, const char* password);
    // Opens a file image held in memory as a store of its own, without a file: its file name is
    // empty and changes stay in memory (save succeeds without writing) until the next load or
    // create. The file of an earlier store is never written with this store's contents.
    bool parseWithoutFile(const unsigned char* image, std::size_t length, const char* password);
    // Writes the open store to its file: the old file is replaced only by a complete new one.
    bool save();

    // The texts of the first element with exactly this id; a keyless element gives "" and true.
    bool getCertificatePem(const char* id, std::string& out);
    bool getPrivateKeyPem(const char* id, std::string& out);

    // Tags match whole and case-sensitively.
    bool findIdByTag(const char* tag, std::string& id);
    std::vector<std::string> findIdsByTag(const char* tag);
    std::set<std::string> findIdsByTags(const std::vector<std::string>& tags);

    // Adds or replaces (in place) an element and saves. The texts are stored as given: a reference
    // stays a reference. Only the certificate is parsed.
    bool putCertificate(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags);
    // Unpacks a DER PKCS#12 bundle and puts its certificate and (unencrypted) key.
    bool importP12(const char* id, const unsigned char* bytes, std::size_t length, const char* password,
                   const char* tags);
    bool deleteCertificate(const char* id);
    bool setCertificateTags(const char* id, const char* tags);

    bool getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem);

    bool isValid();

    // The text whose hex decoding is the body key's input for this password and salt.
    static std::string buildKeyText(const std::string& password, const unsigned char* salt);

private:
    void clearLocked();
    bool parseLocked(const unsigned char* image, std::size_t length);
    bool findElement(const char* id, std::size_t& index) const;
    void warnWhenNoPassword() const;

    ConfigurationObjects::CertStore body_; // guarded by mutex_
    mutable std::recursive_mutex mutex_;
    std::string fileName_; // guarded by mutex_
    std::string password_; // guarded by mutex_
    bool valid_ = false; // guarded by mutex_
    bool withoutFile_ = false; // guarded by mutex_; set by parseWithoutFile
    unsigned char header_[headerSize] = {}; // guarded by mutex_; last file read or written
};
