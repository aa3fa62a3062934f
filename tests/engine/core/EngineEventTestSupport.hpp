// Helpers for tests of the Engine's request dispatch and event relay: a group subscriber that
// records every event as one line, a group whose operations are recorded and can raise events, a
// relay link with a chosen host, and a fixture of an initialised engine with its subscribers set.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/Engine.hpp"
#include "engine/core/IQuaystoneNotifications.hpp"
#include "engine/groups/Group.hpp"
#include "engine/relay/Leaf.hpp"
#include "engine/timeline/TimelineEventJson.hpp"
#include "shared/config/Group.hpp"
#include "shared/descriptors/PresenceDescriptor.hpp"
#include "shared/platform/Platform.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/DrainQueue.hpp"

namespace EngineEventTesting {

inline std::string shown(const char* text)
{
    return text == nullptr ? "<null>" : text;
}

inline std::string currentThreadName()
{
    char name[256] = {};
    platformGetThreadName(name, sizeof(name));
    return name;
}

// Records "event|id|texts..." per event (a null text as <null>), and the thread it arrived on.
// Texts are copied during the call, as a subscriber must.
class RecordingSubscriber : public IGroupNotifications, public IEngineNotifications, public IQuaystoneNotifications {
public:
    std::vector<std::string> events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::vector<std::string> threads()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threadNames;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
        threadNames.clear();
    }

// Each kind of arguments as the line's text after the event's name.
#define RECORD_TEXT(kind) RECORD_TEXT_##kind
#define RECORD_TEXT_payload "|" + shown(payload)
#define RECORD_TEXT_idExtra "|" + shown(id) + "|" + shown(extra)
#define RECORD_TEXT_idPayloadExtra "|" + shown(id) + "|" + shown(payload) + "|" + shown(extra)
#define RECORD_TEXT_idCountExtra "|" + shown(id) + "|" + std::to_string(count) + "|" + shown(extra)
#define RECORD_TEXT_idPayloadBytesExtra \
    "|" + shown(id) + "|" + shown(payload) + "|" + bytesText(bytes, size) + "|" + shown(extra)
#define RECORD_TEXT_idBytesExtra "|" + shown(id) + "|" + bytesText(bytes, size) + "|" + shown(extra)
#define RECORD_TEXT_idTwo32Extra \
    "|" + shown(id) + "|" + std::to_string(first) + "|" + std::to_string(second) + "|" + shown(extra)
#define RECORD_TEXT_idTwo16Extra \
    "|" + shown(id) + "|" + std::to_string(first) + "," + std::to_string(second) + "|" + shown(extra)
#define RECORD_EVENT(Name, slot, kind, relay)            \
    void on##Name OSTREL_EVENT_PARAMETERS(kind) override \
    {                                                    \
        add("on" #Name RECORD_TEXT(kind));               \
    }
    OSTREL_GROUP_EVENTS(RECORD_EVENT)
    OSTREL_ENGINE_EVENTS(RECORD_EVENT)
    OSTREL_QUAYSTONE_EVENTS(RECORD_EVENT)
#undef RECORD_EVENT
#undef RECORD_TEXT_idTwo16Extra
#undef RECORD_TEXT_idTwo32Extra
#undef RECORD_TEXT_idBytesExtra
#undef RECORD_TEXT_idPayloadBytesExtra
#undef RECORD_TEXT_idCountExtra
#undef RECORD_TEXT_idPayloadExtra
#undef RECORD_TEXT_idExtra
#undef RECORD_TEXT_payload
#undef RECORD_TEXT

private:
    static std::string bytesText(const uint8_t* bytes, size_t size)
    {
        return bytes == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(bytes), size);
    }
    void add(std::string line)
    {
        std::string thread = currentThreadName();
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(std::move(line));
        threadNames.push_back(std::move(thread));
    }

    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> threadNames;
};

// A group whose operations are recorded as "operation(args)"; leave raises what a real group does
// on leaving (disconnected, then left) through the engine's relay. Used on "engineMainQ" only.
class TestGroup : public Group {
public:
    TestGroup(Engine* owner, const std::string& id, int32_t type = typeAudio)
        : Group(owner, owner->getMainQueue(), id, type)
    {
    }

    std::vector<std::string> calls;
    std::vector<std::string> presenceItems; // "groupId/alias/status" as offered to this group
    std::vector<std::string> presenceDescriptors;
    std::string sentBytes;
    std::string timelineBytes;
    bool joined = false, connected = false, rxMuted = false, txMuted = false;
    std::string affinityOnly; // the one presence group this group has affinity with; empty: all
    bool reconfigureResult = true;
    int32_t reconfigureStatus = 1;
    bool reconfigureThrows = false;

    bool isJoined() const override { return joined; }
    bool isConnected() const override { return connected; }
    bool isRxMuted() const override { return rxMuted; }
    bool isTxMuted() const override { return txMuted; }
    std::string getAlias() const override { return "alias-" + getId(); }

    void join() override { calls.push_back("join"); }
    void leave(bool reportLeft) override
    {
        calls.push_back(std::string("leave(") + (reportLeft ? "true" : "false") + ")");
        notifications.onGroupDisconnected(getId().c_str(), nullptr);
        if (reportLeft)
            notifications.onGroupLeft(getId().c_str(), nullptr);
    }
    bool muteRx() override
    {
        calls.push_back("muteRx");
        return true;
    }
    bool unmuteRx() override
    {
        calls.push_back("unmuteRx");
        return true;
    }
    void muteTx() override { calls.push_back("muteTx"); }
    void unmuteTx() override { calls.push_back("unmuteTx"); }
    void beginTx(int32_t priority, int32_t flags) override
    {
        calls.push_back("beginTx(" + std::to_string(priority) + "," + std::to_string(flags) + ")");
    }
    void beginTxAdvanced(const std::string& json, bool reBegin) override
    {
        calls.push_back("beginTxAdvanced(" + json + "," + (reBegin ? "true" : "false") + ")");
    }
    void endTx(int32_t status) override
    {
        calls.push_back("endTx(" + std::to_string(status) + ")");
        // A real group reports its own end as well; the relay must drop it after the direct one.
        notifications.onGroupTxEnded(getId().c_str(), "from-group");
    }
    bool sendBlob(Bytes bytes, size_t size, const std::string& json, bool report) override
    {
        sentBytes.assign(reinterpret_cast<const char*>(bytes.get()), size);
        calls.push_back("sendBlob(" + json + "," + (report ? "true" : "false") + ")");
        return true;
    }
    bool sendRaw(Bytes bytes, size_t size, const std::string& json) override
    {
        sentBytes.assign(reinterpret_cast<const char*>(bytes.get()), size);
        calls.push_back("sendRaw(" + json + ")");
        return true;
    }
    bool sendRtp(Bytes bytes, size_t size, const std::string& json) override
    {
        sentBytes.assign(reinterpret_cast<const char*>(bytes.get()), size);
        calls.push_back("sendRtp(" + json + ")");
        return true;
    }
    bool setRules(const std::string& json) override
    {
        calls.push_back("setRules(" + json + ")");
        return true;
    }
    bool setRxTag(uint16_t tag) override
    {
        calls.push_back("setRxTag(" + std::to_string(tag) + ")");
        return true;
    }
    bool setRxVolume(int32_t left, int32_t right) override
    {
        calls.push_back("setRxVolume(" + std::to_string(left) + "," + std::to_string(right) + ")");
        return true;
    }
    void registerRtpPayloadId(uint16_t id) override
    {
        calls.push_back("registerRtpPayloadId(" + std::to_string(id) + ")");
    }
    void unregisterRtpPayloadId(uint16_t id) override
    {
        calls.push_back("unregisterRtpPayloadId(" + std::to_string(id) + ")");
    }
    void requestHealthReport() override { calls.push_back("requestHealthReport"); }
    void requestStatsReport() override { calls.push_back("requestStatsReport"); }
    void requestTimelineReport(const std::string& json) override
    {
        calls.push_back("requestTimelineReport(" + json + ")");
    }
    bool addTimelineEvent(TimelineEventJson&& json, const uint8_t* bytes, size_t size, std::string) override
    {
        timelineBytes = bytes == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(bytes), size);
        calls.push_back("addTimelineEvent(" + json.text() + ")");
        return true;
    }
    bool reconfigure(const ConfigurationObjects::Group& configuration, int32_t& status) override
    {
        calls.push_back("reconfigure(" + configuration.id + ")");
        status = reconfigureStatus;
        if (reconfigureThrows)
            throw std::runtime_error("device vanished");
        return reconfigureResult;
    }
    void updatePresenceDescriptor(const ConfigurationObjects::PresenceDescriptor& descriptor, bool announceNow) override
    {
        presenceDescriptors.push_back(descriptor.comment + (announceNow ? "/now" : "/later"));
    }
    bool hasPresenceAffinity(const std::string& id) const override
    {
        return affinityOnly.empty() || id == affinityOnly;
    }
    void updatePresenceGroupItem(const ConfigurationObjects::PresenceDescriptorGroupItem& item) override
    {
        presenceItems.push_back(item.groupId + "/" + item.alias + "/" + std::to_string(item.status));
    }
    void removePresenceGroupItem(const std::string& id) override { presenceItems.push_back("removed " + id); }
    void notifyInboundRtpProcessorDrained(uint32_t ssrc) override
    {
        calls.push_back("drained(" + std::to_string(ssrc) + ")");
    }
};

// A relay link whose server is given by the test.
class TestLink : public Leaf {
public:
    TestLink(ILeafNotifications* owner, const std::string& host) : Leaf(owner, nullptr, "device", "node")
    {
        setServerHost(host);
    }
};

// An initialised engine with the recording subscriber set for groups, the engine and relay links;
// it is not started (its queues run from construction). Lines go to a capturing logger.
class EngineEventTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine = std::make_unique<Engine>();
        ASSERT_TRUE(engine->performInitialization());
        engine->setUserIdentity(R"({"nodeId":"{0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9}"})");
        engine->setEngineNotificationSubscriber(&subscriber);
        engine->setGroupNotificationSubscriber(&subscriber);
        engine->setQuaystoneNotificationSubscriber(&subscriber);
        drain();
    }

    void TearDown() override
    {
        engine->stop();
        engine->performCleanup();
        engine.reset();
    }

    // Runs every task queued so far and every task those tasks queued in turn.
    void drain() { drainQueue(engine->getMainQueue()); }

    // Runs fn on "engineMainQ" and waits for it.
    void onMain(std::function<void()> fn)
    {
        engine->getMainQueue()->submitAndWait("testStep", [&fn] { fn(); });
    }

    // A registered test group; the test keeps a reference of its own.
    RefPtr<TestGroup> addGroup(const std::string& id, int32_t type = Group::typeAudio)
    {
        RefPtr<TestGroup> group(new TestGroup(engine.get(), id, type));
        onMain([&] { EXPECT_TRUE(engine->registerGroup(group.get())); });
        return group;
    }

    // Lines of the tag "Engine" at this level.
    std::vector<std::string> engineLines(int level) { return log.logger.texts(level, "Engine"); }

    ScopedCapturingLogger log;
    RecordingSubscriber subscriber;
    std::unique_ptr<Engine> engine;
};

} // namespace EngineEventTesting
