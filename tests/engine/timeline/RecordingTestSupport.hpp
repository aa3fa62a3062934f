// Helpers for the recording tests: a signing identity made at test time, an ISigner and an
// IVerifier that drive OpenSSL's EVP directly (independent of the engine's crypto classes), and a
// small RIFF chunk splitter so tests can damage files without going through the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/crypto/ISigner.hpp"
#include "shared/crypto/IVerifier.hpp"
#include "shared/text/Encoding.hpp"

namespace RecordingTest {

// Both members hold PEM text, because ISigner::begin and IVerifier::begin take PEM strings and not
// OpenSSL objects.
struct Identity {
    std::string certificatePem;
    std::string privateKeyPem;
};

// The memory BIO keeps ownership of its buffer, which has no terminating NUL, so the text is
// copied out by its length. The copy is what lets a caller free the BIO straight afterwards.
inline std::string bioText(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return std::string(data, size_t(length));
}

// A P-256 key and a self-signed certificate for it, made once per process; the key never leaves
// memory.
inline const Identity& testIdentity()
{
    // A function-local static is initialised once even when threads race for it. If the lambda
    // throws, the static stays unmade and the next call tries again.
    static const Identity identity = [] {
        Identity made;
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        if (key == nullptr || cert == nullptr)
            throw std::runtime_error("cannot make a test key");
        // X.509 versions are stored one lower than they are called, so 2 means a v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Starting the validity an hour in the past makes the certificate valid from the moment it
        // exists, even against a slightly slower clock.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("recording test"),
                                   -1, -1, 0);
        // Issuer and subject being the same name, signed with the certificate's own key, is what
        // makes it self-signed. Signing has to come after the last field is set, since the
        // signature covers all of them.
        X509_set_issuer_name(cert, name);
        if (X509_sign(cert, key, EVP_sha256()) == 0)
            throw std::runtime_error("cannot sign the test certificate");
        BIO* certBio = BIO_new(BIO_s_mem());
        BIO* keyBio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(certBio, cert);
        PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
        // The PEM texts must be taken before the BIOs are freed, because the BIOs own the bytes.
        made.certificatePem = bioText(certBio);
        made.privateKeyPem = bioText(keyBio);
        BIO_free(certBio);
        BIO_free(keyBio);
        X509_free(cert);
        EVP_PKEY_free(key);
        return made;
    }();
    return identity;
}

// Returns null when the text holds no readable certificate. The caller owns the result and must
// release it with X509_free.
inline X509* loadCertificate(const std::string& pem)
{
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return cert;
}

// Independent check of a signature: SHA-256 over data with the certificate's public key.
inline bool opensslVerifies(const std::string& certificatePem, const std::vector<uint8_t>& data,
                            const std::vector<uint8_t>& signature)
{
    X509* cert = loadCertificate(certificatePem);
    if (cert == nullptr)
        return false;
    // The get0 call lends the certificate's own key without adding a reference. It must not be
    // freed here, and cert has to stay alive until the check is done.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1
              && EVP_DigestVerify(ctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(cert);
    return ok;
}

// ISigner over EVP_DigestSign. failAtUpdate > 0 makes that update call (1-based) fail;
// failFinish makes finish fail; both set the sticky failure flag as the real signer does.
class EvpSigner : public ISigner {
public:
    // Updates are counted over the signer's whole life. reset() leaves the counter, the failure
    // flag and signedBytes alone, so a test takes a new signer for each file it writes.
    int failAtUpdate = 0;
    bool failFinish = false;

    ~EvpSigner() override { reset(); }
    // Returns false on a missing or unreadable key without setting the failure flag. A caller that
    // carries on regardless meets the flag at its first update, because there is no usable
    // context.
    bool begin(const char* certificatePem, const char* privateKeyPem) override
    {
        reset();
        if (certificatePem == nullptr || privateKeyPem == nullptr || *certificatePem == '\0')
            return false;
        // A length of -1 makes OpenSSL measure the text up to its NUL. The BIO only views the
        // caller's string, which therefore has to outlive it.
        BIO* bio = BIO_new_mem_buf(privateKeyPem, -1);
        key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (key == nullptr)
            return false;
        ctx = EVP_MD_CTX_new();
        if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) != 1)
            return false;
        certificate = certificatePem;
        return true;
    }
    void reset() override
    {
        // Both free functions accept null, so this works on a signer that never began and when
        // called twice. Nulling the pointers keeps the destructor's reset() from freeing them
        // again.
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
        EVP_PKEY_free(key);
        key = nullptr;
        certificate.clear();
        hex.clear();
    }
    void update(const uint8_t* bytes, size_t length) override
    {
        if (failed)
            return;
        ++updates;
        // The failing call's bytes are not added to signedBytes, which therefore holds exactly
        // what the digest accepted.
        if ((failAtUpdate > 0 && updates == failAtUpdate) || ctx == nullptr
            || EVP_DigestSignUpdate(ctx, bytes, length) != 1)
            failed = true;
        else
            signedBytes.insert(signedBytes.end(), bytes, bytes + length);
    }
    void finish() override
    {
        if (failed)
            return;
        size_t length = 0;
        // With a null buffer the call only reports the largest size the signature can have; the
        // call below produces it.
        if (failFinish || ctx == nullptr || EVP_DigestSignFinal(ctx, nullptr, &length) != 1) {
            failed = true;
            return;
        }
        std::vector<uint8_t> signature(length);
        // An ECDSA signature in DER form varies in size, and this call sets length to the real
        // one. With a P-256 key the buffer may be 72 bytes and the signature 70, so only length
        // bytes are encoded.
        if (EVP_DigestSignFinal(ctx, signature.data(), &length) != 1 || length == 0) {
            failed = true;
            return;
        }
        hex = Utils::hexEncode(signature.data(), length);
    }
    bool hasFailed() const override { return failed; }
    // Null is how a failure reaches the code that wants the text. Otherwise the pointer looks into
    // a member string and holds only until the next reset() or begin().
    const char* certificatePem() const override { return failed ? nullptr : certificate.c_str(); }
    // Before finish() this is an empty string and not null, so null stands for failure alone.
    const char* signatureHex() const override { return failed ? nullptr : hex.c_str(); }

    std::vector<uint8_t> signedBytes; // everything fed, for checking the signed range

private:
    EVP_PKEY* key = nullptr;
    EVP_MD_CTX* ctx = nullptr;
    std::string certificate;
    std::string hex;
    bool failed = false;
    int updates = 0;
};

// IVerifier over EVP_DigestVerify.
class EvpVerifier : public IVerifier {
public:
    ~EvpVerifier() override { reset(); }
    // Starts from a clean context but keeps an earlier failure, since reset() does not touch the
    // flag. A second file therefore needs a new verifier.
    bool begin(const char* certificatePem) override
    {
        reset();
        X509* cert = certificatePem != nullptr ? loadCertificate(certificatePem) : nullptr;
        if (cert == nullptr)
            return false;
        ctx = EVP_MD_CTX_new();
        bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1;
        X509_free(cert); // the context holds its own reference on the key
        return ok;
    }
    void reset() override
    {
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    }
    void update(const uint8_t* bytes, size_t length) override
    {
        if (failed)
            return;
        if (ctx == nullptr || EVP_DigestVerifyUpdate(ctx, bytes, length) != 1)
            failed = true;
    }
    // A signature that does not match sets the same sticky flag as a broken update, so hasFailed()
    // is also true after a plain mismatch.
    bool verify(const uint8_t* signature, size_t length) override
    {
        if (failed)
            return false;
        if (ctx == nullptr || EVP_DigestVerifyFinal(ctx, signature, length) != 1) {
            failed = true;
            return false;
        }
        return true;
    }
    bool hasFailed() const override { return failed; }

private:
    EVP_MD_CTX* ctx = nullptr;
    bool failed = false;
};

// A file that cannot be opened gives an empty vector, just as an empty file does.
inline std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Reads little-endian, as RIFF stores its numbers: 40 1F 00 00 gives 0x1F40, which is 8000. There
// is no bounds check, so the caller ensures that four bytes exist from at onwards.
inline uint32_t u32At(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

// Overwrites four existing bytes, lowest first, and does not grow the vector: 38 becomes 26 00 00
// 00.
inline void putU32At(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// One chunk of a file as it lies on disk: id, the length field and the bytes that follow it.
struct Chunk {
    // The length is kept apart from the body because joinChunks writes this field as it stands and
    // does not measure the body.
    std::string id;
    uint32_t length = 0;
    std::vector<uint8_t> body;
    size_t offset = 0; // of the header, in the file it was split from
};

// Splits a well-formed file after its 12-byte RIFF/WAVE head.
inline std::vector<Chunk> splitChunks(const std::vector<uint8_t>& file)
{
    std::vector<Chunk> chunks;
    size_t at = 12;
    // A tail of fewer than 8 bytes cannot hold a header and ends the loop without an error.
    while (at + 8 <= file.size()) {
        Chunk c;
        c.offset = at;
        c.id.assign(reinterpret_cast<const char*>(&file[at]), 4);
        c.length = u32At(file, at + 4);
        if (at + 8 + c.length > file.size())
            throw std::runtime_error("chunk runs past the end");
        c.body.assign(file.begin() + long(at + 8), file.begin() + long(at + 8 + c.length));
        chunks.push_back(c);
        // No pad byte is added to the step, because the files split here count padding in the
        // chunk length. A json chunk at 12 with length 12 puts the next header at 32.
        at += 8 + c.length;
    }
    return chunks;
}

inline Chunk makeChunk(const std::string& id, const std::vector<uint8_t>& body)
{
    Chunk c;
    c.id = id;
    c.length = uint32_t(body.size());
    c.body = body;
    return c;
}

// Builds a text body the way the writer does: the text, a NUL, then one more zero if the size is
// odd. "ABCDE" gives 6 bytes at once, while "ABXY" gives 5 and is padded to 6.
inline Chunk textChunk(const std::string& id, const std::string& text)
{
    std::vector<uint8_t> body(text.begin(), text.end());
    body.push_back(0);
    if (body.size() & 1)
        body.push_back(0);
    return makeChunk(id, body);
}

// RIFF head with a consistent length, then the chunks as given.
inline std::vector<uint8_t> joinChunks(const std::vector<Chunk>& chunks)
{
    std::vector<uint8_t> out = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    for (const Chunk& c : chunks) {
        out.insert(out.end(), c.id.begin(), c.id.end());
        // Room for the length is made first because putU32At only overwrites bytes that are
        // already there.
        out.resize(out.size() + 4);
        putU32At(out, out.size() - 4, c.length);
        out.insert(out.end(), c.body.begin(), c.body.end());
    }
    // The RIFF length leaves out the 8 bytes of the tag and the length itself, so a file of 46
    // bytes states 38. It can only be filled in once the last chunk is in place.
    putU32At(out, 4, uint32_t(out.size() - 8));
    return out;
}

} // namespace RecordingTest
