// Feeds arbitrary bytes, cut into arbitrary pieces, to the reader of a relay server's answer to the
// WebSocket upgrade: the first byte chooses the piece size, the rest is the answer. Besides crashes,
// it checks what the connection attempt relies on: a pending reader has taken less than the head
// bound, a finished one has a reason (an error text, a status for a redirect), what it hands over
// as the start of the WebSocket stream is the tail of what it was given, and nothing changes once
// it has finished.
#include "engine/relay/WebSocketUpgrade.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const unsigned char* answer = data + 1;
    const std::size_t length = size - 1;
    WebSocketUpgrade upgrade("dGhlIHNhbXBsZSBub25jZQ==");
    std::size_t fed = 0;
    while (fed < length && upgrade.state() == WebSocketUpgrade::State::pending) {
        const std::size_t n = length - fed < piece ? length - fed : piece;
        upgrade.feed(answer + fed, n);
        fed += n;
    }
    switch (upgrade.state()) {
    case WebSocketUpgrade::State::pending:
        check(fed < WebSocketUpgrade::maxHeadBytes);
        check(upgrade.leftover().empty());
        break;
    case WebSocketUpgrade::State::ready: {
        check(upgrade.status() == 101);
        const std::string& rest = upgrade.leftover();
        check(rest.size() <= fed);
        check(rest == std::string(reinterpret_cast<const char*>(answer) + fed - rest.size(), rest.size()));
        break;
    }
    case WebSocketUpgrade::State::redirect:
        check(upgrade.status() >= 300 && upgrade.status() <= 399);
        check(upgrade.leftover().empty());
        break;
    case WebSocketUpgrade::State::error:
        check(!upgrade.errorText().empty());
        check(upgrade.leftover().empty());
        break;
    }
    // A finished reader ignores whatever comes after.
    const WebSocketUpgrade::State finished = upgrade.state();
    if (finished != WebSocketUpgrade::State::pending) {
        const std::string before = upgrade.leftover();
        upgrade.feed(answer, length);
        check(upgrade.state() == finished && upgrade.leftover() == before);
    }
    return 0;
}
