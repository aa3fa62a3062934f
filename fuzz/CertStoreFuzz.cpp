// Feeds certificate store images to CertStore::parse. The digest is recomputed over every input so
// that inputs get past the integrity check into the key derivation, the decryption and the body
// reader. A first byte with its lowest bit set makes the rest a plaintext body, encrypted here as a
// store would, so the body reader sees arbitrary JSON; otherwise the rest is the whole image.
#include "shared/crypto/CertStore.hpp"
#include "shared/crypto/Digester.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr const char* kPassword = "00";

void check(bool condition)
{
    if (!condition)
        std::abort();
}

void putDigest(std::vector<unsigned char>& image)
{
    Crypto::Digester digest;
    check(digest.init());
    check(digest.update(image.data(), CertStore::digestOffset));
    check(digest.update(image.data() + CertStore::headerSize, image.size() - CertStore::headerSize));
    check(digest.finalize());
    std::memcpy(image.data() + CertStore::digestOffset, digest.digestBytes(), CertStore::digestSize);
}

// A store image of this plaintext body under kPassword and an all-zero salt.
std::vector<unsigned char> imageOfBody(const uint8_t* body, size_t size)
{
    static std::array<uint8_t, 32> key;
    static const bool derived = [] {
        const unsigned char salt[CertStore::saltSize] = {};
        return Crypto::deriveKeyFromHexPassword(CertStore::buildKeyText(kPassword, salt).c_str(), key);
    }();
    check(derived);
    static const std::unique_ptr<Crypto::Transformer> encryptor(
        newEncryptor(Crypto::Transformer::algorithmAes256Cbc, key.data(), 256));
    std::vector<unsigned char> image(CertStore::headerSize + size + 32, 0);
    std::memcpy(image.data(), "@Ostrel CertStore", 17);
    image[CertStore::versionOffset] = 1;
    const size_t n = encryptor->process(body, size, 0, image.data() + CertStore::headerSize);
    check(n > 0);
    image.resize(CertStore::headerSize + n);
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NullLogger logger;
    static const bool installed = (setLogger(&logger), true);
    (void)installed;
    if (size == 0)
        return 0;

    std::vector<unsigned char> image;
    if ((data[0] & 1) != 0) {
        image = imageOfBody(data + 1, size - 1);
    } else {
        image.assign(data + 1, data + size);
        if (image.size() < CertStore::headerSize)
            image.resize(CertStore::headerSize, 0);
    }
    putDigest(image);

    CertStore store;
    const bool opened = store.parse(image.data(), image.size(), kPassword);
    check(opened == store.isValid());
    ConfigurationObjects::CertStoreDescriptor descriptor;
    check(store.getDescriptor(descriptor, true) == opened);
    for (const ConfigurationObjects::CertStoreCertificateElement& element : descriptor.certificates) {
        check(!element.id.empty() && !element.certificatePem.empty());
        std::string pem;
        check(store.getCertificatePem(element.id.c_str(), pem) && !pem.empty());
    }
    std::string id;
    store.findIdByTag("-ca", id);
    store.clear();
    check(!store.isValid());
    return 0;
}
