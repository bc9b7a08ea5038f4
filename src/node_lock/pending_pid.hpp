// Writing the node lock holder's pid once the lock folder has room for it.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "node_lock.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace gpuz {

// How often a holder whose pid found no room in the lock folder tries again.
inline constexpr std::chrono::seconds kPendingPidRetry{2};

// Tries every `every` to write this process's pid into the lock file `holder`
// holds at `path` while the lock folder is full; ends once it is written (or
// nothing is left to write, as for a holder that holds no lock).
awaitable<void> write_node_lock_pid_once_room(std::string path, std::shared_ptr<NodeLockHolder> holder,
                                              Clock::duration every = kPendingPidRetry);

}  // namespace gpuz
