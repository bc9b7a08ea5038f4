#include "base/with_task_group.hpp"

#include "base/io_shards.hpp"
#include "base/running_tasks.hpp"
#include "base/sync.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// A blocking job that cannot be interrupted: it ends on its own after `d`.
awaitable<void> blocking_pause(Clock::duration d, std::atomic<bool>& done) {
  auto job = [d, &done] {
    std::this_thread::sleep_for(d);
    done = true;
  };
  co_await blocking(std::move(job));
}

}  // namespace

TEST(TaskGroup, CloseAbortsSleepingWaitingAndBlockingTasksAndJoinsEachOne) {
  block_on([]() -> awaitable<void> {
    TaskGroup group;
    BoundedQueue<int> never_fed(1);
    std::atomic<bool> slept_through{false}, received{false}, job_done{false}, after_job{false};
    auto sleeper = group.spawn("sleeper", [](std::atomic<bool>& end) -> awaitable<void> {
      co_await sleep_for(1h);
      end = true;
    }(slept_through));
    auto waiter = group.spawn("queue-waiter", [](BoundedQueue<int>& q, std::atomic<bool>& got) -> awaitable<void> {
      co_await q.receive();
      got = true;
    }(never_fed, received));
    auto worker = group.spawn("blocking", [](std::atomic<bool>& done, std::atomic<bool>& after) -> awaitable<void> {
      co_await blocking_pause(300ms, done);
      co_await sleep_for(1h);
      after = true;
    }(job_done, after_job));
    EXPECT_EQ(group.running(), 3u);
    co_await sleep_for(20ms);

    EXPECT_TRUE(co_await with_timeout(30s, group.close()));
    for (const auto* h : {&sleeper, &waiter, &worker}) {
      EXPECT_TRUE(h->finished()) << h->name();
      EXPECT_FALSE(h->panicked()) << h->name();
    }
    // The blocking job cannot be interrupted: closing waited for it to end.
    EXPECT_TRUE(job_done.load());
    EXPECT_FALSE(slept_through.load());
    EXPECT_FALSE(received.load());
    EXPECT_FALSE(after_job.load());
    EXPECT_EQ(group.running(), 0u);
  }());
}

TEST(TaskGroup, APanicIsReportedAndTheOtherTasksAreStillJoined) {
  static std::atomic<int> panics{0};
  add_panic_hook([](const PanicInfo& p) {
    if (p.task == "group-panicker" && p.message == "broken invariant") ++panics;
  });
  block_on([]() -> awaitable<void> {
    TaskGroup group;
    auto panicker = group.spawn("group-panicker", []() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw std::logic_error("broken invariant");
    }());
    std::atomic<bool> stopped_late{false};
    auto slow = group.spawn("slow-to-stop", [](std::atomic<bool>& done) -> awaitable<void> {
      std::atomic<bool> job{false};
      co_await blocking_pause(200ms, job);
      done = job.load();
      co_await sleep_for(1h);
    }(stopped_late));
    auto sleeper = group.spawn("sleeper", []() -> awaitable<void> { co_await sleep_for(1h); }());
    EXPECT_TRUE(co_await with_timeout(30s, panicker.join()));

    EXPECT_TRUE(co_await with_timeout(30s, group.close()));
    EXPECT_TRUE(panicker.panicked());
    EXPECT_EQ(panics.load(), 1);
    EXPECT_TRUE(slow.finished());
    EXPECT_TRUE(stopped_late.load());
    EXPECT_FALSE(slow.panicked());
    EXPECT_TRUE(sleeper.finished());
    EXPECT_FALSE(sleeper.panicked());
  }());
}

TEST(TaskGroup, RefusesNewTasksOnceClosed) {
  block_on([]() -> awaitable<void> {
    TaskGroup group;
    EXPECT_FALSE(group.closed());
    co_await group.close();
    EXPECT_TRUE(group.closed());
    std::atomic<bool> ran{false};
    auto late = group.spawn("late", [](std::atomic<bool>& r) -> awaitable<void> {
      r = true;
      co_return;
    }(ran));
    EXPECT_FALSE(late.valid());
    EXPECT_EQ(group.running(), 0u);
    co_await sleep_for(50ms);
    EXPECT_FALSE(ran.load());
    // A second close has nothing left to do.
    EXPECT_TRUE(co_await with_timeout(30s, group.close()));
  }());
}

// An owner that is itself aborted still joins what it owns before it ends.
TEST(TaskGroup, AnAbortedOwnerStillJoinsItsTasks) {
  block_on([]() -> awaitable<void> {
    std::atomic<bool> child_job_done{false};
    std::atomic<bool> owner_saw_abort{false};
    TaskHandle child;
    auto owner = spawn("owner", [](std::atomic<bool>& job_done, std::atomic<bool>& saw_abort,
                                   TaskHandle& child_out) -> awaitable<void> {
      TaskGroup group;
      auto body = [](TaskGroup& g, std::atomic<bool>& done, std::atomic<bool>& saw,
                     TaskHandle& out) -> awaitable<void> {
        out = g.spawn("child", [](std::atomic<bool>& d) -> awaitable<void> {
          co_await blocking_pause(300ms, d);
          co_await sleep_for(1h);
        }(done));
        try {
          co_await sleep_for(1h);
        } catch (...) {
          saw = true;
          throw;
        }
      };
      co_await with_task_group(group, body(group, job_done, saw_abort, child_out));
    }(child_job_done, owner_saw_abort, child));
    co_await sleep_for(50ms);
    owner.abort();
    EXPECT_TRUE(co_await with_timeout(30s, owner.join()));
    EXPECT_TRUE(owner_saw_abort.load());
    EXPECT_FALSE(owner.panicked());
    EXPECT_TRUE(child.valid());
    EXPECT_TRUE(child.finished());
    EXPECT_TRUE(child_job_done.load());
  }());
}

// Tasks spawned on the one-thread loops: each loop keeps its task on one thread,
// the loops are taken in turn, and the group aborts and joins such a task (and one
// waiting on the blocking pool) as any other.
TEST(TaskGroup, TasksOnOneThreadLoopsAreOwnedLikeAnyOther) {
  block_on([]() -> awaitable<void> {
    const auto first = next_io_shard();
    auto& first_loop = asio::query(first, asio::execution::context);
    EXPECT_NE(&first_loop, static_cast<asio::execution_context*>(&scheduler()));
    // Every loop in turn, then the first again.
    bool came_back = false;
    for (int i = 0; i < 4096 && !came_back; ++i)
      came_back = &asio::query(next_io_shard(), asio::execution::context) == &first_loop;
    EXPECT_TRUE(came_back);

    TaskGroup group;
    std::atomic<bool> one_thread{true}, stepped{false}, slept_through{false}, job_done{false};
    group.spawn_on(first, "steps", [](std::atomic<bool>& same, std::atomic<bool>& done) -> awaitable<void> {
      const auto thread = std::this_thread::get_id();
      for (int i = 0; i < 20; ++i) {
        co_await sleep_for(1ms);
        co_await blocking([] {});
        if (std::this_thread::get_id() != thread) same = false;
      }
      done = true;
    }(one_thread, stepped));
    group.spawn_on(next_io_shard(), "sleeper", [](std::atomic<bool>& end) -> awaitable<void> {
      co_await sleep_for(1h);
      end = true;
    }(slept_through));
    group.spawn_on(next_io_shard(), "blocking", [](std::atomic<bool>& done) -> awaitable<void> {
      co_await blocking_pause(200ms, done);
    }(job_done));
    for (int i = 0; i < 500 && !stepped; ++i) co_await sleep_for(10ms);
    EXPECT_TRUE(stepped.load());
    EXPECT_TRUE(one_thread.load());
    co_await group.close();
    EXPECT_EQ(group.running(), 0u);
    EXPECT_FALSE(slept_through.load());
    EXPECT_TRUE(job_done.load());
  }());
}

// Each task carries the owner of the group it was spawned into, for the end of the
// process to name; a group at the address of a named one that went is not named.
TEST(TaskGroup, TasksCarryTheOwnerOfTheirGroup) {
  block_on([]() -> awaitable<void> {
    auto owner_of = [](const std::string& name) -> std::optional<std::string> {
      for (const auto& t : running_tasks())
        if (t.task.name() == name) return t.owner;
      return std::nullopt;
    };
    auto sleeper = []() -> awaitable<void> { co_await sleep_for(1h); };
    std::optional<TaskGroup> slot;
    slot.emplace();
    name_task_group(*slot, "the link");
    slot->spawn("owner-test-named", sleeper());
    TaskGroup unnamed;
    unnamed.spawn("owner-test-unnamed", sleeper());
    TaskHandle loose = spawn("owner-test-loose", sleeper());
    EXPECT_EQ(owner_of("owner-test-named"), "the link");
    EXPECT_EQ(owner_of("owner-test-unnamed"), "unnamed group");
    EXPECT_EQ(owner_of("owner-test-loose"), "");
    co_await slot->close();
    EXPECT_EQ(owner_of("owner-test-named"), std::nullopt);
    slot.reset();
    slot.emplace();
    slot->spawn("owner-test-reused", sleeper());
    EXPECT_EQ(owner_of("owner-test-reused"), "unnamed group");
    co_await slot->close();
    co_await unnamed.close();
    co_await abort_and_join(loose);
    EXPECT_EQ(owner_of("owner-test-loose"), std::nullopt);
  }());
}

// A wait that takes the abort in as a result of its own (an error code, as a connect
// or a handshake reports it) hands the owner a value; the owner's close of its group
// must not forget the abort on its way out: its task still ends there, not at its
// next hour-long wait.
TEST(TaskGroup, AnAbortTakenInAsAResultStillEndsTheOwnerAfterItsClose) {
  enum class Way { WithTaskGroup, PlainClose };
  for (Way way : {Way::WithTaskGroup, Way::PlainClose}) {
    SCOPED_TRACE(way == Way::WithTaskGroup ? "with_task_group" : "close after the body");
    block_on([](Way way) -> awaitable<void> {
      std::atomic<bool> took_result{false}, went_on{false};
      Signal at_wait;
      auto owner = spawn("owner", [](Way way, Signal& at_wait, std::atomic<bool>& took,
                                     std::atomic<bool>& went_on) -> awaitable<void> {
        // The abort ends the timer's wait with an error code, not an exception.
        auto body = [](Signal& at_wait, std::atomic<bool>& took) -> awaitable<int> {
          asio::steady_timer t(co_await asio::this_coro::executor, 1h);
          // The abort is posted to this task's loop: it comes once the wait below is queued.
          at_wait.raise();
          auto [ec] = co_await t.async_wait(asio::as_tuple(use_awaitable));
          took = ec == asio::error::operation_aborted;
          co_return 1;
        };
        TaskGroup group;
        group.spawn("child", sleep_for(1h));
        if (way == Way::WithTaskGroup) {
          (void)co_await with_task_group(group, body(at_wait, took));
        } else {
          (void)co_await body(at_wait, took);
          co_await group.close();
        }
        went_on = true;
        co_await sleep_for(1h);
      }(way, at_wait, took_result, went_on));
      // The body is at its wait before the abort comes.
      EXPECT_TRUE(co_await with_timeout(test::kHangLimit, at_wait.wait()));
      owner.abort();
      EXPECT_TRUE(co_await with_timeout(test::kHangLimit, owner.join())) << "the owner forgot its abort";
      EXPECT_TRUE(took_result.load());
      EXPECT_FALSE(went_on.load());
      EXPECT_FALSE(owner.panicked());
      if (!owner.finished()) {
        owner.abort();
        co_await owner.join();
      }
    }(way));
  }
}
