#include "recorder/OrlService.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "recorder/OrlStopGuard.hpp"
#include "shared/Utils.hpp"
#include "shared/logging/Logger.hpp"

namespace {

const char* const TAG = "W32Svc";

std::string unitDirectory()
{
    std::string dir = Utils::getEnvString("OSTREL_SYSTEMD_UNIT_DIR", "");
    return dir.empty() ? std::string("/etc/systemd/system") : dir;
}

// A word for runCommand's double-quote splitting.
std::string quoted(const std::string& word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// A value for a unit file: systemd expands '%' specifiers and splits ExecStart on blanks.
std::string unitQuoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '\n' || c == '\r')
            c = ' ';
        out += c;
    }
    return out + "\"";
}

std::string unitLine(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += '%';
        out += (c == '\n' || c == '\r') ? ' ' : c;
    }
    return out;
}

bool systemctl(const std::vector<std::string>& arguments)
{
    std::string program = Utils::getEnvString("OSTREL_SYSTEMCTL", "");
    if (program.empty())
        program = "systemctl";
    std::string commandLine = quoted(program);
    for (const std::string& argument : arguments)
        commandLine += " " + quoted(argument);
    Utils::CommandResult result;
    Utils::runCommand(getLogger(), TAG, commandLine, Utils::defaultCommandTimeoutMs, &result);
    bool ok = result.outcome == Utils::CommandOutcome::completed && WIFEXITED(result.waitStatus)
              && WEXITSTATUS(result.waitStatus) == 0;
    if (!ok)
        getLogger()->e(TAG, "systemctl %s failed (%d)", arguments.empty() ? "" : arguments[0].c_str(),
                       result.waitStatus);
    return ok;
}

bool unitDirectoryUsable(const std::string& dir)
{
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

} // namespace

namespace OrlService {

std::string unitText(const std::string& executablePath, const std::string& displayName, const std::string& description,
                     int restartDelaySecs)
{
    std::string text;
    text += "[Unit]\n";
    text += "Description=" + unitLine(displayName) + "\n";
    text += "After=network-online.target\n";
    text += "Wants=network-online.target\n";
    // Restarted after every failure, however often, like the service's three restart actions.
    text += "StartLimitIntervalSec=0\n";
    text += "\n[Service]\n";
    text += "# " + unitLine(description) + "\n";
    text += "Type=simple\n";
    text += "ExecStart=" + unitQuoted(executablePath) + "\n";
    text += "Restart=on-failure\n";
    text += "RestartSec=" + std::to_string(restartDelaySecs) + "\n";
    // Above the longest stop the recorder's own guard against a hung stop lets run (10 s; up to
    // 60 s while recordings are still being saved, then the index's close on a slow disk), so
    // that guard decides first and recordings in progress are saved.
    text += "TimeoutStopSec=" + std::to_string(OrlStopGuard::longestStopMs / 1000 + 30) + "\n";
    text += "KillMode=mixed\n";
    // Each group holds a few descriptors (sockets, recording files): at the usual 1,024 a few
    // hundred groups lose their recordings. orld also raises its own soft limit to this one.
    text += "LimitNOFILE=1048576\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

bool installService(const char* name, const char* displayName, const char* description, int restartDelaySecs)
{
    char path[PATH_MAX + 1];
    ssize_t length = ::readlink("/proc/self/exe", path, PATH_MAX);
    if (length <= 0) {
        getLogger()->e(TAG, "Cannot install service (%lu)", static_cast<unsigned long>(errno));
        return false;
    }
    path[length] = '\0';

    std::string dir = unitDirectory();
    if (!unitDirectoryUsable(dir)) {
        getLogger()->e(TAG, "OpenSCManager failed (%lu)", static_cast<unsigned long>(errno));
        return false;
    }
    std::string unitName = std::string(name) + ".service";
    std::string unitPath = dir + "/" + unitName;
    int fd = ::open(unitPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        getLogger()->e(TAG, "CreateService failed (%lu)", static_cast<unsigned long>(errno));
        return false;
    }
    std::string text = unitText(path, displayName, description, restartDelaySecs);
    size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    int writeErrno = errno;
    if (::close(fd) != 0 || written != text.size()) {
        getLogger()->e(TAG, "CreateService failed (%lu)", static_cast<unsigned long>(writeErrno));
        ::unlink(unitPath.c_str());
        return false;
    }
    if (!systemctl({"daemon-reload"}) || !systemctl({"enable", unitName})) {
        // Nothing half-installed stays behind, so a later install can try again.
        ::unlink(unitPath.c_str());
        return false;
    }
    return true;
}

bool uninstallService(const char* name)
{
    std::string dir = unitDirectory();
    if (!unitDirectoryUsable(dir)) {
        getLogger()->e(TAG, "OpenSCManager failed (%lu)", static_cast<unsigned long>(errno));
        return false;
    }
    std::string unitName = std::string(name) + ".service";
    std::string unitPath = dir + "/" + unitName;
    struct stat st;
    if (::lstat(unitPath.c_str(), &st) != 0) {
        getLogger()->e(TAG, "OpenService failed (%lu)", static_cast<unsigned long>(errno));
        return false;
    }
    // A disable that fails (systemd not running) must not keep the unit file.
    systemctl({"disable", unitName});
    if (::unlink(unitPath.c_str()) != 0) {
        getLogger()->e(TAG, "DeleteService failed (%lu)", static_cast<unsigned long>(errno));
        return false;
    }
    systemctl({"daemon-reload"});
    return true;
}

} // namespace OrlService
