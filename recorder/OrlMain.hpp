#pragma once

// The recorder program: command line, service configuration, the server's run and its stop under
// a guard against a hung shutdown. main() fills ostrelApi() and calls orlMain.

#include <optional>
#include <string>

#include "shared/config/OrlServerConfiguration.hpp"

int orlMain(int argc, char** argv);

struct OrlConfigurationOverrides {
    std::optional<std::string> id;
    std::optional<std::string> certStore;
    std::optional<std::string> certStorePassword;
};

// Reads and checks the service configuration file; false (with the reason logged) when it cannot
// be used. The file's text is never logged: it may hold a private key.
bool loadConfiguration(const std::string& path, ConfigurationObjects::OrlServerConfiguration& configuration,
                       const OrlConfigurationOverrides& overrides);

bool loadQuaystoneOverride(const std::string& path);
