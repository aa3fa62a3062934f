#include "engine/timeline/StagedFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <unistd.h>

#include "engine/timeline/RiffUtils.hpp"

StagedFile::~StagedFile()
{
    discard();
}

namespace {
std::atomic<StagedFile::BeforeCreateHook> beforeCreateHook{nullptr};
}

void StagedFile::setBeforeCreateHook(BeforeCreateHook hook)
{
    beforeCreateHook.store(hook);
}

bool StagedFile::open(const std::string& path)
{
    discard();
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        if (folderMaker_ != nullptr && !folderMaker_(path))
            return false;
        if (BeforeCreateHook hook = beforeCreateHook.load(std::memory_order_relaxed))
            hook(path);
        fd = RiffUtils::createTemporaryBeside(path, temporary_);
        if (fd >= 0)
            break;
        // ENOENT: the folder went after it was found; each removal needs an empty folder, and a
        // temporary file once created keeps it, so a few tries are enough.
        if (errno != ENOENT || folderMaker_ == nullptr || attempt == folderAttempts)
            return false;
    }
    fd_ = fd;
    written_ = 0;
    path_ = path;
    return true;
}

bool StagedFile::write(struct iovec* pieces, size_t count)
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    size_t next = 0;
    while (true) {
        while (next < count && pieces[next].iov_len == 0)
            ++next;
        if (next == count)
            return true;
        const int batch = int(std::min<size_t>(count - next, IOV_MAX));
        const ssize_t done = ::pwritev(fd_, pieces + next, batch, written_);
        if (done < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (done == 0) {
            // Not an error the kernel names, yet nothing moves: never spin on it.
            errno = EIO;
            return false;
        }
        written_ += done;
        // A short write (a signal, a file size limit, a full disk) goes on from where it stopped.
        size_t left = size_t(done);
        while (left > 0) {
            iovec& piece = pieces[next];
            if (left < piece.iov_len) {
                piece.iov_base = static_cast<char*>(piece.iov_base) + left;
                piece.iov_len -= left;
                break;
            }
            left -= piece.iov_len;
            piece.iov_len = 0;
            ++next;
        }
    }
}

bool StagedFile::write(const void* bytes, size_t length)
{
    iovec piece{const_cast<void*>(bytes), length};
    return write(&piece, 1);
}

bool StagedFile::startWriteback()
{
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    const int error = errno;
    sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = error;
    return true;
}

StagedFile::Result StagedFile::commit()
{
    if (fd_ < 0) {
        errno = EBADF;
        return Result::notOnDisk;
    }
    int error = 0;
    if (RiffUtils::sync(fd_) != 0)
        error = errno;
    // A close that fails may have lost data that the sync did not see written.
    if (::close(fd_) != 0 && error == 0)
        error = errno;
    fd_ = -1;
    Result result = Result::committed;
    if (error != 0)
        result = Result::notOnDisk;
    else if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        error = errno;
        result = Result::notNamed;
    }
    if (result != Result::committed)
        ::unlink(temporary_.c_str());
    temporary_.clear();
    path_.clear();
    errno = error;
    return result;
}

void StagedFile::discard()
{
    if (fd_ < 0)
        return;
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    path_.clear();
    errno = error;
}
