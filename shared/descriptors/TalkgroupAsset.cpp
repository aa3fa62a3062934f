#include "shared/descriptors/TalkgroupAsset.hpp"

#include "shared/logging/Logger.hpp"

#include <new>

namespace ConfigurationObjects {

namespace {

const char* const kTag = "MirolanParser";

// Why a Mirolan text was refused; the message is ours, never the JSON library's (which quotes the
// device's bytes).
struct MirolanError {
    const char* text;
};

void buildAssets(std::vector<TalkgroupAsset>& assets, const char* text)
{
    if (text == nullptr || *text == '\0') {
        throw MirolanError{"Cannot parse Mirolan configurations"};
    }
    nlohmann::json root;
    if (!parseJson(text, root)) {
        throw MirolanError{"Cannot parse Mirolan configurations"};
    }
    const nlohmann::json* talkGroups = Detail::findKey("talkGroups", root);
    if (talkGroups == nullptr || talkGroups->is_null()
        || ((talkGroups->is_array() || talkGroups->is_object()) && talkGroups->empty())) {
        throw MirolanError{"no talk group elements found"};
    }
    if (!talkGroups->is_array()) {
        throw MirolanError{"talkGroups is not an array"};
    }
    const nlohmann::json* thingInfo = Detail::findKey("thingInfo", root);
    const nlohmann::json* thingId = thingInfo != nullptr ? Detail::findKey("id", *thingInfo) : nullptr;
    if (thingId == nullptr || !thingId->is_string()) {
        throw MirolanError{"thingInfo has no id text"};
    }
    for (const nlohmann::json& element : *talkGroups) {
        TalkgroupAsset asset;
        asset.assetId = thingId->get<std::string>();
        Group group;
        try {
            from_json(element, group);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            throw MirolanError{"a talk group cannot be read as a group"};
        }
        asset.group = group;
        assets.push_back(std::move(asset));
    }
}

} // namespace

TalkgroupAsset::TalkgroupAsset()
{
    group.clear();
}

bool buildGroupsFromTalkgroupAssets(std::vector<TalkgroupAsset>& assets, const char* text, const char** why)
{
    const char* reason = nullptr;
    try {
        buildAssets(assets, text);
        return true;
    } catch (const MirolanError& error) {
        reason = error.text;
    } catch (...) {
        reason = "cannot build talk groups";
    }
    assets.clear();
    if (why != nullptr)
        *why = reason;
    else
        getLogger()->e(kTag, "%s", reason);
    return false;
}

} // namespace ConfigurationObjects
