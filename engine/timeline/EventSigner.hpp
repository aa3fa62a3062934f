// The ISigner of timeline recordings and JSON events: a Crypto::Signer (SHA-256 with the
// certificate's private key) plus a failure flag that, once an update or finish has failed, stays
// set for the object's life, reset included. One is made per signed file and used by one thread.
#pragma once

#include "shared/crypto/ISigner.hpp"
#include "shared/crypto/Signer.hpp"

class EventSigner : public ISigner {
public:
    EventSigner() = default;
    ~EventSigner() override;

    bool begin(const char* certificatePem, const char* privateKeyPem) override;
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
