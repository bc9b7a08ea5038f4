// The node singleton lock: at most one worker daemon owns a node, proven by an
// exclusive flock on a fixed file for the life of the process.
#pragma once

#include "base/files.hpp"
#include "error.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gpuz {

// The locked descriptor, shared with the tasks that need it. Empty while a handover
// replacement waits for its predecessor to let the lock go.
struct NodeLockHolder {
  std::mutex m;
  std::optional<UniqueFd> fd;
};

struct NodeLock {
  std::string path;
  std::shared_ptr<NodeLockHolder> holder;
};

std::string node_lock_path();

// Takes the lock without waiting; never blocks. A root process keeps its lock file
// mode 0600, closed to every other account, and reuses it in place when no root
// process holds it; it replaces in one step whatever else stands at the path
// (another account's entry, or root's file that only other accounts hold a lock on,
// as an earlier build's 0644 allowed), logging what it was, and removes what
// interrupted starts left beside it. Another user's process refuses a lock file it
// cannot trust. Busy only while a process of the file's owner holds it: one with a
// descriptor of the file that carries the lock.
WorkerResult<NodeLock> acquire_node_lock(const std::string& path);

// Whether a worker holds the lock at `path` right now: a process of the lock file's
// owner (one that cannot be seen counts too; another account's lock on the file does
// not). Looks without taking it for longer than the test itself and without writing
// the file; a missing, unfit or unreadable lock file proves no holder.
bool node_lock_held(const std::string& path);

}  // namespace gpuz
