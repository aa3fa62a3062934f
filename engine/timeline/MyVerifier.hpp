// The IVerifier the recording reader drives when a recording's signature is checked: a
// Crypto::Verifier (SHA-256 against the certificate's public key) plus a failure flag that, once
// an update or a verification has failed, stays set for the object's life, reset included.
#pragma once

#include "shared/crypto/IVerifier.hpp"
#include "shared/crypto/Verifier.hpp"

class MyVerifier : public IVerifier {
public:
    MyVerifier() = default;
    ~MyVerifier() override;

    bool begin(const char* certificatePem) override;
    void reset() override;
    void update(const uint8_t* bytes, size_t length) override;
    bool verify(const uint8_t* signature, size_t length) override;
    bool hasFailed() const override { return failed_; }

private:
    bool failed_ = false;
    Crypto::Verifier verifier_;
};
