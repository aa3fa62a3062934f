// orld over the engine linked in statically, with two things more for the tests:
// - its multicast connections renew their membership every ORLD_TEST_REJOIN_MS milliseconds (1000
//   unless set) whether or not datagrams come: the shipped orld renews a membership only after a
//   quiet of at least 5 s;
// - with ORLD_TEST_CLOSE_HOLD=PATH, the engine's close of its index waits while a file is at PATH,
//   as a disk whose syncs take seconds would hold it; "PATH.closing" appears when the close begins;
// - with ORLD_TEST_REBUILD_HOLD=PATH, a rebuild of the index lets through as many batches as the
//   number in a file at PATH says and then waits before the next while the file is there, as a
//   rebuild of millions of recordings would still be going on, unless the engine tells it to stop;
//   "PATH.holding" appears when the wait begins.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "engine/core/EngineDatabase.hpp"
#include "engine/timeline/TimelineManager.hpp"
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

const std::string& rebuildHold =
    *new std::string(std::getenv("ORLD_TEST_REBUILD_HOLD") ? std::getenv("ORLD_TEST_REBUILD_HOLD") : "");
std::atomic<int> batchesLetThrough{0};

bool holdTheRebuild()
{
    std::ifstream file(rebuildHold);
    long long batches = 0;
    if (!(file >> batches))
        return false;
    if (batchesLetThrough < batches) {
        ++batchesLetThrough;
        return false;
    }
    std::ofstream(rebuildHold + ".holding") << "\n";
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    const char* period = std::getenv("ORLD_TEST_REJOIN_MS");
    UdpSocketConnection::setRejoinPeriodForTesting(period != nullptr ? std::atoi(period) : 1000);
    if (!closeHold.empty())
        EngineDatabase::setCloseHookForTesting(&holdTheClose);
    if (!rebuildHold.empty())
        TimelineManager::setRebuildBatchHoldForTesting(&holdTheRebuild);
    bindOstrelApiToLibrary();
    return orlMain(argc, argv);
}
