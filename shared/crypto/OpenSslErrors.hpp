// Turning OpenSSL's error codes into log lines and texts.
#pragma once

#include <string>
#include <vector>

namespace Crypto {

// Formats one OpenSSL error code and logs it at error level under the tag "Crypto".
void logOpenSslError(unsigned long code);
// Takes every error pending on the calling thread's OpenSSL error queue, oldest first, each
// formatted into at most 1023 characters. The queue is empty afterwards.
std::vector<std::string> getOpenSslErrors();

} // namespace Crypto
