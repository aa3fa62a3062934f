// The process-wide platform layer: everything the system needs once from the operating system,
// kept in one place so the rest of the code stays free of platform calls.
#pragma once

#include <string>
#include <vector>

typedef struct x509_store_st X509_STORE;

// Seeds the C random generator, reads the platform switches and counts a socket-layer user.
// False only when the socket layer cannot start.
bool platformInitialize();
// Releases one socket-layer user; surplus calls do nothing.
void platformCleanup();
// Ends the process at once, or, with OSTREL_PLATFORM_DEBUG_ON_ABORT on and a debugger attached,
// breaks into the debugger and returns so that the caller carries on.
void platformAbort();
// Applies a host's platform change notice ("OSTREL_PLATFORM_CHANGE_APP_...").
void platformNotifyChange(const char* notice);

// Thread names: every thread registers its name first thing; the logger prints it in every line.
void platformSetThreadName(const char* name);
// Fills the whole buffer with zeros, then copies the calling thread's name cut to size - 1 bytes.
void platformGetThreadName(char* buffer, size_t size);
// Forgets the calling thread's name; also done by itself when a thread that registered one ends.
void platformForgetThreadName();
// The name the kernel knows the calling thread by, cut to size - 1 bytes; empty when it is only
// the program's own name, which an unnamed thread inherits. A thread named through another copy
// of this layer (a host program beside the engine library) is still shown by it.
void platformGetKernelThreadName(char* buffer, size_t size);
// Number of threads with a registered name.
size_t platformThreadNameCount();
// The calling thread's kernel id, as printed in log lines.
unsigned platformGetThreadId();

// Trusted roots of the operating system for OpenSSL.
void platformAddDefaultOsCertificateStores(std::vector<std::string>& storeNames);
// Adds every certificate of the named system stores ("ROOT" is the system CA bundle) to the store;
// returns how many were added.
int platformAddOsRootCertificates(X509_STORE* store, const std::vector<std::string>* storeNames);

// State that the platform layer keeps for the process; read-only outside it.
struct PlatformState {
    bool debugOnAbort = false;
    bool useFileSecrets = false;
    bool audioSystemOnline = false;
    int socketStartCount = 0;
    int socketLayerStarts = 0; // how many times the socket layer was started (for checks)
    int socketLayerStops = 0;
};
const PlatformState& platformState();
