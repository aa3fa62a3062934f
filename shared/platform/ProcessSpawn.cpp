#include "shared/platform/ProcessSpawn.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

std::vector<std::string> platformSplitCommandLine(const std::string& commandLine)
{
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false; // something (possibly an empty quoted run) belongs to current
    bool inQuotes = false;
    const size_t length = commandLine.size();
    size_t i = 0;
    while (i < length) {
        const char c = commandLine[i];
        if (c == '\\') {
            size_t run = 0;
            while (i < length && commandLine[i] == '\\') {
                ++run;
                ++i;
            }
            if (i < length && commandLine[i] == '"') {
                current.append(run / 2, '\\');
                if (run % 2 == 1) {
                    current.push_back('"');
                    ++i;
                }
                // An even run leaves the quote to be read as a quote below.
            } else {
                current.append(run, '\\');
            }
            inArgument = true;
            continue;
        }
        if (c == '"') {
            if (inQuotes && i + 1 < length && commandLine[i + 1] == '"') {
                current.push_back('"');
                i += 2;
            } else {
                inQuotes = !inQuotes;
                ++i;
            }
            inArgument = true;
            continue;
        }
        if ((c == ' ' || c == '\t') && !inQuotes) {
            if (inArgument) {
                arguments.push_back(current);
                current.clear();
                inArgument = false;
            }
            ++i;
            continue;
        }
        current.push_back(c);
        inArgument = true;
        ++i;
    }
    if (inArgument)
        arguments.push_back(current);
    return arguments;
}

SpawnedProcess::~SpawnedProcess()
{
    if (pid != -1 && !reaped) {
        // A child that ended by itself is reaped only: what it left running in the background
        // is its own business. One still running is ended with its group.
        if (exited)
            reap();
        else
            killAndReap();
    }
    closeDescriptors();
}

void SpawnedProcess::reap()
{
    if (pid == -1 || reaped)
        return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    exited = true;
    waitStatus = r == pid ? status : waitStatus;
}

void SpawnedProcess::closeDescriptors()
{
    if (outputFd != -1) {
        close(outputFd);
        outputFd = -1;
    }
    if (processFd != -1) {
        close(processFd);
        processFd = -1;
    }
}

bool SpawnedProcess::start(const std::vector<std::string>& arguments, int& errorCode)
{
    errorCode = 0;
    if (pid != -1) {
        errorCode = EBUSY;
        return false;
    }
    if (arguments.empty() || arguments[0].empty()) {
        errorCode = ENOENT;
        return false;
    }

    int pipeFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        errorCode = errno;
        return false;
    }

    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);

    // Output and errors share the pipe; dup2 clears close-on-exec on the copies only.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // Descriptors opened without close-on-exec (by a library, say) never reach the command.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    // Own process group, so a time-out can end everything the command started. Signal
    // dispositions and the mask go back to the defaults: this process ignores SIGPIPE, and an
    // ignored signal would otherwise stay ignored in the child across exec.
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    sigset_t emptyMask;
    sigemptyset(&emptyMask);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &emptyMask);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    const int result = posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);

    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pipeFds[1]);

    if (result != 0) {
        // glibc reaps a child whose exec failed before it reports the error.
        close(pipeFds[0]);
        errorCode = result;
        return false;
    }

    pid = child;
    outputFd = pipeFds[0];
    const int flags = fcntl(outputFd, F_GETFL);
    if (flags != -1)
        fcntl(outputFd, F_SETFL, flags | O_NONBLOCK);
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    processFd = fd >= 0 ? static_cast<int>(fd) : -1;
#endif
    return true;
}

void SpawnedProcess::waitForActivity(int timeoutMs)
{
    if (pid == -1 || reaped)
        return;
    pollfd fds[2];
    nfds_t count = 0;
    if (!outputClosed && outputFd != -1)
        fds[count++] = {outputFd, POLLIN, 0};
    if (processFd != -1)
        fds[count++] = {processFd, POLLIN, 0};
    if (timeoutMs < 0)
        timeoutMs = 0;
    // Without a pidfd and with the pipe at its end this is a plain sleep, and the caller's
    // next hasExited() sees the end at most one wait late.
    while (poll(count > 0 ? fds : nullptr, count, timeoutMs) < 0 && errno == EINTR) {}
}

long SpawnedProcess::readAvailable(char* buffer, size_t bufferSize)
{
    if (outputFd == -1 || outputClosed || bufferSize == 0)
        return 0;
    for (;;) {
        const ssize_t n = read(outputFd, buffer, bufferSize);
        if (n > 0)
            return static_cast<long>(n);
        if (n == 0) {
            outputClosed = true;
            return 0;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
}

namespace {

// The wait status waitpid would have given for what waitid reported.
int waitStatusOf(const siginfo_t& info)
{
    switch (info.si_code) {
    case CLD_EXITED:
        return (info.si_status & 0xff) << 8;
    case CLD_KILLED:
        return info.si_status & 0x7f;
    case CLD_DUMPED:
        return (info.si_status & 0x7f) | 0x80;
    default:
        return -1;
    }
}

} // namespace

bool SpawnedProcess::hasExited()
{
    if (pid == -1 || exited || reaped)
        return true;
    // WNOWAIT leaves the child a zombie: while it is one its id, and with it the id of its process
    // group, cannot be given to another process, so killAndReap can still end the group safely.
    siginfo_t info{};
    int r;
    do {
        r = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        if (errno == ECHILD) {
            // Reaped by someone else (a SIGCHLD handler of the host, say).
            exited = true;
            reaped = true;
            waitStatus = -1;
            return true;
        }
        return false;
    }
    if (info.si_pid != pid)
        return false; // still running
    exited = true;
    waitStatus = waitStatusOf(info);
    return true;
}

void SpawnedProcess::killAndReap()
{
    if (pid == -1 || reaped)
        return;
    // The child is not reaped yet (at worst a zombie), so its id and group id cannot have been
    // reused. The group is ended even when the child itself has already ended: what it started in
    // the background is still to be stopped.
    if (kill(-pid, SIGKILL) != 0 && !exited)
        kill(pid, SIGKILL);
    reap();
}
