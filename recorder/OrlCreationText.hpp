#pragma once

// The text a group is created from. The engine reads every group's text on its main queue, one
// group after another; a group written whole is some 2.3 KB and 150 keys, most of them saying
// what a missing key says anyway, and at thousands of groups reading them was the larger part of
// the engine's time to create a group. The short text leaves out each value the engine's reader
// would give the group without it, and is used only when it reads back as the same group.

#include <string>
#include <vector>

#include "shared/config/Group.hpp"

class OrlCreationText {
public:
    // The short text of the group, with the values at `alwaysWritten` (JSON pointers such as
    // "/timeline/enabled") written even where they are what a missing key gives: the recorder's
    // forced values say so in the text. Empty when the short text would not read back as the same
    // group (or cannot be written).
    static std::string shortText(const ConfigurationObjects::Group& group,
                                 const std::vector<std::string>& alwaysWritten = {});

    // The short text, else the whole one (serialize()).
    static std::string of(const ConfigurationObjects::Group& group, const std::vector<std::string>& alwaysWritten = {});
};
