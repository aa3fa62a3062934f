#pragma once

// SIGTERM, SIGINT and SIGHUP end the recorder's run phase, whichever thread they reach: the handler
// only sets the quit flag and writes the signal's number to a pipe that the run phase, the console
// and the stop guard poll. SIGHUP (the terminal went away, or `kill -HUP`) is a stop like the others,
// so that the recording in progress is saved and the database closed cleanly instead of the process
// dying on the signal's default action; a SIGHUP that the process inherited as ignored (nohup)
// stays ignored.

namespace OrlSignals {

// Installs the handlers (and ignores SIGPIPE). Safe to call more than once.
bool install();

// True when SIGHUP was ignored when the process started, and so is left ignored.
bool hangupIgnored();

// The pipe's read end (non-blocking), -1 before install.
int wakeFd();

// Reads what the pipe holds; returns the last signal number read, 0 when none.
int drain();

// Waits up to timeoutMs (negative: no limit) for a signal; true when one came.
bool waitFor(int timeoutMs);

} // namespace OrlSignals
