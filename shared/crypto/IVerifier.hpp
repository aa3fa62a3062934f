// The verifying side of tamper-evident recordings, driven by the recording reader.
#pragma once

#include <cstddef>
#include <cstdint>

class IVerifier {
public:
    virtual ~IVerifier() = default;
    // Loads the certificate's public key and starts a SHA-256 verification; false when the
    // certificate cannot be used.
    virtual bool begin(const char* certificatePem) = 0;
    virtual void reset() = 0;
    // A failing update sets the failure flag; once set, updates do nothing.
    virtual void update(const uint8_t* bytes, size_t length) = 0;
    // False at once when failed; otherwise checks the signature over everything fed since begin
    // and sets the failure flag when the check fails.
    virtual bool verify(const uint8_t* signature, size_t length) = 0;
    // Stays true for the object's life once set.
    virtual bool hasFailed() const = 0;
};
