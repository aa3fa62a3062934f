// A discovery listener for tests: records every report as "operation|id" and its JSON apart; the
// forwarded Mirolan and Trellisware queries as "mirolan|" and "trellisware|" with their text.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/discovery/IDiscoveryListener.hpp"

namespace DiscoveryTest {

class RecordingDiscoveryListener : public IDiscoveryListener {
public:
    void onGroupAssetDiscovered(const char* id, const char* json) override { add("assetDiscovered", id, json); }
    void onGroupAssetRediscovered(const char* id, const char* json) override { add("assetRediscovered", id, json); }
    void onGroupAssetUndiscovered(const char* id, const char* json) override { add("assetUndiscovered", id, json); }
    void onGroupDiscovered(const char* id, const char* json) override { add("groupDiscovered", id, json); }
    void onGroupRediscovered(const char* id, const char* json) override { add("groupRediscovered", id, json); }
    void onGroupUndiscovered(const char* id, const char* json) override { add("groupUndiscovered", id, json); }
    void onForwardMirolanQueryToActiveDiscoveryManager(const char* text) override { add("mirolan", "", text); }
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radio, const char* gateway) override
    {
        add("trellisware", "", std::string(radio) + "\n" + gateway);
    }

    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }
    std::vector<std::string> jsons()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return texts;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
        texts.clear();
    }

private:
    void add(const char* what, const std::string& id, const std::string& json)
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.push_back(std::string(what) + "|" + id);
        texts.push_back(json);
    }
    std::mutex mutex;
    std::vector<std::string> recorded;
    std::vector<std::string> texts;
};

} // namespace DiscoveryTest
