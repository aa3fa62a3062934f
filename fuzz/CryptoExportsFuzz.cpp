// Feeds arbitrary bytes to the crypto exports a host may hand outside data to: the decryption, the
// signature check, the PEM descriptions and the certificate store image. The first byte picks the
// export; for the signature check the text before the first NUL is the statement, the rest the data.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ostrel.h"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"

namespace {

// A "@" text is a reference that reads files of this machine or the store (a FIFO would block the
// run): only literal texts here.
std::string literal(const uint8_t* bytes, size_t size)
{
    std::string text(reinterpret_cast<const char*>(bytes), size);
    for (char& c : text)
        if (c == '@')
            c = '-';
    return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The library's own logger is installed by its set-up; the quiet one replaces it afterwards.
    ostrelWin32LibraryInit();
    static NullLogger quiet;
    setLogger(&quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* rest = data + 1;
    const size_t restSize = size - 1;
    switch (data[0] % 4) {
    case 0: {
        // Exactly size bytes of room, on the heap so that ASan sees a write past them.
        std::vector<uint8_t> out(restSize);
        ostrelDecrypt(rest, restSize, out.data(), "a1b2c3");
        break;
    }
    case 1: {
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(rest, 0, restSize));
        const size_t textSize = nul != nullptr ? static_cast<size_t>(nul - rest) : restSize;
        const size_t dataStart = nul != nullptr ? textSize + 1 : restSize;
        const std::vector<uint8_t> signedBytes(rest + dataStart, rest + restSize);
        ostrelVerifySignature(signedBytes.data(), signedBytes.size(), literal(rest, textSize).c_str());
        break;
    }
    case 2: {
        const std::string text = literal(rest, restSize);
        ostrelGetCertificateDescriptorFromPem(text.c_str());
        ostrelGetArrayOfCertificateDescriptorsFromPem(text.c_str());
        break;
    }
    default:
        ostrelSetCertStore(rest, restSize, "00");
        ostrelGetCertStoreDescriptor();
        break;
    }
    return 0;
}
