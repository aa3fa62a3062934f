/*
 * Passes each call to the wrapped verifier and latches the first failed update or verification,
 * after which updates are dropped and verify answers false; a failed begin is only returned, not
 * latched.
 */
#include "engine/timeline/MyVerifier.hpp"

MyVerifier::~MyVerifier()
{
    verifier_.reset();
}

bool MyVerifier::begin(const char* certificatePem)
{
    if (certificatePem == nullptr)
        return false;
    return verifier_.init(certificatePem);
}

void MyVerifier::reset()
{
    verifier_.reset();
}

void MyVerifier::update(const uint8_t* bytes, size_t length)
{
    if (!failed_ && !verifier_.update(bytes, length))
        failed_ = true;
}

bool MyVerifier::verify(const uint8_t* signature, size_t length)
{
    if (failed_)
        return false;
    if (!verifier_.verify(signature, length))
        failed_ = true;
    return !failed_;
}
