// The engine that fuzz targets drive through its requests.
#pragma once

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "shared/logging/Logger.hpp"

// Readies the engine with the logger silent, a stand-in identity and certificate, no watchdog (a
// slow input is no hang) and no timelines; a refused policy ends the run, as nothing after it
// would mean anything.
inline void prepareFuzzEngine(Engine& engine)
{
    getLogger()->disable();
    engine.performInitialization();
    engine.setUserIdentity("{}");
    const nlohmann::json policy = {
        {"security", {{"certificate", {{"certificate", "fuzz-certificate"}, {"key", "fuzz-key"}}}}},
        {"internals", {{"watchdog", {{"enabled", false}}}}},
        {"timelines", {{"enabled", false}}}};
    if (!engine.setPolicy(policy.dump().c_str()))
        std::abort();
}
