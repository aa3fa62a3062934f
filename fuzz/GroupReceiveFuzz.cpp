// Datagrams from the network through a group's receive path: an input is a run of datagrams, each
// a selector byte (which group, which receiving connection), a length byte and that many bytes. An
// audio group (with application payload types, telephone events and a talker-header wrapper type)
// and a presence group take them on "engineMainQ" as their task would. Whatever the bytes, the
// path must neither crash nor read out of bounds, and every datagram must be counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "FuzzEngine.hpp"
#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/config/Group.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"

namespace {

// Joined and connected without a network.
class FuzzGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
    void endTx(int32_t) override { ownTx.transmitting = false; }
};

struct Setup {
    Engine engine;
    FuzzGroup* audio = nullptr;
    FuzzGroup* presence = nullptr;

    Setup()
    {
        prepareFuzzEngine(engine);
        const nlohmann::json audioConfig = {
            {"id", "A"},
            {"type", 1},
            {"audio", {{"enabled", false}}},
            {"txAudio", {{"enabled", false}}},
            {"rfc4733RtpPayloadId", 101},
            {"inboundRtpPayloadTypeTranslations", {{{"external", 120}, {"ostrel", 0}}}}};
        const nlohmann::json presenceConfig = {{"id", "P"}, {"type", 2}};
        engine.getMainQueue()->submitAndWait("setup", [&] {
            audio = make(audioConfig);
            presence = make(presenceConfig);
            audio->registerRtpPayloadId(96);
            audio->ownTx.transmitting = true;
            audio->ownTx.priority = 1;
        });
        if (audio == nullptr || presence == nullptr)
            std::abort();
    }

    FuzzGroup* make(const nlohmann::json& config)
    {
        ConfigurationObjects::Group settings;
        if (!settings.deserialize(config.dump()))
            return nullptr;
        auto* group = new FuzzGroup(&engine, engine.getMainQueue(), settings.id, settings.type);
        int32_t status = 0;
        if (!group->configure(settings, status) || !engine.registerGroup(group))
            return nullptr;
        return group;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup* setup = new Setup(); // never destroyed: the engine's threads outlive the run
    Engine& engine = setup->engine;
    engine.getMainQueue()->submitAndWait("fuzz", [&] {
        size_t at = 0;
        while (at + 2 <= size) {
            const uint8_t selector = data[at];
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            const uint8_t* bytes = data + at + 2;
            at += 2 + length;
            Group* group = (selector & 0x80) != 0 ? static_cast<Group*>(setup->presence) : setup->audio;
            const uint64_t context = (selector & 0x7f) % 3;
            ReferencedBuffer* buffer = engine.allocatePacketBuffer(bytes, length);
            if (buffer == nullptr)
                continue;
            const uint64_t before = group->getRxTraffic().packets;
            group->processInboundPacket(context, buffer);
            buffer->release();
            if (group->getRxTraffic().packets != before + 1)
                std::abort();
        }
        setup->audio->ownTx.transmitting = true;
    });
    return 0;
}
