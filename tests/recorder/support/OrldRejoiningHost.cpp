// orld over the engine linked in statically, with two things more for the tests:
// - its multicast connections renew their membership every ORLD_TEST_REJOIN_MS milliseconds (1000
//   unless set) whether or not datagrams come: the shipped orld renews a membership only after a
//   quiet of at least 5 s;
// - with ORLD_TEST_CLOSE_HOLD=PATH, the engine's close of its index waits while a file is at PATH,
//   as a disk whose syncs take seconds would hold it; "PATH.closing" appears when the close begins.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "engine/core/EngineDatabase.hpp"
#include "engine/transport/UdpSocketConnection.hpp"
#include "recorder/OrlMain.hpp"
#include "recorder/OstrelApiLibrary.hpp"

namespace {

// Kept to the process's very end: the close may come from the engine's own end.
const std::string& closeHold =
    *new std::string(std::getenv("ORLD_TEST_CLOSE_HOLD") ? std::getenv("ORLD_TEST_CLOSE_HOLD") : "");

void holdTheClose()
{
    std::ofstream(closeHold + ".closing") << "\n";
    while (::access(closeHold.c_str(), F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace

int main(int argc, char** argv)
{
    const char* period = std::getenv("ORLD_TEST_REJOIN_MS");
    UdpSocketConnection::setRejoinPeriodForTesting(period != nullptr ? std::atoi(period) : 1000);
    if (!closeHold.empty())
        EngineDatabase::setCloseHookForTesting(&holdTheClose);
    bindOstrelApiToLibrary();
    return orlMain(argc, argv);
}
