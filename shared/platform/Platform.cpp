#include "shared/platform/Platform.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "shared/platform/Debugger.hpp"
#include "shared/system/Environment.hpp"

namespace {

PlatformState g_state;

struct ThreadNameRegistry {
    std::mutex mutex;
    std::map<unsigned, std::string> names;
};

ThreadNameRegistry& registry()
{
    // Never destroyed: threads may still log while static destructors run.
    static auto* r = new ThreadNameRegistry;
    return *r;
}

// Decodes every PEM certificate of one bundle text and adds it to the store; an entry that does not
// decode is skipped without losing the ones after it. Returns how many went in.
int addPemText(X509_STORE* store, const std::string& text)
{
    static const std::string begin = "-----BEGIN ";
    int count = 0;
    size_t pos = 0;
    for (;;) {
        const size_t start = text.find(begin, pos);
        if (start == std::string::npos)
            break;
        const size_t labelStart = start + begin.size();
        const size_t labelEnd = text.find("-----", labelStart);
        if (labelEnd == std::string::npos)
            break;
        const std::string label = text.substr(labelStart, labelEnd - labelStart);
        pos = labelEnd + 5;
        if (label != "CERTIFICATE" && label != "TRUSTED CERTIFICATE")
            continue;
        const std::string endMarker = "-----END " + label + "-----";
        const size_t end = text.find(endMarker, pos);
        if (end == std::string::npos)
            break;
        pos = end + endMarker.size();
        BIO* bio = BIO_new_mem_buf(text.data() + start, static_cast<int>(pos - start));
        if (bio == nullptr)
            continue;
        X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
        if (cert == nullptr)
            continue;
        X509_STORE_add_cert(store, cert); // a duplicate is refused by the store but still counted
        X509_free(cert);
        ++count;
    }
    return count;
}

// Reads a whole (bounded) file; false when it cannot be opened or is not a regular file.
bool readFile(const std::string& path, std::string& text)
{
    constexpr size_t maxBundleSize = 64 * 1024 * 1024;
    FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(f);
        return false;
    }
    text.clear();
    char chunk[16384];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0 && text.size() < maxBundleSize)
        text.append(chunk, n);
    std::fclose(f);
    return true;
}

bool endsWith(const std::string& text, const char* suffix)
{
    const size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// The trusted roots of the system: the CA bundle, or, on a machine that has none, the separate
// certificate files of the certificate directory. The OpenSSL we link is built with its own
// OPENSSLDIR, so its default file is only the first of several places looked at.
int addSystemRoots(X509_STORE* store)
{
    std::vector<std::string> bundles;
    if (const char* env = std::getenv(X509_get_default_cert_file_env()))
        bundles.emplace_back(env);
    bundles.emplace_back(X509_get_default_cert_file());
    bundles.emplace_back("/etc/ssl/certs/ca-certificates.crt");
    std::string text;
    for (const auto& path : bundles) {
        if (readFile(path, text))
            return addPemText(store, text);
    }

    std::vector<std::string> dirs;
    if (const char* env = std::getenv(X509_get_default_cert_dir_env()))
        dirs.emplace_back(env);
    dirs.emplace_back("/etc/ssl/certs");
    for (const auto& dirPath : dirs) {
        DIR* dir = opendir(dirPath.c_str());
        if (dir == nullptr)
            continue;
        int count = 0;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            // Only the named files: the hash links point at the same certificates again.
            if (!endsWith(name, ".pem") && !endsWith(name, ".crt"))
                continue;
            if (readFile(dirPath + "/" + name, text))
                count += addPemText(store, text);
        }
        closedir(dir);
        return count;
    }
    return 0;
}

} // namespace

bool platformInitialize()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_state.debugOnAbort = Utils::getEnvBool("OSTREL_PLATFORM_DEBUG_ON_ABORT", false);
    g_state.useFileSecrets = Utils::getEnvBool("OSTREL_PLATFORM_USE_FILE_SECRETS", false);
    g_state.audioSystemOnline = true;
    if (g_state.socketStartCount++ == 0) {
        // Nothing to start on Linux; a peer closing a socket must never kill the process.
        std::signal(SIGPIPE, SIG_IGN);
        ++g_state.socketLayerStarts;
    }
    return true;
}

void platformCleanup()
{
    if (g_state.socketStartCount <= 0) {
        g_state.socketStartCount = 0;
        return;
    }
    if (g_state.socketStartCount-- == 1)
        ++g_state.socketLayerStops;
}

void platformAbort()
{
    // The break only makes sense with a debugger to catch it; without one a SIGTRAP would kill us
    // with a misleading signal, and carrying on unwatched after a fatal condition (a hung queue,
    // say) would hide it. So without a debugger the switch does not matter and we abort.
    if (g_state.debugOnAbort && platformIsDebuggerAttached()) {
        std::raise(SIGTRAP);
        return;
    }
    std::abort();
}

void platformNotifyChange(const char* notice)
{
    if (notice == nullptr)
        return;
    if (std::strcmp(notice, "OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_OFFLINE") == 0)
        g_state.audioSystemOnline = false;
    else if (std::strcmp(notice, "OSTREL_PLATFORM_CHANGE_APP_AUDIO_SYSTEM_ONLINE") == 0)
        g_state.audioSystemOnline = true;
}

unsigned platformGetThreadId()
{
    return static_cast<unsigned>(::syscall(SYS_gettid));
}

namespace {

// Made by a thread's first name registration: forgets the name when the thread ends, so the
// registry does not grow with every thread ever started and a later thread given the same kernel
// id does not log under a dead thread's name.
struct ThreadNameGuard {
    bool registered = false;
    ~ThreadNameGuard()
    {
        if (registered)
            platformForgetThreadName();
    }
};
thread_local ThreadNameGuard t_threadNameGuard;

} // namespace

void platformSetThreadName(const char* name)
{
    const std::string text = name != nullptr ? name : "";
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.names[platformGetThreadId()] = text;
    }
    t_threadNameGuard.registered = true;
    // The kernel keeps 15 characters; the registry keeps the whole name for log lines.
    char shortName[16] = {};
    std::strncpy(shortName, text.c_str(), sizeof(shortName) - 1);
    pthread_setname_np(pthread_self(), shortName);
}

void platformGetThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    std::memset(buffer, 0, size);
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.names.find(platformGetThreadId());
    if (it != r.names.end())
        std::strncpy(buffer, it->second.c_str(), size - 1);
}

void platformGetKernelThreadName(char* buffer, size_t size)
{
    if (buffer == nullptr || size == 0)
        return;
    std::memset(buffer, 0, size);
    char kernelName[16] = {};
    if (pthread_getname_np(pthread_self(), kernelName, sizeof(kernelName)) != 0)
        return;
    char programName[16] = {};
    std::strncpy(programName, program_invocation_short_name, sizeof(programName) - 1);
    if (std::strcmp(kernelName, programName) == 0)
        return;
    std::strncpy(buffer, kernelName, size - 1);
}

void platformForgetThreadName()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.names.erase(platformGetThreadId());
}

size_t platformThreadNameCount()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.names.size();
}

void platformAddDefaultOsCertificateStores(std::vector<std::string>& storeNames)
{
    storeNames.emplace_back("ROOT");
}

int platformAddOsRootCertificates(X509_STORE* store, const std::vector<std::string>* storeNames)
{
    if (store == nullptr || storeNames == nullptr)
        return 0;
    int count = 0;
    for (const auto& name : *storeNames) {
        // Only the trusted roots exist as a system store here: the system CA bundle.
        if (name != "ROOT")
            continue;
        count += addSystemRoots(store);
    }
    // Undecodable entries leave errors behind; a later SSL call on this thread must not see them.
    ERR_clear_error();
    return count;
}

const PlatformState& platformState()
{
    return g_state;
}
