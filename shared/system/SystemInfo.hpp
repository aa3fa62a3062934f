// Questions about the process and the machine.
#pragma once

namespace Utils {

// All three are 0 on this platform (printed "v%d.%d.%d" in the engine's start banner).
void getOsVersion(int& majorVersion, int& minorVersion, int& patchVersion);
// The constant 1024 (printed "mdf=%d" in the start banner).
int getMaxFileDescriptors();
// Hardware threads, or -1 when the system reports none.
int hardwareConcurrency();
// Raises the calling thread to the best priority a normal process may take (a nice value, never
// a real-time class, so a busy thread cannot starve the machine); true when it was raised.
bool setThreadTimeCritical();
// Lowers the calling thread's priority (nice 10) for work that may wait while the machine is
// busy with what cannot; true when it was lowered.
bool setThreadBackground();
bool isBeingDebugged();
bool isProcessElevated();
int getProcessId();

} // namespace Utils
