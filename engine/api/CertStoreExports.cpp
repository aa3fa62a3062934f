// The certificate-store and crypto-mode exports the recorder needs at start. Both run on the
// caller's thread, pass no gate and queue nothing: a host calls them before ostrelInitialize.
#include <string>

#include "engine/api/InterfaceFrame.hpp"
#include "ostrel.h"
#include "shared/config/Tls.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/logging/Logger.hpp"

namespace {

CertStore* processStore()
{
    if (!Interface::ensureGlobalsInitialized())
        return nullptr;
    GlobalVars* vars = Interface::globalVars.load();
    return vars != nullptr ? &vars->certStore : nullptr;
}

} // namespace

extern "C" OSTREL_API int ostrelOpenCertStore(const char* fileName, const char* password)
{
    CertStore* store = processStore();
    if (store == nullptr)
        return arGeneralFailure;
    // A missing name fails like any unreadable file, so it too closes the store that was open.
    return store->load(fileName != nullptr ? fileName : "", password != nullptr ? password : "") ? arOk
                                                                                                 : arGeneralFailure;
}

extern "C" OSTREL_API int ostrelSetFipsCrypto(const char* fipsCryptoSettingsJson)
{
    if (!Interface::ensureGlobalsInitialized())
        return arGeneralFailure;
    getLogger()->d(Interface::logTag, "ostrelSetFipsCrypto()");
    const char* text = fipsCryptoSettingsJson != nullptr ? fipsCryptoSettingsJson : "";
    ConfigurationObjects::FipsCryptoSettings settings;
    if (!settings.deserialize(text)) {
        getLogger()->e(Interface::logTag, "cannot deserialize crypto engine parameters '%s'", text);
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
    getLogger()->d(Interface::logTag, "ostrelIsCryptoFipsValidated()");
    return Crypto::isFipsValidated() ? 1 : 0;
}
