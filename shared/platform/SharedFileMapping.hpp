// A file mapped read-write and shared with every other process that maps it (the transport
// impairment table). Such files live in directories that other users can write, so the mapping is
// made only of a regular file that we own: a symbolic link, a hard link, a device, a FIFO or another
// user's file at the path is refused rather than opened, resized or written.
//
// Others may also cut the file short at any time (a tool rewriting it with fopen("wb")), and
// touching a mapped page past the end of the file raises SIGBUS. Readers that cannot rule that out
// use openFile() and readAt(), where a shrunken file gives a short read instead.
#pragma once

#include <cstddef>
#include <string>

class SharedFileMapping {
public:
    enum class Status {
        mapped,
        cannotOpen, // open failed for another reason (missing directory, no permission, ...)
        refused, // a symbolic link, a directory, or not a regular file of ours with one link
        cannotResize,
        cannotMap,
    };

    SharedFileMapping() = default;
    ~SharedFileMapping();

    SharedFileMapping(const SharedFileMapping&) = delete;
    SharedFileMapping& operator=(const SharedFileMapping&) = delete;

    // Opens (creating with mode 0600 when absent, never following a symbolic link) the file at
    // path, sets its length to exactly size bytes (cutting or zero-extending it) and maps all of it.
    // The descriptor stays open with the view until unmap() or destruction.
    // On failure nothing stays open; errorCode holds the system error (0 for a refused file).
    Status map(const std::string& path, size_t size);
    // As map(), without the mapping: only the descriptor is kept, for readAt() and writeAt().
    // Gives Status::mapped on success.
    Status openFile(const std::string& path, size_t size);
    // Releases the view and the descriptor.
    void unmap();

    // pread / pwrite on the kept descriptor: the byte count, or -1 (also when nothing is open).
    // A file cut short meanwhile gives a short count, never a signal.
    long readAt(size_t offset, void* buffer, size_t count) const;
    long writeAt(size_t offset, const void* buffer, size_t count) const;

    unsigned char* data() const { return view; }
    size_t size() const { return length; }
    int errorCode() const { return lastError; }

private:
    Status openChecked(const std::string& path, size_t size);

    int fd = -1;
    unsigned char* view = nullptr;
    size_t length = 0;
    int lastError = 0;
};
