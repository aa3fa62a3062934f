// How many descriptors the process may hold open. Every socket, file and database a program keeps
// open counts; the usual soft limit (1,024) is far below what a recorder of hundreds of groups
// needs, while the hard limit the system allows is usually much higher.
#pragma once

#include <cstdint>

struct OpenFileLimit {
    uint64_t previous = 0; // the soft limit found
    uint64_t soft = 0; // the limit in force
    uint64_t hard = 0; // the most an unprivileged process may raise it to
    bool raised = false;
    int error = 0; // the system's error number when it could not be raised or read
};

// Raises the soft limit to the hard one (a hard limit without bound: as far as the system takes)
// and returns the limits as they are afterwards.
OpenFileLimit platformRaiseOpenFileLimit();
