#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/AssetScreen.hpp"
#include "engine/core/Engine.hpp"
#include "engine/discovery/IDiscoveryListener.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace {

using GroupEngineTesting::StartedEngine;

class EngineAssetsTest : public ::testing::Test {
protected:
    // The discovery manager's side: the engine as its listener.
    IDiscoveryListener& listener() { return *started.engine; }
    bool hasGroup(const std::string& id)
    {
        bool found = false;
        started.onMainQueue([&] { found = started.engine->getGroup(id) != nullptr; });
        return found;
    }
    std::vector<std::string> assetEvents()
    {
        std::vector<std::string> found;
        for (const auto& line : started.subscriber.events()) {
            if (line.rfind("onGroupAsset", 0) == 0)
                found.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
        }
        return found;
    }

    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    StartedEngine started{dir};
};

TEST_F(EngineAssetsTest, AnAssetReportedTwiceMakesOneGroupAndOneEvent)
{
    const std::string json = GroupEngineTesting::rawGroup("A1").dump();
    listener().onGroupAssetDiscovered("A1", json.c_str());
    listener().onGroupAssetDiscovered("A1", json.c_str());
    started.drain();
    EXPECT_TRUE(hasGroup("A1"));
    EXPECT_EQ(assetEvents(), std::vector<std::string>{"onGroupAssetDiscovered|A1"});
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, "Engine", "onGroupAssetRediscovered: A1 for a known group!"), 1);
    for (const auto& line : log.logger.texts(ILogger::levelError, "Engine"))
        EXPECT_EQ(line.find("onGroupAsset"), std::string::npos) << line;

    listener().onGroupAssetRediscovered("A1", json.c_str());
    listener().onGroupAssetUndiscovered("A1", json.c_str());
    started.drain();
    EXPECT_FALSE(hasGroup("A1"));
    EXPECT_EQ(assetEvents(), (std::vector<std::string>{"onGroupAssetDiscovered|A1", "onGroupAssetRediscovered|A1",
                                                       "onGroupAssetUndiscovered|A1"}));
}

TEST_F(EngineAssetsTest, AssetsThatCouldReachFilesOrEscapeTheirIdAreRefused)
{
    nlohmann::json withReference = GroupEngineTesting::rawGroup("R1");
    withReference["quaystones"] = {{{"host", {{"address", "relay.test"}, {"port", 7443}}},
                                    {"certificate", {{"certificate", "@file:///etc/shadow"}, {"key", "k"}}}}};
    nlohmann::json otherId = GroupEngineTesting::rawGroup("G2");
    struct Row {
        const char* assetId;
        std::string json;
        const char* problem;
    };
    const std::vector<Row> rows = {
        {"R1", withReference.dump(), "configuration holds a reference (a text beginning with '@')"},
        {"../x", GroupEngineTesting::rawGroup("../x").dump(), nullptr},
        {"G1", otherId.dump(), "configuration id is not the asset id"},
        {"G1", "[1]", "configuration is not a JSON object"},
        {"G1", std::string(100, '[') + std::string(100, ']'), "configuration nested too deeply"},
    };
    for (const Row& row : rows) {
        log.logger.clear();
        listener().onGroupAssetDiscovered(row.assetId, row.json.c_str());
        started.drain();
        std::vector<std::string> errors;
        for (const auto& line : log.logger.texts(ILogger::levelError, "Engine")) {
            if (line.rfind("onGroupAsset", 0) == 0)
                errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u) << row.assetId;
        EXPECT_EQ(errors[0].rfind("onGroupAssetDiscovered: asset refused - ", 0), 0u) << errors[0];
        if (row.problem != nullptr) {
            EXPECT_EQ(errors[0], std::string("onGroupAssetDiscovered: asset refused - ") + row.problem);
        }
    }
    EXPECT_TRUE(assetEvents().empty());
    EXPECT_FALSE(hasGroup("R1"));
    EXPECT_FALSE(hasGroup("G2"));
    started.onMainQueue([&] { EXPECT_EQ(started.engine->groupCount(), 0u); });
}

TEST_F(EngineAssetsTest, UndiscoveryLeavesTheHostsOwnGroupAlone)
{
    ASSERT_TRUE(started.create(GroupEngineTesting::rawGroup("H1")));
    const std::string json = GroupEngineTesting::rawGroup("H1").dump();
    listener().onGroupAssetUndiscovered("H1", json.c_str());
    started.drain();
    EXPECT_TRUE(hasGroup("H1"));
    EXPECT_TRUE(assetEvents().empty());
}

TEST(AssetScreenTest, AcceptsAPlainAssetAndRefusesReferencesAtAnyDepth)
{
    EXPECT_EQ(AssetScreen::problem("A", R"({"id":"A","name":"@radio","x":[{"y":"fine"}]})"),
              std::string("configuration holds a reference (a text beginning with '@')"));
    EXPECT_EQ(AssetScreen::problem("A", R"({"id":"A","name":"a@b","x":[{"y":["deep", {"z":"ok"}]}]})"), nullptr);
    EXPECT_NE(AssetScreen::problem("A", R"({"id":"A","x":[{"y":["deep", {"z":"@store:key"}]}]})"), nullptr);
    EXPECT_NE(AssetScreen::problem("", R"({"id":""})"), nullptr);
    EXPECT_NE(AssetScreen::problem("A", R"({"id":5})"), nullptr);
    EXPECT_NE(AssetScreen::problem("A", "not json"), nullptr);
    // Brackets inside texts are not nesting.
    EXPECT_EQ(AssetScreen::problem("A", R"({"id":"A","t":")" + std::string(200, '[') + R"("})"), nullptr);
}

} // namespace
