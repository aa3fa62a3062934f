#include "shared/config/GroupMembers.hpp"

namespace ConfigurationObjects {

void GroupBridgeTargetOutputDetail::fillWithExampleValues()
{
    mode = 0;
    mixedStreamTxParams.clear();
}

void GroupDefaultAudioPriority::fillWithExampleValues()
{
    tx = 0;
    rx = 0;
}

// Entries the host lists one by one; an example would only mislead.
void Source::fillWithExampleValues() {}

void RangerPackets::fillWithExampleValues() {}

} // namespace ConfigurationObjects
