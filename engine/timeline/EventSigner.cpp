#include "engine/timeline/EventSigner.hpp"

EventSigner::~EventSigner()
{
    signer_.reset();
}

bool EventSigner::begin(const char* certificatePem, const char* privateKeyPem)
{
    if (certificatePem == nullptr || privateKeyPem == nullptr)
        return false;
    return signer_.init(certificatePem, privateKeyPem);
}

void EventSigner::reset()
{
    signer_.reset();
}

void EventSigner::update(const uint8_t* bytes, size_t length)
{
    if (failed_)
        return;
    if (length == 0)
        return; // nothing to sign; a null pointer with no bytes is not a failure
    if (!signer_.update(bytes, length))
        failed_ = true;
}

void EventSigner::finish()
{
    if (!failed_ && !signer_.finalize())
        failed_ = true;
}

const char* EventSigner::certificatePem() const
{
    return failed_ ? nullptr : signer_.certificatePem().c_str();
}

const char* EventSigner::signatureHex() const
{
    return failed_ ? nullptr : signer_.signatureHex().c_str();
}
