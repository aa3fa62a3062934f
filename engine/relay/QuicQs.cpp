#include "engine/relay/QuicQs.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

namespace QuicQs {

bool isAvailable()
{
#ifdef OPENSSL_NO_QUIC
    return false;
#else
    return OSSL_QUIC_client_method() != nullptr && OSSL_QUIC_server_method() != nullptr;
#endif
}

PollParameters getPollParameters(SSL* connection, int ms)
{
    PollParameters parameters;
    parameters.waitMs = std::max(ms, 0);
    if (connection == nullptr) {
        return parameters;
    }
    timeval timeout{};
    int infinite = 1;
    if (SSL_get_event_timeout(connection, &timeout, &infinite) == 1 && infinite == 0) {
        // Rounded up: a wait cut to 0 ms ahead of a timer would only spin until it is due.
        const long long untilEvent =
            std::max<long long>(0, static_cast<long long>(timeout.tv_sec) * 1000 + (timeout.tv_usec + 999) / 1000);
        parameters.waitMs = static_cast<int>(std::min<long long>(parameters.waitMs, untilEvent));
    }
    parameters.descriptor = SSL_get_fd(connection);
    parameters.read = SSL_net_read_desired(connection) != 0;
    parameters.write = SSL_net_write_desired(connection) != 0;
    if (!parameters.read && !parameters.write) {
        parameters.read = true;
    }
    return parameters;
}

void waitOnSocket(int descriptor, int ms, bool read, bool write)
{
    if (ms <= 0) {
        return;
    }
    if (descriptor < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return;
    }
    // poll, not select: a descriptor above FD_SETSIZE must not write past the set.
    pollfd wait{descriptor, static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)), 0};
    ::poll(&wait, 1, ms);
}

bool waitForEvents(SSL* connection, int ms)
{
    if (connection == nullptr) {
        return false;
    }
    const PollParameters parameters = getPollParameters(connection, ms);
    if (parameters.waitMs <= 0) {
        return true;
    }
    waitOnSocket(parameters.descriptor, parameters.waitMs, parameters.read || !parameters.write, parameters.write);
    return true;
}

} // namespace QuicQs
