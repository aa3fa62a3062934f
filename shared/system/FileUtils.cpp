#include "shared/system/FileUtils.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/logging/Logger.hpp"

namespace Utils {

namespace {

constexpr const char* logTag = "Utils";
constexpr const char* programDataDirectory = "/var/lib";

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

std::string withForwardSlashes(const std::string& path)
{
    std::string result = path;
    for (char& c : result) {
        if (c == '\\')
            c = '/';
    }
    return result;
}

// The path a listing opens: separators as '/', trailing ones removed but the first character
// kept (so "/" stays "/"). Empty when nothing may be listed.
std::string listingPath(const std::string& directory)
{
    std::string path = withForwardSlashes(directory);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

enum class EntryKind { regularFile, directory, other };

// Classifies a listed entry without following a symbolic link: a link is neither a file nor a
// directory to a listing. The listings walk the recordings' storage tree, whose upkeep deletes what
// they find; a link planted there would lead it to files anywhere on the machine.
EntryKind classifyEntry(int directoryFd, const dirent* entry)
{
    switch (entry->d_type) {
    case DT_REG:
        return EntryKind::regularFile;
    case DT_DIR:
        return EntryKind::directory;
    case DT_UNKNOWN: {
        struct stat status;
        if (fstatat(directoryFd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return EntryKind::other;
        if (S_ISREG(status.st_mode))
            return EntryKind::regularFile;
        if (S_ISDIR(status.st_mode))
            return EntryKind::directory;
        return EntryKind::other;
    }
    default:
        return EntryKind::other;
    }
}

// Calls visit(name, kind) for every entry of the directory until visit returns false. A directory
// that cannot be opened has no entries; an error while stepping ends the listing.
template <typename Visitor> void forEachEntry(const std::string& directory, Visitor visit)
{
    if (directory.empty())
        return;
    const std::string path = listingPath(directory);
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr)
        return;
    const int fd = dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (!visit(entry->d_name, classifyEntry(fd, entry)))
            break;
    }
    closedir(dir);
}

std::string extensionOf(const char* name)
{
    const char* dot = std::strrchr(name, '.');
    return dot == nullptr ? std::string() : std::string(dot + 1);
}

// Entries of the open directory fd other than "." and "..", gathered before anything is removed
// (whether readdir returns entries removed meanwhile is unspecified). The descriptor stays open.
std::vector<std::string> directoryEntries(int fd)
{
    std::vector<std::string> names;
    const int listingFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listingFd == -1)
        return names;
    DIR* dir = fdopendir(listingFd);
    if (dir == nullptr) {
        close(listingFd);
        return names;
    }
    // The duplicate shares the file offset with fd: start from the first entry every time.
    rewinddir(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr)
            break;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0)
            continue;
        names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}

// Removes the tree rooted at path without ever following a symbolic link: directories are opened
// with O_NOFOLLOW and every entry is examined with lstat semantics, so a link is unlinked as a file
// and whatever it points to stays untouched. The walk holds one directory open at a time (two
// while it steps) however deep the tree is, so a deep tree neither runs out of descriptors nor
// takes them from other threads; it climbs back through ".." and removes a directory only when
// the entry in the parent is still the directory it has just emptied. Working relative to open
// directories also keeps deep trees within reach whatever their full path length.
int removeTree(const char* path)
{
    struct Level {
        std::string name; // the name in the parent; empty for the top
        dev_t device = 0;
        ino_t inode = 0;
        std::vector<std::string> entries; // listed once, on arrival
        size_t nextEntry = 0;
    };

    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd == -1) {
        unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
        return 1;
    }
    int count = 0;
    std::vector<Level> levels(1);
    levels.back().entries = directoryEntries(fd);
    for (;;) {
        Level& level = levels.back();
        std::string down; // a sub-directory to go into
        while (down.empty() && level.nextEntry < level.entries.size()) {
            std::string& entryName = level.entries[level.nextEntry++];
            struct stat status;
            if (fstatat(fd, entryName.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
                down = std::move(entryName);
            } else {
                unlinkat(fd, entryName.c_str(), 0);
                ++count;
            }
        }
        if (!down.empty()) {
            const int child = openat(fd, down.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            struct stat status;
            if (child == -1 || fstat(child, &status) != 0) {
                if (child != -1)
                    close(child);
                // Unreadable: try to remove it as it stands and count it.
                unlinkat(fd, down.c_str(), AT_REMOVEDIR);
                ++count;
                continue;
            }
            close(fd);
            fd = child;
            Level below;
            below.name = std::move(down);
            below.device = status.st_dev;
            below.inode = status.st_ino;
            below.entries = directoryEntries(fd);
            levels.push_back(std::move(below));
            continue;
        }
        // Everything below this directory is handled: remove it from its parent.
        if (levels.size() == 1) {
            close(fd);
            unlinkat(AT_FDCWD, path, AT_REMOVEDIR);
            return count + 1;
        }
        const int parent = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        const Level done = std::move(levels.back());
        levels.pop_back();
        ++count;
        if (parent == -1) {
            // The way up is gone (permissions changed meanwhile): the rest cannot be reached.
            getLogger()->e(logTag, "cannot climb back from '%s' while removing '%s'", done.name.c_str(), path);
            return count + static_cast<int>(levels.size());
        }
        fd = parent;
        struct stat status;
        if (fstatat(fd, done.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == done.device
            && status.st_ino == done.inode)
            unlinkat(fd, done.name.c_str(), AT_REMOVEDIR);
    }
}

} // namespace

FILE* openFile(const std::string& fileName, const char* mode)
{
    if (mode == nullptr || *mode == '\0')
        return nullptr;
    std::string fullMode = mode;
    if (fullMode.find('e') == std::string::npos)
        fullMode += 'e';
    return std::fopen(fileName.c_str(), fullMode.c_str());
}

void closeFile(FILE* file)
{
    if (file != nullptr)
        std::fclose(file);
}

std::string readFile(const std::string& fileName)
{
    // O_NONBLOCK: a FIFO or device at the path must not hold the caller until a writer appears;
    // anything but a regular file is refused after fstat.
    const int fd = open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd == -1)
        return {};
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0
        || static_cast<uint64_t>(status.st_size) > maxReadFileSize) {
        close(fd);
        return {};
    }
    const size_t size = static_cast<size_t>(status.st_size);
    std::string content;
    try {
        content.assign(size, '\0');
    } catch (const std::bad_alloc&) {
        close(fd);
        return {};
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, content.data() + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    if (done < size)
        return {};
    const size_t nul = content.find('\0');
    if (nul != std::string::npos)
        content.resize(nul);
    return content;
}

int deleteFile(const std::string& path)
{
    return unlink(path.c_str()) == 0 ? 0 : -1;
}

int removeDirectory(const std::string& path)
{
    return rmdir(path.c_str()) == 0 ? 0 : -1;
}

bool makeDirectories(const std::string& path, int mode)
{
    if (path.empty())
        return false;
    std::string copy = withForwardSlashes(path);
    // Every level is tried; a level that exists (or cannot be made) is passed over and the next
    // one decides.
    for (size_t pos = copy.find('/', 1); pos != std::string::npos; pos = copy.find('/', pos + 1)) {
        copy[pos] = '\0';
        mkdir(copy.c_str(), static_cast<mode_t>(mode));
        copy[pos] = '/';
    }
    if (mkdir(copy.c_str(), static_cast<mode_t>(mode)) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    // Something already there is only the directory asked for when it is one.
    struct stat status;
    return stat(copy.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void resolveDirectory(std::string& directory, const char* suffix)
{
    const std::string tail = suffix == nullptr ? std::string() : std::string(suffix);

    if (directory.empty()) {
        directory = getTempDirectory() + tail;
        makeDirectories(directory, 0755);
        return;
    }
    if (directory[0] == '$') {
        // An empty value counts as unset: the suffix alone would name a directory at the
        // root of the file system.
        const char* value = std::getenv(directory.c_str() + 1);
        if (value != nullptr && *value != '\0')
            directory = std::string(value) + tail;
    }
    directory = withForwardSlashes(directory);

    makeDirectories(directory, 0755);

    // A configured directory that cannot be used is refused, and nothing is made in its place: a
    // fall-back below the shared temporary directory would write wherever a link planted there
    // leads, and the caller, which asked for this directory, would take it for the one it asked.
    struct stat status;
    if (stat(directory.c_str(), &status) != 0) {
        getLogger()->e(logTag, "directory '%s' does not exist", directory.c_str());
        directory.clear();
    } else if (!S_ISDIR(status.st_mode)) {
        getLogger()->f(logTag, "directory '%s' is not a directory", directory.c_str());
        directory.clear();
    }
}

std::string getTempDirectory()
{
    std::string path;
    for (const char* name : {"TMP", "TEMP", "TMPDIR", "USERPROFILE"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') {
            path = value;
            break;
        }
    }
    if (path.empty())
        path = "/tmp";
    while (!path.empty() && isSeparator(path.back()))
        path.pop_back();
    return path;
}

std::string getProgramDataDirectory(const char* subPath)
{
    std::string path = programDataDirectory;
    if (subPath != nullptr) {
        path += "/";
        path += subPath;
    }
    return path;
}

std::vector<std::string> listFiles(const std::string& directory, const char* const* extensions)
{
    return listFiles(directory, extensions, {}, 0);
}

std::vector<std::string> listFiles(const std::string& directory, const char* const* extensions,
                                   const std::function<bool()>& stopping, size_t stopCheckEntries)
{
    std::vector<std::string> names;
    size_t read = 0;
    forEachEntry(directory, [&](const char* name, EntryKind kind) {
        if (stopping && stopCheckEntries > 0 && ++read % stopCheckEntries == 0 && stopping())
            return false;
        if (kind != EntryKind::regularFile)
            return true;
        if (extensions != nullptr) {
            const std::string extension = extensionOf(name);
            bool matched = false;
            for (const char* const* wanted = extensions; *wanted != nullptr; ++wanted) {
                if (extension == *wanted) {
                    matched = true;
                    break;
                }
            }
            if (!matched)
                return true;
        }
        names.emplace_back(name);
        return true;
    });
    return names;
}

std::vector<std::string> listSubdirectories(const std::string& directory)
{
    std::vector<std::string> names;
    forEachEntry(directory, [&](const char* name, EntryKind kind) {
        if (kind == EntryKind::directory)
            names.emplace_back(name);
        return true;
    });
    return names;
}

bool directoryHasNoFiles(const std::string& directory)
{
    bool noFiles = true;
    forEachEntry(directory, [&](const char*, EntryKind kind) {
        if (kind == EntryKind::regularFile) {
            noFiles = false;
            return false;
        }
        return true;
    });
    return noFiles;
}

int removeDirectoryTree(const std::string& directory)
{
    if (directory.empty())
        return 1; // nothing to list or remove; the directory itself still counts
    const std::string path = listingPath(directory);
    return removeTree(path.c_str());
}

std::string fileNameOf(const std::string& path)
{
    for (size_t i = path.size(); i > 1; --i) {
        if (isSeparator(path[i - 1]))
            return path.substr(i);
    }
    return path;
}

std::string fileNameWithoutExtension(const std::string& path)
{
    const std::string name = fileNameOf(path);
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

std::string parentDirectoryName(const std::string& path)
{
    std::vector<std::string> parts;
    bool hasSeparator = false;
    std::string part;
    for (char c : path) {
        if (isSeparator(c)) {
            hasSeparator = true;
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty())
        parts.push_back(part);
    if (!hasSeparator || parts.size() < 2)
        return {};
    return parts[parts.size() - 2];
}

} // namespace Utils
