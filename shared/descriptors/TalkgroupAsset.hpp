#pragma once

// Talk groups offered by devices on the network: each asset pairs the device's asset id with a
// complete group configuration that the engine can create and join. The texts these are built
// from come from devices, so every parser here reports failure instead of throwing and never
// leaves half a list behind. Texts nested deeper than the configuration parser allows
// (kMaxJsonDepth) are refused like any malformed text.
//
// A device's description is read in two steps: the talk groups it lists with their ids first
// (TalkgroupList), then the groups of those a caller chooses. Building a group is the costly step,
// and a text of a few megabytes can list a hundred thousand: a caller with room for a few thousand
// builds no more than those.

#include "shared/config/ConfigurationObjectBase.hpp"
#include "shared/config/Group.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace ConfigurationObjects {

class TalkgroupAsset : public ConfigurationObjectBase {
public:
    TalkgroupAsset();

    std::string assetId;
    Group group; // starts cleared to the group defaults
};

// The talk groups of one description, read but not built.
class TalkgroupList {
public:
    virtual ~TalkgroupList() = default;
    virtual std::size_t size() const = 0;
    // The id of the talk group's group, which its built asset's group carries.
    virtual const std::string& groupId(std::size_t index) const = 0;
    // Builds the talk group's asset; false when it cannot be read as a group.
    virtual bool build(std::size_t index, TalkgroupAsset& asset) const = 0;
};

// A Mirolan device's text: the root's "thingInfo" "id" (the device's own id, every asset's id) and
// one talk group per element of its "talkGroups" array, read by the group reader ("type" and "id"
// required).
class MirolanTalkgroups : public TalkgroupList {
public:
    // False, saying why, for a null, empty or malformed text, no talk groups, no device id, or an
    // element that is not an object with a text "id" and a "type".
    bool read(const char* text, const char** why);
    const std::string& deviceId() const { return device; }

    std::size_t size() const override { return ids.size(); }
    const std::string& groupId(std::size_t index) const override { return *ids[index]; }
    bool build(std::size_t index, TalkgroupAsset& asset) const override;

private:
    nlohmann::json root;
    const nlohmann::json* talkGroups = nullptr; // inside root
    std::string device;
    std::vector<const std::string*> ids; // inside root
};

// Builds one asset per element of a Mirolan device's "talkGroups" array; every asset's id is the
// root's "thingInfo" "id" and its group is read from the element by the group reader ("type" and
// "id" required). Appends to assets and returns true; on any failure (null, empty or malformed
// text, no talk groups, a bad element) empties assets, returns false and says why: in *why when
// given (a caller that throttles what each device makes it log writes the line itself), else in
// an error line under "MirolanParser".
bool buildGroupsFromTalkgroupAssets(std::vector<TalkgroupAsset>& assets, const char* text, const char** why = nullptr);

} // namespace ConfigurationObjects
