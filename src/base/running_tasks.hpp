// The tasks of the process that are still running, each with its owner: what the
// end of the process asks to stop and, when one does not, names.
#pragma once

#include "base/task.hpp"
#include "base/task_group.hpp"

#include <string>
#include <vector>

namespace gpuz {

struct RunningTask {
  TaskHandle task;
  // The owner of the group it was spawned into; empty for a task spawned outside
  // any group.
  std::string owner;
  // Whether it has been asked to stop already.
  bool aborted = false;
};

// Names `group` for its owner: every task it spawns from then on carries that name,
// so a task still running at the end of the process says whose it is. A group not
// named this way is an "unnamed group".
void name_task_group(TaskGroup& group, std::string owner);

// Every task spawned and not finished yet, oldest first.
std::vector<RunningTask> running_tasks();

// "name (owner)" of each task, comma-separated, for a log line.
std::string describe_running_tasks(const std::vector<RunningTask>& tasks);

namespace detail {
// Spawns a task that belongs to `owner` (how a group spawns its tasks).
TaskHandle spawn_owned(asio::any_io_executor ex, std::string name, awaitable<void> body, std::string owner);
}  // namespace detail

}  // namespace gpuz
