// A file written under a temporary name beside its final one (RiffUtils::createTemporaryBeside) and
// given that name only once it is on disk, so a crash or a failed write never leaves a partial file
// under the final name. Writing and waiting are two steps: a writer of many files writes each and
// has the kernel start it toward the disk, then waits for them in turn, and the disk works on all
// of them together instead of one round trip per file. A staged file not committed is removed.
//
// Written through the descriptor itself, unbuffered: a recording is handed over in one gathering
// write from wherever its pieces lie, and a stdio stream would add a copy, a seek and the C
// library's global lock of open streams at every open and close, thousands of times a second.
// One thread uses an object; nothing is logged here (the caller knows what the file was for).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/uio.h>

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Makes the folder of path (or finds it there), false when it cannot be written into.
    using FolderMaker = bool (*)(const std::string& path);
    // With a maker, open makes the folder first, and again when it is gone by the time the
    // temporary file is created: whoever removes empty folders (grooming's clean-up) may take it
    // between the two, and the save must not be lost for that. Costs nothing while the folder stays.
    void setFolderMaker(FolderMaker maker) { folderMaker_ = maker; }
    static constexpr int folderAttempts = 4;
    // Creates the temporary file for path (discarding any earlier one); false with errno set,
    // EISDIR when path names no file.
    bool open(const std::string& path);
    // For tests: called by open after the folder is made and before the temporary file is
    // created (with the path); null for none.
    using BeforeCreateHook = void (*)(const std::string& path);
    static void setBeforeCreateHook(BeforeCreateHook hook);
    bool isOpen() const { return fd_ >= 0; }
    // Appends the pieces in order, however many calls the kernel needs for them; the pieces are
    // used up (advanced past what was written). False with errno set when not all could be
    // written; the file is then only fit for discard.
    bool write(struct iovec* pieces, size_t count);
    bool write(const void* bytes, size_t length);
    // Bytes written so far: where a failed write stopped.
    uint64_t written() const { return uint64_t(written_); }
    // Has the kernel start writing what was written out, without waiting: worth it only when
    // other files are written before this one is committed. Advice: where it is refused, commit's
    // sync writes everything all the same. False (EBADF) only when nothing is open.
    bool startWriteback();

    // The step of a commit that failed.
    enum class Result { committed, notOnDisk, notNamed };
    // Waits until the file is on disk (through RiffUtils::sync), closes it and gives it its final
    // name; the directory is not synced, so the name is durable once the caller syncs it. On a
    // failure, errno is set and the temporary file is removed.
    Result commit();
    // Closes and removes the temporary file.
    void discard();

private:
    std::string path_;
    std::string temporary_;
    int fd_ = -1;
    off_t written_ = 0;
    FolderMaker folderMaker_ = nullptr;
};
