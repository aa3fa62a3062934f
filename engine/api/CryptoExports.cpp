// Encryption with a password-derived key, signatures made and checked with certificates, and
// descriptions of PEM certificates. Everything runs on the caller's thread, passes no gate and
// keeps no state: a host may use them before ostrelInitialize and after ostrelShutdown.
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/Tls.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/crypto/Verifier.hpp"
#include "shared/descriptors/CertificateDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

using Interface::logTag;

// The encrypted form adds a 16-byte IV and up to 16 bytes of padding; a result that an int cannot
// hold is refused rather than reported as a negative length.
constexpr size_t maxEncryptInput = static_cast<size_t>(INT_MAX) - 32;

// The key leaves memory when the call ends.
struct Key {
    // 32 bytes are the 256 bits that AES-256 takes. Wiping in the destructor covers every return
    // path, also the ones where the derivation failed.
    std::array<uint8_t, 32> bytes{};
    // A plain memset on memory about to die may be dropped by the optimiser; OPENSSL_cleanse is
    // not.
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Why a certificate-and-key text could not be read, without quoting it: it holds a private key.
std::string unreadableReason(const char* text)
{
    // Text must not be null; the caller passes "" in place of a null argument.
    if (*text == '\0')
        return "empty text";
    // Called once deserialize has refused the text, which is parsed again here just to learn why.
    // If that yields an object, the syntax was sound and a member must be at fault.
    try {
        const nlohmann::json parsed = ConfigurationObjects::parseJsonText(text);
        return parsed.is_object() ? "a member has the wrong type" : "not a JSON object";
    } catch (const nlohmann::json::parse_error& e) {
        // Only the position is reported, because the exception's own message repeats the last
        // characters read, which may belong to the key.
        return "malformed JSON at byte " + std::to_string(e.byte);
    } catch (const ConfigurationObjects::JsonNestedTooDeeply& e) {
        return e.what();
    } catch (...) {
        return "unreadable";
    }
}

// An AES-256-CBC encryptor under the password's key, or null (logged).
Crypto::Transformer* makeEncryptor(const char* passwordHex)
{
    // This key is wiped on return, before the caller first uses the transformer, so nothing may
    // rely on key.bytes after that.
    Key key;
    if (!Crypto::deriveKeyFromHexPassword(passwordHex, key.bytes))
        return nullptr;
    Crypto::Transformer* made = newEncryptor(Crypto::Transformer::algorithmAes256Cbc, key.bytes.data(), 256);
    // An object without a direction counts as a failure as well. It is deleted here, since the
    // caller sees only null.
    if (made == nullptr || made->direction() == Crypto::Transformer::directionNone) {
        delete made;
        getLogger()->e(logTag, "newEncryptor failed");
        return nullptr;
    }
    // Ownership passes to the caller.
    return made;
}

} // namespace

// Returns the number of bytes written. No output size is passed in, so the caller must provide
// room for size + 32 bytes: 5 bytes of input give 16 of IV and one padded block, 32 in all, while
// 16 bytes give 48, since a full block gains a whole block of padding.
extern "C" OSTREL_API int ostrelEncrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHex)
{
    // Declared first and so destroyed last: the hold outlasts the other locals of the call.
    const Interface::GlobalsHold hold;
    if (!hold.setUp())
        return arGeneralFailure;
    // Null input is accepted with size 0, so an empty plaintext can be encrypted.
    if (output == nullptr || passwordHex == nullptr || (input == nullptr && size > 0) || size > maxEncryptInput)
        return arGeneralFailure;
    std::unique_ptr<Crypto::Transformer> transformer(makeEncryptor(passwordHex));
    if (transformer == nullptr)
        return arGeneralFailure;
    static const uint8_t nothing = 0;
    const size_t written = transformer->process(input != nullptr ? input : &nothing, size, 0, output);
    // Even an empty plaintext produces an IV and a padding block, so 0 can only mean failure. The
    // cast fits because of the limit on size.
    return written == 0 ? arGeneralFailure : static_cast<int>(written);
}

// Expects the IV in the first 16 bytes and the ciphertext after it, and returns the plaintext's
// length. For example, 48 bytes hold 32 of ciphertext and give 16 to 31 bytes of plaintext.
extern "C" OSTREL_API int ostrelDecrypt(const uint8_t* input, size_t size, uint8_t* output, const char* passwordHex)
{
    const Interface::GlobalsHold hold;
    if (!hold.setUp())
        return arGeneralFailure;
    // The IV and at least one block; the plaintext (at most size - 17 bytes) must fit an int.
    if (output == nullptr || passwordHex == nullptr || input == nullptr || size < 32
        || size > static_cast<size_t>(INT_MAX))
        return arGeneralFailure;
    Key key;
    if (!Crypto::deriveKeyFromHexPassword(passwordHex, key.bytes))
        return arGeneralFailure;
    // Decrypted here rather than through the transformer, whose 0 would make an empty plaintext
    // look like a failure. The cipher may write a block beyond the plaintext before it removes the
    // padding, and the caller's buffer need only hold size bytes: decrypt aside, then copy.
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    // The nothrow form turns a failed allocation into the null tested below, so no exception
    // leaves through the C interface.
    std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[size + 16]);
    if (context == nullptr || plain == nullptr) {
        // Either of the two may be the one that failed; freeing a null context does nothing.
        EVP_CIPHER_CTX_free(context);
        getLogger()->e(logTag, "newDecryptor failed");
        return arGeneralFailure;
    }
    const size_t ivSize = Crypto::Transformer::ivSize;
    int updated = 0;
    int finished = 0;
    // Update holds the last block back until Final has checked its padding: with 32 bytes of
    // ciphertext, Update yields 16 and Final adds 0 to 15 behind them. Ciphertext that is not a
    // multiple of 16 bytes fails in Final.
    const bool decrypted =
        EVP_DecryptInit_ex(context, EVP_aes_256_cbc(), nullptr, key.bytes.data(), input) == 1
        && EVP_DecryptUpdate(context, plain.get(), &updated, input + ivSize, static_cast<int>(size - ivSize)) == 1
        && EVP_DecryptFinal_ex(context, plain.get() + updated, &finished) == 1;
    EVP_CIPHER_CTX_free(context);
    const size_t written = decrypted ? static_cast<size_t>(updated) + static_cast<size_t>(finished) : 0;
    const bool fits = decrypted && written <= size - ivSize;
    // The caller's buffer stays untouched unless the whole decryption succeeded.
    if (fits)
        std::memcpy(output, plain.get(), written);
    // Done after a failure too, as Update may have written plaintext before Final refused. The
    // whole allocation is wiped, not just the bytes counted.
    OPENSSL_cleanse(plain.get(), size + 16);
    return fits ? static_cast<int>(written) : arGeneralFailure;
}

// Returns the certificate and the hex signature as JSON, or "" on failure. The text sits in the
// result buffer that the other text exports clear and refill, so a host should copy it before its
// next such call.
extern "C" OSTREL_API const char* ostrelGenerateSignature(const uint8_t* data, size_t size,
                                                          const char* securityCertificateJson)
{
    const Interface::GlobalsHold hold;
    std::string& result = Interface::resultText();
    result.clear();
    if (!hold.setUp() || (data == nullptr && size > 0))
        return result.c_str();
    const char* text = securityCertificateJson != nullptr ? securityCertificateJson : "";
    ConfigurationObjects::SecurityCertificate pair;
    if (!pair.deserialize(text)) {
        getLogger()->e(logTag, "cannot deserialize the certificate and key: %s", unreadableReason(text).c_str());
        return result.c_str();
    }
    static const uint8_t nothing = 0;
    std::vector<unsigned char> signature;
    std::string error;
    const bool signedIt = Crypto::signUsingCertificatePem(data != nullptr ? data : &nothing, size,
                                                          pair.certificate.c_str(), pair.key.c_str(), signature, error);
    // Wiped before the outcome is tested, so both paths are covered; only the certificate is
    // needed from here on.
    OPENSSL_cleanse(pair.key.data(), pair.key.size());
    if (!signedIt)
        return result.c_str();
    ConfigurationObjects::SecureSignature statement;
    statement.certificate = pair.certificate;
    // Resolved in the statement's own copy and before serialising, so that the text handed out
    // carries the result.
    Crypto::resolveCertificateReference(statement.certificate);
    statement.signature = Utils::hexEncode(signature.data(), signature.size());
    result = statement.serialize(-1);
    return result.c_str();
}

// Gives arInvalidArgument when the statement or its certificate cannot be read, and
// arGeneralFailure when the signature does not match.
extern "C" OSTREL_API int ostrelVerifySignature(const uint8_t* data, size_t size, const char* secureSignatureJson)
{
    const Interface::GlobalsHold hold;
    if (!hold.setUp() || (data == nullptr && size > 0))
        return arGeneralFailure;
    const char* text = secureSignatureJson != nullptr ? secureSignatureJson : "";
    ConfigurationObjects::SecureSignature statement;
    if (!statement.deserialize(text)) {
        getLogger()->e(logTag, "cannot deserialize '%s'", Utils::logExcerpt(Interface::maskSecrets(text)).c_str());
        return arInvalidArgument;
    }
    Crypto::Verifier verifier;
    if (!verifier.init(statement.certificate.c_str())) {
        getLogger()->e(logTag, "verifier cannot open certificate from '%s'",
                       Utils::logExcerpt(Interface::maskSecrets(text)).c_str());
        return arInvalidArgument;
    }
    static const uint8_t nothing = 0;
    if (!verifier.update(data != nullptr ? data : &nothing, size))
        return arGeneralFailure;
    // Two hex digits make a byte, and the extra one keeps the buffer non-empty for an empty
    // signature: 512 digits give 257 bytes of room.
    std::vector<uint8_t> bytes(statement.signature.size() / 2 + 1);
    const size_t count = Utils::hexDecode(statement.signature.c_str(), bytes.data(), bytes.size());
    // A signature that decodes to no bytes is refused without asking the verifier.
    return count > 0 && verifier.verify(bytes.data(), count) ? arOk : arGeneralFailure;
}

// Describes only the first certificate in the text; "" when there is none or it cannot be
// described.
extern "C" OSTREL_API const char* ostrelGetCertificateDescriptorFromPem(const char* pem)
{
    const Interface::GlobalsHold hold;
    std::string& result = Interface::resultText();
    result.clear();
    if (!hold.setUp() || pem == nullptr)
        return result.c_str();
    Crypto::CertificateList* certificates = Crypto::loadCertificatesFromPem(pem);
    if (certificates == nullptr)
        return result.c_str();
    ConfigurationObjects::CertificateDescriptor descriptor;
    // The emptiness test must come first, since front() on an empty list is undefined.
    if (!certificates->empty() && Crypto::fillCertificateDescriptor(certificates->front(), descriptor))
        result = descriptor.serialize(-1);
    Crypto::freeCertificateList(certificates);
    return result.c_str();
}

// Describes the certificates in list order as a JSON array. When none can be described the answer
// is "", not "[]".
extern "C" OSTREL_API const char* ostrelGetArrayOfCertificateDescriptorsFromPem(const char* pem)
{
    const Interface::GlobalsHold hold;
    std::string& result = Interface::resultText();
    result.clear();
    if (!hold.setUp() || pem == nullptr)
        return result.c_str();
    Crypto::CertificateList* certificates = Crypto::loadCertificatesFromPem(pem);
    if (certificates == nullptr)
        return result.c_str();
    for (X509* certificate : *certificates) {
        ConfigurationObjects::CertificateDescriptor descriptor;
        if (!Crypto::fillCertificateDescriptor(certificate, descriptor))
            continue;
        // The result itself tells whether an element came before. If the first of three
        // certificates is skipped, the second still opens the array with "[" and the third follows
        // a comma.
        result += result.empty() ? "[" : ",";
        result += descriptor.serialize(-1);
    }
    Crypto::freeCertificateList(certificates);
    // Closes the array only if an element opened it.
    if (!result.empty())
        result += "]";
    return result.c_str();
}
