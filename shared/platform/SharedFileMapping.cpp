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

SharedFileMapping::Status SharedFileMapping::openFile(const std::string& path, size_t size)
{
    unmap();
    lastError = 0;
    const Status status = openChecked(path, size);
    if (status == Status::mapped)
        length = size;
    return status;
}

SharedFileMapping::Status SharedFileMapping::map(const std::string& path, size_t size)
{
    unmap();
    lastError = 0;
    const Status status = openChecked(path, size);
    if (status != Status::mapped)
        return status;
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        lastError = errno;
        unmap();
        return Status::cannotMap;
    }
    view = static_cast<unsigned char*>(mapped);
    length = size;
    return Status::mapped;
}

SharedFileMapping::Status SharedFileMapping::openChecked(const std::string& path, size_t size)
{
    // O_NOFOLLOW: another user must not be able to point us at a file of their choice with a
    // symbolic link. O_NONBLOCK and O_NOCTTY keep a FIFO or terminal placed at the path from
    // blocking or adopting us before the type check below refuses it.
    const int opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (opened == -1) {
        lastError = errno;
        // ELOOP: the path is a symbolic link; EISDIR: a directory stands there.
        return (lastError == ELOOP || lastError == EISDIR) ? Status::refused : Status::cannotOpen;
    }

    struct stat info {};
    if (::fstat(opened, &info) != 0) {
        lastError = errno;
        ::close(opened);
        return Status::cannotOpen;
    }
    // One link only: a hard link planted at the path would make us resize and overwrite the file
    // it links to.
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        ::close(opened);
        return Status::refused;
    }

    if (::ftruncate(opened, static_cast<off_t>(size)) != 0) {
        lastError = errno;
        ::close(opened);
        return Status::cannotResize;
    }
    fd = opened;
    return Status::mapped;
}

long SharedFileMapping::readAt(size_t offset, void* buffer, size_t count) const
{
    if (fd == -1)
        return -1;
    ssize_t n;
    do {
        n = ::pread(fd, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

long SharedFileMapping::writeAt(size_t offset, const void* buffer, size_t count) const
{
    if (fd == -1)
        return -1;
    ssize_t n;
    do {
        n = ::pwrite(fd, buffer, count, static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
}

void SharedFileMapping::unmap()
{
    if (view != nullptr) {
        ::munmap(view, length);
        view = nullptr;
    }
    if (fd != -1) {
        ::close(fd);
        fd = -1;
    }
    length = 0;
}
