/*
 * Turns one device text into talk group assets in two steps. read() parses the text into root,
 * checks every element of the list and keeps pointers to the ids inside root; build() then makes
 * the group of one element from that same tree. So build() works only after a read() that returned
 * true, and the pointers hold until the next read(). buildGroupsFromTalkgroupAssets() runs both
 * steps over the whole list and turns any exception into false with a reason.
 */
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

constexpr const char* kUnreadableGroup = "a talk group cannot be read as a group";

} // namespace

TalkgroupAsset::TalkgroupAsset()
{
    group.clear();
}

bool MirolanTalkgroups::read(const char* text, const char** why)
{
    // ids points into root, so it is emptied before parseJson can replace the tree.
    ids.clear();
    talkGroups = nullptr;
    device.clear();
    const char* reason = nullptr;
    try {
        if (text == nullptr || *text == '\0' || !parseJson(text, root)) {
            throw MirolanError{"Cannot parse Mirolan configurations"};
        }
        const nlohmann::json* list = Detail::findKey("talkGroups", root);
        // null, [] and {} all count as no talk groups; {"a":1} passes here and is refused below as
        // not an array.
        if (list == nullptr || list->is_null() || ((list->is_array() || list->is_object()) && list->empty())) {
            throw MirolanError{"no talk group elements found"};
        }
        if (!list->is_array()) {
            throw MirolanError{"talkGroups is not an array"};
        }
        const nlohmann::json* thingInfo = Detail::findKey("thingInfo", root);
        const nlohmann::json* thingId = thingInfo != nullptr ? Detail::findKey("id", *thingInfo) : nullptr;
        if (thingId == nullptr || !thingId->is_string()) {
            throw MirolanError{"thingInfo has no id text"};
        }
        device = thingId->get<std::string>();
        // The keys the group reader requires, looked at in every element without building any: a
        // bad element refuses the whole text, wherever it stands.
        ids.reserve(list->size());
        for (const nlohmann::json& element : *list) {
            const nlohmann::json* id = element.is_object() ? Detail::findKey("id", element) : nullptr;
            if (id == nullptr || !id->is_string() || Detail::findKey("type", element) == nullptr) {
                throw MirolanError{kUnreadableGroup};
            }
            ids.push_back(&id->get_ref<const std::string&>());
        }
        // Set last, once every element has passed: build() takes a null pointer as nothing to
        // build.
        talkGroups = list;
        return true;
    } catch (const MirolanError& error) {
        reason = error.text;
    } catch (...) {
        reason = "cannot build talk groups";
    }
    ids.clear();
    talkGroups = nullptr;
    if (why != nullptr)
        *why = reason;
    return false;
}

bool MirolanTalkgroups::build(std::size_t index, TalkgroupAsset& asset) const
{
    if (talkGroups == nullptr || index >= ids.size()) {
        return false;
    }
    // Read into a local group first, so that a failure leaves the caller's asset unchanged.
    Group group;
    try {
        from_json((*talkGroups)[index], group);
    } catch (const std::bad_alloc&) {
        // Lack of memory says nothing about the element, so it isn't reported as an unreadable
        // group.
        throw;
    } catch (...) {
        return false;
    }
    asset.assetId = device;
    asset.group = std::move(group);
    return true;
}

bool buildGroupsFromTalkgroupAssets(std::vector<TalkgroupAsset>& assets, const char* text, const char** why)
{
    const char* reason = nullptr;
    try {
        MirolanTalkgroups list;
        if (list.read(text, &reason)) {
            for (std::size_t i = 0; i < list.size(); ++i) {
                TalkgroupAsset asset;
                if (!list.build(i, asset)) {
                    reason = kUnreadableGroup;
                    break;
                }
                assets.push_back(std::move(asset));
            }
            if (reason == nullptr) {
                return true;
            }
        }
    } catch (...) {
        reason = "cannot build talk groups";
    }
    // Also drops what the caller's vector held before the call.
    assets.clear();
    if (why != nullptr)
        *why = reason;
    else
        getLogger()->e(kTag, "%s", reason);
    return false;
}

} // namespace ConfigurationObjects
