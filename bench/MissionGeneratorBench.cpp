// Mission generation for 10, 1,000 and 5,459 (the largest count) audio groups. A host's request runs
// whole on "apiCallQ", so every other queued request waits this long behind it.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/core/MissionGenerator.hpp"
#include "tests/shared/support/CryptoTestSupport.hpp"

namespace {

void generateMission(benchmark::State& state)
{
    CryptoTestSupport::initializeCrypto();
    const CryptoTestSupport::Identity identity = CryptoTestSupport::makeIdentity();
    const int groups = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const std::string mission =
            MissionGenerator().generate("bench passphrase", groups, "", "", identity.certificatePem, identity.keyPem);
        if (mission.empty()) {
            state.SkipWithError("no mission");
            break;
        }
        benchmark::DoNotOptimize(mission.data());
    }
}

BENCHMARK(generateMission)->Arg(10)->Arg(1000)->Arg(5459)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
