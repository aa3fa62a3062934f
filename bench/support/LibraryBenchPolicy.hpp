// The engine policy the library benchmarks start with: data under the given directory, loopback
// as the default interface, no signing and no watchdog, so that what is measured is the call.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

inline std::string libraryBenchPolicy(const char* directory)
{
    return nlohmann::json{{"dataDirectory", directory},
                          {"networking", {{"defaultNic", "lo"}}},
                          {"security",
                           {{"certificate",
                             {{"certificate", "bench-certificate"},
                              {"key", "-----BEGIN PRIVATE KEY-----\nBENCH\n-----END PRIVATE KEY-----\n"}}}}},
                          {"timelines", {{"disableSigningAndVerification", true}}},
                          {"internals", {{"watchdog", {{"enabled", false}}}}}}
        .dump();
}
