// A discovery listener for tests: records every report as "operation|id" and its JSON (and, for
// assets, the reporting device) apart.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery/IDiscoveryListener.hpp"

namespace DiscoveryTest {

class RecordingDiscoveryListener : public IDiscoveryListener {
public:
    void onAssetDiscovered(const char* id, const char* json, const char* device) override
    {
        add("assetDiscovered", id, json, device);
    }
    void onAssetRediscovered(const char* id, const char* json, const char* device) override
    {
        add("assetRediscovered", id, json, device);
    }
    void onAssetUndiscovered(const char* id, const char* json, const char* device) override
    {
        add("assetUndiscovered", id, json, device);
    }
    void onGroupDiscovered(const char* id, const char* json) override { add("groupDiscovered", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { add("groupRediscovered", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { add("groupUndiscovered", id, json); }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    // The device of each asset report, in the order of the reports.
    std::vector<std::string> devices()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return reporters;
    }
    std::vector<std::string> jsons()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    bool saw(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(recorded.begin(), recorded.end(), event) != recorded.end();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
        texts.clear();
        reporters.clear();
    }

private:
    void add(const char* what, const std::string& id, const std::string& json, const char* device = nullptr)
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::string(what) + "|" + id);
        texts.push_back(json);
        if (device != nullptr)
            reporters.push_back(device);
    }
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<std::string> texts;
    std::vector<std::string> reporters;
};

} // namespace DiscoveryTest
