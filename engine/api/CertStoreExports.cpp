// The certificate-store and crypto-mode exports. They run on the caller's thread, pass no gate and
// queue nothing: a host calls them before ostrelInitialize as well as while the engine runs. The
// store serialises its own operations; query and import use a store of their own for the call.
#include <string>

#include <openssl/crypto.h>

#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "shared/config/Tls.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/descriptors/CertificateDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

// The process's store for the call that holds the state; null while deinit releases it.
CertStore* processStore(const Interface::GlobalsHold& hold)
{
    if (!hold.setUp())
        return nullptr;
    GlobalVars* vars = Interface::globalVars.load();
    return vars != nullptr ? &vars->certStore : nullptr;
}

} // namespace

extern "C" OSTREL_API int ostrelOpenCertStore(const char* fileName, const char* password)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr)
        return arGeneralFailure;
    // A missing name fails like any unreadable file, so it too closes the store that was open.
    return store->load(fileName != nullptr ? fileName : "", password != nullptr ? password : "") ? arOk
                                                                                                 : arGeneralFailure;
}

namespace {

// The process store's text result: the descriptor serialised, or the emptied descriptor, which is
// still written whole so that a host always finds every key.
const char* describeStore(CertStore* store)
{
    std::string& result = Interface::resultText();
    result.clear();
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (store == nullptr || !store->getDescriptor(descriptor, true))
        descriptor.clear();
    result = descriptor.serialize(-1);
    return result.c_str();
}

// Keys leave memory with the texts that carried them.
struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

extern "C" OSTREL_API int ostrelCreateCertStore(const char* fileName, const char* password)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr || fileName == nullptr)
        return arGeneralFailure;
    return store->create(fileName, password != nullptr ? password : "") ? arOk : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelCloseCertStore(void)
{
    const Interface::GlobalsHold hold;
    if (CertStore* store = processStore(hold))
        store->clear();
    return arOk;
}

extern "C" OSTREL_API int ostrelSetCertStore(const uint8_t* image, size_t size, const char* password)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr)
        return arGeneralFailure;
    // A store that came from memory has no file: saving it under the name of the store opened
    // before would overwrite that store with this one's contents and password.
    return store->parseWithoutFile(image, image != nullptr ? size : 0, password != nullptr ? password : "")
               ? arOk
               : arGeneralFailure;
}

extern "C" OSTREL_API const char* ostrelGetCertStoreDescriptor(void)
{
    const Interface::GlobalsHold hold;
    // During a deinit the store is being released: "", as every text answer then, not the text of
    // a store that is not open (which a host would take for an empty store).
    if (!hold.setUp()) {
        std::string& result = Interface::resultText();
        result.clear();
        return result.c_str();
    }
    return describeStore(processStore(hold));
}

extern "C" OSTREL_API const char* ostrelQueryCertStoreContents(const char* fileName, const char* password)
{
    const Interface::GlobalsHold hold;
    std::string& result = Interface::resultText();
    result.clear();
    if (!hold.setUp())
        return result.c_str();
    const char* name = fileName != nullptr ? fileName : "";
    CertStore other;
    if (!other.load(name, password)) {
        getLogger()->e(Interface::logTag, "cannot load certificate store '%s'", Utils::logExcerpt(name).c_str());
        return result.c_str();
    }
    ConfigurationObjects::CertStoreDescriptor descriptor;
    if (!other.getDescriptor(descriptor, true)) {
        getLogger()->e(Interface::logTag, "failed to obtain descriptor for certificate store '%s'",
                       Utils::logExcerpt(name).c_str());
        return result.c_str();
    }
    result = descriptor.serialize(-1);
    return result.c_str();
}

extern "C" OSTREL_API const char* ostrelGetCertStoreCertificatePem(const char* id)
{
    const Interface::GlobalsHold hold;
    std::string& result = Interface::resultText();
    result.clear();
    CertStore* store = processStore(hold);
    if (store == nullptr || id == nullptr || !store->getCertificatePem(id, result))
        result.clear();
    return result.c_str();
}

extern "C" OSTREL_API int ostrelSetCertStoreCertificatePem(const char* id, const char* certificatePem,
                                                           const char* privateKeyPem, const char* tags)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr || id == nullptr || certificatePem == nullptr)
        return arGeneralFailure;
    return store->putCertificate(id, certificatePem, privateKeyPem, tags) ? arOk : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelSetCertStoreCertificateP12(const char* id, const uint8_t* p12, size_t size,
                                                           const char* p12Password, const char* tags)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr || id == nullptr || p12 == nullptr)
        return arGeneralFailure;
    return store->importP12(id, p12, size, p12Password, tags) ? arOk : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelDeleteCertStoreCertificate(const char* id)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr || id == nullptr)
        return arGeneralFailure;
    return store->deleteCertificate(id) ? arOk : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelSetCertStoreCertificateTags(const char* id, const char* tags)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr || id == nullptr)
        return arGeneralFailure;
    return store->setCertificateTags(id, tags) ? arOk : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelImportCertStoreElementFromCertStore(const char* id, const char* sourceId,
                                                                    const char* sourceFileName,
                                                                    const char* sourcePassword, const char* tags)
{
    const Interface::GlobalsHold hold;
    CertStore* store = processStore(hold);
    if (store == nullptr || id == nullptr || sourceId == nullptr || sourceFileName == nullptr)
        return arGeneralFailure;
    CertStore source;
    if (!source.load(sourceFileName, sourcePassword))
        return arGeneralFailure;

    std::string useTags = tags != nullptr ? tags : "";
    if (useTags.empty()) {
        ConfigurationObjects::CertStoreDescriptor descriptor;
        if (source.getDescriptor(descriptor, false)) {
            for (const ConfigurationObjects::CertStoreCertificateElement& element : descriptor.certificates) {
                if (element.id == sourceId) {
                    useTags = element.tags;
                    break;
                }
            }
        }
    }

    std::string certificatePem;
    WipedText keyPem;
    if (!source.getCertificatePem(sourceId, certificatePem) || !source.getPrivateKeyPem(sourceId, keyPem.text))
        return arGeneralFailure;
    return store->putCertificate(id, certificatePem.c_str(), keyPem.text.c_str(),
                                 useTags.empty() ? nullptr : useTags.c_str())
               ? arOk
               : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelSetFipsCrypto(const char* fipsCryptoSettingsJson)
{
    const Interface::GlobalsHold hold;
    if (!hold.setUp())
        return arGeneralFailure;
    getLogger()->d(Interface::logTag, "ostrelSetFipsCrypto()");
    const char* text = fipsCryptoSettingsJson != nullptr ? fipsCryptoSettingsJson : "";
    ConfigurationObjects::FipsCryptoSettings settings;
    if (!settings.deserialize(text)) {
        getLogger()->e(Interface::logTag, "cannot deserialize crypto engine parameters '%s'",
                       Utils::logExcerpt(text).c_str());
        return arInvalidArgument;
    }
    // One attempt per process: the loader refuses every later call, also after a success.
    return Crypto::loadFipsProvider(settings.path.c_str(), settings.debug, settings.curves.c_str(),
                                    settings.ciphers.c_str())
               ? arOk
               : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelIsCryptoFipsValidated(void)
{
    const Interface::GlobalsHold hold;
    if (!hold)
        return 0;
    getLogger()->d(Interface::logTag, "ostrelIsCryptoFipsValidated()");
    return Crypto::isFipsValidated() ? 1 : 0;
}
