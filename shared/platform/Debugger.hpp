#pragma once

// True when a debugger (any tracer) is attached to this process.
bool platformIsDebuggerAttached();
