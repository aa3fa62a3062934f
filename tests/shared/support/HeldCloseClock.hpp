// The clock of the bounds on closes and on waits for senders (CloseBound), held where the test puts
// it: a close waits for its senders, and a transmission's end for its datagrams, for as long as the
// test leaves the clock still, however loaded the machine; moving it on lets the bounds run out.
// Declare it before the engine and the senders it bounds, so that they are gone before it is.
#pragma once

#include "shared/net/CloseBound.hpp"
#include "tests/shared/support/ManualClock.hpp"

class HeldCloseClock : public ManualClock {
public:
    HeldCloseClock() { CloseBound::setClockForTesting(this); }
    ~HeldCloseClock() override { CloseBound::setClockForTesting(nullptr); }
    HeldCloseClock(const HeldCloseClock&) = delete;
    HeldCloseClock& operator=(const HeldCloseClock&) = delete;
};
