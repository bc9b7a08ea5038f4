#include "net/client/exchange_loop.hpp"

#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"
#include "support/loop_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

// A caller that already runs on a loop keeps its exchange there: no hand-over.
TEST(ExchangeLoop, ACallerOnALoopKeepsItsExchangeOnItsOwnThread) {
  const auto loop = next_io_shard();
  const auto loop_thread = test::thread_running(loop);
  std::promise<std::vector<std::thread::id>> seen;
  auto task = spawn_on(loop, "caller-on-a-loop", [](std::promise<std::vector<std::thread::id>>& out) -> awaitable<void> {
    const auto caller = co_await asio::this_coro::executor;
    EXPECT_EQ(net::exchange_loop(caller), *io_shard_of(caller));
    auto ids = co_await net::run_on_one_thread(test::threads_of_steps(3));
    ids.push_back(std::this_thread::get_id());
    out.set_value(std::move(ids));
  }(seen));
  auto ids = seen.get_future().get();
  EXPECT_TRUE(test::finishes(task));
  ASSERT_EQ(ids.size(), 11u);
  for (const auto& id : ids) EXPECT_EQ(id, loop_thread);
}

// A caller on the scheduler has its exchange run whole on one loop's thread, and
// goes on off that thread once it is over.
CO_TEST(ExchangeLoop, ACallerOnTheSchedulerHasItsExchangeRunWholeOnOneLoop) {
  for (int round = 0; round < 4; ++round) {
    auto ids = co_await net::run_on_one_thread(test::threads_of_steps(3));
    CO_ASSERT_TRUE(ids.size() == 10);
    for (const auto& id : ids) EXPECT_EQ(id, ids.front());
    EXPECT_NE(std::this_thread::get_id(), ids.front());
    EXPECT_FALSE(io_shard_of(co_await asio::this_coro::executor).has_value());
  }
}
