#pragma once

// The interactive console: one command per line on standard input.

#include <cstdio>

class OrlServer;

namespace OrlConsole {

// Returns when the quit flag is set (command q, SIGTERM, SIGINT). At the end of the input it stops
// prompting and waits for a signal. inputFd and output are parameters for tests.
void consoleLoop(OrlServer* server, int inputFd = 0, FILE* output = stdout);

} // namespace OrlConsole
