// Runs a test body in a forked child inside network and mount namespaces of its own, so that a
// test which enumerates interfaces, sends datagrams or resolves names never touches the machine's
// interfaces, routes or resolver.
//
// Inside, only "lo" exists (brought up), and name resolution is pinned to local sources: hosts
// and DNS only (no resolver daemons reached through Unix sockets, which a network namespace does
// not cut off), a hosts file with just localhost, and a name server on 127.0.0.1 of the namespace,
// where nothing listens unless the test binds it. A body may overlay these files again.
//
// Failures inside the child are reported by GoogleTest in the child and fail the test here. When
// namespaces cannot be made (not root, or a restricted container) the test is skipped.
//
// The child is a fork of a process with threads: it finds every lock as some thread of the parent
// held it at that moment. The process's logger is safe across a fork (ConsoleLogger.hpp); whatever
// else a body waits on there would hang it, so a child that has not ended within its limit is
// killed (with whatever it started) and fails the test instead of holding it for ever.
#pragma once

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "tests/shared/support/LoopbackSetup.hpp"

namespace IsolatedNetwork {

constexpr int unavailableExitCode = 77;
// Far beyond what any body takes on a machine loaded a hundred times over, and well inside the time
// the test runner gives a whole test binary: only a child that hangs waits it out.
inline constexpr std::chrono::milliseconds childLimit{300000};

// Makes path show content inside the calling process's mount namespace only. False when the
// path does not exist or cannot be covered.
inline bool overlayFile(const std::string& path, const std::string& content)
{
    // The file under an earlier overlay of ours is already unlinked, and nothing can be mounted on
    // an unlinked file: take that overlay away first.
    static std::set<std::string> overlaid;
    if (overlaid.count(path) != 0 && umount2(path.c_str(), MNT_DETACH) == 0)
        overlaid.erase(path);
    char name[] = "/tmp/ostrel-netns-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0)
        return false;
    const bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    close(fd);
    const bool mounted = written && mount(name, path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    unlink(name); // a bind mount keeps the file alive
    if (mounted)
        overlaid.insert(path);
    return mounted;
}

// Like overlayFile, but a failure fails the test.
inline void replaceFile(const std::string& path, const std::string& content)
{
    ASSERT_TRUE(overlayFile(path, content)) << path << ": " << std::strerror(errno);
}

namespace detail {

inline bool bringLoopbackUp()
{
    return LoopbackSetup::bringUp(false);
}

inline bool exists(const char* path)
{
    struct stat info;
    return stat(path, &info) == 0;
}

// Everything a lookup could reach outside the namespace is replaced or hidden.
inline bool pinNameResolution()
{
    if (exists("/etc/nsswitch.conf") && !overlayFile("/etc/nsswitch.conf", "hosts: files dns\n"))
        return false;
    if (exists("/etc/hosts") && !overlayFile("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n"))
        return false;
    // A missing resolver configuration already means a name server on the (namespace's) loopback.
    if (exists("/etc/resolv.conf")
        && !overlayFile("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n"))
        return false;
    // The name-service cache daemon answers through a socket in the file system.
    for (const char* directory : {"/run/nscd", "/var/run/nscd"}) {
        if (exists(directory) && mount("tmpfs", directory, "tmpfs", 0, nullptr) != 0)
            return false;
    }
    return true;
}

} // namespace detail

// Inside run(): every datagram to a closed port of the namespace is answered with its ICMP error,
// however many other errors it sends (the rate limit of the namespace's errors is lifted).
inline void answerEveryRefusal()
{
    std::ofstream mask("/proc/sys/net/ipv4/icmp_ratemask");
    mask << "0";
}

inline void run(const std::function<void()>& body, std::chrono::milliseconds limit = childLimit)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root";
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A group of its own: a body that hangs is killed with the processes it started.
        setpgid(0, 0);
        if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || !detail::bringLoopbackUp() || !detail::pinNameResolution()) {
            _exit(unavailableExitCode);
        }
        body();
        std::fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t ended = waitpid(child, &status, WNOHANG);
        if (ended == child)
            break;
        ASSERT_TRUE(ended == 0 || errno == EINTR) << "waitpid: " << std::strerror(errno);
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(-child, SIGKILL);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the body inside the namespace did not end within " << limit.count()
                          << " ms - its process was killed";
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WEXITSTATUS(status) == unavailableExitCode)
        GTEST_SKIP() << "cannot create network namespaces here";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "failures inside the namespace (see above)";
}

} // namespace IsolatedNetwork
