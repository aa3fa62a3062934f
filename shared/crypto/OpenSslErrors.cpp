/*
 * Formats OpenSSL error codes, either one into the log or the thread's whole queue into strings.
 */
#include "shared/crypto/OpenSslErrors.hpp"

#include <mutex>

#include <openssl/err.h>

#include "shared/logging/Logger.hpp"

namespace Crypto {

namespace {
std::mutex g_errorBufferMutex;
char g_errorBuffer[1024];
} // namespace

void logOpenSslError(unsigned long code)
{
    // Held until the logger call returns, since the text lives in the shared buffer.
    std::lock_guard<std::mutex> lock(g_errorBufferMutex);
    ERR_error_string_n(code, g_errorBuffer, sizeof(g_errorBuffer));
    getLogger()->e("Crypto", "%s", g_errorBuffer);
}

std::vector<std::string> getOpenSslErrors()
{
    std::vector<std::string> errors;
    char text[1024];
    // ERR_get_error removes the entry it returns and gives 0 on an empty queue.
    while (const unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, text, sizeof(text));
        errors.emplace_back(text);
    }
    return errors;
}

} // namespace Crypto
