/*
 * Fetches one HTTP or HTTPS URL on a thread of its own and then calls a completion with the
 * retriever itself. Settings come first; start works out the target and builds the TLS context
 * before the thread exists. The thread repeats failed connections with growing pauses, but sends
 * the request and reads the answer only once. Socket waits are bounded by one deadline, timeoutMs
 * after start, and requestStop ends the loops early by clearing running. The descriptor is shared
 * between threads under socketMutex, while the TLS connection belongs to the fetch's thread.
 */
#include "engine/discovery/UrlRetriever.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "shared/crypto/Certificates.hpp"
#include "shared/crypto/CryptoSetup.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/net/HttpResponse.hpp"
#include "shared/net/Url.hpp"
#include "shared/platform/Platform.hpp"
#include "shared/text/Clock.hpp"
#include "shared/text/TextUtils.hpp"

namespace {

constexpr const char* logTag = "UrlRetriever";
// Each failed connection adds this step to the next pause until the cap is reached: 1500, 3000,
// 4500 ms and so on, with 30000 from the twentieth failure.
constexpr std::int64_t retryStepMs = 1500;
constexpr std::int64_t maxRetryPauseMs = 30000;
constexpr std::size_t readChunkBytes = 8192;

// Self-signed leaf and self-signed certificate in the chain: what allowSelfSignedCertificates lets through.
constexpr int verifyErrorSelfSignedLeaf = 18;
constexpr int verifyErrorSelfSignedInChain = 19;

// One application-data index of the TLS connection objects for every retriever of the process.
int exDataIndex()
{
    // Retrievers may start on several threads together. A second call for an index would reserve
    // another slot, and a pointer stored under one slot isn't found under the other.
    static std::once_flag once;
    static int index = -1;
    std::call_once(once, [] { index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); });
    return index;
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        // The casts matter because tolower is undefined for a negative char, which bytes above 127
        // are where char is signed.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool isIpLiteral(const std::string& host)
{
    // Sized for IPv6's 16 bytes, which also holds the 4 of IPv4. The parsed bytes are dropped;
    // only whether they parsed counts.
    unsigned char address[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), address) == 1 || inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// Takes the oldest entry off the calling thread's OpenSSL error queue, so repeated calls walk
// through the queue. handshake uses this to log and drain it.
std::string firstOpenSslError()
{
    const unsigned long code = ERR_get_error();
    if (code == 0)
        return "none";
    char text[256];
    ERR_error_string_n(code, text, sizeof(text));
    return text;
}

} // namespace

UrlRetriever::UrlRetriever() = default;

UrlRetriever::~UrlRetriever()
{
    // Comes first: the thread may still be using the context and the settings, and stop joins it
    // before they go.
    stop();
    if (sslCtx != nullptr)
        SSL_CTX_free(sslCtx);
    for (X509* certificate : caCertificates)
        X509_free(certificate);
}

void UrlRetriever::setHost(const std::string& text)
{
    host = text;
}

void UrlRetriever::setPort(int value)
{
    port = value;
}

void UrlRetriever::setUrl(const std::string& text)
{
    url = text;
}

void UrlRetriever::setUseTls(bool value)
{
    useTls = value;
}

void UrlRetriever::setCertificate(const std::string& certificateText, const std::string& keyText)
{
    certificate.clear();
    key.clear();
    // Without a certificate the key is dropped too, since createSslCtx looks at the certificate
    // alone to decide whether to load the pair.
    if (!certificateText.empty()) {
        certificate = certificateText;
        key = keyText;
    }
}

void UrlRetriever::setTls(const ConfigurationObjects::Tls* settings)
{
    // A null pointer puts the defaults back instead of keeping earlier settings.
    tls = ConfigurationObjects::Tls();
    if (settings != nullptr)
        tls = *settings;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void UrlRetriever::parseUrl()
{
    // A host and port set by hand win, and url is then sent as the request target just as it was
    // given. Otherwise the url is taken apart below and reduced to its path.
    if ((!host.empty() && port > 0) || url.empty())
        return;
    // The parts point into this writable copy, so it has to outlive them. url itself stays whole
    // for the look at the character behind the host.
    std::vector<char> text(url.begin(), url.end());
    text.push_back('\0');
    Utils::UrlParts parts;
    if (Utils::splitUrl(&parts, text.data()) != 0)
        return;
    if (parts.host != nullptr)
        host = parts.host;
    port = parts.port;
    if (parts.host != nullptr && port == 0
        && url[static_cast<std::size_t>(parts.host - text.data()) + host.size()] == ':') {
        // A port was written but is no port: refused rather than replaced by the scheme's.
        port = -1;
        return;
    }
    const std::string scheme = parts.scheme != nullptr ? parts.scheme : "";
    // With a written port, https switches TLS on, while other schemes leave what setUseTls chose.
    // Without one, the scheme decides both port and TLS. An unknown scheme without a port leaves
    // port at 0, and start then refuses it.
    if (port > 0) {
        if (equalsIgnoringCase(scheme, "https"))
            useTls = true;
    } else if (equalsIgnoringCase(scheme, "https")) {
        port = 443;
        useTls = true;
    } else if (equalsIgnoringCase(scheme, "http")) {
        port = 80;
        useTls = false;
    }
    // The slash is put back in front of the path, so "a/b.xml" is requested as "/a/b.xml" and an
    // empty path as "/".
    url = std::string("/") + (parts.path != nullptr ? parts.path : "");
}

// Runs on the caller's thread within start, so a bad certificate or key shows as a false from
// start rather than as a failed fetch. The context then serves every connection attempt.
bool UrlRetriever::createSslCtx()
{
    if (!useTls)
        return true;
    const SSL_METHOD* tlsMethod = TLS_client_method();
    if (tlsMethod == nullptr) {
        getLogger()->f(logTag, "{%p} TLS_client_method() failed", static_cast<void*>(this));
        return false;
    }
    sslCtx = Crypto::newSslCtx(tlsMethod);
    if (sslCtx == nullptr) {
        getLogger()->f(logTag, "{%p} createSslCtx() failed", static_cast<void*>(this));
        return false;
    }
    if (!certificate.empty()) {
        std::string error;
        if (!Crypto::setSslCtxCertificate(sslCtx, certificate.c_str(), key.c_str(), error)) {
            SSL_CTX_free(sslCtx);
            sslCtx = nullptr;
            getLogger()->f(logTag, "{%p} %s", static_cast<void*>(this), error.c_str());
            return false;
        }
    }
    if (tls.verifyPeers) {
        for (const std::string& text : tls.caCertificates) {
            Crypto::CertificateList* loaded = Crypto::loadCertificatesFromPem(text);
            // A text that yields no certificate is logged and skipped; the remaining ones are
            // still loaded.
            if (loaded == nullptr || loaded->empty()) {
                getLogger()->e(logTag, "failed to load ca certificate(s) '%s' verification", text.c_str());
            } else {
                caCertificates.insert(caCertificates.end(), loaded->begin(), loaded->end());
                // The certificates now belong to caCertificates, which the destructor frees.
                // Emptying the list keeps freeCertificateList from freeing them as well.
                loaded->clear();
            }
            Crypto::freeCertificateList(loaded);
        }
        if (caCertificates.empty())
            Crypto::copyCachedCaCertificates(&caCertificates);
        // OpenSSL's own verification trusts exactly these; the callback adds the leaf's checks.
        X509_STORE* store = X509_STORE_new();
        if (store == nullptr) {
            getLogger()->f(logTag, "{%p} createSslCtx() failed", static_cast<void*>(this));
            return false;
        }
        for (X509* ca : caCertificates) {
            if (X509_STORE_add_cert(store, ca) != 1)
                getLogger()->e(logTag, "X509_STORE_add_cert failed for ca certificate - denying access");
        }
        // The context takes over the store and frees it with itself. The store holds its own
        // references to the certificates, so those in caCertificates are still released
        // separately.
        SSL_CTX_set_cert_store(sslCtx, store);
        // For a client only SSL_VERIFY_PEER has an effect; the other two flags concern servers.
        // OpenSSL calls the callback during the handshake, for good certificates as well as for
        // errors.
        SSL_CTX_set_verify(sslCtx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                           &UrlRetriever::verifyCallback);
    }
    return true;
}

bool UrlRetriever::start()
{
    getLogger()->d(logTag, "{%p} getting", static_cast<void*>(this));
    // A thread that has finished stays joinable until stop joins it, and run leaves running set. A
    // retriever therefore needs a stop before it can be started again.
    if (thread.joinable() || running) {
        getLogger()->e(logTag, "{%p} already started", static_cast<void*>(this));
        return false;
    }
    parseUrl();
    if (host.empty() || port < 1 || port > 65535) {
        // A port outside 16 bits would be cut to another one by the connect.
        getLogger()->e(logTag, "{%p} nothing to connect to (host '%s', port %d)", static_cast<void*>(this),
                       host.c_str(), port);
        return false;
    }
    if (!createSslCtx())
        return false;
    exDataIndex();
    // The signals, running and startTs are set before the thread is created, because run tests the
    // deadline at once. The time allowed counts from here, so building the TLS context doesn't use
    // it up.
    started.reset();
    ended.reset();
    running = true;
    startTs = Utils::getMonotonicMs();
    {
        std::lock_guard<std::mutex> lock(socketMutex);
        socket = -1;
    }
    thread = std::thread(&UrlRetriever::run, this);
    return true;
}

void UrlRetriever::requestStop()
{
    // Cleared before the socket is shut down: the shutdown wakes a thread waiting in poll, which
    // must then find running false, or it would take this for a failed connection and try again.
    running = false;
    // Only shut down: the thread still uses the descriptor, and closing it here would let the
    // system hand the number to someone else while the thread reads it.
    std::lock_guard<std::mutex> lock(socketMutex);
    if (socket >= 0)
        ::shutdown(socket, SHUT_RDWR);
}

void UrlRetriever::stop()
{
    requestStop();
    if (thread.joinable()) {
        // stop can be reached from the completion, which runs on this very thread. A thread can't
        // join itself, and destroying one that is still joinable would terminate the process.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            // ended is signalled before the completion is called, so it is the join that waits for
            // the completion to return. A caller holding a lock that the completion takes would
            // never get past it.
            ended.wait();
            thread.join();
        }
    }
    std::lock_guard<std::mutex> lock(socketMutex);
    if (socket >= 0)
        ::close(socket);
    socket = -1;
}

// The single test for both stop and deadline. With timeoutMs at 5000 it holds at 4999 ms and fails
// at 5000, where remainingMs gives 0. It doesn't tell whether the thread is still working, since
// running stays set after a normal end.
bool UrlRetriever::isActive() const
{
    return running && Utils::getMonotonicMs() - startTs < static_cast<std::int64_t>(timeoutMs);
}

std::uint32_t UrlRetriever::remainingMs() const
{
    // Compared as signed 64-bit values before narrowing, so the unsigned subtraction below can't
    // wrap. After 1200 of 5000 ms the result is 3800.
    const std::int64_t elapsed = Utils::getMonotonicMs() - startTs;
    if (elapsed <= 0)
        return timeoutMs;
    if (elapsed >= static_cast<std::int64_t>(timeoutMs))
        return 0;
    return timeoutMs - static_cast<std::uint32_t>(elapsed);
}

int UrlRetriever::socketValue() const
{
    std::lock_guard<std::mutex> lock(socketMutex);
    return socket;
}

// poll rather than select: a process with many descriptors hands out numbers that select cannot take.
bool UrlRetriever::waitFor(bool readable, std::uint32_t milliseconds) const
{
    // The number is copied under the mutex and polled without it; holding the mutex through the
    // poll would keep requestStop from reaching the socket until the wait had ended.
    const int fd = socketValue();
    // No time left counts as a timeout without asking the system, so callers treat a passed
    // deadline like a socket that never became ready.
    if (fd < 0 || milliseconds == 0)
        return false;
    pollfd entry{};
    entry.fd = fd;
    entry.events = readable ? POLLIN : POLLOUT;
    const int ready = ::poll(&entry, 1, static_cast<int>(milliseconds));
    return ready > 0 && (entry.revents & (readable ? POLLIN : POLLOUT)) != 0;
}

// ---------------------------------------------------------------------------------------------
// The thread

void UrlRetriever::run()
{
    platformSetThreadName("urlRetriever");
    started.notify();
    std::int64_t pauseMs = 0;
    while (isActive()) {
        if (pauseMs > 0) {
            getLogger()->d(logTag, "{%p} pause for %ld before connection", static_cast<void*>(this),
                           static_cast<long>(pauseMs));
            // Against the clock, not by counting steps: a loaded machine must not lose an attempt.
            const std::int64_t until = Utils::getMonotonicMs() + pauseMs;
            // Sleeping at most 100 ms at a time lets a stop or the deadline cut the pause short:
            // 250 ms go as about 100, 100 and 50. The lower bound of 1 covers the clock passing
            // the end between the test and the subtraction.
            while (isActive() && Utils::getMonotonicMs() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(
                    std::min<std::int64_t>(100, std::max<std::int64_t>(1, until - Utils::getMonotonicMs()))));
            if (!isActive())
                break;
        }
        getLogger()->d(logTag, "{%p} trying connection to '%s'", static_cast<void*>(this), host.c_str());
        if (!connectOnce()) {
            // A failed TLS setup or handshake leaves its connection object and socket behind; both
            // must go before the next attempt makes new ones.
            closeConnection();
            pauseMs = std::min(pauseMs + retryStepMs, maxRetryPauseMs);
            continue;
        }
        getLogger()->d(logTag, "{%p} connected to '%s' for '%s'", static_cast<void*>(this), host.c_str(), url.c_str());
        if (sendRequest())
            readResponse();
        // Once connected there is no further attempt, whether the request went out and was
        // answered or not.
        break;
    }
    closeConnection();
    // Signalled after the connection is closed, so whoever wakes in stop finds the descriptor
    // already gone.
    ended.notify();
    getLogger()->d(logTag, "completed");
    // Called however the fetch ended, a stop or a failed connection included, so the receiver has
    // to judge by the status and the body. It comes last, and no member is used after it returns.
    if (completion)
        completion(this);
}

void UrlRetriever::closeConnection()
{
    // The TLS object goes before the descriptor it uses. SSL_set_fd leaves the descriptor's
    // ownership with the caller, so freeing the object doesn't close the socket and the close
    // below is still needed.
    if (ssl != nullptr) {
        SSL_free(ssl);
        ssl = nullptr;
    }
    // Closing and resetting to -1 happen under one lock. Otherwise requestStop could shut down a
    // number the system had already given to another socket. With -1 in place a repeated call does
    // nothing.
    std::lock_guard<std::mutex> lock(socketMutex);
    if (socket >= 0) {
        ::shutdown(socket, SHUT_RDWR);
        ::close(socket);
    }
    socket = -1;
}

bool UrlRetriever::connectSocket()
{
    addrinfo hints{};
    // Either address family will do; the loop below tries the addresses in the order the resolver
    // gave them until one connects or running is cleared.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0) {
        getLogger()->e(logTag, "{%p} getaddrinfo('%s') failed, errno=%d", static_cast<void*>(this), host.c_str(),
                       errno);
        return false;
    }
    bool connected = false;
    for (addrinfo* entry = results; entry != nullptr && !connected && running; entry = entry->ai_next) {
        // The lookup named no service, so the addresses come back with port 0. Each is copied here
        // and given the port in network byte order; the cast to 16 bits loses nothing because
        // start checked the range.
        sockaddr_storage address{};
        if (entry->ai_family == AF_INET && entry->ai_addrlen <= sizeof(address)) {
            std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
            reinterpret_cast<sockaddr_in&>(address).sin_port = htons(static_cast<std::uint16_t>(port));
        } else if (entry->ai_family == AF_INET6 && entry->ai_addrlen <= sizeof(address)) {
            std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
            reinterpret_cast<sockaddr_in6&>(address).sin6_port = htons(static_cast<std::uint16_t>(port));
        } else {
            continue;
        }
        const int fd = ::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (fd < 0) {
            getLogger()->e(logTag, "{%p} socket() failed", static_cast<void*>(this));
            continue;
        }
        {
            // Published before the connect, so that requestStop can wake the wait for it.
            std::lock_guard<std::mutex> lock(socketMutex);
            socket = fd;
        }
        const int on = 1;
        bool usable = true;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
            getLogger()->e(logTag, "{%p} setsockopt(SO_REUSEADDR) failed", static_cast<void*>(this));
            usable = false;
        } else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) | O_NONBLOCK) != 0) {
            getLogger()->e(logTag, "{%p} failed to set non-blocking mode", static_cast<void*>(this));
            usable = false;
        }
        if (usable) {
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), entry->ai_addrlen) == 0) {
                connected = true;
            } else if (errno == EINPROGRESS || errno == EWOULDBLOCK || errno == EINTR) {
                const std::uint32_t remaining = remainingMs();
                // A non-blocking connect reports its end by making the socket writable, on failure
                // as well as on success. SO_ERROR tells which: 0 means connected.
                if (waitFor(false, remaining)) {
                    int error = 0;
                    socklen_t length = sizeof(error);
                    connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
                } else {
                    getLogger()->w(logTag, "connect timeout after %u ms", remaining);
                }
            }
        }
        // Closed before the next address is tried, whose descriptor would otherwise overwrite this
        // one and leak it.
        if (!connected)
            closeConnection();
    }
    ::freeaddrinfo(results);
    if (!connected) {
        getLogger()->e(logTag, "{%p} connect() failed/timed out after %u ms", static_cast<void*>(this), timeoutMs);
        closeConnection();
    }
    return connected;
}

bool UrlRetriever::connectOnce()
{
    // Nothing is cleaned up on the failing returns below; run calls closeConnection for all of
    // them.
    if (!connectSocket())
        return false;
    if (!useTls)
        return true;
    ssl = SSL_new(sslCtx);
    if (ssl == nullptr) {
        getLogger()->e(logTag, "{%p} SSL_new() failed", static_cast<void*>(this));
        return false;
    }
    // The verification callback is a static function and finds its retriever through this slot, so
    // it must be filled before the handshake starts.
    if (SSL_set_ex_data(ssl, exDataIndex(), this) != 1) {
        getLogger()->e(logTag, "{%p} SSL_set_ex_data() failed err=%d", static_cast<void*>(this), SSL_get_error(ssl, 0));
        return false;
    }
    if (SSL_set_fd(ssl, socketValue()) != 1) {
        getLogger()->e(logTag, "{%p} SSL_set_fd() failed", static_cast<void*>(this));
        return false;
    }
    if (isIpLiteral(host)) {
        // No server name for an address (RFC 6066); the certificate must name the address instead.
        if (tls.verifyPeers && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            getLogger()->e(logTag, "{%p} cannot set the expected peer address '%s'", static_cast<void*>(this),
                           host.c_str());
            return false;
        }
    } else {
        // The name goes out in the handshake so that a server with several hosts can choose the
        // matching certificate. It verifies nothing by itself.
        if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
            getLogger()->e(logTag, "{%p} SSL_set_tlsext_host_name('%s') failed", static_cast<void*>(this),
                           host.c_str());
            return false;
        }
        // Has OpenSSL compare the certificate's names with the host during verification. A
        // mismatch reaches certificateVerifier as a preverifyOk of 0.
        if (tls.verifyPeers && SSL_set1_host(ssl, host.c_str()) != 1) {
            getLogger()->e(logTag, "{%p} cannot set the expected peer name '%s'", static_cast<void*>(this),
                           host.c_str());
            return false;
        }
    }
    return handshake();
}

bool UrlRetriever::handshake()
{
    while (isActive()) {
        // SSL_get_error also looks at the thread's error queue, so an entry left from an earlier
        // call could make a mere wait look like a failure.
        ERR_clear_error();
        const int result = SSL_connect(ssl);
        if (result == 1)
            return true;
        const int error = SSL_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
            // The socket doesn't block, so one handshake takes several calls. TLS says which
            // direction it waits for, and SSL_connect is called again once the socket is ready for
            // it.
            if (!waitFor(error == SSL_ERROR_WANT_READ, remainingMs())) {
                getLogger()->w(logTag, "{%p} SSL_connect timeout after %u ms", static_cast<void*>(this), timeoutMs);
                return false;
            }
            continue;
        }
        const std::string first = firstOpenSslError();
        getLogger()->e(logTag, "{%p} SSL_connect() failed cret=%d ssl_err=%d host='%s' openssl_err=%s",
                       static_cast<void*>(this), result, error, host.c_str(), first.c_str());
        // Logs what else is queued and leaves the queue empty for the next TLS call on this
        // thread.
        while (ERR_peek_error() != 0) {
            const std::string more = firstOpenSslError();
            getLogger()->e(logTag, "{%p} OpenSSL: %s", static_cast<void*>(this), more.c_str());
        }
        return false;
    }
    getLogger()->w(logTag, "{%p} SSL_connect exceeded max operation time", static_cast<void*>(this));
    return false;
}

bool UrlRetriever::waitForInitFinished()
{
    // connectOnce returns true over TLS only after a finished handshake, so this normally passes
    // at once. What comes back is whether the fetch may go on: false after a stop or past the
    // deadline.
    while (isActive() && ssl != nullptr && !SSL_is_init_finished(ssl))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return isActive();
}

std::string UrlRetriever::requestText() const
{
    std::string text = (method.empty() ? std::string("GET") : method) + " " + url + " HTTP/1.1\r\n";
    text += "Host: " + host + "\r\n";
    text += "User-Agent: Vellumar Ostrel\r\n";
    text += "Accept: */*\r\n";
    text += "Cache-Control: max-age=0\r\n";
    // Extra headers are given without a line end; it is added here. The empty line further down
    // ends the head.
    for (const std::string& line : extraHeaders)
        text += line + "\r\n";
    // POST and PUT state a length of 0 even without a body, so the server needn't guess whether
    // one follows. A GET without a body states none.
    if (!requestBody.empty() || equalsIgnoringCase(method, "POST") || equalsIgnoringCase(method, "PUT"))
        text += "Content-Length: " + std::to_string(requestBody.size()) + "\r\n";
    text += "\r\n";
    text += requestBody;
    return text;
}

bool UrlRetriever::sendRequest()
{
    if (useTls && !waitForInitFinished())
        return false;
    const std::string text = requestText();
    std::size_t sent = 0;
    // One write may take only part of the text. If 200 of 300 bytes went out, the next turn starts
    // at offset 200 with 100 left.
    while (running && isActive() && sent < text.size()) {
        const std::size_t left = text.size() - sent;
        if (useTls) {
            ERR_clear_error();
            // The length is an int in this call, hence the cap. When TLS asks to wait, sent is
            // unchanged, so the retry passes the same pointer and length, as OpenSSL expects of a
            // repeated write.
            const int n = SSL_write(ssl, text.data() + sent, static_cast<int>(std::min<std::size_t>(left, INT32_MAX)));
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            const int error = SSL_get_error(ssl, n);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                if (waitFor(error == SSL_ERROR_WANT_READ, remainingMs()))
                    continue;
                getLogger()->w(logTag, "HTTP write timeout waiting for SSL socket readiness");
            } else {
                getLogger()->e(logTag, "HTTP write failure (ssl_error=%d)", error);
            }
            return false;
        }
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; this way it comes back as an error.
        const ssize_t n = ::send(socketValue(), text.data() + sent, left, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        const int error = n < 0 ? errno : 0;
        if (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR) {
            if (waitFor(false, remainingMs()))
                continue;
            getLogger()->w(logTag, "HTTP write timeout waiting for socket readiness");
        } else {
            getLogger()->e(logTag, "HTTP write failure (socket_error=%d)", error);
        }
        return false;
    }
    // A request cut short by a stop or the deadline counts as not sent, and no answer is read.
    return sent == text.size() && isActive();
}

void UrlRetriever::releaseBody()
{
    // Swapping with an empty vector gives the memory back, while clear would keep the capacity. A
    // finished retrieval may wait some time for its deletion.
    std::vector<char>().swap(received);
    bodyOffset = 0;
    bodyLength = 0;
}

void UrlRetriever::readResponse()
{
    releaseBody();
    if (useTls && !waitForInitFinished())
        return;
    // Head and body stay in this one buffer, and the body is marked by offset and length, which
    // saves copying it.
    std::vector<char>& response = received;
    char chunk[readChunkBytes + 1];
    bool headParsed = false;
    std::size_t headLength = 0;
    std::size_t contentLength = 0;
    std::size_t missing = 0;
    bool failed = false;
    while (running && isActive()) {
        if (useTls)
            ERR_clear_error();
        // The answer is complete by its announced length, without waiting for the peer to close. A
        // head without Content-Length leaves missing at 0, so reading ends right after it and
        // there is no body.
        if (headParsed && missing == 0)
            break;
        // Once the head is known, no more than the rest of the body is asked for.
        const std::size_t want = headParsed ? std::min(readChunkBytes, missing) : readChunkBytes;
        long n = 0;
        int error = 0;
        if (useTls) {
            n = SSL_read(ssl, chunk, static_cast<int>(want));
            if (n <= 0)
                error = SSL_get_error(ssl, static_cast<int>(n));
        } else {
            n = ::recv(socketValue(), chunk, want, 0);
            if (n < 0)
                error = errno;
        }
        if (n <= 0) {
            if (useTls) {
                if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                    if (waitFor(error == SSL_ERROR_WANT_READ, remainingMs()))
                        continue;
                    getLogger()->w(logTag, "HTTP read timeout waiting for SSL response data");
                } else {
                    getLogger()->e(logTag, "HTTP read failure (ssl_error=%d)", error);
                }
            } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK || error == ETIMEDOUT || error == EINTR)) {
                if (waitFor(true, remainingMs()))
                    continue;
                getLogger()->w(logTag, "HTTP read timeout waiting for response data");
            } else {
                getLogger()->e(logTag, "HTTP read failure (socket_error=%d)", error);
            }
            // Every failure here, a close by the peer included, only ends the loop; what has
            // arrived by then is weighed below.
            break;
        }
        // The size before this chunk goes to the parser together with the whole buffer, as a head
        // may arrive in several pieces.
        const std::size_t previous = response.size();
        response.insert(response.end(), chunk, chunk + n);
        if (headParsed) {
            missing -= std::min(missing, static_cast<std::size_t>(n));
            continue;
        }
        int minorVersion = 0;
        int status = 0;
        const char* reason = nullptr;
        std::size_t reasonLength = 0;
        Utils::HttpHeaderField fields[maxHeaderFields];
        // Capacity on the way in and the number of fields found on the way out, so it is set anew
        // for every attempt.
        std::size_t fieldCount = maxHeaderFields;
        const int parsed = Utils::parseHttpResponseHead(response.data(), response.size(), &minorVersion, &status,
                                                        &reason, &reasonLength, fields, &fieldCount, previous);
        // The parser gives -1 for a malformed head, -2 for an unfinished one and otherwise the
        // head's length. The limit is tested in both of the latter cases, because the chunk that
        // completes a head can also carry it past the limit.
        if (parsed == -1 || (parsed == -2 && response.size() > maxHeadBytes)
            || (parsed > 0 && static_cast<std::size_t>(parsed) > maxHeadBytes)) {
            getLogger()->e(logTag, "HTTP parsing failure: general failure");
            failed = true;
            break;
        }
        if (parsed == -2)
            continue;
        // Only a whole head counts: a status line followed by garbage is no answer.
        statusCode = status;
        headParsed = true;
        headLength = static_cast<std::size_t>(parsed);
        for (std::size_t i = 0; i < fieldCount; ++i) {
            const Utils::HttpHeaderField& field = fields[i];
            // The length is compared first, so exactly 14 characters are looked at. The first
            // Content-Length decides, and later ones are ignored.
            if (field.name == nullptr || field.nameLength != 14 || strncasecmp(field.name, "Content-Length", 14) != 0)
                continue;
            unsigned value = 0;
            // A value of 64 characters or more, or one that doesn't parse, counts as 0: the status
            // is kept and the body is empty.
            if (field.valueLength < 64) {
                const std::string text(field.value, field.valueLength);
                if (!Utils::parseUnsigned(text.c_str(), &value))
                    value = 0;
            }
            contentLength = value;
            break;
        }
        // Tested before the reserve below, so an announced length can't by itself make the process
        // allocate more than the limit.
        if (contentLength > maxBodyBytes) {
            getLogger()->e(logTag, "{%p} HTTP response body of %zu bytes exceeds %zu - refused",
                           static_cast<void*>(this), contentLength, maxBodyBytes);
            failed = true;
            break;
        }
        // With a head of 200 bytes and a length of 5000, 5200 are expected; if 1000 are already
        // here, 4200 are missing. The comparison keeps the unsigned subtraction from wrapping when
        // more arrived than was announced.
        const std::size_t expected = headLength + contentLength;
        missing = expected > response.size() ? expected - response.size() : 0;
        // Grown once to its final size (and the NUL) rather than doubling on the way: a device's
        // body may be megabytes, and many fetches run at once.
        response.reserve(expected + 1);
    }
    // With 1200 bytes received, a head of 200 and a length of 900, 900 are kept and the surplus is
    // cut off; if fewer arrived than announced, the smaller number counts. Without a parsed head
    // the result is 0.
    const std::size_t kept = !failed && headParsed ? std::min(response.size() - headLength, contentLength) : 0;
    // A body that arrives as the fetch is stopped or its time runs out is dropped too. statusCode
    // keeps its value, so a status doesn't imply a body.
    if (kept == 0 || !running || !isActive()) {
        releaseBody();
        return;
    }
    response.resize(headLength + kept);
    // The NUL lets the body be read as a C string. bodyLength leaves it out, and the reserve above
    // already made room for it.
    response.push_back('\0');
    bodyOffset = headLength;
    bodyLength = kept;
}

// ---------------------------------------------------------------------------------------------
// Peer verification

int UrlRetriever::verifyCallback(int preverifyOk, X509_STORE_CTX* context)
{
    // OpenSSL hands over only the verification context. The way back goes from there to the
    // connection and from the connection to the retriever; if either link is missing, 0 refuses
    // the peer.
    SSL* connection = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (connection == nullptr) {
        getLogger()->e(logTag, "cb_clientCertificateVerifier could not get ssl object");
        return 0;
    }
    auto* retriever = static_cast<UrlRetriever*>(SSL_get_ex_data(connection, exDataIndex()));
    if (retriever == nullptr) {
        getLogger()->e(logTag, "cb_clientCertificateVerifier could not get UrlRetriever object");
        return 0;
    }
    return retriever->certificateVerifier(preverifyOk, context);
}

// OpenSSL's verdict over the configured CAs and the expected name, plus the leaf's own checks.
int UrlRetriever::certificateVerifier(int preverifyOk, X509_STORE_CTX* context)
{
    X509* current = X509_STORE_CTX_get_current_cert(context);
    if (current == nullptr) {
        getLogger()->w(logTag, "far-end did not present a certificate - denying access");
        return 0;
    }
    // Depth 0 is the peer's own certificate. The certificates above it skip this block and are
    // judged by OpenSSL's result alone.
    if (X509_STORE_CTX_get_error_depth(context) == 0) {
        getLogger()->d(logTag, "certificateVerifier - far-end certificate:\n%s",
                       Crypto::describeCertificate(current).c_str());
        // Runs whatever preverifyOk says, and before the self-signed test, so allowing self-signed
        // certificates doesn't let an expired one through. Dates that can't be read are refused as
        // well.
        switch (Crypto::checkCertificateTimes(current)) {
        case 0:
            break;
        case 1:
            getLogger()->e(logTag, "far-end's certificate is not yet valid - denying access");
            return 0;
        case 2:
            getLogger()->e(logTag, "far-end's certificate has expired - denying access");
            return 0;
        default:
            getLogger()->e(logTag, "far-end's certificate dates could not be verified - denying access");
            return 0;
        }
        if (Crypto::isSelfSigned(current)) {
            if (tls.allowSelfSignedCertificates)
                return 1; // a device's own certificate names no host we could check
            getLogger()->e(logTag, "far-end presented a self-signed certificate - denying access");
            return 0;
        }
    }
    if (preverifyOk == 1)
        return 1;
    // Only the two self-signed findings can be overruled here, and only by the setting. Another
    // error, such as a wrong name on a leaf that isn't self-signed, goes on to the refusal.
    const int error = X509_STORE_CTX_get_error(context);
    if ((error == verifyErrorSelfSignedLeaf || error == verifyErrorSelfSignedInChain)
        && tls.allowSelfSignedCertificates)
        return 1;
    getLogger()->e(logTag, "X509_verify_cert returned %d, errorCode=%d, msg=%s - denying access", 0, error,
                   X509_verify_cert_error_string(error));
    return 0;
}
