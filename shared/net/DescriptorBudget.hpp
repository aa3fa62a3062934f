// What the engine may hold open beyond one receive socket per group, for a host that budgets its
// descriptors (orld checks its open-file limit against it at start).
#pragma once

namespace DescriptorBudget {

// A multicast rejoin opens its fresh socket before the old one closes, and the old one closes a
// moment later on its poller, or later still when that poller gets no CPU. The process holds at
// most this many such second sockets at once: a rejoin past it waits for one of them to close,
// keeping its membership meanwhile. 128 sockets held 100 ms each let 1,280 rejoins a second through.
inline constexpr int maxRejoinsAtOnce = 128;

} // namespace DescriptorBudget
