// The ISigner of timeline recordings and JSON events: a Crypto::Signer (SHA-256 with the
// certificate's private key) plus a failure flag that, once an update or finish has failed, stays
// set for the object's life, reset included. One is made per signed file and used by one thread;
// the key it signs with is parsed once (EventSigner::Key) and shared by every file of a run.
#pragma once

#include <memory>
#include <string>

#include "shared/crypto/ISigner.hpp"
#include "shared/crypto/Signer.hpp"

class EventSigner : public ISigner {
public:
    // A certificate and private key parsed once. Immutable, so any number of threads sign with it.
    class Key {
    public:
        // Null when either text does not load or the key is not the certificate's.
        static std::shared_ptr<const Key> load(const std::string& certificate, const std::string& privateKey);
        ~Key();
        // The certificate as PEM, as it read when the pair was loaded.
        const std::string& certificatePem() const { return certificatePem_; }
        Key(const Key&) = delete;
        Key& operator=(const Key&) = delete;

    private:
        friend class EventSigner;
        Key() = default;
        EVP_PKEY* privateKey_ = nullptr;
        std::string certificatePem_; // references resolved
    };

    EventSigner() = default;
    ~EventSigner() override;

    bool begin(const char* certificatePem, const char* privateKeyPem) override;
    bool begin(const Key& key);
    void reset() override;
    void update(const uint8_t* bytes, size_t length) override;
    void finish() override;
    bool hasFailed() const override { return failed_; }
    const char* certificatePem() const override;
    const char* signatureHex() const override;

private:
    bool failed_ = false;
    Crypto::Signer signer_;
};
