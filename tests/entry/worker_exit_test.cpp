// The end of the process: every task, owned by the worker's group, by a group
// nested in one of its tasks, or by no group at all, is asked to stop and waited
// for within one limit; what cannot stop (a blocking job) is named with its owner.
#include "entry/worker.hpp"

#include "base/running_tasks.hpp"
#include "base/sync.hpp"
#include "base/with_task_group.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A blocking job held until the test lets it go: nothing can interrupt it.
class Latch {
 public:
  void release() {
    std::lock_guard lk(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lk(m_);
    cv_.wait(lk, [this] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

awaitable<void> held_in_blocking_job(Latch& latch, std::atomic<bool>& entered) {
  auto job = [&latch, &entered] {
    entered = true;
    latch.wait();
  };
  co_await blocking(std::move(job));
}

awaitable<void> sleep_long() { co_await sleep_for(24h); }

// A task that owns a group of its own, as the controller link does.
awaitable<void> owner_of_nested(std::shared_ptr<TaskGroup> nested, Latch& latch, std::atomic<bool>& entered) {
  co_await with_task_group(*nested, [](std::shared_ptr<TaskGroup> g, Latch& l, std::atomic<bool>& e) -> awaitable<void> {
    g->spawn("nested-sleeper", sleep_long());
    g->spawn("nested-blocked", held_in_blocking_job(l, e));
    co_await sleep_for(24h);
  }(nested, latch, entered));
}

std::shared_ptr<TaskGroup> named_group(std::string owner) {
  auto g = std::make_shared<TaskGroup>();
  name_task_group(*g, std::move(owner));
  return g;
}

bool wait_for(const std::atomic<bool>& flag) {
  for (int i = 0; i < 6000 && !flag; ++i) std::this_thread::sleep_for(10ms);
  return flag;
}

}  // namespace

TEST(WorkerExit, StopsTasksOfEveryOwnerAndNamesTheOneABlockingJobHolds) {
  test::LogCapture log("info");
  Latch latch;
  std::atomic<bool> entered{false};
  TaskGroup owned;
  name_task_group(owned, "worker");
  TaskHandle link = owned.spawn("controller-link", owner_of_nested(named_group("controller link"), latch, entered));
  TaskHandle health = owned.spawn("health-endpoint", sleep_long());
  // Spawned outside every group, as a module's helper may be.
  TaskHandle loose = spawn("loose-sleeper", sleep_long());
  ASSERT_TRUE(wait_for(entered));

  // The limit passes only because the blocking job is held; the test lets it go after.
  block_on(stop_every_task(owned, 10s));
  const std::string text = log.text();
  EXPECT_THAT(text, HasSubstr("tasks still running at exit"));
  // The task in the job, with the group that owns it, and the task that owns that
  // group (it waits for its group to close); nothing that heeded its abort.
  EXPECT_THAT(text, HasSubstr("nested-blocked (controller link)"));
  EXPECT_THAT(text, HasSubstr("controller-link (worker)"));
  EXPECT_THAT(text, Not(HasSubstr("nested-sleeper")));
  EXPECT_THAT(text, Not(HasSubstr("health-endpoint")));
  EXPECT_THAT(text, Not(HasSubstr("loose-sleeper")));
  EXPECT_TRUE(health.finished());
  EXPECT_TRUE(loose.finished());
  EXPECT_FALSE(link.finished());

  latch.release();
  block_on(link.join());
  for (const auto& t : running_tasks()) {
    EXPECT_NE(t.task.name(), "nested-blocked");
    EXPECT_NE(t.task.name(), "controller-link");
  }
}

TEST(WorkerExit, SaysNothingWhenEveryTaskStops) {
  test::LogCapture log("info");
  Latch latch;
  std::atomic<bool> entered{false};
  TaskGroup owned;
  name_task_group(owned, "worker");
  TaskHandle link = owned.spawn("controller-link", owner_of_nested(named_group("controller link"), latch, entered));
  TaskHandle loose = spawn("loose-sleeper", sleep_long());
  ASSERT_TRUE(wait_for(entered));
  // The job ends on its own while the end of the process waits for it.
  latch.release();
  block_on(stop_every_task(owned, 60s));
  EXPECT_TRUE(link.finished());
  EXPECT_TRUE(loose.finished());
  EXPECT_THAT(log.text(), Not(HasSubstr("tasks still running at exit")));
}
