// The host's transmit requests with whatever texts and payloads: an input is a run of requests,
// each an operation byte (which operation, which group), a text length byte and that text, a
// payload length byte and that payload. Begin (and re-begin) with the text as parameters, and the
// blob, raw and RTP sends with it as their description, reach an audio, a presence and a raw group
// on "engineMainQ" as their tasks would; the groups send into a connection that drops everything.
// Whatever the bytes, nothing may crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/support/OfflineGroups.hpp"
#include "shared/logging/Logger.hpp"

namespace {

struct Setup {
    Engine engine;
    OfflineGroups::NullConnection connection;
    Group* groups[3] = {};

    Setup()
    {
        getLogger()->disable();
        engine.performInitialization();
        engine.setUserIdentity("{}");
        if (!engine.setPolicy(OfflineGroups::policy("fuzz").dump().c_str()))
            std::abort();
        auto* microphone = new OfflineGroups::SilentMicrophone();
        microphone->setEngine(&engine);
        engine.getMainQueue()->submitAndWait("setup", [&] {
            for (int type = 1; type <= 3; ++type) {
                nlohmann::json config = {{"id", "G" + std::to_string(type)},
                                         {"type", type},
                                         {"audio", {{"enabled", false}}},
                                         {"timeline", {{"enabled", false}}},
                                         {"cryptoPassword", "00112233445566778899AABBCCDDEEFF"}};
                if (type == 1)
                    config["txAudio"] = {{"encoder", 1}, {"framingMs", 20}};
                groups[type - 1] = OfflineGroups::addGroup(engine, config, type == 1 ? 1 : 0, microphone, &connection);
            }
        });
        for (Group* group : groups)
            if (group == nullptr)
                std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Setup* setup = new Setup(); // never destroyed: the engine's threads outlive the run
    setup->engine.getMainQueue()->submitAndWait("fuzz", [&] {
        size_t at = 0;
        while (at + 3 <= size) {
            const uint8_t operation = data[at];
            size_t textLength = std::min<size_t>(data[at + 1], size - at - 2);
            const std::string text(reinterpret_cast<const char*>(data + at + 2), textLength);
            at += 2 + textLength;
            const size_t payloadLength = at < size ? std::min<size_t>(data[at], size - at - 1) : 0;
            const uint8_t* payload = data + std::min(at + 1, size);
            at += 1 + payloadLength;
            Group* group = setup->groups[(operation >> 4) % 3];
            Group::Bytes bytes(new uint8_t[payloadLength + 1]);
            std::memcpy(bytes.get(), payload, payloadLength);
            switch (operation & 0x07) {
            case 0:
                group->beginTxAdvanced(text, false);
                break;
            case 1:
                group->beginTxAdvanced(text, true);
                break;
            case 2:
                group->sendBlob(std::move(bytes), payloadLength, text, (operation & 0x08) != 0);
                break;
            case 3:
                group->sendRaw(std::move(bytes), payloadLength, text);
                break;
            case 4:
                group->sendRtp(std::move(bytes), payloadLength, text);
                break;
            case 5:
                group->onAudioCaptureEncoded(payload, payloadLength, payloadLength, 0);
                group->onTxTimerTick();
                break;
            default:
                group->endTx(2);
                break;
            }
        }
        for (Group* group : setup->groups) {
            group->endTx(2);
            // begin points the stream at the group's own (absent) connection
            group->setTxConnectionForTesting(&setup->connection);
        }
    });
    return 0;
}
