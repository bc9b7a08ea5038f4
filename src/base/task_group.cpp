#include "base/task_group.hpp"

#include "base/running_tasks.hpp"

#include <algorithm>
#include <map>

namespace gpuz {

namespace {

bool is_abort(const boost::system::system_error& e) { return e.code() == asio::error::operation_aborted; }

// The owners' names of the named groups. A group leaves as it goes, so an address
// used again belongs to the new group only.
struct GroupOwners {
  std::mutex m;
  std::map<const TaskGroup*, std::string> names;
};

GroupOwners& group_owners() {
  // Never destroyed: groups may still go while static destructors run.
  static auto* g = new GroupOwners();
  return *g;
}

std::string owner_of(const TaskGroup* group) {
  auto& owners = group_owners();
  std::lock_guard lk(owners.m);
  auto it = owners.names.find(group);
  return it == owners.names.end() ? std::string("unnamed group") : it->second;
}

}  // namespace

void name_task_group(TaskGroup& group, std::string owner) {
  auto& owners = group_owners();
  std::lock_guard lk(owners.m);
  owners.names[&group] = std::move(owner);
}

TaskGroup::~TaskGroup() {
  {
    auto& owners = group_owners();
    std::lock_guard lk(owners.m);
    owners.names.erase(this);
  }
  std::lock_guard lk(m_);
  for (auto& t : tasks_) t.abort();
}

TaskHandle TaskGroup::spawn(std::string name, awaitable<void> body) {
  start_scheduler();
  return spawn_on(scheduler().get_executor(), std::move(name), std::move(body));
}

TaskHandle TaskGroup::spawn_on(asio::any_io_executor ex, std::string name, awaitable<void> body) {
  std::lock_guard lk(m_);
  if (closed_) return TaskHandle();
  // Finished tasks leave on the next spawn, so a long-lived group stays small.
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.finished(); });
  TaskHandle h = detail::spawn_owned(std::move(ex), std::move(name), std::move(body), owner_of(this));
  tasks_.push_back(h);
  return h;
}

awaitable<void> TaskGroup::close() {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  for (const auto& t : tasks) t.abort();
  // An abort of the closing task that came before this call would end every wait
  // below at once; the joins must still happen, and the abort is raised after them.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  bool aborted = state.cancelled() != asio::cancellation_type::none;
  co_await asio::this_coro::reset_cancellation_state();
  for (const auto& t : tasks) {
    for (;;) {
      try {
        co_await t.join();
        break;
      } catch (const boost::system::system_error& e) {
        if (!is_abort(e)) throw;
        aborted = true;
      }
      co_await asio::this_coro::reset_cancellation_state();
    }
  }
  if (aborted) throw boost::system::system_error(asio::error::operation_aborted);
}

awaitable<bool> TaskGroup::close_within(Clock::duration limit, std::vector<std::string>* still_running) {
  std::vector<TaskHandle> tasks;
  {
    std::lock_guard lk(m_);
    closed_ = true;
    tasks = tasks_;
  }
  for (const auto& t : tasks) t.abort();
  const Clock::time_point deadline = Clock::now() + limit;
  bool all = true;
  for (const auto& t : tasks) {
    if (t.finished()) continue;
    const auto left = std::max<Clock::duration>(deadline - Clock::now(), Clock::duration::zero());
    if (!co_await with_timeout(left, t.join())) {
      all = false;
      if (still_running) still_running->push_back(t.name());
    }
  }
  std::lock_guard lk(m_);
  std::erase_if(tasks_, [](const TaskHandle& h) { return h.finished(); });
  co_return all;
}

bool TaskGroup::closed() const {
  std::lock_guard lk(m_);
  return closed_;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lk(m_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const TaskHandle& h) { return !h.finished(); }));
}

}  // namespace gpuz
