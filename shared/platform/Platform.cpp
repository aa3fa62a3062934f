#include "shared/platform/Platform.hpp"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <pthread.h>
#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "shared/platform/Debugger.hpp"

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

bool envSwitch(const char* name)
{
    const char* v = std::getenv(name);
    if (v == nullptr)
        return false;
    return v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y' || v[0] == '1';
}

// Adds every certificate of one PEM bundle; returns how many went in.
int addPemBundle(X509_STORE* store, const char* path)
{
    FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return 0;
    int count = 0;
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
        ++count;
    }
    std::fclose(f);
    return count;
}

} // namespace

bool platformInitialize()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    g_state.debugOnAbort = envSwitch("OSTREL_PLATFORM_DEBUG_ON_ABORT");
    g_state.useFileSecrets = envSwitch("OSTREL_PLATFORM_USE_FILE_SECRETS");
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
    if (g_state.debugOnAbort) {
        if (platformIsDebuggerAttached())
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

void platformSetThreadName(const char* name)
{
    const std::string text = name != nullptr ? name : "";
    {
        auto& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.names[platformGetThreadId()] = text;
    }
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

void platformForgetThreadName()
{
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.names.erase(platformGetThreadId());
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
        count += addPemBundle(store, X509_get_default_cert_file());
    }
    return count;
}

const PlatformState& platformState()
{
    return g_state;
}
