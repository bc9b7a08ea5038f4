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
  // The lock file does not name this process yet: the lock folder had no room.
  bool pid_pending = false;
};

struct NodeLock {
  std::string path;
  std::shared_ptr<NodeLockHolder> holder;
};

std::string node_lock_path();

// Takes the lock without waiting; never blocks. A root process reuses in place only
// a lock file that a root worker made mode 0600 before it had a name and marked so
// (a mark only root can set), and that stayed root's, 0600 and singly linked: no
// other account can ever have opened it. It replaces in one step whatever else
// stands at the path (another account's entry, or root's file of an earlier build,
// which other accounts could open and may lock where no look at their descriptors
// sees it), logging what it was, unless a root process is seen holding it, and
// removes what interrupted starts left beside it. Another user's process refuses a
// lock file it cannot trust. Busy only while a process of the file's owner holds
// it: one with a descriptor of the file that carries the lock, or, on a marked
// file, one that cannot be seen. The lock needs no room in the lock folder: where
// the pid cannot be written for want of room, the lock is granted all the same,
// with a warning, and the holder's `pid_pending` set.
WorkerResult<NodeLock> acquire_node_lock(const std::string& path);

// Writes this process's pid into the lock file `holder` holds at `path`, when the
// lock folder had no room for it before. True once nothing is left to write (the
// pid written, said in the log, or refused for another cause than room, warned);
// false while the folder is still full.
bool write_pending_node_lock_pid(const std::string& path, NodeLockHolder& holder);

// Whether a worker holds the lock at `path` right now: a process of the lock file's
// owner (one that cannot be seen counts too on a marked file; another account's
// lock on the file does not). Looks without taking it for longer than the test
// itself and without writing the file; a missing, unfit or unreadable lock file
// proves no holder.
bool node_lock_held(const std::string& path);

}  // namespace gpuz
