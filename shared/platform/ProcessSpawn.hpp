// Starting an external program with its output captured through a pipe, without a shell.
//
// Commands come from configuration (the groups command, the status-report command, watched "@"
// names). Running them without a shell means quoting, ';', '|', '$' and the like in a configured
// text are plain characters of an argument and never change what is run.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// Splits a command line into arguments by the usual double-quote rules:
// - spaces and tabs outside quotes separate arguments;
// - '"' starts or ends a quoted run, in which spaces and tabs are plain; "" inside a quoted run
//   is one literal '"';
// - 2n backslashes followed by '"' give n backslashes and the quote keeps its meaning;
//   2n+1 backslashes followed by '"' give n backslashes and a literal '"';
// - backslashes not followed by '"' are literal.
// A quoted empty run ("") is an argument of its own.
std::vector<std::string> platformSplitCommandLine(const std::string& commandLine);

// One child process whose standard output and standard error both go to one pipe. The child
// runs in its own process group so that ending it also ends whatever it started; its standard
// input is /dev/null. The destructor ends the group and reaps the child if that has not happened.
class SpawnedProcess {
public:
    SpawnedProcess() = default;
    SpawnedProcess(const SpawnedProcess&) = delete;
    SpawnedProcess& operator=(const SpawnedProcess&) = delete;
    virtual ~SpawnedProcess();

    // Starts the program named by the first argument (looked up on PATH). On failure returns
    // false with the system error number in errorCode and leaves nothing open.
    bool start(const std::vector<std::string>& arguments, int& errorCode);

    // Waits until output is readable, the child has ended or timeoutMs have passed (0: just look).
    void waitForActivity(int timeoutMs);
    // Reads whatever waits in the pipe without blocking, at most bufferSize bytes. Returns the
    // number of bytes read, 0 when nothing waits or the pipe is closed, -1 on an error.
    long readAvailable(char* buffer, size_t bufferSize);
    // True once the child has ended. The child is left unreaped (a zombie) so that its process
    // group id stays reserved until killAndReap() or reap() (the destructor reaps it otherwise).
    bool hasExited();
    // The child's wait status once hasExited() returned true, else -1.
    int exitStatus() const { return waitStatus; }

    // Kills the child's whole process group, whether or not the child itself has ended, and reaps
    // the child (blocking until it is gone).
    void killAndReap();
    // Waits for the child to end and reaps it; the rest of its group is left alone.
    void reap();

    pid_t processId() const { return pid; }

private:
    void closeDescriptors();

    pid_t pid = -1;
    int outputFd = -1; // read end of the child's output pipe, non-blocking
    int processFd = -1; // pidfd of the child, readable once it ends; -1 when unavailable
    bool outputClosed = false;
    bool exited = false; // seen ended by hasExited (still a zombie until reaped)
    bool reaped = false;
    int waitStatus = -1;
};
