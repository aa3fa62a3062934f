/*
 * Holds the one shared traffic-logging flag, which starts out false.
 */
#include "shared/logging/TrafficLogging.hpp"

namespace TrafficLogging {

std::atomic<bool> logAllTraffic{false};

} // namespace TrafficLogging
