#pragma once

// SIGTERM and SIGINT end the recorder's run phase, whichever thread they reach: the handler only
// sets the quit flag and writes the signal's number to a pipe that the run phase, the console and
// the stop guard poll.

namespace OrlSignals {

// Installs the handlers (and ignores SIGPIPE). Safe to call more than once.
bool install();

// The pipe's read end (non-blocking), -1 before install.
int wakeFd();

// Reads what the pipe holds; returns the last signal number read, 0 when none.
int drain();

// Waits up to timeoutMs (negative: no limit) for a signal; true when one came.
bool waitFor(int timeoutMs);

} // namespace OrlSignals
