// Spawned activities. Every background activity of the program is a task with a
// handle: `abort()` asks it to stop, `co_await join()` waits until it really has.
// An exception that escapes a task (other than the cancellation its own abort
// caused) is a panic: it goes to the panic hooks.
#pragma once

#include "base/sync.hpp"

#include <functional>
#include <string>

namespace gpuz {

struct PanicInfo {
  std::string task;     // the name the task was spawned with
  std::string message;  // what the escaping exception said
};

// Installs a hook that sees every panic. Hooks run in the order they were
// installed, newest first, each then handing on to the one installed before it.
void add_panic_hook(std::function<void(const PanicInfo&)> hook);

// Reports a panic to the hooks (the task runner does it; so can a dedicated thread).
void report_panic(const PanicInfo& info);

namespace detail {
struct TaskState;
}

class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState> s) : s_(std::move(s)) {}

  // Requests cancellation: the task's current wait (timer, socket, queue) ends with
  // operation_aborted, and so does every later one. Safe from any thread, any time.
  void abort() const;
  // Completes once the task has stopped, however it ended.
  awaitable<void> join() const;
  bool finished() const;
  // True when the task ended because its exception escaped (a panic).
  bool panicked() const;
  bool valid() const { return s_ != nullptr; }
  const std::string& name() const;

 private:
  std::shared_ptr<detail::TaskState> s_;
};

// Spawns `body` on a new strand of the scheduler.
TaskHandle spawn(std::string name, awaitable<void> body);
// Spawns `body` on a new strand of the given executor's context.
TaskHandle spawn_on(asio::any_io_executor ex, std::string name, awaitable<void> body);

// Aborts and joins, in order.
awaitable<void> abort_and_join(const TaskHandle& h);

}  // namespace gpuz
