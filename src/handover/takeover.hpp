// The replacement's takeover of the node once the old generation lets the node
// lock go.
#pragma once

#include "base/runtime.hpp"
#include "handover/abort.hpp"
#include "node_lock.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace gpuz::handover {

// How often the replacement tries the node lock while the old generation holds it.
inline constexpr std::chrono::milliseconds kTakeoverPollInterval{100};

// Waits until the node lock at `lock_path` is free, takes it into
// `holder` for the rest of the process, makes this process systemd's main process
// and completes the handover record (then the handover is finished). A lock that
// cannot be taken for any reason but another holder ends the process with status 70:
// a replacement that cannot own the node must not go on as a second worker. So does
// a record that is no longer this replacement's or can no longer complete (an abort
// was asked for, resumed or finalised): the lock is let go and nothing is sent to
// systemd, so the service manager starts the restored executable. The wait ends
// the same way, with the lock never taken, once the old generation gave the
// handover up and keeps the node (its record removed, or another generation's).
// An abort that the old generation did not live to finish is carried out with
// `rollback` (the executable restored, the update marked rolled back, the record
// settled and removed) before the process ends with status 70 in the same way.
awaitable<void> run_handover_takeover(std::string lock_path, std::shared_ptr<NodeLockHolder> holder,
                                      AbortRollback rollback = {});

}  // namespace gpuz::handover
