// A file written under a temporary name beside its final one (RiffUtils::createTemporaryBeside) and
// given that name only once it is on disk, so a crash or a failed write never leaves a partial file
// under the final name. Writing and waiting are two steps: a writer of many files writes each and
// has the kernel start it toward the disk, then waits for them in turn, and the disk works on all
// of them together instead of one round trip per file. A staged file not committed is removed.
// One thread uses an object; nothing is logged here (the caller knows what the file was for).
#pragma once

#include <cstdio>
#include <string>

class StagedFile {
public:
    StagedFile() = default;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    // Creates the temporary file for path (discarding any earlier one); false with errno set,
    // EISDIR when path names no file.
    bool open(const std::string& path);
    bool isOpen() const { return file_ != nullptr; }
    // Where to write; buffered, so flushed by startWriteback and commit.
    FILE* file() const { return file_; }
    // Hands what was written to the kernel and has it start writing it out, without waiting.
    // False with errno set when the data could not be handed over.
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
    FILE* file_ = nullptr;
};
