/*
 * Keeps certificates and private keys, found by id or tag, in one encrypted file. The image is a
 * plain header (magic, version, flags, salt, digest) followed by an encrypted JSON body. load
 * reads the file and passes it to parse, which checks the header, decrypts the body and parses the
 * certificates. Changes are made to the body in memory, then save builds a fresh image and renames
 * it over the old file. create, load or a parse call must succeed first, because valid_ gates
 * lookups, changes and saves. The mutex is recursive, since locked methods call one another.
 */
#include "shared/crypto/CertStore.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "shared/Utils.hpp"
#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/Digester.hpp"
#include "shared/crypto/KeyDerivation.hpp"
#include "shared/crypto/Random.hpp"
#include "shared/crypto/Transformer.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ByteArray.hpp"

namespace {

constexpr const char* TAG = "CertStore";

constexpr char kMagic[] = "@Ostrel CertStore";
// The terminating NUL is not part of the format: sizeof gives 18, and 17 bytes are written and
// compared.
constexpr std::size_t kMagicLength = sizeof kMagic - 1;
// 64 MiB, or 67,108,864 bytes. load checks it before it allocates the buffer, so a huge file
// cannot exhaust memory.
constexpr std::size_t kMaxFileSize = 64u * 1024 * 1024;

// Part of the file format, not a setting: every store ever written derives its key from it, so it
// can never change. Exchanging bytes 11 and 12 before use is part of the format as well.
constexpr char kStoreConstant[] = "8D161A5275468D559F45350E24EE288A6077E856F2022EB25FA76E2FAEB2F968"
                                  "375F82CF252C06B545848A8CA5A9BD64E496DC001BE8A59D452A95AF06490BCB";
// sizeof also counts the NUL, hence the minus one: 128 hex digits make the 64 bytes that
// storeConstantHex decodes.
static_assert(sizeof kStoreConstant - 1 == 128, "the store constant is 64 bytes");

constexpr const char* kTagSeparators = " ,;\t";

// Builds the text once, on first use; the initialization of a local static is thread-safe.
// Exchanging bytes 11 and 12 swaps hex digits 22-23 with digits 24-25, and the other digits keep
// their places.
const std::string& storeConstantHex()
{
    static const std::string text = [] {
        uint8_t bytes[64] = {};
        Utils::hexDecode(kStoreConstant, bytes, sizeof bytes);
        std::swap(bytes[11], bytes[12]);
        return Utils::hexEncode(bytes, sizeof bytes);
    }();
    return text;
}

// Wipes a secret when it goes out of scope.
struct Wiped {
    // Pointer and size are taken once, so the buffer must be at its final size before the guard is
    // made and must not be reallocated afterwards. Declare the guard after its buffer: locals are
    // destroyed in reverse order, so the wipe runs while the memory still exists.
    void* bytes;
    std::size_t size;
    ~Wiped() { OPENSSL_cleanse(bytes, size); }
};

// Algorithm 1 of the transformers: AES-256-CBC, a fresh 16-byte IV in front, PKCS#7 padding.
constexpr int kBodyCipher = Crypto::Transformer::algorithmAes256Cbc;
// Must agree with the 32-byte key arrays below: 32 * 8 = 256.
constexpr uint64_t kBodyKeyBits = 256;

// The first certificate of pem (references resolved); the key text is handed over but not parsed.
X509* parseCertificate(const std::string& pem, const std::string& keyPem, std::string& error)
{
    // An empty key text is passed as null, so a certificate without a private key is accepted. The
    // caller owns the returned certificate.
    X509* certificate = nullptr;
    if (!Crypto::loadCertificateAndKey(pem.c_str(), keyPem.empty() ? nullptr : keyPem.c_str(), &certificate, nullptr,
                                       nullptr, error))
        return nullptr;
    return certificate;
}

// Hashes the image in two chunks, before digestOffset and from headerSize on, leaving out the
// digest field and whatever follows it in the header. That lets save write the result into the
// very image it hashes: the copy comes after finalize and lands in a part that was not read. The
// image must be at least headerSize long.
bool digestImage(const unsigned char* image, std::size_t length, unsigned char* digest)
{
    Crypto::Digester digester;
    if (!digester.init()) {
        getLogger()->e(TAG, "Cannot create digestor");
        return false;
    }
    if (!digester.update(image, CertStore::digestOffset)) {
        getLogger()->e(TAG, "Cannot digest chunk 1");
        return false;
    }
    // An image that is nothing but a header has no second chunk, and its digest covers the first
    // one alone.
    if (length > CertStore::headerSize
        && !digester.update(image + CertStore::headerSize, length - CertStore::headerSize)) {
        getLogger()->e(TAG, "Cannot digest chunk 2");
        return false;
    }
    if (!digester.finalize()) {
        getLogger()->e(TAG, "Digest failure");
        return false;
    }
    std::memcpy(digest, digester.digestBytes(), CertStore::digestSize);
    return true;
}

// parseLocked and save both get their key here, so a store opens again only if password and salt
// are the ones it was saved with. The joined key text contains the password and is wiped whether
// or not the derivation worked.
bool deriveBodyKey(const std::string& password, const unsigned char* salt, std::array<uint8_t, 32>& key)
{
    std::string keyText = CertStore::buildKeyText(password, salt);
    const bool ok = Crypto::deriveKeyFromHexPassword(keyText.c_str(), key);
    OPENSSL_cleanse(keyText.data(), keyText.size());
    if (!ok)
        getLogger()->e(TAG, "Password failure");
    return ok;
}

// Compares whole pieces, case included: a wanted "tls" does not match the piece "tls2" or "TLS".
bool hasTag(const std::string& tags, const std::string& tag)
{
    if (tags.empty())
        return false;
    for (const std::string& piece : Utils::split(tags, kTagSeparators)) {
        if (piece == tag)
            return true;
    }
    return false;
}

// Turns a null C string into an empty one, so a null password means no password and a null file
// name means no file.
std::string text(const char* s)
{
    return s == nullptr ? std::string() : std::string(s);
}

// write may accept less than it was given: if it takes 60 of 100 bytes, the next round offers the
// remaining 40. An interrupted call is repeated; a result of 0 counts as failure, as the loop
// might otherwise never end.
bool writeAll(int fd, const unsigned char* bytes, std::size_t n)
{
    while (n > 0) {
        const ssize_t written = ::write(fd, bytes, n);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        n -= static_cast<std::size_t>(written);
    }
    return true;
}

// The file a save replaces: a store reached through a symbolic link is replaced where the link
// points, as an in-place write would have done, and the link stays.
std::string replacedFile(const std::string& fileName)
{
    struct stat linkInfo;
    if (::lstat(fileName.c_str(), &linkInfo) == 0 && S_ISLNK(linkInfo.st_mode)) {
        // realpath allocates its result, which is freed here once copied. If the link cannot be
        // resolved, for example because its target does not exist, the name is used as given.
        if (char* resolved = ::realpath(fileName.c_str(), nullptr)) {
            std::string target = resolved;
            std::free(resolved);
            return target;
        }
    }
    return fileName;
}

// "certs/a.store" gives "certs", "a.store" gives "." and "/a.store" gives "/". The result is never
// empty for these, so it can be opened as a directory.
std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// A save writes the new image to "<store>.tmp.XXXXXX" (mkostemp's six letters and digits) beside
// the store; nothing else has that name.
constexpr char kTemporaryInfix[] = ".tmp.";
// The number of X characters mkostemp replaces; createLockedTemporary builds its template from it
// and isTemporaryOf recognizes names by it, so both must use the same value.
constexpr std::size_t kTemporarySuffixLength = 6;

// For the store "a.store", "a.store.tmp.aB3xY9" matches, while "a.store.tmp.aB3" and
// "a.store.tmp.aB3xY-" do not. The length is compared first, so the prefix comparison cannot read
// past the end of name.
bool isTemporaryOf(const std::string& storeName, const char* name)
{
    const std::string prefix = storeName + kTemporaryInfix;
    const std::size_t length = std::strlen(name);
    if (length != prefix.size() + kTemporarySuffixLength || prefix.compare(0, prefix.size(), name, prefix.size()) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < length; i++) {
        const char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A save killed mid-write leaves its temporary copy (0600, the encrypted store) beside the store:
// removes those of this store. A save in progress holds a lock on its copy, so a copy that cannot
// be locked is left alone; links and anything but a regular file are never touched.
void removeLeftoverCopies(const std::string& target)
{
    // Clean-up is a best effort: whatever goes wrong here is passed over silently, so it cannot
    // make a load or a save fail.
    const std::size_t slash = target.find_last_of('/');
    const std::string storeName = slash == std::string::npos ? target : target.substr(slash + 1);
    if (storeName.empty())
        return;
    const int directoryFd = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0)
        return;
    // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate serves
    // the listing, while directoryFd stays open for the openat, fstatat and unlinkat calls below.
    const int listingFd = ::dup(directoryFd);
    DIR* listing = listingFd < 0 ? nullptr : ::fdopendir(listingFd);
    if (listing == nullptr) {
        if (listingFd >= 0)
            ::close(listingFd);
        ::close(directoryFd);
        return;
    }
    // Names are collected first and files removed afterwards, so the directory does not change
    // under readdir.
    std::vector<std::string> candidates;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryOf(storeName, entry->d_name))
            candidates.emplace_back(entry->d_name);
    }
    ::closedir(listing);

    for (const std::string& name : candidates) {
        // Opened relative to directoryFd, so the files stay those of the listed directory even if
        // its path is renamed meanwhile. O_NOFOLLOW makes a symbolic link fail, and O_NONBLOCK
        // keeps a FIFO of that name from blocking the open.
        const int fd = ::openat(directoryFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened;
        // opened describes the locked file and named what the directory entry points to now; equal
        // device and inode numbers show that they are the same file.
        struct stat named;
        // The name must still be the file that was locked when it goes.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::fstatat(directoryFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino && ::unlinkat(directoryFd, name.c_str(), 0) == 0)
            getLogger()->i(TAG, "Removed '%s/%s' left by an interrupted save", directoryOf(target).c_str(),
                           name.c_str());
        ::close(fd);
    }
    ::close(directoryFd);
}

// A private temporary file beside target, locked so that removeLeftoverCopies leaves it alone;
// -1 when none can be made.
int createLockedTemporary(const std::string& target, std::string& temporary)
{
    // A clean-up may take a fresh copy for a leftover before it is locked: then it is gone, and
    // another name is drawn.
    for (int attempt = 0; attempt < 3; attempt++) {
        // Rebuilt on each attempt, because mkostemp overwrites the X characters with the name it
        // chose. The caller gets that name through temporary and needs it for the rename or the
        // unlink.
        temporary = target + kTemporaryInfix + std::string(kTemporarySuffixLength, 'X');
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0)
            return -1;
        // Where the file system has no locks the copy goes unlocked: the save still works.
        (void)::flock(fd, LOCK_EX);
        // flock waits while a clean-up holds the file, so by the time the lock is granted that
        // clean-up has finished. If it removed the name, lstat fails or finds another inode, and
        // the loop tries again.
        struct stat opened;
        struct stat named;
        if (::fstat(fd, &opened) == 0 && ::lstat(temporary.c_str(), &named) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino)
            return fd;
        ::close(fd);
    }
    // Three copies in a row vanished; errno is set because no failed system call has to lie behind
    // this exit.
    errno = EAGAIN;
    return -1;
}

// Replaces fileName by a file holding exactly image, or leaves it as it was: the image goes to a
// private temporary file beside it, reaches the disk, and only then is renamed over the store, so
// a crash or a full disk never costs the identities already stored.
bool writeImageAtomically(const std::string& fileName, const std::vector<unsigned char>& image)
{
    // The temporary must be in the same directory as the final target, not beside a link to it,
    // because rename cannot move a file across file systems.
    const std::string target = replacedFile(fileName);
    removeLeftoverCopies(target);

    std::string temporary;
    // Created 0600: the store holds private keys.
    const int fd = createLockedTemporary(target, temporary);
    if (fd < 0) {
        getLogger()->e(TAG, "Cannot open '%s' for writing", fileName.c_str());
        return false;
    }
    // The chain stops at the first failure, so the rename below is reached only with mode 0600
    // set, the complete image written and its data flushed. Renaming before fsync could leave an
    // incomplete store after a power cut.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && writeAll(fd, image.data(), image.size()) && ::fsync(fd) == 0;
    // Renamed while still open and locked, so that no clean-up takes it for a leftover; once the
    // data is on disk, closing it cannot lose any.
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    ::close(fd);
    if (!ok) {
        getLogger()->e(TAG, "Cannot write to '%s'", fileName.c_str());
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is what makes the new store visible; without this it may not survive a power cut.
    const int dirFd = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a warning: the rename has already put the new store in place, so reporting failure
    // would be misleading.
    if (dirFd < 0 || ::fsync(dirFd) != 0)
        getLogger()->w(TAG, "Cannot flush the directory of '%s'", fileName.c_str());
    if (dirFd >= 0)
        ::close(dirFd);
    return true;
}

} // namespace

CertStore::CertStore() = default;

// Goes through clear so that the private key texts are overwritten before their memory is
// released.
CertStore::~CertStore()
{
    clear();
}

// Joins the 128 digits of the constant, the password as given and two hex digits per salt byte.
// The order is part of the file format: changing it would yield other keys, and existing stores
// could no longer be decrypted.
std::string CertStore::buildKeyText(const std::string& password, const unsigned char* salt)
{
    return storeConstantHex() + password + Utils::hexEncode(salt, saltSize);
}

void CertStore::clear()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clearLocked();
}

// The caller must hold mutex_. File name, password, withoutFile_ and header_ are kept, as load and
// parse clear the contents while setting those themselves.
void CertStore::clearLocked()
{
    // Private keys leave memory with the elements.
    for (ConfigurationObjects::CertStoreCertificate& element : body_.certificates)
        OPENSSL_cleanse(element.privateKeyPem.data(), element.privateKeyPem.size());
    body_.clear();
    valid_ = false;
}

bool CertStore::isValid()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return valid_;
}

void CertStore::warnWhenNoPassword() const
{
    if (password_.empty())
        getLogger()->w(TAG, "'%s' has no password: its keys are protected by the built-in constant alone",
                       fileName_.c_str());
}

// Starts an empty store and writes it at once, replacing an existing file of that name. The result
// is that of the save, so a null or empty file name gives false.
bool CertStore::create(const char* fileName, const char* password)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clearLocked();
    password_ = text(password);
    fileName_ = text(fileName);
    withoutFile_ = false;
    std::memset(header_, 0, sizeof header_);
    // Set before the save, which refuses an invalid store. It stays set when the write fails, so
    // the store remains open in memory.
    valid_ = true;
    warnWhenNoPassword();
    return save();
}

// Returns false for a missing file without logging an error. After a failure valid_ is false, so
// save refuses to write until a store is opened again.
bool CertStore::load(const char* fileName, const char* password)
{
    const std::string name = text(fileName);
    getLogger()->i(TAG, "Loading '%s'", name.c_str());
    {
        // A failed load closes whatever was open: later changes must never be saved under this
        // name with another store's contents.
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        clearLocked();
        fileName_ = name;
        withoutFile_ = false;
        password_ = text(password);
    }
    removeLeftoverCopies(replacedFile(name));

    // Non-blocking so that a FIFO in the store's place cannot hang the caller.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return false;
    }
    // The lower bound guarantees a complete header for parse, and the regular-file test turns away
    // directories and devices, whose reported size says nothing about their contents.
    if (!S_ISREG(info.st_mode) || info.st_size < static_cast<off_t>(headerSize)
        || static_cast<std::uint64_t>(info.st_size) > kMaxFileSize) {
        getLogger()->e(TAG, "Invalid certstore file size");
        ::close(fd);
        return false;
    }
    std::vector<unsigned char> image(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    // read may deliver less than asked for, so the loop continues at got. A file that shrank after
    // fstat ends the loop early, and the comparison below rejects it.
    while (got < image.size()) {
        const ssize_t n = ::read(fd, image.data() + got, image.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != image.size()) {
        getLogger()->e(TAG, "Cannot read certstore");
        return false;
    }
    return parse(image.data(), image.size(), password);
}

// Leaves fileName_ and withoutFile_ alone, so the caller decides where later saves go: load has
// set a name, parseWithoutFile has marked the store as memory only.
bool CertStore::parse(const unsigned char* image, std::size_t length, const char* password)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    clearLocked();
    password_ = text(password);
    if (image == nullptr || length < headerSize)
        return false;
    std::memcpy(header_, image, headerSize);
    if (!parseLocked(image, length)) {
        // parseLocked may have filled part of the body before it failed; clearing it here also
        // wipes the private keys read so far.
        clearLocked();
        return false;
    }
    valid_ = true;
    warnWhenNoPassword();
    return true;
}

// The lock is held across parse, so no other thread can see the new mode together with the old
// contents. Later changes succeed in memory, as save returns true without writing.
bool CertStore::parseWithoutFile(const unsigned char* image, std::size_t length, const char* password)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    fileName_.clear();
    withoutFile_ = true;
    return parse(image, length, password);
}

// Checks run from cheap to costly: magic, version, digest, and only then key derivation and
// decryption. The caller holds mutex_, has made sure of a full header and has set password_.
bool CertStore::parseLocked(const unsigned char* image, std::size_t length)
{
    if (std::memcmp(image, kMagic, kMagicLength) != 0) {
        getLogger()->e(TAG, "Not an Ostrel CertStore");
        return false;
    }
    if (image[versionOffset] != 1) {
        getLogger()->e(TAG, "Unsupported certstore version");
        return false;
    }
    unsigned char digest[digestSize];
    if (!digestImage(image, length, digest))
        return false;
    if (std::memcmp(digest, image + digestOffset, digestSize) != 0) {
        getLogger()->e(TAG, "CertStore has been corrupted");
        return false;
    }
    // A header without a body is a valid, empty store; there is nothing to decrypt, so no key is
    // derived.
    if (length == headerSize)
        return true;

    std::array<uint8_t, 32> key{};
    Wiped wipeKey{key.data(), key.size()};
    if (!deriveBodyKey(password_, image + saltOffset, key))
        return false;
    std::unique_ptr<Crypto::Transformer> decryptor(newDecryptor(kBodyCipher, key.data(), kBodyKeyBits));
    if (decryptor == nullptr || decryptor->direction() != Crypto::Transformer::directionDecrypt) {
        getLogger()->e(TAG, "newDecryptor failed");
        return false;
    }
    // The body is the IV followed by padded ciphertext, so the plain text is shorter than the
    // body: 100 bytes of text are padded to 112 and make a body of 128. The 32 bytes on top are
    // spare room.
    const std::size_t bodyLength = length - headerSize;
    std::vector<unsigned char> plain(bodyLength + 32, 0);
    Wiped wipePlain{plain.data(), plain.size()};
    const std::size_t plainLength = decryptor->process(image + headerSize, bodyLength, 0, plain.data());
    // The digest covers the encrypted bytes, so a wrong password gets past it and usually shows
    // here as bad padding. If the padding happens to look right, the JSON reader below has to turn
    // the garbage away.
    if (plainLength == 0) {
        getLogger()->e(TAG, "Cannot decrypt certstore");
        return false;
    }
    // JSON never holds a raw NUL; one here would hide the rest of the text from the reader.
    std::string bodyText(reinterpret_cast<const char*>(plain.data()), plainLength);
    const bool readable = std::memchr(bodyText.data(), 0, bodyText.size()) == nullptr && body_.deserialize(bodyText);
    // The result is kept in readable first, so that the decrypted text is wiped on success and
    // failure alike.
    OPENSSL_cleanse(bodyText.data(), bodyText.size());
    if (!readable) {
        getLogger()->e(TAG, "CertStore is corrupted");
        return false;
    }

    // One bad element rejects the whole store. An id and a loadable certificate are required; a
    // private key is optional.
    for (ConfigurationObjects::CertStoreCertificate& element : body_.certificates) {
        if (element.id.empty()) {
            getLogger()->e(TAG, "Certificate has no ID");
            return false;
        }
        if (element.certificatePem.empty()) {
            getLogger()->e(TAG, "Certificate has no content");
            return false;
        }
        std::string error;
        X509* certificate = parseCertificate(element.certificatePem, element.privateKeyPem, error);
        if (certificate == nullptr) {
            getLogger()->e(TAG, "Certificate and/or keys could not be loaded [%s] for '%s'", error.c_str(),
                           element.id.c_str());
            return false;
        }
        // From here on the element owns the parsed certificate.
        element.parsedCertificate.reset(certificate);
        getLogger()->i(TAG, "loaded '%s'", element.id.c_str());
    }
    return true;
}

// Builds a complete new image from body_ each time: header fields, salt, encrypted body, and the
// digest last. A failure at any step before the rename leaves the stored file as it was.
bool CertStore::save()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A store opened by parseWithoutFile has nowhere to write, and reporting success lets its
    // changes go through in memory.
    if (valid_ && withoutFile_)
        return true;
    if (!valid_ || fileName_.empty())
        return false;
    getLogger()->i(TAG, "Saving '%s'", fileName_.c_str());

    // Starting from zeros leaves the header fields not set below, flags among them, at 0.
    std::vector<unsigned char> image(headerSize, 0);
    std::memcpy(image.data(), kMagic, kMagicLength);
    image[versionOffset] = 1;
    // A predictable salt would let one precomputation serve every store.
    if (Crypto::randomBytes(image.data() + saltOffset, saltSize) != 1) {
        getLogger()->e(TAG, "Cannot draw the salt");
        return false;
    }

    if (body_.id.empty())
        body_.id = Utils::generateUuid();

    // Strict: a text that cannot be written (invalid UTF-8 in an id, tag or PEM) must fail the save
    // rather than replace the store by an empty one.
    std::string bodyText;
    try {
        nlohmann::json j;
        to_json(j, body_);
        bodyText = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
        getLogger()->e(TAG, "Cannot serialize certstore: %s", e.what());
        return false;
    }
    // Made only now, once the text has its final size: a later assignment could move the buffer
    // and leave the guard with a stale pointer.
    Wiped wipeText{bodyText.data(), bodyText.size()};

    // The salt is new for each save, so the key has to be derived again even though the password
    // is unchanged.
    std::array<uint8_t, 32> key{};
    Wiped wipeKey{key.data(), key.size()};
    if (!deriveBodyKey(password_, image.data() + saltOffset, key))
        return false;
    std::unique_ptr<Crypto::Transformer> encryptor(newEncryptor(kBodyCipher, key.data(), kBodyKeyBits));
    if (encryptor == nullptr || encryptor->direction() != Crypto::Transformer::directionEncrypt) {
        getLogger()->e(TAG, "newEncryptor failed");
        return false;
    }

    // Sized for the worst case, a full extra block of padding. With 112 bytes of text that is
    // exactly 16 + 112 + 16 = 144; 100 bytes reserve 132 but need 128, and the resize after
    // encryption drops the surplus.
    image.resize(headerSize + Crypto::Transformer::ivSize + bodyText.size() + 16);
    const std::size_t encrypted = encryptor->process(reinterpret_cast<const unsigned char*>(bodyText.data()),
                                                     bodyText.size(), 0, image.data() + headerSize);
    if (encrypted == 0) {
        getLogger()->e(TAG, "Cannot encrypt certstore");
        return false;
    }
    image.resize(headerSize + encrypted);

    // Must come after the final resize, since the digest covers the body up to the end of the
    // image.
    if (!digestImage(image.data(), image.size(), image.data() + digestOffset))
        return false;

    if (!writeImageAtomically(fileName_, image))
        return false;
    // Updated only after the file was replaced, so that getDescriptor reports the version and
    // flags of the stored image.
    std::memcpy(header_, image.data(), headerSize);
    return true;
}

// The caller holds mutex_. The first match wins, and index is left untouched when nothing matches
// or id is null.
bool CertStore::findElement(const char* id, std::size_t& index) const
{
    if (id == nullptr)
        return false;
    for (std::size_t i = 0; i < body_.certificates.size(); i++) {
        if (body_.certificates[i].id == id) {
            index = i;
            return true;
        }
    }
    return false;
}

// An invalid store and an unknown id end the same way, with false and an emptied out, so the
// caller cannot mistake an earlier value for a result.
bool CertStore::getCertificatePem(const char* id, std::string& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::size_t index = 0;
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
    } else if (findElement(id, index)) {
        out = body_.certificates[index].certificatePem;
        return true;
    }
    getLogger()->e(TAG, "Cannot find certificate for '%s'", text(id).c_str());
    out.clear();
    return false;
}

// True means that the element exists, not that it has a key: out is empty for a certificate stored
// without one. Otherwise out is a plain copy of the key, which the caller has to wipe.
bool CertStore::getPrivateKeyPem(const char* id, std::string& out)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::size_t index = 0;
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
    } else if (findElement(id, index)) {
        out = body_.certificates[index].privateKeyPem;
        return true;
    }
    getLogger()->e(TAG, "Cannot find private key for '%s'", text(id).c_str());
    out.clear();
    return false;
}

// With several matches, the first in the order of the stored list is taken.
bool CertStore::findIdByTag(const char* tag, std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const std::string wanted = text(tag);
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
    } else {
        for (const ConfigurationObjects::CertStoreCertificate& element : body_.certificates) {
            if (hasTag(element.tags, wanted)) {
                id = element.id;
                return true;
            }
        }
    }
    getLogger()->d(TAG, "Cannot find element with tag '%s'", wanted.c_str());
    id.clear();
    return false;
}

std::vector<std::string> CertStore::findIdsByTag(const char* tag)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<std::string> ids;
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
        return ids;
    }
    const std::string wanted = text(tag);
    for (const ConfigurationObjects::CertStoreCertificate& element : body_.certificates) {
        if (hasTag(element.tags, wanted))
            ids.push_back(element.id);
    }
    return ids;
}

// Returns the union, not the intersection: a certificate tagged "a" and "b" is found by either tag
// and listed once, as the set drops repeats. Holding the lock throughout makes all the lookups see
// the same contents.
std::set<std::string> CertStore::findIdsByTags(const std::vector<std::string>& tags)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::set<std::string> ids;
    for (const std::string& tag : tags) {
        for (std::string& id : findIdsByTag(tag.c_str()))
            ids.insert(std::move(id));
    }
    return ids;
}

// Adds an element or replaces the one with this id completely. A null privateKeyPem or null tags
// therefore erase the previous key or tags instead of keeping them.
bool CertStore::putCertificate(const char* id, const char* certificatePem, const char* privateKeyPem, const char* tags)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || *id == '\0') {
        getLogger()->e(TAG, "No or invalid ID");
        return false;
    }
    std::string error;
    // Parsed before anything is changed, so an unusable certificate leaves the existing element
    // intact.
    X509* certificate = parseCertificate(text(certificatePem), text(privateKeyPem), error);
    if (certificate == nullptr) {
        getLogger()->e(TAG, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }

    std::size_t index = 0;
    ConfigurationObjects::CertStoreCertificate* element = nullptr;
    if (findElement(id, index)) {
        element = &body_.certificates[index];
        // Wiped before the assignment below, which may release the old buffer with the key still
        // in it.
        OPENSSL_cleanse(element->privateKeyPem.data(), element->privateKeyPem.size());
    } else {
        // emplace_back can move the whole vector, so pointers and references to elements taken
        // earlier are no longer valid after it.
        element = &body_.certificates.emplace_back();
        element->id = id;
    }
    element->certificatePem = text(certificatePem);
    element->privateKeyPem = text(privateKeyPem);
    element->parsedCertificate.reset(certificate);
    element->tags = text(tags);

    if (!save()) {
        getLogger()->w(TAG, "General failure while trying to put certificate '%s'", id);
        return false;
    }
    getLogger()->i(TAG, "Added/updated certificate '%s'", id);
    return true;
}

// Converts the bundle to PEM and stores it through putCertificate, which does the locking and
// checks the id. password opens the bundle and has nothing to do with the store's own password.
bool CertStore::importP12(const char* id, const unsigned char* bytes, std::size_t length, const char* password,
                          const char* tags)
{
    ByteArray bundle(bytes, bytes == nullptr ? 0 : length);
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    if (!Crypto::loadPkcs12(bundle, password, &certificate, &key, error)) {
        getLogger()->e(TAG, "Certificate and/or keys could not be loaded [%s]", error.c_str());
        return false;
    }
    const std::string certificatePem = Crypto::certificateToPem(certificate);
    std::string keyPem = key == nullptr ? std::string() : Crypto::privateKeyToPem(key);
    // The PEM texts are independent copies, so both objects can be freed before the store parses
    // the certificate again.
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);
    const bool ok = putCertificate(id, certificatePem.c_str(), keyPem.empty() ? nullptr : keyPem.c_str(), tags);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    return ok;
}

bool CertStore::deleteCertificate(const char* id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || *id == '\0') {
        getLogger()->e(TAG, "No or invalid ID");
        return false;
    }
    std::size_t index = 0;
    if (!findElement(id, index)) {
        getLogger()->w(TAG, "Certificate '%s' not found", id);
        return false;
    }
    ConfigurationObjects::CertStoreCertificate& element = body_.certificates[index];
    // Must precede the erase, which shifts the later elements down and ends the life of this
    // reference.
    OPENSSL_cleanse(element.privateKeyPem.data(), element.privateKeyPem.size());
    body_.certificates.erase(body_.certificates.begin() + static_cast<std::ptrdiff_t>(index));
    if (!save()) {
        getLogger()->w(TAG, "General failure while trying to delete certificate '%s'", id);
        return false;
    }
    getLogger()->i(TAG, "Deleted certificate '%s'", id);
    return true;
}

// Replaces the whole tag text rather than adding to it; null or empty tags remove the existing
// ones. The certificate and key are not touched.
bool CertStore::setCertificateTags(const char* id, const char* tags)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
        return false;
    }
    if (id == nullptr || *id == '\0') {
        getLogger()->e(TAG, "No or invalid ID");
        return false;
    }
    std::size_t index = 0;
    if (!findElement(id, index)) {
        getLogger()->w(TAG, "Element '%s' not found", id);
        return false;
    }
    body_.certificates[index].tags = text(tags);
    if (!save()) {
        getLogger()->w(TAG, "General failure while trying to save tags for '%s'", id);
        return false;
    }
    getLogger()->i(TAG, "Updated tags for '%s'", id);
    return true;
}

// Describes the store without giving out private keys: hasPrivateKey only tells whether there is
// one. The certificate text is copied on request, and the descriptor is emptied first, so it holds
// no old data when the store is invalid.
bool CertStore::getDescriptor(ConfigurationObjects::CertStoreDescriptor& descriptor, bool includeCertificatePem)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    descriptor.clear();
    if (!valid_) {
        getLogger()->d(TAG, "No or invalid certstore");
        return false;
    }
    descriptor.fileName = fileName_;
    descriptor.version = header_[versionOffset];
    descriptor.flags = header_[flagsOffset];
    descriptor.id = body_.id;
    descriptor.kvp = body_.kvp;
    for (const ConfigurationObjects::CertStoreCertificate& element : body_.certificates) {
        ConfigurationObjects::CertStoreCertificateElement& out = descriptor.certificates.emplace_back();
        out.id = element.id;
        out.hasPrivateKey = !element.privateKeyPem.empty();
        out.tags = element.tags;
        if (includeCertificatePem)
            out.certificatePem = element.certificatePem;
    }
    return true;
}
