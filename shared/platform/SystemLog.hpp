// The system log (syslog) as the logger's event-log output. One registration per process is
// shared by every registered source; the first source name is the ident of every entry.
#pragma once

// Registers a source; false when it cannot be used (then it must not be written to).
bool platformSystemLogRegister(const char* sourceName);
// Ends one registration; the log is closed when the last one ends.
void platformSystemLogDeregister();
// Writes one line at the priority of its logger level: 0 critical, 1 error, 2 warning,
// 3 information. Debug lines (4) and other levels are never written.
void platformSystemLogReport(int level, const char* line);
