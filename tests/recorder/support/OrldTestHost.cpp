// orld's main over a stand-in engine: every export succeeds and the started and stopped events
// come at once, unless ORLD_TEST_HANG_STOP is set, when the stopped event never comes.
#include <cstdlib>

#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApi.hpp"

namespace {

OrlEventCallbacks callbacks;

void raise(size_t slot)
{
    if (auto* cb = reinterpret_cast<OstrelPayloadCallback>(callbacks.slots[slot]))
        cb("");
}

} // namespace

int main(int argc, char** argv)
{
    OstrelApi& api = ostrelApi();
    api.getVersion = [] { return "9.9.9-test"; };
    api.initialize = [](const char*, const char*, const char*) { return 0; };
    api.start = [] {
        raise(OrlEventCallbacks::onEngineStarted);
        return 0;
    };
    api.stop = [] {
        if (std::getenv("ORLD_TEST_HANG_STOP") == nullptr)
            raise(OrlEventCallbacks::onEngineStopped);
        return 0;
    };
    api.shutdown = [] { return 0; };
    api.registerEventCallbacks = [](const void* table) {
        callbacks = *static_cast<const OrlEventCallbacks*>(table);
        return 0;
    };
    api.createGroup = [](const char*) { return 0; };
    api.deleteGroup = [](const char*) { return 0; };
    api.joinGroup = [](const char*) { return 0; };
    api.openCertStore = [](const char*, const char*) { return -4; };
    api.setFipsCrypto = [](const char*) { return 0; };
    api.setLogLevel = [](int) { return 0; };
    return orlMain(argc, argv);
}
