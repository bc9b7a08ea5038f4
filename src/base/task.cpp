#include "base/task.hpp"

#include "base/io_shards.hpp"
#include "base/log.hpp"
#include "base/running_tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <fmt/format.h>

#include <list>

namespace gpuz {

namespace {

constexpr std::string_view kTaskLog = "gpu_zorvane_worker::task";

std::mutex& hooks_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<std::function<void(const PanicInfo&)>>& hooks() {
  static auto* h = new std::vector<std::function<void(const PanicInfo&)>>();
  return *h;
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& ex) {
    return ex.code() == asio::error::operation_aborted;
  } catch (const asio::multiple_exceptions& ex) {
    // A race (`||`) whose every branch was cancelled reports them together.
    return is_cancellation(ex.first_exception());
  } catch (...) {
    return false;
  }
}

}  // namespace

void add_panic_hook(std::function<void(const PanicInfo&)> hook) {
  std::lock_guard lk(hooks_mutex());
  hooks().push_back(std::move(hook));
}

void report_panic(const PanicInfo& info) {
  std::vector<std::function<void(const PanicInfo&)>> copy;
  {
    std::lock_guard lk(hooks_mutex());
    copy = hooks();
  }
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) (*it)(info);
  log::error(kTaskLog, "task panicked", {{"task", info.task}, {"error", info.message}});
}

namespace detail {

struct TaskState {
  std::string name;
  // Runs the task's steps one at a time: a strand, or the task's loop itself where
  // that loop has one thread.
  asio::any_io_executor serial;
  asio::cancellation_signal cancel;  // touched on `serial` only
  std::mutex m;
  bool done = false;
  bool panicked = false;
  std::atomic<bool> abort_requested{false};
  WaitList joiners;
};

}  // namespace detail

namespace {

// The tasks spawned and not yet finished, in spawn order. A task leaves as it
// finishes, before anyone joining it wakes.
struct RunningEntry {
  std::weak_ptr<detail::TaskState> state;
  std::string owner;
};
struct RunningRegistry {
  std::mutex m;
  std::list<RunningEntry> tasks;
};

RunningRegistry& running_registry() {
  // Never destroyed: tasks may still finish while static destructors run.
  static auto* r = new RunningRegistry();
  return *r;
}

}  // namespace

void TaskHandle::abort() const {
  if (!s_) return;
  s_->abort_requested = true;
  asio::post(s_->serial, [s = s_] {
    bool done;
    {
      std::lock_guard lk(s->m);
      done = s->done;
    }
    if (!done) s->cancel.emit(asio::cancellation_type::terminal);
  });
}

awaitable<void> TaskHandle::join() const {
  if (!s_) co_return;
  std::unique_lock lk(s_->m);
  while (!s_->done) co_await detail::wait_unlocked(lk, s_->joiners);
}

bool TaskHandle::finished() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->done;
}

bool TaskHandle::panicked() const {
  if (!s_) return false;
  std::lock_guard lk(s_->m);
  return s_->panicked;
}

const std::string& TaskHandle::name() const {
  static const std::string empty;
  return s_ ? s_->name : empty;
}

TaskHandle spawn_on(asio::any_io_executor ex, std::string name, awaitable<void> body) {
  return detail::spawn_owned(std::move(ex), std::move(name), std::move(body), std::string());
}

TaskHandle detail::spawn_owned(asio::any_io_executor ex, std::string name, awaitable<void> body, std::string owner) {
  auto s = std::make_shared<detail::TaskState>();
  s->name = std::move(name);
  // A loop of one thread already runs its handlers one at a time: a strand over it
  // would only queue every completion twice.
  auto own_loop = io_shard_of(ex);
  s->serial = own_loop ? std::move(*own_loop) : asio::make_strand(ex);
  std::list<RunningEntry>::iterator entry;
  {
    auto& reg = running_registry();
    std::lock_guard lk(reg.m);
    entry = reg.tasks.insert(reg.tasks.end(), RunningEntry{s, std::move(owner)});
  }
  asio::co_spawn(s->serial, std::move(body),
                 asio::bind_cancellation_slot(s->cancel.slot(), [s, entry](std::exception_ptr e) {
                   {
                     auto& reg = running_registry();
                     std::lock_guard lk(reg.m);
                     reg.tasks.erase(entry);
                   }
                   bool panic = e && !(s->abort_requested && is_cancellation(e));
                   // The hooks run before joiners wake: whoever joins a panicked task
                   // finds its report already recorded.
                   if (panic) report_panic(PanicInfo{s->name, describe(e)});
                   std::lock_guard lk(s->m);
                   s->done = true;
                   s->panicked = panic;
                   s->joiners.wake_all();
                 }));
  return TaskHandle(std::move(s));
}

TaskHandle spawn(std::string name, awaitable<void> body) {
  start_scheduler();
  return spawn_on(scheduler().get_executor(), std::move(name), std::move(body));
}

std::vector<RunningTask> running_tasks() {
  std::vector<RunningTask> out;
  auto& reg = running_registry();
  std::lock_guard lk(reg.m);
  out.reserve(reg.tasks.size());
  for (const auto& e : reg.tasks) {
    if (auto s = e.state.lock()) {
      const bool aborted = s->abort_requested;
      out.push_back(RunningTask{TaskHandle(std::move(s)), e.owner, aborted});
    }
  }
  return out;
}

std::string describe_running_tasks(const std::vector<RunningTask>& tasks) {
  std::string out;
  for (const auto& t : tasks) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{} ({})", t.task.name(), t.owner.empty() ? std::string_view("no owner") : std::string_view(t.owner));
  }
  return out;
}

awaitable<void> abort_and_join(const TaskHandle& h) {
  h.abort();
  co_await h.join();
}

}  // namespace gpuz
