/*
 * Feeds a started engine with assets as a device on the network would report them, and checks the
 * groups, subscriber events and log lines that result. Reports go in through the discovery
 * listener, drain() lets the engine work through them, and engine state is then read on its main
 * queue. An asset becomes a group only if its configuration passes the screen and the host has no
 * group of that id. The last test calls that screen directly, without an engine.
 */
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

namespace EngineAssetsTests {

namespace {

using GroupEngineTesting::StartedEngine;

class EngineAssetsTest : public ::testing::Test {
protected:
    // The discovery manager's side: the engine as its listener.
    IDiscoveryListener& listener() { return *started.engine; }
    // The lambda writes to a local by reference, so this relies on onMainQueue returning only
    // after the lambda has run.
    bool hasGroup(const std::string& id)
    {
        bool found = false;
        started.onMainQueue([&] { found = started.engine->getGroup(id) != nullptr; });
        return found;
    }
    // Keeps just the asset events and cuts each at its second '|', leaving the event name and the
    // id, as in "onGroupAssetDiscovered|A1". A line without a second '|' is kept whole.
    std::vector<std::string> assetEvents()
    {
        std::vector<std::string> found;
        for (const auto& line : started.subscriber.events()) {
            if (line.rfind("onGroupAsset", 0) == 0)
                found.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
        }
        return found;
    }

    // The order of these members matters: the log is in place before the engine starts and
    // outlives it, and the directory must exist before it is handed to the engine.
    ScopedCapturingLogger log;
    TemporaryDirectory dir;
    StartedEngine started{dir};
};

TEST_F(EngineAssetsTest, AnAssetReportedTwiceMakesOneGroupAndOneEvent)
{
    const std::string json = GroupEngineTesting::rawGroup("A1").dump();
    listener().onAssetDiscovered("A1", json.c_str(), "dev-1");
    listener().onAssetDiscovered("A1", json.c_str(), "dev-1");
    started.drain();
    EXPECT_TRUE(hasGroup("A1"));
    EXPECT_EQ(assetEvents(), std::vector<std::string>{"onGroupAssetDiscovered|A1"});
    // The second report finds the group already there. It is logged once as a rediscovery and
    // sends no event, which is why the list above holds a single entry.
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, "Engine",
                               "onGroupAssetRediscovered: A1 for a known group! [device 'dev-1']"),
              1);
    for (const auto& line : log.logger.texts(ILogger::levelError, "Engine"))
        EXPECT_EQ(line.find("onGroupAsset"), std::string::npos) << line;

    // A report through the rediscovery call does send its event, and the undiscovery then removes
    // the group that the asset had made.
    listener().onAssetRediscovered("A1", json.c_str(), "dev-1");
    listener().onAssetUndiscovered("A1", json.c_str(), "dev-1");
    started.drain();
    EXPECT_FALSE(hasGroup("A1"));
    EXPECT_EQ(assetEvents(), (std::vector<std::string>{"onGroupAssetDiscovered|A1", "onGroupAssetRediscovered|A1",
                                                       "onGroupAssetUndiscovered|A1"}));
}

TEST_F(EngineAssetsTest, AssetsThatCouldReachFilesOrEscapeTheirIdAreRefused)
{
    // Everything else in this asset is in order; only the certificate text starting with '@', deep
    // inside the configuration, makes it a reference.
    nlohmann::json withReference = GroupEngineTesting::rawGroup("R1");
    withReference["quaystones"] = {{{"host", {{"address", "relay.test"}, {"port", 7443}}},
                                    {"certificate", {{"certificate", "@file:///etc/shadow"}, {"key", "k"}}}}};
    // This configuration calls itself G2 but is reported below as asset G1, so neither id may end
    // up with a group.
    nlohmann::json otherId = GroupEngineTesting::rawGroup("G2");
    struct Row {
        const char* assetId;
        std::string json;
        // Null where only the refusal itself is checked and not its exact wording.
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
        // Each row must be judged by its own lines, since exactly one error is expected per row.
        log.logger.clear();
        // A device of its own each: one device's refusals are throttled together.
        const std::string device = "dev-" + std::to_string(&row - rows.data());
        listener().onAssetDiscovered(row.assetId, row.json.c_str(), device.c_str());
        started.drain();
        std::vector<std::string> errors;
        for (const auto& line : log.logger.texts(ILogger::levelError, "Engine")) {
            if (line.rfind("onGroupAsset", 0) == 0)
                errors.push_back(line);
        }
        ASSERT_EQ(errors.size(), 1u) << row.assetId;
        EXPECT_EQ(errors[0].rfind("onGroupAssetDiscovered: asset refused - ", 0), 0u) << errors[0];
        if (row.problem != nullptr) {
            EXPECT_EQ(errors[0], std::string("onGroupAssetDiscovered: asset refused - ") + row.problem + " [device '"
                                     + device + "']");
        }
    }
    EXPECT_TRUE(assetEvents().empty());
    EXPECT_FALSE(hasGroup("R1"));
    EXPECT_FALSE(hasGroup("G2"));
    // The count also covers the ids not asked for above, such as G1 and "../x".
    started.onMainQueue([&] { EXPECT_EQ(started.engine->groupCount(), 0u); });
}

TEST_F(EngineAssetsTest, UndiscoveryLeavesTheHostsOwnGroupAlone)
{
    ASSERT_TRUE(started.create(GroupEngineTesting::rawGroup("H1")));
    const std::string json = GroupEngineTesting::rawGroup("H1").dump();
    // The id and the configuration are the same as the host's, yet the group stays, because it was
    // not made from an asset.
    listener().onAssetUndiscovered("H1", json.c_str(), "dev-1");
    started.drain();
    EXPECT_TRUE(hasGroup("H1"));
    EXPECT_TRUE(assetEvents().empty());
}

// A device on the network never takes over a group the host made: reported after it, the asset is
// refused; reported before it, its group gives way when the host asks for its own.
TEST_F(EngineAssetsTest, TheHostsGroupIsBuiltFromTheHostsConfigurationWhicheverComesFirst)
{
    // The two configurations share an id but differ in name, so the name found later shows whose
    // configuration the group was built from.
    nlohmann::json hosts = GroupEngineTesting::rawGroup("H1");
    hosts["name"] = "configured";
    nlohmann::json devices = GroupEngineTesting::rawGroup("H1");
    devices["name"] = "device's";
    devices["rx"]["address"] = "239.8.8.8";
    const std::string deviceJson = devices.dump();
    const auto groupName = [&](const std::string& id) {
        std::string name = "<none>";
        started.onMainQueue([&] {
            if (const Group* group = started.engine->getGroup(id))
                name = group->getConfiguration().name + (group->madeFromAsset ? " (asset)" : "");
        });
        return name;
    };

    // The host first: the device's reports are refused, one line for all of them.
    ASSERT_TRUE(started.create(hosts));
    listener().onAssetDiscovered("H1", deviceJson.c_str(), "dev-9");
    listener().onAssetRediscovered("H1", deviceJson.c_str(), "dev-9");
    listener().onAssetDiscovered("H1", deviceJson.c_str(), "dev-9");
    started.drain();
    EXPECT_EQ(groupName("H1"), "configured");
    EXPECT_TRUE(assetEvents().empty());
    EXPECT_EQ(log.logger.count(ILogger::levelWarning, "Engine",
                               "onGroupAssetDiscovered: asset 'H1' refused - the host's group holds its id "
                               "[device 'dev-9']"),
              1);
    // The undiscovery of a refused asset must not take the host's group with it.
    listener().onAssetUndiscovered("H1", deviceJson.c_str(), "dev-9");
    started.drain();
    EXPECT_EQ(groupName("H1"), "configured");

    // The device first: its group is made, then replaced by the host's when the host asks.
    nlohmann::json hosts2 = hosts;
    // A fresh id keeps this half independent of the group H1 and the refusals above.
    hosts2["id"] = "H2";
    nlohmann::json devices2 = devices;
    devices2["id"] = "H2";
    listener().onAssetDiscovered("H2", devices2.dump().c_str(), "dev-9");
    started.drain();
    EXPECT_EQ(groupName("H2"), "device's (asset)");
    // Drops the events of the device's group being made, so that the list below holds only what
    // the host's request causes.
    started.subscriber.clear();
    started.engine->createGroup(hosts2.dump().c_str());
    started.drain();
    EXPECT_EQ(groupName("H2"), "configured");
    std::vector<std::string> events;
    // Unlike assetEvents() this keeps every event, so the comparison also shows that no asset
    // event is sent during the replacement.
    for (const std::string& line : started.subscriber.events())
        events.push_back(line.substr(0, line.find('|', line.find('|') + 1)));
    // The device's group is taken down completely before the host's is created, so two groups
    // never hold the id at once.
    EXPECT_EQ(events, (std::vector<std::string>{"onGroupDisconnected|H2", "onGroupDeleted|H2", "onGroupCreated|H2"}));
    listener().onAssetRediscovered("H2", devices2.dump().c_str(), "dev-9");
    listener().onAssetUndiscovered("H2", devices2.dump().c_str(), "dev-9");
    started.drain();
    EXPECT_EQ(groupName("H2"), "configured") << "the asset's undiscovery leaves the host's group";
}

// A device re-announcing thousands of assets: the engine writes a line per device and kind per
// throttle period, with the count held back, not one per asset and report.
TEST_F(EngineAssetsTest, WhatADeviceMakesTheEngineLogIsThrottledPerDevice)
{
    log.logger.clear(); // the engine's start
    for (const char* device : {"dev-a", "dev-b"}) {
        for (int i = 0; i < 50; ++i) {
            const std::string id = std::string(device) + "-U" + std::to_string(i);
            // The id is unknown to the engine, so each report would earn a warning. The JSON text
            // is a temporary that ends with this statement, so nothing queued may still point to
            // it.
            listener().onAssetRediscovered(id.c_str(), GroupEngineTesting::rawGroup(id).dump().c_str(), device);
        }
    }
    // Groups that cannot be made: every creation writes several lines of its own.
    for (int i = 0; i < 20; ++i) {
        nlohmann::json failing = GroupEngineTesting::rawGroup("F" + std::to_string(i), 1);
        // An enabled transmit side with encoder 999 is what makes these creations fail.
        failing["txAudio"] = {{"enabled", true}, {"encoder", 999}};
        listener().onAssetDiscovered(("F" + std::to_string(i)).c_str(), failing.dump().c_str(), "dev-a");
    }
    started.drain();

    // Out of 50 reports per device only the first, U0, is written. The second device still gets
    // its own line, as its throttle is separate.
    const std::vector<std::string> warnings = log.logger.texts(ILogger::levelWarning, "Engine");
    EXPECT_EQ(warnings,
              (std::vector<std::string>{"onGroupAssetRediscovered: dev-a-U0 for an unknown group! [device 'dev-a']",
                                        "onGroupAssetRediscovered: dev-b-U0 for an unknown group! [device 'dev-b']"}));
    const std::vector<std::string> errors = log.logger.texts(ILogger::levelError, "Engine");
    // The 20 failures come from dev-a, whose warnings are already being held back, yet one error
    // appears: each kind of line is throttled by itself.
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_EQ(errors[0].rfind("onGroupAssetDiscovered: group of asset 'F0' not made - Engine: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("[device 'dev-a']"), std::string::npos) << errors[0];
    // Only the log is throttled. Subscriber events are counted here and must come to one per
    // failed group.
    size_t failures = 0;
    for (const std::string& line : started.subscriber.events())
        failures += line.rfind("onGroupCreateFailed|F", 0) == 0 ? 1 : 0;
    EXPECT_EQ(failures, 20u) << "the host still hears of every failed creation";
}

TEST(AssetScreenTest, AcceptsAPlainAssetAndRefusesReferencesAtAnyDepth)
{
    // A null result means the asset is accepted; otherwise the result is the text of the reason.
    EXPECT_EQ(AssetScreen::problem("A", R"({"id":"A","name":"@radio","x":[{"y":"fine"}]})"),
              std::string("configuration holds a reference (a text beginning with '@')"));
    // Only a leading '@' makes a reference, so "a@b" passes, while "@store:key" is caught below
    // even inside nested arrays and objects.
    EXPECT_EQ(AssetScreen::problem("A", R"({"id":"A","name":"a@b","x":[{"y":["deep", {"z":"ok"}]}]})"), nullptr);
    EXPECT_NE(AssetScreen::problem("A", R"({"id":"A","x":[{"y":["deep", {"z":"@store:key"}]}]})"), nullptr);
    // An empty id is refused although both sides agree on it, and so is an id that is a number and
    // not a text.
    EXPECT_NE(AssetScreen::problem("", R"({"id":""})"), nullptr);
    EXPECT_NE(AssetScreen::problem("A", R"({"id":5})"), nullptr);
    EXPECT_NE(AssetScreen::problem("A", "not json"), nullptr);
    // Brackets inside texts are not nesting.
    EXPECT_EQ(AssetScreen::problem("A", R"({"id":"A","t":")" + std::string(200, '[') + R"("})"), nullptr);
}

} // namespace

} // namespace EngineAssetsTests
