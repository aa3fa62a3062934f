/*
 * Adds up the key derivation work that a PKCS#12 bundle asks for and stops at the first figure
 * above a limit. pkcs12WorkWithinLimit counts the MAC first and then walks the content blocks;
 * algorithmWork turns an algorithm identifier into a count, and WorkTally checks that count alone
 * and in the running total. An encrypted block's count must pass before decryptContent is called,
 * because decrypting runs that very derivation. Parameters that do not decode count as 0, whereas
 * an unreadable count inside decoded parameters becomes the largest value and is refused.
 */
#include "shared/crypto/Pkcs12WorkLimit.hpp"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

namespace Crypto {

namespace {

// Lies above maxPkcs12IterationCount, so WorkTally::add refuses it like any excessive count, with
// no separate error path.
constexpr uint64_t unreadableCount = UINT64_MAX;

// A missing or negative integer, or one wider than 64 bits, gives unreadableCount.
uint64_t countOf(const ASN1_INTEGER* value)
{
    uint64_t count = 0;
    if (value == nullptr || ASN1_INTEGER_get_uint64(&count, value) != 1) {
        ERR_clear_error();
        return unreadableCount;
    }
    return count;
}

// Decodes an algorithm's parameter into a structure the caller must free with the matching
// function. An absent, mistyped or malformed parameter gives null. The cast is unchecked, so item
// has to describe Params.
template <typename Params> Params* unpack(const ASN1_ITEM* item, const ASN1_TYPE* parameter)
{
    if (parameter == nullptr)
        return nullptr;
    Params* params = static_cast<Params*>(ASN1_TYPE_unpack_sequence(item, parameter));
    if (params == nullptr)
        ERR_clear_error();
    return params;
}

uint64_t pbkdf2Work(const ASN1_TYPE* parameter)
{
    PBKDF2PARAM* params = unpack<PBKDF2PARAM>(ASN1_ITEM_rptr(PBKDF2PARAM), parameter);
    if (params == nullptr)
        return 0; // the parser refuses it before deriving anything
    const uint64_t work = countOf(params->iter);
    PBKDF2PARAM_free(params);
    return work;
}

// scrypt runs 2N block mixes of 2r cores for each of p lanes; a core costs about what a PBKDF
// iteration does.
uint64_t scryptWork(const ASN1_TYPE* parameter)
{
    SCRYPT_PARAMS* params = unpack<SCRYPT_PARAMS>(ASN1_ITEM_rptr(SCRYPT_PARAMS), parameter);
    if (params == nullptr)
        return 0;
    const uint64_t n = countOf(params->costParameter);
    const uint64_t r = countOf(params->blockSize);
    const uint64_t p = countOf(params->parallelizationParameter);
    SCRYPT_PARAMS_free(params);
    constexpr uint64_t factorLimit = uint64_t(1) << 32;
    // Also catches factors that countOf could not read. With each factor below 2^32, 4 * n fits in
    // 64 bits and the whole product stays below 2^98, within the 128-bit type.
    if (n >= factorLimit || r >= factorLimit || p >= factorLimit)
        return unreadableCount;
    // 2N times 2r times p is 4Nrp. N = 16384, r = 8, p = 1 gives 524288, which passes the single
    // limit; doubling N gives 1048576, which does not.
    const unsigned __int128 work = static_cast<unsigned __int128>(4 * n) * r * p;
    return work >= unreadableCount ? unreadableCount : static_cast<uint64_t>(work);
}

uint64_t algorithmWork(const X509_ALGOR* algorithm)
{
    if (algorithm == nullptr)
        return 0;
    switch (OBJ_obj2nid(algorithm->algorithm)) {
    case NID_pbes2: {
        PBE2PARAM* params = unpack<PBE2PARAM>(ASN1_ITEM_rptr(PBE2PARAM), algorithm->parameter);
        if (params == nullptr)
            return 0;
        uint64_t work = 0;
        // PBES2 wraps a separate key derivation algorithm, and the count sits in that inner
        // algorithm's parameter. A derivation other than PBKDF2 or scrypt counts as 0.
        if (params->keyfunc != nullptr) {
            const int kdf = OBJ_obj2nid(params->keyfunc->algorithm);
            if (kdf == NID_id_pbkdf2)
                work = pbkdf2Work(params->keyfunc->parameter);
            else if (kdf == NID_id_scrypt)
                work = scryptWork(params->keyfunc->parameter);
        }
        PBE2PARAM_free(params);
        return work;
    }
    case NID_pbmac1: {
        PBKDF2PARAM* params = PBMAC1_get1_pbkdf2_param(algorithm);
        if (params == nullptr) {
            ERR_clear_error();
            return 0;
        }
        const uint64_t work = countOf(params->iter);
        PBKDF2PARAM_free(params);
        return work;
    }
    default: {
        // The PKCS#5 v1 and PKCS#12 schemes carry salt and count alone.
        PBEPARAM* params = unpack<PBEPARAM>(ASN1_ITEM_rptr(PBEPARAM), algorithm->parameter);
        if (params == nullptr)
            return 0;
        const uint64_t work = countOf(params->iter);
        PBEPARAM_free(params);
        return work;
    }
    }
}

// Keeps one running total for the whole bundle and writes the reason for a refusal into the
// caller's string, which must outlive the tally.
class WorkTally {
public:
    explicit WorkTally(std::string& error) : error(error) {}

    bool add(uint64_t work)
    {
        // Checking the single count first also keeps the sum from wrapping, as total is at most
        // 3000000 before an addition of at most 1000000. Three derivations of 1000000 just pass;
        // any further work is refused.
        if (work > maxPkcs12IterationCount) {
            error = "PKCS#12 iteration count above the limit";
            return false;
        }
        total += work;
        if (total > maxPkcs12TotalIterations) {
            error = "PKCS#12 iteration counts above the limit together";
            return false;
        }
        return true;
    }

    // A null stack reports a size of -1, so the loop does not run and a block that could not be
    // unpacked adds nothing.
    bool addBags(const STACK_OF(PKCS12_SAFEBAG) * bags)
    {
        for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
            const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
            switch (PKCS12_SAFEBAG_get_nid(bag)) {
            case NID_pkcs8ShroudedKeyBag: {
                const X509_ALGOR* algorithm = nullptr;
                const X509_SIG* shrouded = PKCS12_SAFEBAG_get0_pkcs8(bag);
                // The algorithm stands outside the encrypted key, so its count is read without
                // decrypting. The pointer belongs to the bag and is not freed here.
                if (shrouded != nullptr)
                    X509_SIG_get0(shrouded, &algorithm, nullptr);
                if (!add(algorithmWork(algorithm)))
                    return false;
                break;
            }
            case NID_safeContentsBag:
                // Nesting is bounded by the decoder's own depth limit.
                if (!addBags(PKCS12_SAFEBAG_get0_safes(bag)))
                    return false;
                break;
            default:
                break;
            }
        }
        return true;
    }

private:
    std::string& error;
    uint64_t total = 0;
};

// Frees the bags along with the stack that holds them.
struct BagsDeleter {
    void operator()(STACK_OF(PKCS12_SAFEBAG) * bags) const { sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free); }
};

// The parser tries an empty password as "" and as none, whichever the MAC accepts.
STACK_OF(PKCS12_SAFEBAG) * decryptContent(PKCS7* content, const char* password)
{
    // Length -1 lets the library measure the text, so password must be a terminated string and not
    // null; the caller replaces null with "".
    STACK_OF(PKCS12_SAFEBAG)* bags = PKCS12_unpack_p7encdata(content, password, -1);
    if (bags == nullptr && *password == '\0')
        bags = PKCS12_unpack_p7encdata(content, nullptr, 0);
    if (bags == nullptr)
        ERR_clear_error();
    return bags;
}

} // namespace

bool pkcs12WorkWithinLimit(PKCS12* bundle, const char* password, std::string& error)
{
    if (bundle == nullptr)
        return true;
    const char* pass = password != nullptr ? password : "";
    WorkTally tally(error);

    const ASN1_OCTET_STRING* mac = nullptr;
    const X509_ALGOR* macAlgorithm = nullptr;
    const ASN1_INTEGER* macIterations = nullptr;
    PKCS12_get0_mac(&mac, &macAlgorithm, nullptr, &macIterations, bundle);
    if (mac != nullptr) {
        // A MAC without an iteration field uses the format's default of 1.
        if (!tally.add(macIterations != nullptr ? countOf(macIterations) : 1))
            return false;
        // PBMAC1 carries a PBKDF2 count of its own in the algorithm parameter, so it is added on
        // top of the MAC's iteration field.
        if (macAlgorithm != nullptr && OBJ_obj2nid(macAlgorithm->algorithm) == NID_pbmac1
            && !tally.add(algorithmWork(macAlgorithm)))
            return false;
    }

    STACK_OF(PKCS7)* contents = PKCS12_unpack_authsafes(bundle);
    if (contents == nullptr) {
        ERR_clear_error();
        return true; // the parser reports it
    }
    bool within = true;
    // Testing within here ends the walk at the first refusal and still reaches the call that frees
    // contents.
    for (int i = 0; within && i < sk_PKCS7_num(contents); ++i) {
        PKCS7* content = sk_PKCS7_value(contents, i);
        switch (OBJ_obj2nid(content->type)) {
        case NID_pkcs7_data: {
            std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsDeleter> bags(PKCS12_unpack_p7data(content));
            if (!bags)
                ERR_clear_error();
            // A plain block costs nothing itself, but the bags in it may hold shrouded keys.
            within = tally.addBags(bags.get());
            break;
        }
        case NID_pkcs7_encrypted: {
            const PKCS7_ENCRYPT* encrypted = content->d.encrypted;
            const X509_ALGOR* algorithm =
                encrypted != nullptr && encrypted->enc_data != nullptr ? encrypted->enc_data->algorithm : nullptr;
            within = tally.add(algorithmWork(algorithm));
            if (within) {
                std::unique_ptr<STACK_OF(PKCS12_SAFEBAG), BagsDeleter> bags(decryptContent(content, pass));
                within = tally.addBags(bags.get());
            }
            break;
        }
        default:
            break;
        }
    }
    sk_PKCS7_pop_free(contents, PKCS7_free);
    return within;
}

} // namespace Crypto
