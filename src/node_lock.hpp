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

// Takes the lock without waiting; never blocks. A root process takes away whatever
// else another account put at the path first (logging what it was) and creates its
// own lock file; another user's process refuses a lock file it cannot trust.
WorkerResult<NodeLock> acquire_node_lock(const std::string& path);

// Whether some process holds the lock at `path` right now. Looks without taking
// it for longer than the test itself and without writing the file; a missing or
// unfit lock file proves no holder.
bool node_lock_held(const std::string& path);

}  // namespace gpuz
