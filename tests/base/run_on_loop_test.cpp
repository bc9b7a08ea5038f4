#include "base/io_shards.hpp"

#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/loop_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

struct BuiltOnlyFromText {
  explicit BuiltOnlyFromText(std::string v) : value(std::move(v)) {}
  std::string value;
};

}  // namespace

// An exchange sent to a loop takes every step on that loop's thread, and its caller
// on the scheduler resumes on its own executor, not on the loop.
CO_TEST(RunOnLoop, EveryStepRunsOnTheLoopAndTheCallerResumesOffIt) {
  const auto loop = next_io_shard();
  const auto loop_thread = test::thread_running(loop);
  for (int round = 0; round < 4; ++round) {
    auto seen = co_await run_on_loop(loop, test::threads_of_steps(5));
    CO_ASSERT_TRUE(seen.size() == 16);
    for (const auto& id : seen) EXPECT_EQ(id, loop_thread);
    EXPECT_NE(std::this_thread::get_id(), loop_thread);
    EXPECT_FALSE(io_shard_of(co_await asio::this_coro::executor).has_value());
  }
}

// What the exchange gives back reaches the caller as it was, each after the exchange
// has suspended once on its loop: values of types that
// have no default, nothing at all, and an exception that escaped it.
CO_TEST(RunOnLoop, ResultsAndEscapingExceptionsReachTheCaller) {
  const auto loop = next_io_shard();
  auto no_default = co_await run_on_loop(loop, []() -> awaitable<BuiltOnlyFromText> {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);  // suspends once on the loop
    co_return BuiltOnlyFromText("made on the loop");
  }());
  EXPECT_EQ(no_default.value, "made on the loop");

  auto failed = co_await run_on_loop(loop, []() -> awaitable<Result<int, std::string>> {
    co_return Err{std::string("refused")};
  }());
  CO_ASSERT_TRUE(!failed.ok());
  EXPECT_EQ(failed.error(), "refused");

  std::atomic<bool> ran{false};
  co_await run_on_loop(loop, [](std::atomic<bool>& r) -> awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, use_awaitable);  // suspends once on the loop
    r = true;
  }(ran));
  EXPECT_TRUE(ran.load());

  std::string caught;
  try {
    co_await run_on_loop(loop, []() -> awaitable<void> {
      co_await asio::post(co_await asio::this_coro::executor, use_awaitable);  // suspends once on the loop
      throw std::runtime_error("broke on the loop");
    }());
  } catch (const std::runtime_error& e) {
    caught = e.what();
  }
  EXPECT_EQ(caught, "broke on the loop");
}

// The caller's cancellation reaches the exchange on its loop: a task's abort and a
// lost race each end an exchange that would otherwise wait an hour, and the
// exchange sees the cancellation on its own thread.
TEST(RunOnLoop, TheCallersCancellationEndsTheExchangeOnItsLoop) {
  const auto loop = next_io_shard();
  const auto loop_thread = test::thread_running(loop);
  struct Seen {
    std::atomic<bool> started{false};
    std::atomic<bool> aborted{false};
    std::atomic<bool> on_loop{false};
  };
  auto waiting = [](Seen& seen, std::thread::id loop_id) -> awaitable<void> {
    seen.started = true;
    try {
      co_await sleep_for(1h);
    } catch (const boost::system::system_error& e) {
      seen.aborted = e.code() == asio::error::operation_aborted;
      seen.on_loop = std::this_thread::get_id() == loop_id;
      throw;
    }
  };

  // A task's abort.
  Seen by_abort;
  auto task = spawn("waits-on-a-loop", run_on_loop(loop, waiting(by_abort, loop_thread)));
  // Started on its loop: only a hang takes longer than the limit.
  ASSERT_TRUE(test::wait_until([&] { return by_abort.started.load(); }, std::chrono::seconds(120)));
  task.abort();
  EXPECT_TRUE(test::finishes(task));
  EXPECT_FALSE(task.panicked());
  EXPECT_TRUE(by_abort.aborted.load());
  EXPECT_TRUE(by_abort.on_loop.load());

  // A race lost to a timer.
  Seen by_race;
  const bool in_time = block_on(with_timeout(20ms, run_on_loop(loop, waiting(by_race, loop_thread))));
  EXPECT_FALSE(in_time);
  EXPECT_TRUE(by_race.aborted.load());
  EXPECT_TRUE(by_race.on_loop.load());
}
