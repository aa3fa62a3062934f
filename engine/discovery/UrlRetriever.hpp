// A one-shot HTTP/1.1 client for the small documents discovery reads from devices it found: one
// GET (optionally over TLS, with a client certificate and peer verification of its own), one
// response whose body length Content-Length gives, all within one time-out counted from start().
// The fetch runs on a thread "urlRetriever" of its own, which calls the completion once, after
// it closed its connection; the owner reads the status and body there and disposes of the
// retriever afterwards (never from inside the completion).
//
// A device is not trusted: the response head is bounded (maxHeadBytes), and so is the body
// (maxBodyBytes); a response over either fails the fetch with an empty body.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/config/Tls.hpp"
#include "shared/memory/ByteArray.hpp"
#include "shared/tasks/OstrelSemaphore.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class UrlRetriever {
public:
    using Completion = std::function<void(UrlRetriever*)>;

    static constexpr std::uint32_t defaultTimeoutMs = 5000;
    static constexpr std::size_t maxHeadBytes = 64 * 1024;
    static constexpr std::size_t maxBodyBytes = 4 * 1024 * 1024;
    static constexpr std::size_t maxHeaderFields = 64;

    UrlRetriever();
    UrlRetriever(const UrlRetriever&) = delete;
    UrlRetriever& operator=(const UrlRetriever&) = delete;
    // Stops first, so the thread has ended (and the completion has returned) when it is gone.
    virtual ~UrlRetriever();

    // Before start().
    void setHost(const std::string& host);
    void setPort(int port);
    // A path sent as it is when host and port are set; otherwise a URL that gives them.
    void setUrl(const std::string& url);
    void setUseTls(bool useTls);
    // Both cleared; the key is taken only together with a certificate.
    void setCertificate(const std::string& certificate, const std::string& key);
    // Null keeps the defaults: peers verified, self-signed certificates refused, no own CAs.
    void setTls(const ConfigurationObjects::Tls* tls);
    void setUserValue(void* value) { userValue = value; }
    void setCompletion(Completion completion) { this->completion = std::move(completion); }
    // Shortens the whole-fetch time-out (tests only).
    void setTimeoutMsForTesting(std::uint32_t milliseconds) { timeoutMs = milliseconds; }

    // Parses the URL, builds the TLS context and starts the thread. False, with the reason
    // logged, when there is nothing to connect to or the TLS context cannot be built: no thread
    // runs and the completion is never called. A retriever is started once.
    bool start();
    // Ends the fetch: the socket is shut down under the running thread, the thread joined, then
    // the socket closed. Not to be called from the completion.
    void stop();
    // The first half of stop(), which does not wait: the fetch and a completion at work on what
    // it fetched end early. Several retrievals are asked so before any is joined.
    void requestStop();
    bool isActive() const;
    // True once stop() was called: a completion still at work on what was fetched ends early.
    bool wasStopped() const { return !running.load(); }

    void* getUserValue() const { return userValue; }
    int getStatusCode() const { return statusCode; }
    const unsigned char* getBody() const { return reinterpret_cast<const unsigned char*>(getBodyText()); }
    std::size_t getBodyLength() const { return bodyLength; }
    // The body followed by a NUL (a text cut at its first NUL, if it holds one); "" when empty.
    const char* getBodyText() const { return bodyLength > 0 ? received.data() + bodyOffset : ""; }
    // Frees the body once its owner is done with it: a finished retriever waits for its deletion
    // (and the join of its thread) for a while, and a body may be megabytes.
    void releaseBody();
    const std::string& getHost() const { return host; }
    int getPort() const { return port; }
    const std::string& getUrl() const { return url; }
    bool getUseTls() const { return useTls; }
    // The exact bytes sent.
    std::string requestText() const;

private:
    void parseUrl();
    bool createSslCtx();
    void run();
    bool connectOnce();
    bool connectSocket();
    bool handshake();
    bool sendRequest();
    void readResponse();
    void closeConnection();
    std::uint32_t remainingMs() const;
    bool waitFor(bool readable, std::uint32_t milliseconds) const;
    bool waitForInitFinished();
    int socketValue() const;

    static int verifyCallback(int preverifyOk, X509_STORE_CTX* context);
    int certificateVerifier(int preverifyOk, X509_STORE_CTX* context);

    // The socket changes under socketMutex, so that stop() shuts down exactly the one in use.
    mutable std::mutex socketMutex;
    int socket = -1;

    std::string host;
    int port = 0;
    std::string url;
    bool useTls = false;
    // The response as read; the body is kept in place (no second copy of megabytes) with a NUL
    // behind it.
    std::vector<char> received;
    std::size_t bodyOffset = 0;
    std::size_t bodyLength = 0;
    int statusCode = 0;
    std::uint32_t timeoutMs = defaultTimeoutMs;
    std::int64_t startTs = 0;
    SSL* ssl = nullptr; // the retriever's thread only
    std::atomic<bool> running{false};
    SSL_CTX* sslCtx = nullptr;
    std::string certificate;
    std::string key;
    ConfigurationObjects::Tls tls;
    std::vector<X509*> caCertificates;
    std::thread thread;
    OstrelSemaphore started;
    OstrelSemaphore ended;
    Completion completion;
    void* userValue = nullptr;
    std::string method = "GET";
    std::string requestBody;
    std::vector<std::string> extraHeaders;
};
