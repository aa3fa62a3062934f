#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/codecs/Watermarking.hpp"
#include "tests/shared/support/CapturingLogger.hpp"

namespace WatermarkingTests {

namespace {

// The embedder's side of the key: noise of the given size with the identifier's 127 chips laid
// over the last 127 x L samples, at the given amplitude. Deterministic.
std::vector<int16_t> marked(uint16_t identifier, size_t noiseBefore, int amplitude, int noise)
{
    std::vector<int16_t> samples;
    uint32_t random = 12345;
    const auto next = [&] {
        random = random * 1103515245u + 12345u;
        return noise == 0 ? 0 : static_cast<int>((random >> 16) % static_cast<uint32_t>(2 * noise + 1)) - noise;
    };
    for (size_t i = 0; i < noiseBefore; ++i)
        samples.push_back(static_cast<int16_t>(next()));
    const Watermarking::Sequence chips = Watermarking::chipSequence(identifier);
    for (size_t k = 0; k < Watermarking::chips; ++k) {
        for (size_t j = 0; j < Watermarking::chipLength; ++j)
            samples.push_back(static_cast<int16_t>(chips[k] * amplitude + next()));
    }
    return samples;
}

TEST(WatermarkingTest, AMarkInLowNoiseIsFound)
{
    ScopedCapturingLogger log;
    Watermarking reader;
    const std::vector<int16_t> samples = marked(122, 2000, 400, 200);
    const Watermarking::Result result = reader.extractEnterpriseId(samples.data(), samples.size());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.identifier, 122);
    EXPECT_GT(result.correlation, 0.8);
    bool detected = false;
    for (const auto& line : log.logger.texts(ILogger::levelInformation, "Watermarking"))
        detected =
            detected
            || (line.find("Enterprise ID 122 correlation:") == 0 && line.find("- DETECTED!") != std::string::npos);
    EXPECT_TRUE(detected);

    // The next block comes before the check interval: nothing is scanned, whatever was found.
    const Watermarking::Result next = reader.extractEnterpriseId(samples.data(), 10);
    EXPECT_FALSE(next.found);
    EXPECT_EQ(next.identifier, 0);
}

// A mark that ended 32 samples before the newest one is found by the scan's second window, which
// lies 32 samples further back (a window shifted forward would read past the newest sample).
TEST(WatermarkingTest, AMarkEndingOneStepBackIsFoundByTheSecondWindow)
{
    Watermarking reader;
    std::vector<int16_t> samples = marked(77, 2000, 400, 200);
    samples.insert(samples.end(), 32, 0);
    const Watermarking::Result result = reader.extractEnterpriseId(samples.data(), samples.size());
    EXPECT_TRUE(result.found);
    EXPECT_EQ(result.identifier, 77);
}

TEST(WatermarkingTest, NothingIsFoundWithoutAMarkOrWithoutHistory)
{
    ScopedCapturingLogger log;
    struct Row {
        const char* what;
        std::vector<int16_t> samples;
    };
    const std::vector<int16_t> exactlyOneMark = marked(5, 0, 400, 0);
    ASSERT_EQ(exactlyOneMark.size(), Watermarking::chips * Watermarking::chipLength);
    ASSERT_GE(exactlyOneMark.size(), Watermarking::checkInterval);
    for (const Row& row : {Row{"silence", std::vector<int16_t>(20000, 0)}, Row{"exactly 127 chips", exactlyOneMark},
                           Row{"too little", std::vector<int16_t>(100, 300)}}) {
        Watermarking reader;
        const Watermarking::Result result = reader.extractEnterpriseId(row.samples.data(), row.samples.size());
        EXPECT_FALSE(result.found) << row.what;
        EXPECT_EQ(result.identifier, 0) << row.what;
        EXPECT_EQ(result.correlation, 0.0) << row.what;
    }
    Watermarking reader;
    try {
        reader.extractEnterpriseId(nullptr, 5);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Buffer cannot be null");
    }
}

TEST(WatermarkingTest, IdentifiersOneTo127HaveDistinctSequences)
{
    std::set<Watermarking::Sequence> seen;
    for (uint16_t n = 1; n <= 127; ++n)
        seen.insert(Watermarking::chipSequence(n));
    EXPECT_EQ(seen.size(), 127u);
}

} // namespace

} // namespace WatermarkingTests
