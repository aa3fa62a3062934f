// Whether every packet a group sends or receives is written to the log in full
// (OSTREL_LOG_ALL_TRAFFIC). The library's set-up sets it; the send and receive roads read it for
// every packet, so it is a relaxed atomic read without a lock.
#pragma once

#include <atomic>

namespace TrafficLogging {

extern std::atomic<bool> logAllTraffic;

} // namespace TrafficLogging
