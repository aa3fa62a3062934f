// Description and verification of signed recording files. A recording verifies when its signature
// checks against the certificate it carries and that certificate is trusted: it is, or is issued
// by, a CA certificate (every certificate of a process store entry tagged "-ca" or "-cadefault",
// and, while an engine is initialised, of its policy's CA certificates), or it is one of the
// identities pinned as they are: the first certificate of a store entry tagged "-enginedefault",
// and of the engine's identity and timeline-signing texts as they read now, and the certificate it
// signs recordings with (read once, at ostrelInitialize). Without the second condition anyone
// could re-sign an altered file with a certificate of their own making. An identity's file may
// carry the chain behind its certificate: the chain's certificates are no anchors, or every other
// certificate their issuer made would verify as that identity's.
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "engine/api/EngineUse.hpp"
#include "engine/api/InterfaceFrame.hpp"
#include "engine/core/Engine.hpp"
#include "engine/timeline/MyVerifier.hpp"
#include "engine/timeline/RiffUtils.hpp"
#include "ostrel.h"
#include "shared/crypto/Certificates.hpp"
#include "shared/descriptors/CertificateDescriptors.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

using Interface::logTag;

// A certificate text (PEM or reference) that anchors trust in recordings right now: the whole of
// a CA text, the first certificate alone of an identity's.
struct TrustAnchorText {
    std::string text;
    bool firstOnly;
};

std::vector<TrustAnchorText> trustAnchorTexts()
{
    std::vector<TrustAnchorText> texts;
    GlobalVars* vars = Interface::globalVars.load();
    if (vars == nullptr)
        return texts;
    const auto fromStore = [&](const char* tag, bool firstOnly) {
        for (const std::string& id : vars->certStore.findIdsByTags({tag})) {
            std::string pem;
            if (vars->certStore.getCertificatePem(id.c_str(), pem))
                texts.push_back({std::move(pem), firstOnly});
        }
    };
    fromStore("-enginedefault", true);
    fromStore("-ca", false);
    fromStore("-cadefault", false);
    EngineUse use;
    if (Engine* engine = use.get()) {
        const ConfigurationObjects::EnginePolicy& policy = engine->getPolicy();
        texts.push_back({policy.security.certificate.certificate, true});
        texts.push_back({policy.timelines.security.certificate, true});
        // The one its recordings carry, whatever its file holds now.
        texts.push_back({engine->recordingSigningCertificate(), true});
        for (const std::string& ca : policy.security.caCertificates)
            texts.push_back({ca, false});
    }
    return texts;
}

// Adds the anchors of one text to the store; returns how many.
size_t addAnchors(X509_STORE* anchors, const TrustAnchorText& anchor)
{
    if (anchor.text.empty())
        return 0;
    size_t added = 0;
    if (anchor.firstOnly) {
        if (X509* certificate = Crypto::loadCertificateFromPem(anchor.text)) {
            added += X509_STORE_add_cert(anchors, certificate) == 1 ? 1 : 0;
            Crypto::freeCertificate(certificate);
        }
        return added;
    }
    if (Crypto::CertificateList* list = Crypto::loadCertificatesFromPem(anchor.text)) {
        for (X509* certificate : *list)
            added += X509_STORE_add_cert(anchors, certificate) == 1 ? 1 : 0;
        Crypto::freeCertificateList(list);
    }
    return added;
}

// A recording carries its certificate as PEM; a reference there would make a file that anyone can
// write name a file or store entry of this machine.
X509* loadCarriedCertificate(const std::string& text)
{
    return text.empty() || text[0] == '@' ? nullptr : Crypto::loadCertificateFromPem(text);
}

// Whether the certificate is an anchor or chains to one. Validity times are not checked: a
// recording outlives its signer's certificate.
bool isTrustedSigner(const std::string& certificateText)
{
    X509* signer = loadCarriedCertificate(certificateText);
    if (signer == nullptr)
        return false;
    X509_STORE* anchors = X509_STORE_new();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool trusted = false;
    if (anchors != nullptr && context != nullptr) {
        size_t added = 0;
        for (const TrustAnchorText& anchor : trustAnchorTexts())
            added += addAnchors(anchors, anchor);
        if (added > 0 && X509_STORE_CTX_init(context, anchors, signer, nullptr) == 1) {
            // A pinned certificate that is not self-issued anchors itself.
            X509_STORE_CTX_set_flags(context, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
            trusted = X509_verify_cert(context) == 1;
        }
    }
    X509_STORE_CTX_free(context);
    X509_STORE_free(anchors);
    Crypto::freeCertificate(signer);
    return trusted;
}

int internal_verifyRiff(const char* fileName)
{
    MyVerifier verifier;
    std::string certificate;
    if (!RiffUtils::readRiff(fileName, {.verifier = &verifier, .certificate = &certificate}))
        return arGeneralFailure;
    if (!isTrustedSigner(certificate)) {
        getLogger()->w(logTag, "recording '%s' is signed by a certificate that is not trusted",
                       Utils::logExcerpt(fileName).c_str());
        return arGeneralFailure;
    }
    return arOk;
}

} // namespace

extern "C" OSTREL_API int ostrelVerifyRiff(const char* fileName)
{
    const Interface::GlobalsHold hold;
    const std::string name = fileName != nullptr ? fileName : "";
    if (!hold.setUp() || name.empty())
        return arGeneralFailure;
    getLogger()->d(logTag, "ostrelVerifyRiff(%s)", Utils::logExcerpt(name).c_str());
    return internal_verifyRiff(name.c_str());
}

extern "C" OSTREL_API const char* ostrelGetRiffDescriptor(const char* fileName)
{
    const Interface::GlobalsHold hold;
    std::string& result = Interface::resultText();
    result.clear();
    ConfigurationObjects::RiffDescriptor descriptor;
    if (!hold.setUp() || fileName == nullptr) {
        result = descriptor.serialize(-1);
        return result.c_str();
    }
    getLogger()->d(logTag, "ostrelGetRiffDescriptor()");
    descriptor.file = fileName;
    int channels = 0;
    int samplingRate = 0;
    size_t sampleCount = 0;
    const bool read = RiffUtils::readRiff(fileName, {.channels = &channels,
                                                     .samplingRate = &samplingRate,
                                                     .sampleCount = &sampleCount,
                                                     .metadata = &descriptor.meta,
                                                     .synthesizeMetadata = true,
                                                     .certificate = &descriptor.certPem,
                                                     .signature = &descriptor.signature});
    descriptor.verified = read && internal_verifyRiff(fileName) == arOk;
    descriptor.channels = channels;
    // A recording holds at most maxFileSize bytes, so its sample count fits.
    descriptor.sampleCount = static_cast<int32_t>(sampleCount);
    if (!descriptor.certPem.empty()) {
        if (X509* certificate = loadCarriedCertificate(descriptor.certPem)) {
            if (!Crypto::fillCertificateDescriptor(certificate, descriptor.certDescriptor))
                descriptor.certDescriptor.clear();
            Crypto::freeCertificate(certificate);
        }
    }
    result = descriptor.serialize(-1);
    return result.c_str();
}
