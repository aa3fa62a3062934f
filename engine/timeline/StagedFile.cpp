#include "engine/timeline/StagedFile.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "engine/timeline/RiffUtils.hpp"

StagedFile::~StagedFile()
{
    discard();
}

bool StagedFile::open(const std::string& path)
{
    discard();
    const int fd = RiffUtils::createTemporaryBeside(path, temporary_);
    if (fd < 0)
        return false;
    file_ = fdopen(fd, "wb");
    if (file_ == nullptr) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary_.c_str());
        errno = error;
        return false;
    }
    path_ = path;
    return true;
}

bool StagedFile::startWriteback()
{
    if (file_ == nullptr) {
        errno = EBADF;
        return false;
    }
    if (fflush(file_) != 0)
        return false;
    // Advice only: where it is refused, commit's sync writes everything all the same.
    const int error = errno;
    sync_file_range(fileno(file_), 0, 0, SYNC_FILE_RANGE_WRITE);
    errno = error;
    return true;
}

StagedFile::Result StagedFile::commit()
{
    if (file_ == nullptr) {
        errno = EBADF;
        return Result::notOnDisk;
    }
    int error = 0;
    if (fflush(file_) != 0 || RiffUtils::sync(fileno(file_)) != 0)
        error = errno;
    // A close that fails may have lost data that the sync did not see written.
    if (fclose(file_) != 0 && error == 0)
        error = errno;
    file_ = nullptr;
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
    if (file_ == nullptr)
        return;
    const int error = errno;
    fclose(file_);
    file_ = nullptr;
    ::unlink(temporary_.c_str());
    temporary_.clear();
    path_.clear();
    errno = error;
}
