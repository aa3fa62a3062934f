// Feeds arbitrary bytes to the parsers of gateway descriptions that discovery fetches from devices
// on the network: the Trellisware radio and voice gateway pair (split at the first NUL byte) and
// the Mirolan talk-group list. Besides crashes, it checks the promises discovery relies on: a
// failure leaves no asset behind, and every asset is a complete group that serializes.
#include "shared/descriptors/TalkgroupAsset.hpp"
#include "shared/descriptors/TrelliswareConfiguration.hpp"
#include "shared/logging/Logger.hpp"
#include "shared/logging/NullLogger.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

bool isUpperHex32(const std::string& text)
{
    if (text.size() != 32) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The parsers log every refusal; printing them would slow the fuzzer to a crawl.
    static NullLogger silent;
    static const bool installed = (setLogger(&silent), true);
    (void)installed;

    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    const std::string radio = input.substr(0, split);
    const std::string gateway = split == std::string::npos ? std::string() : input.substr(split + 1);

    using namespace ConfigurationObjects;
    std::vector<TalkgroupAsset> assets;
    if (buildGroupsFromTrelliswareConfiguration(assets, radio.c_str(), gateway.c_str())) {
        for (const TalkgroupAsset& asset : assets) {
            check(isUpperHex32(asset.assetId));
            check(asset.group.id == asset.assetId);
            check(asset.group.type == 1);
            check(asset.group.rx == asset.group.tx);
            check(asset.group.rx.port > 0 && !asset.group.rx.address.empty());
            check(asset.group.serialize(-1) != "{}");
        }
    } else {
        check(assets.empty());
    }

    assets.resize(1);
    if (buildGroupsFromTalkgroupAssets(assets, radio.c_str())) {
        check(assets.size() >= 2);
        for (size_t i = 1; i < assets.size(); ++i) {
            check(assets[i].assetId == assets[1].assetId);
            check(assets[i].group.serialize(-1) != "{}");
            TalkgroupAsset copy = assets[i];
            check(copy.group == assets[i].group);
        }
    } else {
        check(assets.empty());
    }
    return 0;
}
