// The signing side of tamper-evident recordings: the recording writer and the event save drive an
// ISigner that their caller has begun; the one implementation wraps a Crypto::Signer.
#pragma once

#include <cstddef>
#include <cstdint>

class ISigner {
public:
    virtual ~ISigner() = default;
    // Certificate and private key as PEM text or a reference ("@certstore://<id>", "@file://<path>",
    // "@<path>"). A failed begin is reported only by its result; it never sets the failure flag.
    virtual bool begin(const char* certificatePem, const char* privateKeyPem) = 0;
    // Drops key, certificate and signing state; the failure flag stays as it is.
    virtual void reset() = 0;
    virtual void update(const uint8_t* bytes, size_t length) = 0;
    // Makes the signature over everything fed since begin.
    virtual void finish() = 0;
    // Once an update or finish has failed, this stays true for the object's life.
    virtual bool hasFailed() const = 0;
    // The resolved certificate PEM text given to begin; null once failed.
    virtual const char* certificatePem() const = 0;
    // The signature as upper-case hex text (empty before finish); null once failed.
    virtual const char* signatureHex() const = 0;
};
