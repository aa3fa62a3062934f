#include "engine/timeline/StagedFile.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "engine/timeline/RiffUtils.hpp"

StagedFile::~StagedFile()
{
    discard();
}

namespace {

std::atomic<StagedFile::BeforeCreateHook> beforeCreateHook{nullptr};

// Folders that staged files are being opened in, counted per hash of the folder's name in a fixed
// table: no allocation per file. A claim and a removal take the one lock, so a folder is never
// removed between a writer's look at it and the creation of its file. The lock is held by a
// removal for one rmdir, by a claim for a counter's change.
class FolderClaims {
public:
    static constexpr size_t slots = 256;

    static size_t slotOf(std::string_view folder)
    {
        while (folder.size() > 1 && folder.back() == '/')
            folder.remove_suffix(1);
        const size_t slash = folder.find_last_of('/');
        const std::string_view name = slash == std::string_view::npos ? folder : folder.substr(slash + 1);
        return std::hash<std::string_view>{}(name) % slots;
    }
    static size_t slotOfFile(std::string_view path)
    {
        const size_t slash = path.find_last_of('/');
        return slotOf(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash));
    }
    void claim(size_t slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++claims[slot];
    }
    void release(size_t slot)
    {
        std::lock_guard<std::mutex> lock(mutex);
        --claims[slot];
    }
    bool removeUnlessClaimed(const std::string& folder)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (claims[slotOf(folder)] != 0)
            return false;
        return ::rmdir(folder.c_str()) == 0;
    }

private:
    std::mutex mutex;
    uint32_t claims[slots] = {}; // guarded by mutex
};

FolderClaims& folderClaims()
{
    static FolderClaims claims;
    return claims;
}

// Held from the first look at a file's folder until the file is in it.
class FolderClaim {
public:
    explicit FolderClaim(const std::string& path) : slot(FolderClaims::slotOfFile(path)) { folderClaims().claim(slot); }
    ~FolderClaim() { folderClaims().release(slot); }
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;

private:
    size_t slot;
};

} // namespace

bool StagedFile::removeFolderUnlessClaimed(const std::string& folder)
{
    return folderClaims().removeUnlessClaimed(folder);
}

void StagedFile::setBeforeCreateHook(BeforeCreateHook hook)
{
    beforeCreateHook.store(hook);
}

bool StagedFile::open(const std::string& path)
{
    discard();
    const FolderClaim claim(path);
    int fd = -1;
    for (int attempt = 1;; ++attempt) {
        const bool lastTry = attempt == folderAttempts;
        if (folderMaker_ != nullptr && !folderMaker_(path, lastTry)) {
            // ENOENT: made or found, then gone before it could be checked; made again below.
            if (errno != ENOENT || lastTry)
                return false;
            continue;
        }
        if (BeforeCreateHook hook = beforeCreateHook.load(std::memory_order_relaxed))
            hook(path);
        fd = RiffUtils::createTemporaryBeside(path, temporary_);
        if (fd >= 0)
            break;
        // ENOENT: the folder went after it was found; each removal needs an empty folder, and a
        // temporary file once created keeps it, so a few tries are enough.
        if (errno != ENOENT || folderMaker_ == nullptr || lastTry)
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
