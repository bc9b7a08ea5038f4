// The owner of background tasks. Whatever spawns work that runs beside it (a
// session, a listener, the controller link) spawns it into a group and closes the
// group before it goes: closing refuses new tasks, aborts every task still running
// and completes once each has really stopped. Nothing outlives its owner.
#pragma once

#include "base/sync.hpp"
#include "base/task.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace gpuz {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // A group must be closed before it goes; one that was not aborts what still runs
  // (a destructor cannot wait for them).
  ~TaskGroup();

  // Spawns `body` into the group on a new strand of the scheduler (or of `ex`).
  // Once the group is closed the body is dropped unstarted and the handle is
  // invalid. The group keeps the handle; the caller may keep a copy to abort or
  // join that one task.
  TaskHandle spawn(std::string name, awaitable<void> body);
  TaskHandle spawn_on(asio::any_io_executor ex, std::string name, awaitable<void> body);

  // Refuses new tasks, aborts every task of the group and completes once each has
  // stopped, however it ended (a panic was reported when it happened). The joining
  // goes on even when the closing task is aborted before or during it; such an
  // abort then ends `close` with operation_aborted after the last task stopped.
  awaitable<void> close();

  // The same with a limit, for the end of the process, which must not hang on a
  // task stuck in a blocking job: true when every task stopped within `limit`; else
  // the names of those still running are in `still_running`, which stay aborted in
  // the group (a later `close` joins them).
  awaitable<bool> close_within(Clock::duration limit, std::vector<std::string>* still_running = nullptr);

  bool closed() const;
  // Tasks spawned and not yet seen finished.
  std::size_t running() const;

 private:
  mutable std::mutex m_;
  bool closed_ = false;
  std::vector<TaskHandle> tasks_;
};

}  // namespace gpuz
