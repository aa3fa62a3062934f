/*
 * Supports the reports about groups: it names disconnect reasons, merges repeated talkers and
 * writes reports as wrapped JSON. addTalker relies on sameTalker to choose between counting a
 * repeat and adding an entry. The build functions all hand over to serializeNamed, so they differ
 * only in the report type they take.
 */
#include "shared/descriptors/GroupReports.hpp"

namespace ConfigurationObjects {

const char* GroupConnectionDetail::reasonText(int code)
{
    switch (code) {
    case 0:
        return "NoReason";
    case 1:
        return "NoLink";
    case 2:
        return "Unregistered";
    case 3:
        return "NotAllowed";
    case 4:
        return "GeneralDenial";
    default:
        return "";
    }
}

// Leaves out duplicateCount because addTalker raises it on the stored entry; comparing it would
// stop the next repeat from matching.
bool TalkerInformation::sameTalker(const TalkerInformation& other) const
{
    return alias == other.alias && nodeId == other.nodeId && rxFlags == other.rxFlags && txPriority == other.txPriority
           && txId == other.txId && aliasSpecializer == other.aliasSpecializer && rxMuted == other.rxMuted
           && ssrc == other.ssrc;
}

void GroupTalkers::addTalker(const TalkerInformation& talker)
{
    for (TalkerInformation& entry : list) {
        if (entry.sameTalker(talker)) {
            // Three equal talkers that arrive with a count of 0 leave one entry with
            // duplicateCount 2.
            ++entry.duplicateCount;
            return;
        }
    }
    // New talkers go to the end, so the list keeps the order of first arrival.
    list.push_back(talker);
}

std::string buildGroupCreationDetailJson(const GroupCreationDetail& detail, int indent)
{
    return detail.serializeNamed(indent);
}

std::string buildBridgeCreationDetailJson(const BridgeCreationDetail& detail, int indent)
{
    return detail.serializeNamed(indent);
}

std::string buildGroupReconfigurationDetailJson(const GroupReconfigurationDetail& detail, int indent)
{
    return detail.serializeNamed(indent);
}

std::string buildGroupTxDetailJson(const GroupTxDetail& detail, int indent)
{
    return detail.serializeNamed(indent);
}

std::string buildGroupConnectionDetailJson(const GroupConnectionDetail& detail, int indent)
{
    return detail.serializeNamed(indent);
}

std::string buildGroupHealthReportJson(const GroupHealthReport& report, int indent)
{
    return report.serializeNamed(indent);
}

std::string buildGroupStatsJson(const GroupStats& stats, int indent)
{
    return stats.serializeNamed(indent);
}

} // namespace ConfigurationObjects
