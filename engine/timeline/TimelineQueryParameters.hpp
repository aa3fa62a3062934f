// What a host asks of a group's recorded events: a filtered list, or a free read-only SQL
// statement run instead of it.
#pragma once

#include <cstdint>
#include <string>

#include "shared/config/ConfigurationObjectBase.hpp"

class TimelineQueryParameters : public ConfigurationObjects::ConfigurationObject<TimelineQueryParameters> {
public:
    int32_t maxCount = 50; // 0 or less: no limit
    bool mostRecentFirst = true; // false when a parameters object omits it
    uint64_t startedOnOrAfter = 0; // ms since the epoch; 0: no bound
    uint64_t endedOnOrBefore = 0; // ms since the epoch; 0: no bound
    int32_t onlyDirection = 0; // 1 received, 2 transmitted; 0 or less: any
    int32_t onlyType = 0; // 0 or less: any
    bool onlyCommitted = true; // only events no longer in progress
    std::string onlyAlias;
    std::string onlyNodeId;
    int64_t onlyTxId = 0; // 0 or less: any; up to 4294967295, as the metadata shows ids
    std::string sql; // a free read-only statement run instead of the list

    template <class V> void fields(V& v)
    {
        v("maxCount", maxCount, 50);
        v("mostRecentFirst", mostRecentFirst, false);
        v("startedOnOrAfter", startedOnOrAfter, uint64_t(0));
        v("endedOnOrBefore", endedOnOrBefore, uint64_t(0));
        v("onlyDirection", onlyDirection, 0);
        v("onlyType", onlyType, 0);
        v("onlyCommitted", onlyCommitted, true);
        v("onlyAlias", onlyAlias, std::string());
        v("onlyNodeId", onlyNodeId, std::string());
        v("onlyTxId", onlyTxId, int64_t(0));
        v("sql", sql, std::string());
    }
    bool operator==(const TimelineQueryParameters&) const = default;
};
