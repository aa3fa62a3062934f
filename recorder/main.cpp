#include "ostrel.h"
#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApi.hpp"

namespace {

// Exports the engine library does not offer yet: every call fails, so the server does not start.
int unavailable()
{
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    OstrelApi& api = ostrelApi();
    api.getVersion = &ostrelGetVersion;
    api.initialize = [](const char*, const char*, const char*) { return unavailable(); };
    api.start = [] { return unavailable(); };
    api.stop = [] { return unavailable(); };
    api.shutdown = [] { return 0; };
    api.registerEventCallbacks = [](const void*) { return 0; };
    api.createGroup = [](const char*) { return unavailable(); };
    api.deleteGroup = [](const char*) { return unavailable(); };
    api.joinGroup = [](const char*) { return unavailable(); };
    api.openCertStore = [](const char*, const char*) { return -4; };
    api.setFipsCrypto = [](const char*) { return -4; };
    api.setLogLevel = [](int level) { return level >= 0 && level <= 4 ? 0 : -1; };
    return orlMain(argc, argv);
}
