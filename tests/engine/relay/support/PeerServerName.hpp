// The server name a test relay's client asked for in its hello, as the peer's TLS context saw it.
#pragma once

#include <openssl/ssl.h>

#include <mutex>
#include <string>

class PeerServerName {
public:
    // Has the context record the name of every hello from now on; this object must outlive it.
    void listenOn(SSL_CTX* context)
    {
        SSL_CTX_set_tlsext_servername_callback(context, &PeerServerName::record);
        SSL_CTX_set_tlsext_servername_arg(context, this);
    }
    // The name of the last hello; empty when it had none.
    std::string name() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return value;
    }
    // Whether the last hello named a server at all.
    bool sent() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return named;
    }

private:
    static int record(SSL* session, int*, void* argument)
    {
        auto* self = static_cast<PeerServerName*>(argument);
        const char* name = SSL_get_servername(session, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->value = name != nullptr ? name : "";
        self->named = name != nullptr;
        return SSL_TLSEXT_ERR_OK;
    }

    mutable std::mutex mutex;
    std::string value; // guarded by mutex
    bool named = false; // guarded by mutex
};
