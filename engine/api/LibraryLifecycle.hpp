// The lifecycle's internal operations: the stop behind ostrelStop, ostrelShutdown and detach, and
// the library's attach/detach hook (driven by the shared library's load and unload and by
// ostrelWin32LibraryDeinit).
#pragma once

enum LibraryHookReason : int {
    libraryProcessDetach = 0,
    libraryProcessAttach = 1,
    libraryThreadAttach = 2,
    libraryThreadDetach = 3,
};

// How long a shutdown or a deinit waits for the lines queued before it to be written: the bound for
// a host's log hook, or an output, that takes them no longer.
inline constexpr int retiredLoggerDrainMs = 2000;

// Moves a started engine to stopping and queues its stop on "apiCallQ"; with wait, returns once the
// run state is stopped. arNotInitialized / arNotStarted without a log line.
int internalOstrelStop(bool wait);

// Attach: the one-time set-up (1 or 0). Thread detach: forgets the thread's name. Process detach:
// stops and releases everything (deinit, reserved null); with reserved not null the process is
// ending, and threads the host left running keep the state they use. Always 1 otherwise.
int libraryAttachDetach(void* module, int reason, void* reserved);
