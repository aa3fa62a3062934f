// Asking the host's platform to look for (or stop looking for) services of a type on the network,
// such as the radios that Trellisware discovery interrogates. Linux has no such platform service:
// a host that finds them reports them through the exported platform-discovery functions instead.
#pragma once

// Each only logs, at fatal level so that it shows whatever the configured level, that it is not
// available here.
void PlatformRequestBeginServiceDiscovery(const char* serviceType, int flags);
void PlatformRequestEndServiceDiscovery(const char* serviceType, int flags);
