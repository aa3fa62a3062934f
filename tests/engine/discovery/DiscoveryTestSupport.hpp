// What the gateway discovery tests share: datagrams written from their wire formats (an SSDP
// NOTIFY, a Cistech gv1 announcement), sender addresses as a connection stores them, a small
// HTTP(S) server on a loopback address that answers every connection with a handler, and the
// descriptions it serves.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace DiscoveryTest {

// A NOTIFY with the headers (each ended by CR LF) and the blank line.
inline std::string notify(const std::string& headers)
{
    return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:alive\r\n" + headers + "\r\n";
}

// The 128-byte socket address a connection stores with a datagram.
inline std::vector<unsigned char> ipv4Sender(const char* address, uint16_t port = 1900)
{
    std::vector<unsigned char> bytes(sizeof(sockaddr_storage), 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    std::memcpy(bytes.data(), &in, sizeof(in));
    return bytes;
}

inline std::vector<unsigned char> ipv6Sender()
{
    std::vector<unsigned char> bytes(sizeof(sockaddr_storage), 0);
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons(1900);
    inet_pton(AF_INET6, "fd00::7", &in.sin6_addr);
    std::memcpy(bytes.data(), &in, sizeof(in));
    return bytes;
}

// A gv1 announcement: a DNS header, the name gv1._roip._tcp.local in label form, 13 more bytes,
// then the text from offset 46.
inline std::string cistech(const std::string& text)
{
    std::string d(12, '\0');
    d += '\3';
    d += std::string("gv1\5_roip\4_tcp\5local", 20);
    d += std::string(13, '\0');
    return d + text;
}

// Serves every connection to address:port (port 0: any) with the handler, which gets the request
// head and returns the whole response. Plain, or TLS with the given context.
class HttpServer {
public:
    using Handler = std::function<std::string(const std::string& request)>;

    HttpServer(const char* address, int wantedPort, Handler respond, SSL_CTX* tlsContext = nullptr)
        : handler(std::move(respond)), tls(tlsContext)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(wantedPort));
        inet_pton(AF_INET, address, &in.sin_addr);
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0 && ::listen(listener, 64) == 0;
        socklen_t length = sizeof(in);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length);
        port = ntohs(in.sin_port);
        thread = std::thread([this] { serve(); });
    }
    ~HttpServer()
    {
        ::shutdown(listener, SHUT_RDWR);
        thread.join();
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.swap(connections);
        }
        for (std::thread& t : running)
            t.join();
        ::close(listener);
    }

    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return seen;
    }
    std::vector<std::string> clientSubjects()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return subjects;
    }

    bool bound = false;
    int port = 0;

private:
    // Each connection on a thread of its own, so that a handler may hold one answer back.
    void serve()
    {
        for (;;) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            std::lock_guard<std::mutex> lock(mutex);
            connections.emplace_back([this, fd] { answer(fd); });
        }
    }

    void answer(int fd)
    {
        SSL* ssl = nullptr;
        std::string subject;
        if (tls != nullptr) {
            ssl = SSL_new(tls);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) != 1) {
                SSL_free(ssl);
                ::close(fd);
                return;
            }
            if (X509* client = SSL_get1_peer_certificate(ssl)) {
                char name[256];
                subject = X509_NAME_oneline(X509_get_subject_name(client), name, sizeof(name));
                X509_free(client);
            }
        }
        std::string request;
        char c = 0;
        while (request.size() < 65536 && request.find("\r\n\r\n") == std::string::npos) {
            const long n = ssl != nullptr ? SSL_read(ssl, &c, 1) : ::recv(fd, &c, 1, 0);
            if (n <= 0)
                break;
            request.push_back(c);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(request);
            subjects.push_back(subject);
        }
        const std::string response = handler(request);
        std::size_t done = 0;
        while (done < response.size()) {
            const long n = ssl != nullptr
                               ? SSL_write(ssl, response.data() + done, static_cast<int>(response.size() - done))
                               : ::send(fd, response.data() + done, response.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
        }
        if (ssl != nullptr) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        ::close(fd);
    }

    Handler handler;
    SSL_CTX* tls;
    int listener = -1;
    std::thread thread;
    std::mutex mutex;
    std::vector<std::string> seen;
    std::vector<std::string> subjects;
    std::vector<std::thread> connections;
};

// A Mirolan description of the device listing count minimal talk groups ({"type":1,"id":"G0x..."},
// 27 bytes each with its comma): 150,000 of them make a text of 4.05 MB, under the retriever's limit.
inline std::string manyTalkGroups(const std::string& device, size_t count)
{
    std::string text = "{\"thingInfo\":{\"id\":\"" + device + "\"},\"talkGroups\":[";
    text.reserve(text.size() + count * 27 + 2);
    char element[64];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(element, sizeof(element), "%s{\"type\":1,\"id\":\"G0x%05zx\"}", i == 0 ? "" : ",", i);
        text += element;
    }
    return text + "]}";
}

inline std::string ok(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

inline std::string notFound()
{
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
}

} // namespace DiscoveryTest
