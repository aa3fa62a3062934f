/*
 * Wraps an OpenSSL SHA-256 context so that data can be hashed in pieces. init comes first, then
 * the updates, then finalize, which stores the raw bytes and their hex text. reset, also run by
 * init and the destructor, frees context and result; a failed OpenSSL call is logged and its error
 * queue cleared.
 */
#include "shared/crypto/Digester.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "shared/crypto/OpenSslErrors.hpp"
#include "shared/text/Encoding.hpp"

namespace Crypto {

Digester::~Digester()
{
    reset();
}

bool Digester::fail()
{
    logOpenSslError(ERR_get_error());
    ERR_clear_error();
    return false;
}

bool Digester::init()
{
    reset();
    context_ = EVP_MD_CTX_new();
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
        return fail();
    return true;
}

bool Digester::update(const void* bytes, std::size_t n)
{
    if (context_ == nullptr)
        return false;
    // Tested before the pointer, so an empty buffer may be null.
    if (n == 0)
        return true;
    if (bytes == nullptr || EVP_DigestUpdate(context_, bytes, n) != 1)
        return fail();
    return true;
}

bool Digester::finalize()
{
    if (context_ == nullptr)
        return false;
    delete[] digest_;
    digest_ = new unsigned char[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_, digest_, &size) != 1) {
        digestSize_ = 0;
        return fail();
    }
    digestSize_ = size;
    digestHex_ = Utils::hexEncode(digest_, size);
    return true;
}

void Digester::reset()
{
    EVP_MD_CTX_free(context_);
    context_ = nullptr;
    delete[] digest_;
    digest_ = nullptr;
    digestSize_ = 0;
    digestHex_.clear();
}

} // namespace Crypto
