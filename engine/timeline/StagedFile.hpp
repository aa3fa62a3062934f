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

    // Makes the folder of path (or finds it there), false with errno set when it cannot be written
    // into; ENOENT when the folder went again before it could be checked. lastTry: a failure now is
    // final (the maker logs it then, and only then).
    using FolderMaker = bool (*)(const std::string& path, bool lastTry);
    // With a maker, open makes the folder first, and again when it is gone before the temporary
    // file is in it: something other than grooming (an operator, another program) may remove an
    // empty folder at any moment, and the save must not be lost for that. Costs nothing while the
    // folder stays.
    void setFolderMaker(FolderMaker maker) { folderMaker_ = maker; }
    static constexpr int folderAttempts = 4;
    // Creates the temporary file for path (discarding any earlier one); false with errno set,
    // EISDIR when path names no file. From the first look at the folder until the temporary file is
    // in it, the folder is claimed: removeFolderUnlessClaimed leaves it alone meanwhile, and once
    // the file is there the folder is no longer empty and cannot be removed.
    bool open(const std::string& path);
    // Removes the empty folder unless a staged file is being opened in it now; false when it is
    // claimed or the removal fails (not empty, gone). Every removal of empty folders that writers
    // may use goes through here: grooming's clean-up. Claims are counted per name of the folder
    // (its last path component), so a folder of another tree with the same name only puts the
    // removal off to the next clean-up.
    static bool removeFolderUnlessClaimed(const std::string& folder);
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
