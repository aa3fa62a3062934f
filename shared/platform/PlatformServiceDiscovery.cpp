#include "shared/platform/PlatformServiceDiscovery.hpp"

#include "shared/logging/Logger.hpp"

namespace {
// The hooks belong to the interface layer, whose lines carry its tag.
constexpr const char* logTag = "====OstrelInterface====";
} // namespace

void PlatformRequestBeginServiceDiscovery(const char* /*serviceType*/, int /*flags*/)
{
    getLogger()->f(logTag, "%s not defined for this platform", "PlatformRequestBeginServiceDiscovery");
}

void PlatformRequestEndServiceDiscovery(const char* /*serviceType*/, int /*flags*/)
{
    getLogger()->f(logTag, "%s not defined for this platform", "PlatformRequestEndServiceDiscovery");
}
