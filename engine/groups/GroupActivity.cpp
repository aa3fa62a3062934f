/*
 * Holds the one counter that every group's ending adds to.
 */
#include "engine/groups/GroupActivity.hpp"

std::atomic<uint64_t> GroupActivity::ended_{0};
