#pragma once

// Talk groups offered by devices on the network: each asset pairs the device's asset id with a
// complete group configuration that the engine can create and join. The texts these are built
// from come from devices, so every parser here reports failure instead of throwing and never
// leaves half a list behind.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/Group.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects {

class TalkgroupAsset : public ConfigurationObjectBase {
public:
    TalkgroupAsset();

    std::string assetId;
    Group group;  // starts cleared to the group defaults
};

// Builds one asset per element of a Mirolan device's "talkGroups" array; every asset's id is the
// root's "thingInfo" "id" and its group is read from the element by the group reader ("type" and
// "id" required). Appends to assets and returns true; on any failure (null, empty or malformed
// text, no talk groups, a bad element) logs why under "MirolanParser", empties assets and returns
// false.
bool buildGroupsFromTalkgroupAssets(std::vector<TalkgroupAsset>& assets, const char* text);

// Nesting deeper than this is refused in device texts: copying and writing a JSON value recurse
// once per level, so a hostile text of a few hundred kilobytes of brackets would otherwise blow
// the stack of whichever thread later copies or serializes the group. Real configurations are
// about ten levels deep.
constexpr int kMaxDeviceJsonDepth = 128;

// Parses a text received from a device: exactly one JSON value (no comments, nothing after it),
// nested at most kMaxDeviceJsonDepth deep. False on a null or empty text and on any error, with
// out unchanged.
bool parseDeviceJson(const char* text, nlohmann::json& out);

}  // namespace ConfigurationObjects
