#include "base/sync.hpp"
#include "base/task.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;

// Aborting a task that waits in a race of two operations cancels both; the two
// cancellations arrive together and are still an abort, not a panic.
TEST(Task, AbortDuringARaceIsNotAPanic) {
  block_on([]() -> awaitable<void> {
    auto h = spawn("racer", []() -> awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (sleep_for(1h) || sleep_for(1h));
    }());
    co_await sleep_for(20ms);
    co_await abort_and_join(h);
    EXPECT_FALSE(h.panicked());
  }());
}
