// orld_demo_talker: sends one test transmission to a multicast group, as a radio would.
//   orld_demo_talker <group address> <port> [interface address, default 127.0.0.1]
// Prints the node id and transmission id it sent, so a recording can be matched to it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/talker/Talker.hpp"

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s <group address> <port> [interface address]\n", argv[0]);
        return 2;
    }
    char* end = nullptr;
    const long port = std::strtol(argv[2], &end, 10);
    in_addr group{};
    if (end == argv[2] || *end != '\0' || port < 1 || port > 65535 || inet_pton(AF_INET, argv[1], &group) != 1) {
        std::fprintf(stderr, "bad group address or port\n");
        return 2;
    }
    Talker::Sender sender(argc == 4 ? argv[3] : "127.0.0.1");
    if (!sender.ok()) {
        std::perror("socket");
        return 1;
    }
    const Talker::Transmission t = Talker::randomTransmission();
    std::printf("talking on %s:%ld as '%s', node %s, transmission id %u (%d ms)\n", argv[1], port, t.alias.c_str(),
                Talker::guidText(t.nodeId).c_str(), t.txId, t.frames * 20);
    std::fflush(stdout);
    if (!sender.transmit(Talker::Sender::destination(argv[1], static_cast<uint16_t>(port)), t)) {
        std::perror("send");
        return 1;
    }
    return 0;
}
