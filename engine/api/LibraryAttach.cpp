// Load and unload hooks of libostrel.so (this file is linked into the shared library only; tests on
// the static engine set up themselves). The set-up runs from the library's constructor and touches
// only constant-initialised globals and objects made on first use, so the order in which the
// library's static objects are constructed does not matter.
#include "engine/api/LibraryLifecycle.hpp"

namespace {

__attribute__((constructor)) void ostrelLibraryLoaded()
{
    libraryAttachDetach(nullptr, libraryProcessAttach, nullptr);
}

// The process is ending: threads a host left running keep what they use (a non-null reserved, as
// the system's own detach notice gives it for a process that ends).
__attribute__((destructor)) void ostrelLibraryUnloading()
{
    static int processEnding = 1;
    libraryAttachDetach(nullptr, libraryProcessDetach, &processEnding);
}

} // namespace
