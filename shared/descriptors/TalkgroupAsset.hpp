#pragma once

// Talk groups offered by devices on the network: each asset pairs the device's asset id with a
// complete group configuration that the engine can create and join. The texts these are built
// from come from devices, so every parser here reports failure instead of throwing and never
// leaves half a list behind. Texts nested deeper than the configuration parser allows
// (kMaxJsonDepth) are refused like any malformed text.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/Group.hpp"

#include <string>
#include <vector>

namespace ConfigurationObjects {

class TalkgroupAsset : public ConfigurationObjectBase {
public:
    TalkgroupAsset();

    std::string assetId;
    Group group; // starts cleared to the group defaults
};

// Builds one asset per element of a Mirolan device's "talkGroups" array; every asset's id is the
// root's "thingInfo" "id" and its group is read from the element by the group reader ("type" and
// "id" required). Appends to assets and returns true; on any failure (null, empty or malformed
// text, no talk groups, a bad element) empties assets, returns false and says why: in *why when
// given (a caller that throttles what each device makes it log writes the line itself), else in
// an error line under "MirolanParser".
bool buildGroupsFromTalkgroupAssets(std::vector<TalkgroupAsset>& assets, const char* text, const char** why = nullptr);

} // namespace ConfigurationObjects
