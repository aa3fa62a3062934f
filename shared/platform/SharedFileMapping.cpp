#include "shared/platform/SharedFileMapping.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

SharedFileMapping::~SharedFileMapping()
{
    unmap();
}

SharedFileMapping::Status SharedFileMapping::map(const std::string& path, size_t size)
{
    unmap();
    lastError = 0;

    // O_NOFOLLOW: another user must not be able to point us at a file of their choice with a
    // symbolic link. O_NONBLOCK and O_NOCTTY keep a FIFO or terminal placed at the path from
    // blocking or adopting us before the type check below refuses it.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd == -1) {
        lastError = errno;
        // ELOOP: the path is a symbolic link; EISDIR: a directory stands there.
        return (lastError == ELOOP || lastError == EISDIR) ? Status::refused : Status::cannotOpen;
    }

    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        lastError = errno;
        ::close(fd);
        return Status::cannotOpen;
    }
    // One link only: a hard link planted at the path would make us resize and overwrite the file
    // it links to.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        ::close(fd);
        return Status::refused;
    }

    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        lastError = errno;
        ::close(fd);
        return Status::cannotResize;
    }

    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        lastError = errno;
        ::close(fd);
        return Status::cannotMap;
    }
    // The mapping keeps the file referenced; the descriptor is no longer needed.
    ::close(fd);
    view = static_cast<unsigned char*>(mapped);
    length = size;
    return Status::mapped;
}

void SharedFileMapping::unmap()
{
    if (view != nullptr) {
        ::munmap(view, length);
        view = nullptr;
        length = 0;
    }
}
