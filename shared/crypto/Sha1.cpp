#include "shared/crypto/Sha1.hpp"

#include <openssl/evp.h>

namespace Crypto {

unsigned char* sha1(const unsigned char* data, size_t length, unsigned char* digest)
{
    if (digest == nullptr || (data == nullptr && length != 0)) {
        return nullptr;
    }
    static const unsigned char empty = 0;
    size_t written = 0;
    // EVP_Q_digest is OpenSSL 3's one-shot digest; the older SHA1() is deprecated there.
    if (EVP_Q_digest(nullptr, "SHA1", nullptr, data != nullptr ? data : &empty, length, digest, &written) != 1
        || written != 20) {
        return nullptr;
    }
    return digest;
}

} // namespace Crypto
