// What the discovery manager asks of the platform when it starts and stops with platform discovery
// configured. This platform offers no service discovery of its own: both only say so.
#pragma once

void PlatformRequestBeginServiceDiscovery(const char* serviceType, int reserved);
void PlatformRequestEndServiceDiscovery(const char* serviceType, int reserved);
