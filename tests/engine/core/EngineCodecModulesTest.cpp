/*
 * Drives a real engine through its start-up, use and stop with external codec modules loaded from
 * shared objects. Each test writes a module list into the engine's settings, then judges the
 * result from three sides: the engine's module count, the codec table read on the main queue, and
 * the captured log lines. The log also shows when a module is shut down, which is how the tests
 * pin the order between stopping the engine and releasing the last decoder.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/codecs/RtpPayloadManager.hpp"
#include "engine/core/Engine.hpp"
#include "tests/engine/groups/GroupEngineTestSupport.hpp"
#include "tests/shared/support/CapturingLogger.hpp"
#include "tests/shared/support/TemporaryDirectory.hpp"

namespace EngineCodecModulesTests {

namespace {

using GroupEngineTesting::StartedEngine;

std::string modulePath(const char* name = "ostrel_test_codec_module")
{
    return std::string(OSTREL_CODEC_MODULE_DIR) + "/" + name + ".so";
}

// A null configuration pointer leaves the key out of the entry altogether, which differs from an
// entry whose configuration is an explicit JSON null.
nlohmann::json moduleEntry(const std::string& name, const std::string& file,
                           const nlohmann::json* configuration = nullptr)
{
    nlohmann::json entry = {{"name", name}, {"file", file}};
    if (configuration != nullptr)
        entry["configuration"] = *configuration;
    return entry;
}

class EngineCodecModulesTest : public ::testing::Test {
protected:
    // Every engine started by one test uses the same directory, so an earlier one should be gone
    // before the next is started.
    std::unique_ptr<StartedEngine> start(const nlohmann::json& modules)
    {
        return std::make_unique<StartedEngine>(dir, nlohmann::json{{"externalCodecs", modules}});
    }
    // Matches whole lines only: a message with extra text before or after the expected words does
    // not count.
    int count(int level, const char* tag, const std::string& text)
    {
        int n = 0;
        for (const auto& line : log.logger.texts(level, tag))
            n += line == text ? 1 : 0;
        return n;
    }
    // Reads the codec table on the main queue and waits for the task, so the references captured
    // by the lambda stay valid. Keys below the module base are skipped. A name ends in "+" when
    // its entry is bound to a module and in "-" when it is not.
    std::vector<std::string> moduleKeys(Engine& engine)
    {
        std::vector<std::string> keys;
        engine.getMainQueue()->submitAndWait("keys", [&] {
            for (const auto& [key, entry] : engine.getRtpPayloadManager()->getCodecs()) {
                if (key >= RtpPayloadManager::kModuleKeyBase)
                    keys.push_back(entry.name + (entry.module != nullptr ? "+" : "-"));
            }
        });
        return keys;
    }

    ScopedCapturingLogger log;
    TemporaryDirectory dir;
};

TEST_F(EngineCodecModulesTest, ModulesLoadInOrderUntilTheFirstFailure)
{
    {
        auto started = start(nlohmann::json::array());
        EXPECT_EQ(started->engine->loadedModuleCount(), 0u);
    }
    const nlohmann::json plain = "plain";
    // The third entry names the same file as the first, which loads, so its absence from the
    // results comes from the failure of the second entry and not from its own file.
    auto started = start(
        nlohmann::json::array({moduleEntry("first", modulePath(), &plain), moduleEntry("second", modulePath("missing")),
                               moduleEntry("third", modulePath(), &plain)}));
    EXPECT_EQ(started->engine->loadedModuleCount(), 1u);
    EXPECT_EQ(moduleKeys(*started->engine), std::vector<std::string>{"first+"});
    EXPECT_EQ(count(ILogger::levelInformation, "Engine", "loaded module '" + modulePath() + "'"), 1);
    EXPECT_EQ(count(ILogger::levelFatal, "Engine", "cannot load module '" + modulePath("missing") + "'"), 1);
}

TEST_F(EngineCodecModulesTest, ConfigurationLevelsKeysAndShutDowns)
{
    // No configuration: the module is handed "null". Its level 3 is information, 7 an error.
    auto started = start(nlohmann::json::array({moduleEntry("testCodec", modulePath())}));
    EXPECT_EQ(started->engine->loadedModuleCount(), 1u);
    EXPECT_EQ(count(ILogger::levelInformation, "CodecModule", "configuration null"), 1);
    EXPECT_EQ(count(ILogger::levelError, "CodecModule", "level seven"), 1);
    // The stop alone must shut the module down. Destroying the engine afterwards must not do it
    // again, so the count stays at 1 across the reset.
    started->engine->stop();
    EXPECT_EQ(count(ILogger::levelDebug, "CodecModule", "shutDown"), 1);
    started.reset();
    EXPECT_EQ(count(ILogger::levelDebug, "CodecModule", "shutDown"), 1);

    // The same codec name twice: one key, bound to the later module.
    const nlohmann::json second = "pt=97";
    // The right side is built before an assignment drops the old value. The reset above therefore
    // keeps two engines from being alive in one directory.
    started =
        start(nlohmann::json::array({moduleEntry("twice", modulePath()), moduleEntry("TWICE", modulePath(), &second)}));
    // Both entries count as loaded although they share one key, and the surviving entry keeps the
    // first spelling of the name.
    EXPECT_EQ(started->engine->loadedModuleCount(), 2u);
    EXPECT_EQ(moduleKeys(*started->engine), std::vector<std::string>{"twice+"});
}

// A decoder still alive when the engine stops keeps its module: it goes on working, and the
// module is shut down and unloaded only after the decoder went.
TEST_F(EngineCodecModulesTest, ALiveDecoderOutlivesTheStop)
{
    auto started = start(nlohmann::json::array({moduleEntry("testCodec", modulePath())}));
    std::unique_ptr<CodecDecoder> decoder;
    started->onMainQueue([&] {
        decoder = started->engine->getRtpPayloadManager()->createDecoderForPayloadType(96);
        ASSERT_NE(decoder, nullptr);
        EXPECT_TRUE(decoder->start());
    });
    started->engine->stop();
    // No shutdown line yet, because the decoder still holds the module.
    EXPECT_EQ(count(ILogger::levelDebug, "CodecModule", "shutDown"), 0);
    const unsigned char payload[4] = {1, 2, 3, 4};
    int16_t pcm[4] = {};
    EXPECT_EQ(decoder->decode(payload, 4, pcm, 4), 4);
    // The buffer began as zeros, so 1024 in the last sample shows that the module's code really
    // ran after the stop.
    EXPECT_EQ(pcm[3], 4 * 256);
    decoder.reset();
    const auto lines = log.logger.texts(ILogger::levelDebug, "CodecModule");
    // Guards the index below: with fewer than two lines, the unsigned subtraction would wrap
    // around.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "destroy decoder");
    EXPECT_EQ(lines.back(), "shutDown");
}

} // namespace

} // namespace EngineCodecModulesTests
