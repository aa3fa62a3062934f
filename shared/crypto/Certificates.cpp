/*
 * Turns certificate and key texts into OpenSSL objects and puts them to use for signing, TLS
 * contexts, descriptions and PEM output. A text may be PEM itself or an "@" reference; the PEM
 * loaders first replace a reference by the text it names, then parse the result. Certificates and
 * keys handed out belong to the caller, who releases them with the free functions here. Failures
 * come back as false, null or an empty text, and the OpenSSL error queue is emptied where a call
 * may have filled it.
 */
#include "shared/crypto/Certificates.hpp"

#include <cerrno>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "shared/crypto/CryptoSetup.hpp"
#include "shared/crypto/Pkcs12WorkLimit.hpp"
#include "shared/memory/ByteArray.hpp"
#include "shared/text/Encoding.hpp"
#include "shared/text/TextUtils.hpp"

namespace Crypto {

namespace {

constexpr const char* certStorePrefix = "@certstore://";
constexpr const char* filePrefix = "@file://";
// Certificate bundles are a few hundred kilobytes; anything far larger is not one.
constexpr std::size_t maximumReferencedFileSize = 16u * 1024u * 1024u;

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// compare() clips the count to the text's length, so a text shorter than the prefix is simply
// unequal and nothing is read past its end.
bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The whole content of a regular file, up to its first NUL byte. A FIFO, a device or a huge file
// named by a reference reads as empty rather than blocking or exhausting memory.
std::string readReferencedFile(const std::string& fileName)
{
    if (fileName.empty())
        return {};
    // O_NONBLOCK lets the open of a FIFO return without waiting for a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. The type check comes after the open, on the
    // descriptor, so the file that was checked is also the file that is read.
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        return {};
    std::string content;
    struct stat status;
    // The sign is tested before the cast, since a negative size would turn into a huge unsigned
    // one. A file of exactly 16777216 bytes is still accepted.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 0
        && static_cast<std::size_t>(status.st_size) <= maximumReferencedFileSize) {
        content.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        // read() may deliver less than asked for, so each round continues at done. An interrupted
        // call is repeated; end of file or another error ends the loop with done short of the
        // size.
        while (done < content.size()) {
            const ssize_t n = read(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        // A file that shrank while being read is taken as unreadable, like a failed read.
        if (done < content.size())
            content.clear();
    }
    close(fd);
    // PEM is text, so whatever follows a NUL byte is dropped.
    const std::size_t nul = content.find('\0');
    if (nul != std::string::npos)
        content.resize(nul);
    return content;
}

// Replaces text in place by what it refers to; key selects which half of a store element is
// fetched. A reference that can't be resolved becomes empty, which the loaders then treat as
// unparsable. Text that is no reference stays, apart from its line endings.
void resolveReference(std::string& text, bool key)
{
    if (startsWith(text, certStorePrefix)) {
        const std::string id = text.substr(std::char_traits<char>::length(certStorePrefix));
        std::string resolved;
        const bool found = key ? lookupKeyElement(id, resolved) : lookupCertificateElement(id, resolved);
        text = found ? resolved : std::string();
    } else if (startsWith(text, filePrefix)) {
        text = readReferencedFile(text.substr(std::char_traits<char>::length(filePrefix)));
    } else if (startsWith(text, "@") && text.find("://") == std::string::npos) {
        text = readReferencedFile(text.substr(1));
    }
    Utils::normalizeLineEndings(text);
}

// Keys are only ever loaded unencrypted: OpenSSL's own fallback would prompt on the terminal.
int refusePassword(char*, int, int, void*)
{
    return 0;
}

// BIO_new_mem_buf doesn't copy, so text must outlive the returned BIO and stay unchanged
// meanwhile. The length is cast to int: callers check it against INT32_MAX first.
BioPtr memoryBio(const std::string& text)
{
    return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Reads the first certificate block and passes over other text or PEM blocks before it. On null
// the OpenSSL errors are still queued, and the caller has to clear them.
X509* parseFirstCertificate(const std::string& text)
{
    if (text.empty() || text.size() > static_cast<std::size_t>(INT32_MAX))
        return nullptr;
    BioPtr bio = memoryBio(text);
    if (!bio)
        return nullptr;
    return PEM_read_bio_X509(bio.get(), nullptr, refusePassword, nullptr);
}

// The data pointer refers to memory owned by the BIO, so the bytes are copied out before the
// caller lets the BIO go.
std::string bioText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return length > 0 && data != nullptr ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Cuts the slash-separated form made by nameText into name and value pairs. "/C=DE/CN=a=b" has an
// empty piece before the first slash, which is skipped, then gives C with "DE" and CN with "a=b",
// as only the first equals sign separates. The last piece ends at size 12, which sets start to 13
// and stops the loop.
void splitName(const std::string& oneLine, std::vector<ConfigurationObjects::CertificateSubjectElement>& elements)
{
    std::size_t start = 0;
    while (start <= oneLine.size()) {
        std::size_t end = oneLine.find('/', start);
        if (end == std::string::npos)
            end = oneLine.size();
        if (end > start) {
            const std::string component = oneLine.substr(start, end - start);
            ConfigurationObjects::CertificateSubjectElement element;
            const std::size_t equals = component.find('=');
            // Without an equals sign the count is npos, so the whole piece becomes the name and
            // the value stays empty.
            element.name = component.substr(0, equals);
            if (equals != std::string::npos)
                element.value = component.substr(equals + 1);
            elements.push_back(std::move(element));
        }
        start = end + 1;
    }
}

std::string nameText(const X509_NAME* name)
{
    if (name == nullptr)
        return {};
    // With a null buffer OpenSSL allocates the text itself, so it has to go back through
    // OPENSSL_free and not free or delete.
    char* text = X509_NAME_oneline(name, nullptr, 0);
    if (text == nullptr)
        return {};
    std::string result(text);
    OPENSSL_free(text);
    return result;
}

} // namespace

void resolveCertificateReference(std::string& text)
{
    resolveReference(text, false);
}

// Differs from the certificate variant only for store references, where the element's private key
// is fetched; file references are read in the same way.
void resolveKeyReference(std::string& text)
{
    resolveReference(text, true);
}

// Loads the first certificate and, where the caller passes an output for them, its public key and
// the private key from keyText. The outputs are set to null first and filled only once everything
// has succeeded, so a failed call leaves nothing to free. With a null or empty keyText the call
// still succeeds and the private key is null, so callers that need a key must check for it.
bool loadCertificateAndKey(const char* certificateText, const char* keyText, X509** certificate, EVP_PKEY** publicKey,
                           EVP_PKEY** privateKey, std::string& error)
{
    if (certificate != nullptr)
        *certificate = nullptr;
    if (publicKey != nullptr)
        *publicKey = nullptr;
    if (privateKey != nullptr)
        *privateKey = nullptr;
    if (certificateText == nullptr || *certificateText == '\0' || certificate == nullptr)
        return false;

    std::string resolved(certificateText);
    resolveCertificateReference(resolved);
    X509* cert = parseFirstCertificate(resolved);
    if (cert == nullptr) {
        ERR_clear_error();
        error = "PEM_read_bio_X509() failed";
        return false;
    }
    EVP_PKEY* pub = nullptr;
    if (publicKey != nullptr) {
        // X509_get_pubkey returns a reference of its own, which has to be released separately from
        // the certificate.
        pub = X509_get_pubkey(cert);
        if (pub == nullptr) {
            ERR_clear_error();
            X509_free(cert);
            error = "X509_get_pubkey() failed";
            return false;
        }
    }
    EVP_PKEY* priv = nullptr;
    if (privateKey != nullptr && keyText != nullptr && *keyText != '\0') {
        std::string resolvedKey(keyText);
        resolveKeyReference(resolvedKey);
        if (!resolvedKey.empty() && resolvedKey.size() <= static_cast<std::size_t>(INT32_MAX)) {
            BioPtr bio = memoryBio(resolvedKey);
            if (bio)
                priv = PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassword, nullptr);
        }
        // A key text that was given but yields no key fails the whole load, also when it was a
        // reference that resolved to nothing. Falling back to "no key" would hide the mistake from
        // the caller.
        if (priv == nullptr) {
            ERR_clear_error();
            EVP_PKEY_free(pub);
            X509_free(cert);
            error = "PEM_read_bio_PrivateKey() failed";
            return false;
        }
    }
    *certificate = cert;
    if (publicKey != nullptr)
        *publicKey = pub;
    if (privateKey != nullptr)
        *privateKey = priv;
    return true;
}

// Tells whether the private key belongs to the certificate. Both texts are mandatory here and
// either may be a reference.
bool checkCertificateAndKey(const char* certificateText, const char* keyText, std::string& error)
{
    if (certificateText == nullptr || *certificateText == '\0') {
        error = "no certificate";
        return false;
    }
    // Has to be tested here, because loadCertificateAndKey accepts a missing key text and would
    // return a null key for the comparison below.
    if (keyText == nullptr || *keyText == '\0') {
        error = "no private key";
        return false;
    }
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    if (!loadCertificateAndKey(certificateText, keyText, &certificate, nullptr, &privateKey, error))
        return false;
    // Compares the key with the public key in the certificate. A mismatch also queues OpenSSL
    // errors, hence the clearing below.
    const bool matches = X509_check_private_key(certificate, privateKey) == 1;
    if (!matches) {
        ERR_clear_error();
        error = keyOfAnotherCertificate;
    }
    EVP_PKEY_free(privateKey);
    X509_free(certificate);
    return matches;
}

// Returns only the first certificate of the text, or null; the caller frees it. Use
// loadCertificatesFromPem for a text that holds a chain.
X509* loadCertificateFromPem(const std::string& text)
{
    if (text.empty())
        return nullptr;
    std::string resolved(text);
    resolveCertificateReference(resolved);
    X509* cert = parseFirstCertificate(resolved);
    if (cert == nullptr)
        ERR_clear_error();
    return cert;
}

// Collects the certificates of a bundle in the order of the text. The result is null, never an
// empty list, when none could be parsed; otherwise the caller releases it with
// freeCertificateList.
CertificateList* loadCertificatesFromPem(const std::string& text)
{
    if (text.empty())
        return nullptr;
    std::string resolved(text);
    resolveCertificateReference(resolved);
    static const std::string beginMarker = "-----BEGIN CERTIFICATE-----";
    static const std::string endMarker = "-----END CERTIFICATE-----";
    CertificateList* list = nullptr;
    std::size_t position = 0;
    while (position < resolved.size()) {
        const std::size_t begin = resolved.find(beginMarker, position);
        if (begin == std::string::npos)
            break;
        // A begin marker without an end marker stops the scan, and the certificates found so far
        // are kept.
        const std::size_t end = resolved.find(endMarker, begin + beginMarker.size());
        if (end == std::string::npos)
            break;
        const std::size_t blockEnd = end + endMarker.size();
        std::string block = resolved.substr(begin, blockEnd - begin);
        // Skip the marker and the line end that follows it.
        position = blockEnd + 1;
        resolveCertificateReference(block);
        X509* cert = parseFirstCertificate(block);
        // One unreadable block doesn't spoil the bundle: it is skipped and the search goes on
        // behind it, as position has already moved.
        if (cert == nullptr) {
            ERR_clear_error();
            continue;
        }
        if (list == nullptr)
            list = new CertificateList();
        list->push_back(cert);
    }
    return list;
}

// Frees the certificates but keeps the list object itself, which can be filled again.
void clearCertificateList(CertificateList* list)
{
    if (list == nullptr)
        return;
    for (X509* cert : *list)
        X509_free(cert);
    list->clear();
}

void freeCertificateList(CertificateList* list)
{
    // Both this call and delete accept null, so the result of loadCertificatesFromPem can be
    // passed on unchecked.
    clearCertificateList(list);
    delete list;
}

void freeCertificate(X509* certificate)
{
    X509_free(certificate);
}

void freeKey(EVP_PKEY* key)
{
    EVP_PKEY_free(key);
}

// Unpacks a DER bundle into a certificate and its key, which then belong to the caller. Success
// guarantees a certificate, while the key is null if the bundle has none.
bool loadPkcs12(const ByteArray& bytes, const char* password, X509** certificate, EVP_PKEY** privateKey,
                std::string& error)
{
    if (certificate != nullptr)
        *certificate = nullptr;
    if (privateKey != nullptr)
        *privateKey = nullptr;
    PKCS12* bundle = nullptr;
    if (bytes.size() <= static_cast<std::size_t>(INT32_MAX)) {
        BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        if (bio)
            bundle = d2i_PKCS12_bio(bio.get(), nullptr);
    }
    if (bundle == nullptr) {
        ERR_clear_error();
        error = "d2i_PKCS12_bio() failed";
        return false;
    }
    const char* pass = password != nullptr ? password : "";
    // Has to come before PKCS12_parse, which derives keys with the iteration counts written in the
    // bundle and would therefore run as long as the bundle demands.
    if (!pkcs12WorkWithinLimit(bundle, pass, error)) {
        PKCS12_free(bundle);
        return false;
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    bool ok = PKCS12_parse(bundle, pass, &key, &cert, nullptr) == 1;
    if (ok && cert == nullptr) {
        // The certificate was not paired with the key: it sits in the chain.
        STACK_OF(X509)* chain = nullptr;
        // The second parse asks only for the chain, so that certificates without a matching key
        // are delivered too. The pop takes one certificate out of the chain, so freeing the chain
        // afterwards leaves it alive.
        ok = PKCS12_parse(bundle, pass, nullptr, nullptr, &chain) == 1 && chain != nullptr && sk_X509_num(chain) > 0;
        if (ok)
            cert = sk_X509_pop(chain);
        sk_X509_pop_free(chain, X509_free);
    }
    PKCS12_free(bundle);
    // The first parse may already have produced a key, which is released here along with the
    // certificate; both free functions accept null.
    if (!ok || cert == nullptr) {
        ERR_clear_error();
        EVP_PKEY_free(key);
        X509_free(cert);
        error = "PKCS12_parse() failed";
        return false;
    }
    // An object the caller passed no output for is freed here, since nobody else would hold it.
    if (certificate != nullptr)
        *certificate = cert;
    else
        X509_free(cert);
    if (privateKey != nullptr)
        *privateKey = key;
    else
        EVP_PKEY_free(key);
    return true;
}

std::string certificateToPem(X509* certificate)
{
    if (certificate == nullptr)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

std::string privateKeyToPem(EVP_PKEY* key)
{
    if (key == nullptr)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the text contains the private key unencrypted. That is the form the
    // loaders here expect, and the caller has to guard it accordingly.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

// Returns 0 while the certificate is valid, 1 when it is not valid yet or null, and 2 when it has
// expired. X509_cmp_time gives -1 for a time before or equal to now, 1 for a later one and 0 for
// an error. With a validity from 100 to 200, now = 99 gives 1, 100 gives 0 and 200 gives 2. An
// unreadable start counts as not yet valid, an unreadable end as expired.
int checkCertificateTimes(X509* certificate)
{
    if (certificate == nullptr)
        return 1;
    time_t now = time(nullptr);
    if (X509_cmp_time(X509_get0_notBefore(certificate), &now) != -1)
        return 1;
    if (X509_cmp_time(X509_get0_notAfter(certificate), &now) == 1)
        return 0;
    return 2;
}

bool isSelfSigned(X509* certificate)
{
    if (certificate == nullptr)
        return false;
    // The second argument makes OpenSSL verify the signature with the certificate's own key, not
    // just compare issuer and subject. The result is negative on errors, so only 1 counts as
    // self-signed.
    const bool selfSigned = X509_self_signed(certificate, 1) == 1;
    ERR_clear_error();
    return selfSigned;
}

// Gives OpenSSL's readable form, such as "Jan  1 00:00:00 2030 GMT", or an empty text when the
// time is null or can't be printed.
std::string asn1TimeToText(const ASN1_TIME* time)
{
    if (time == nullptr)
        return {};
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) != 1) {
        ERR_clear_error();
        return {};
    }
    char line[256] = {};
    const int n = BIO_gets(bio.get(), line, sizeof(line));
    if (n <= 0)
        return {};
    std::string text(line, static_cast<std::size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Writes the serial number as hex bytes, most significant first: 1000 is 0x3E8 and becomes the two
// bytes 03 and E8.
std::string certificateSerialText(X509* certificate, char separator)
{
    if (certificate == nullptr)
        return {};
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    if (number == nullptr) {
        ERR_clear_error();
        return {};
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(number)));
    // The number zero has a length of zero bytes, so there is no buffer to write to and the
    // conversion is skipped.
    const int n = bytes.empty() ? 0 : BN_bn2bin(number, bytes.data());
    BN_free(number);
    return Utils::hexEncodeWithSeparator(bytes.data(), static_cast<std::size_t>(n), separator);
}

// Fills the descriptor for display. Only a null certificate gives false; a part that can't be
// computed is left empty and the rest is still filled in.
bool fillCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor)
{
    if (certificate == nullptr)
        return false;
    descriptor.subject = nameText(X509_get_subject_name(certificate));
    splitName(descriptor.subject, descriptor.subjectElements);
    descriptor.issuer = nameText(X509_get_issuer_name(certificate));
    splitName(descriptor.issuer, descriptor.issuerElements);
    descriptor.selfSigned = isSelfSigned(certificate);
    // X.509 stores the version counted from zero, so the value 2 in the certificate is shown as
    // version 3.
    descriptor.version = static_cast<int32_t>(X509_get_version(certificate) + 1);
    descriptor.notBefore = asn1TimeToText(X509_get0_notBefore(certificate));
    descriptor.notAfter = asn1TimeToText(X509_get0_notAfter(certificate));
    descriptor.serial = certificateSerialText(certificate, ':');

    descriptor.fingerprint.clear();
    // The fetch fails when no loaded provider offers SHA-1; the fingerprint then stays empty. A
    // fetched digest is owned by this function and must be freed.
    if (EVP_MD* sha1 = EVP_MD_fetch(nullptr, "sha1", nullptr)) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (X509_digest(certificate, sha1, digest, &size) == 1)
            descriptor.fingerprint = Utils::hexEncodeWithSeparator(digest, size, ':');
        EVP_MD_free(sha1);
    }

    descriptor.certificatePem = certificateToPem(certificate);
    descriptor.publicKeyPem.clear();
    // This variant lends the certificate's own key, so it must not be freed here.
    if (EVP_PKEY* key = X509_get0_pubkey(certificate)) {
        BioPtr bio(BIO_new(BIO_s_mem()));
        if (bio && PEM_write_bio_PUBKEY(bio.get(), key) == 1)
            descriptor.publicKeyPem = bioText(bio.get());
    }
    // The steps above may have failed without ending the function, so their queued errors are
    // dropped in one place.
    ERR_clear_error();
    return true;
}

std::string describeCertificate(X509* certificate)
{
    ConfigurationObjects::CertificateDescriptor descriptor;
    if (!fillCertificateDescriptor(certificate, descriptor))
        return "null certificate";
    std::string text;
    text += "subject..........: [" + descriptor.subject + "]\n";
    text += "issuer...........: [" + descriptor.issuer + "]\n";
    text += std::string("selfSigned.......: [") + (descriptor.selfSigned ? "1" : "0") + "]\n";
    text += "version..........: [" + std::to_string(descriptor.version) + "]\n";
    text += "notBefore........: [" + descriptor.notBefore + "]\n";
    text += "notAfter.........: [" + descriptor.notAfter + "]\n";
    text += "serial...........: [" + descriptor.serial + "]\n";
    text += "fingerprint......: [" + descriptor.fingerprint + "]";
    return text;
}

// Accepts PEM or a reference. When loading fails, the load's error text is returned in place of
// the description.
std::string describeCertificatePem(const std::string& certificateText)
{
    X509* certificate = nullptr;
    std::string error;
    if (!loadCertificateAndKey(certificateText.c_str(), nullptr, &certificate, nullptr, nullptr, error))
        return error;
    std::string text = describeCertificate(certificate);
    X509_free(certificate);
    return text;
}

// Signs n bytes with the private key over a SHA-256 digest. The signature is emptied first and is
// filled only on success, so no caller sees a partial one.
bool signUsingCertificate(const void* bytes, std::size_t n, X509* certificate, EVP_PKEY* privateKey,
                          std::vector<unsigned char>& signature, std::string& error)
{
    signature.clear();
    if (certificate == nullptr || privateKey == nullptr) {
        error = "signUsingCertificate(): cert or privateKey is nullptr";
        return false;
    }
    struct ContextDeleter {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    const char* failure = nullptr;
    const EVP_MD* digest = nullptr;
    std::size_t length = 0;
    // Each branch is one step that must succeed before the next is tried. The first failure names
    // itself and skips the rest, which leaves a single place for clearing the queue and setting
    // error. With n = 0 the update step is passed over and the empty message is signed, so bytes
    // may then be null.
    if (!context)
        failure = "EVP_MD_CTX_new() failed";
    else if ((digest = EVP_get_digestbyname("SHA256")) == nullptr)
        failure = "EVP_get_digestbyname() failed";
    else if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1)
        failure = "EVP_DigestInit_ex() failed";
    else if (EVP_DigestSignInit(context.get(), nullptr, digest, nullptr, privateKey) != 1)
        failure = "EVP_DigestSignInit() failed";
    else if (n > 0 && (bytes == nullptr || EVP_DigestSignUpdate(context.get(), bytes, n) != 1))
        failure = "EVP_DigestSignUpdate() failed";
    else if (EVP_DigestSignFinal(context.get(), nullptr, &length) != 1)
        failure = "EVP_DigestSignFinal()[1] failed";
    else if (length == 0)
        failure = "EVP_DigestSignFinal()[2] failed";
    else {
        // The first call to EVP_DigestSignFinal, without a buffer, reports only the largest
        // possible size. The real signature can be shorter: for a P-256 key the limit is 72 bytes,
        // and a result of 70 has to be cut to 70 by the second resize, or stray zero bytes would
        // follow it.
        signature.resize(length);
        if (EVP_DigestSignFinal(context.get(), signature.data(), &length) != 1) {
            signature.clear();
            failure = "EVP_DigestSignFinal()[3] failed";
        } else {
            signature.resize(length);
        }
    }
    if (failure != nullptr) {
        ERR_clear_error();
        error = failure;
        return false;
    }
    return true;
}

bool signUsingCertificatePem(const void* bytes, std::size_t n, const char* certificateText, const char* keyText,
                             std::vector<unsigned char>& signature, std::string& error)
{
    signature.clear();
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadCertificateAndKey(certificateText, keyText, &certificate, nullptr, &key, error))
        return false;
    // A missing key text has passed the load with a null key; this call refuses it and sets the
    // error.
    const bool ok = signUsingCertificate(bytes, n, certificate, key, signature, error);
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

// Installs the certificate, its key if there is one, and the further certificates of the same text
// as the chain. A failure in a later step doesn't undo the earlier ones, so after false the
// context may be partly set up.
bool setSslCtxCertificate(SSL_CTX* context, const char* certificateText, const char* keyText, std::string& error)
{
    if (context == nullptr)
        return false;
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadCertificateAndKey(certificateText, keyText, &certificate, nullptr, &key, error))
        return false;
    bool ok = true;
    // The certificate goes in before the key, and the final check confirms that the two belong
    // together. The context takes references of its own, so both local objects are freed at the
    // end in either case.
    if (SSL_CTX_use_certificate(context, certificate) != 1) {
        error = "SSL_CTX_use_certificate() failed";
        ok = false;
    } else if (key != nullptr && SSL_CTX_use_PrivateKey(context, key) != 1) {
        error = "SSL_CTX_use_PrivateKey() failed";
        ok = false;
    } else if (key != nullptr && SSL_CTX_check_private_key(context) != 1) {
        error = "SSL_CTX_check_private_key() failed";
        ok = false;
    }
    if (ok) {
        if (CertificateList* chain = loadCertificatesFromPem(certificateText)) {
            // Index 0 is the certificate installed above, so the text must list it first. With a
            // server certificate, an intermediate and a root, the entries 1 and 2 are added.
            for (std::size_t i = 1; i < chain->size(); ++i) {
                X509* extra = (*chain)[i];
                // The context takes over the reference it is given; the list keeps its own.
                X509_up_ref(extra);
                if (SSL_CTX_add_extra_chain_cert(context, extra) != 1) {
                    // On failure the context hasn't taken the extra reference, so it is given back
                    // here; the list's own goes with the list.
                    X509_free(extra);
                    error = "SSL_CTX_add_extra_chain_cert() failed";
                    ok = false;
                    break;
                }
            }
            freeCertificateList(chain);
        }
    }
    // The queue belongs to the thread and SSL_get_error looks at it, so an entry left behind could
    // make a later TLS call on this thread appear to have failed.
    ERR_clear_error();
    EVP_PKEY_free(key);
    X509_free(certificate);
    return ok;
}

} // namespace Crypto
