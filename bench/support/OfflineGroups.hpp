// Groups for benchmarks and fuzz targets that run without a network: joined and connected as far
// as the group can tell, sending into a connection that drops every datagram, transmitting from a
// microphone that never speaks. Everything here runs on "engineMainQ" but the policy.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/audio/AudioInput.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "engine/transport/IDatagramSocketConnection.hpp"
#include "shared/config/Group.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "shared/packets/IPooledPacket.hpp"

namespace OfflineGroups {

// Joined and connected without sockets: the figures are the path's own.
class ConnectedGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
};

// Takes every datagram and drops it at once.
class NullConnection : public IDatagramSocketConnection {
public:
    NullConnection() : IDatagramSocketConnection("null", 0, nullptr, 0) {}
    bool start() override { return true; }
    bool stop() override { return true; }
    void enqueue(ReferencedBuffer* buffer) override
    {
        if (buffer != nullptr)
            buffer->release();
    }
    void send(IPooledPacket* packet) override { releasePooledPacket(packet); }
    bool isQueueEmpty() override { return true; }
};

class SilentMicrophone : public AudioInput {};

// An engine without audio hardware, timelines, watchdog or transmit limit, working at 8 kHz mono;
// name marks its stand-in certificate.
inline nlohmann::json policy(const std::string& name)
{
    return {{"security", {{"certificate", {{"certificate", name + "-certificate"}, {"key", name + "-key"}}}}},
            {"internals", {{"watchdog", {{"enabled", false}}}, {"maxTxSecs", 0}}},
            {"audio", {{"hardwareEnabled", false}, {"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines", {{"enabled", false}}}};
}

// Configures and registers a ConnectedGroup, which transmits from microphone into connection;
// encoder stands for the codec the engine would resolve (0: none). Null when the group is refused.
// "engineMainQ" only.
inline Group* addGroup(Engine& engine, const nlohmann::json& config, int32_t encoder, AudioInput* microphone,
                       IDatagramSocketConnection* connection)
{
    ConfigurationObjects::Group settings;
    if (!settings.deserialize(config.dump()))
        return nullptr;
    settings.txAudio.resolvedEncoder = encoder;
    // Held here until the registry takes its reference: a refused group goes at once.
    RefPtr<ConnectedGroup> group(new ConnectedGroup(&engine, engine.getMainQueue(), settings.id, settings.type));
    int32_t status = 0;
    if (!group->configure(settings, status) || !engine.registerGroup(group.get()))
        return nullptr;
    group->setAudioInputForTesting(microphone);
    group->setTxConnectionForTesting(connection);
    return group.get();
}

} // namespace OfflineGroups
