// Descriptor output for the logger.
#pragma once

#include <cstddef>

// Writes every byte, retrying after interruptions and partial writes; false when the descriptor
// refused (the rest is then not written).
bool platformWriteAll(int fd, const void* data, size_t size);
// Commits what was written to storage; descriptors that cannot be committed (pipes, terminals)
// are fine as they are.
void platformCommitFd(int fd);
