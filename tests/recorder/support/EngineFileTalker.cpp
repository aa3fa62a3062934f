// The file talker as a program (EngineFileTalker.hpp): the recorder's end-to-end test runs it
// beside orld.
//
//     ostrel_file_talker <multicast address> <port> <file> <data directory>
//
// Exits 0 when the transmission ended by itself with every datagram sent, 1 on any other outcome,
// with the reason on stderr.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/recorder/support/EngineFileTalker.hpp"

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <multicast address> <port> <file> <data directory>\n", argv[0]);
        return 2;
    }
    std::string why;
    const int result = EngineFileTalker::talk(argv[1], std::atoi(argv[2]), argv[3], argv[4], why);
    if (result != 0)
        std::fprintf(stderr, "ostrel_file_talker: %s\n", why.c_str());
    return result;
}
