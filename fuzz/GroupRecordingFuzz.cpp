// Datagrams from the network through a recording group's receive path down to its saved
// recordings: timelines on, datagrams of up to 4,096 bytes and many sources. An input is a run of
// records, each a selector byte, a two-byte big-endian length (its low 12 bits, plus one: 1 to
// 4,096) and that many bytes (fewer when the input ends first). The selector's low six bits move
// the group's clock on by that many tens of milliseconds before the datagram; with bit 6 set the
// datagram's SSRC is replaced by one of 64 fixed sources, with bit 7 by a new source each time, so
// the sources' cap, their eviction and the memory share all come into play. After the run every
// source is expired and destroyed, which ends and saves what it recorded.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "engine/core/Engine.hpp"
#include "engine/groups/Group.hpp"
#include "shared/config/Group.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/memory/ReferencedBuffer.hpp"
#include "tests/shared/support/ManualClock.hpp"

namespace {

class FuzzGroup : public Group {
public:
    using Group::Group;
    bool isJoined() const override { return true; }
    bool isConnected() const override { return true; }
};

ManualClock clockMs{1000000};

struct Setup {
    Engine engine;
    FuzzGroup* group = nullptr;
    uint32_t nextSource = 0x70000000;

    Setup()
    {
        getLogger()->disable();
        char root[] = "/tmp/ostrel-recording-fuzz-XXXXXX";
        if (::mkdtemp(root) == nullptr)
            std::abort();
        engine.performInitialization();
        engine.setUserIdentity("{}");
        const nlohmann::json policy = {
            {"dataDirectory", std::string(root)},
            {"security", {{"certificate", {{"certificate", "fuzz-certificate"}, {"key", "fuzz-key"}}}}},
            // The fuzzer runs the expiry itself, on its own clock.
            {"internals", {{"watchdog", {{"enabled", false}}}, {"rtpExpirationCheckIntervalMs", 3600000}}},
            {"audio", {{"internalRate", 8000}, {"internalChannels", 1}}},
            {"timelines",
             {{"enabled", true},
              {"storageRoot", std::string(root) + "/timelines"},
              {"disableSigningAndVerification", true},
              {"ephemeral", true},
              {"maxMemMb", 16},
              {"maxEvents", 200},
              {"groomingIntervalSecs", 1}}}};
        if (!engine.setPolicy(policy.dump().c_str()) || !engine.start())
            std::abort();
        const nlohmann::json config = {{"id", "R"},
                                       {"type", 1},
                                       {"audio", {{"enabled", false}}},
                                       {"txAudio", {{"enabled", false}}},
                                       {"timeline", {{"enabled", true}, {"maxAudioTimeMs", 2000}}},
                                       {"specializerAffinities", {7}}};
        engine.getMainQueue()->submitAndWait("setup", [&] {
            ConfigurationObjects::Group settings;
            if (!settings.deserialize(config.dump()))
                return;
            auto* made = new FuzzGroup(&engine, engine.getMainQueue(), settings.id, settings.type);
            made->setClockForTesting(&clockMs);
            int32_t status = 0;
            if (made->configure(settings, status) && engine.registerGroup(made))
                group = made;
        });
        if (group == nullptr)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup* setup = new Setup(); // never destroyed: the engine's threads outlive the run
    Engine& engine = setup->engine;
    FuzzGroup* group = setup->group;
    std::vector<uint8_t> datagram;
    engine.getMainQueue()->submitAndWait("fuzz", [&] {
        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t selector = data[at];
            const size_t wanted = ((static_cast<size_t>(data[at + 1]) << 8 | data[at + 2]) & 0x0FFF) + 1;
            const size_t length = std::min(wanted, size - at - 3);
            datagram.assign(data + at + 3, data + at + 3 + length);
            at += 3 + length;
            clockMs += static_cast<int64_t>(selector & 0x3F) * 10;
            if ((selector & 0xC0) != 0 && datagram.size() >= 12) {
                const uint32_t ssrc = (selector & 0x80) != 0 ? setup->nextSource++ : 0x60000000u + (selector & 0x3F);
                for (int i = 0; i < 4; ++i)
                    datagram[8 + static_cast<size_t>(i)] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
            }
            ReferencedBuffer* buffer = engine.allocatePacketBuffer(datagram.data(), datagram.size());
            if (buffer == nullptr)
                continue;
            const uint64_t before = group->getRxTraffic().packets;
            group->processInboundPacket(0, buffer);
            buffer->release();
            if (group->getRxTraffic().packets != before + 1)
                std::abort();
            if (group->activeInboundCount() + group->zombieInboundCount() > Group::maxLiveInboundProcessors)
                std::abort();
        }
        clockMs += 60000;
        group->checkForExpiredInboundsTask();
        group->destroyAllInboundProcessors();
    });
    return 0;
}
