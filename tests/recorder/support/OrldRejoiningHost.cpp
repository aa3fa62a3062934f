// orld over the engine linked in statically, its multicast connections renewing their membership
// every ORLD_TEST_REJOIN_MS milliseconds (1000 unless set) whether or not datagrams come: the
// shipped orld renews a membership only after a quiet of at least 5 s.
#include <cstdlib>

#include "engine/transport/UdpSocketConnection.hpp"
#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApiLibrary.hpp"

int main(int argc, char** argv)
{
    const char* period = std::getenv("ORLD_TEST_REJOIN_MS");
    UdpSocketConnection::setRejoinPeriodForTesting(period != nullptr ? std::atoi(period) : 1000);
    bindOstrelApiToLibrary();
    return orlMain(argc, argv);
}
