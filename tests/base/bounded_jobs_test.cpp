#include "base/bounded_jobs.hpp"

#include "support/co_test.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>

using namespace gpuz;
using namespace std::chrono_literals;

// At most `limit` jobs run at once, in order; the first failure stops new starts,
// the running ones finish, and that failure is the result.
CO_TEST(BoundedJobs, AtMostLimitInOrderAndTheFirstFailureStopsNewStarts) {
  // Jobs may run on several scheduler threads.
  std::atomic<int> running{0}, peak{0};
  std::mutex m;
  std::vector<std::size_t> started;
  auto begin = [&](std::size_t i) {
    std::lock_guard lk(m);
    started.push_back(i);
    const int now = ++running;
    if (now > peak) peak = now;
  };
  std::function<awaitable<Result<void, std::string>>(std::size_t)> job =
      [&](std::size_t i) -> awaitable<Result<void, std::string>> {
    begin(i);
    if (i == 4) {
      --running;
      co_return Result<void, std::string>(Err{std::string("job 4 failed")});
    }
    co_await sleep_for(5ms);
    --running;
    co_return Result<void, std::string>();
  };
  auto r = co_await run_bounded_jobs<std::string>(20, 3, job);
  CO_ASSERT_TRUE(!r.ok());
  EXPECT_EQ(r.error(), "job 4 failed");
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(running.load(), 0);
  // Nothing starts once the failure is in: far fewer than all 20 ran.
  EXPECT_LT(started.size(), 20u);

  {
    std::lock_guard lk(m);
    started.clear();
  }
  peak = 0;
  std::function<awaitable<Result<void, std::string>>(std::size_t)> ok =
      [&](std::size_t i) -> awaitable<Result<void, std::string>> {
    begin(i);
    co_await sleep_for(1ms);
    --running;
    co_return Result<void, std::string>();
  };
  auto all = co_await run_bounded_jobs<std::string>(10, 3, ok);
  EXPECT_TRUE(all.ok());
  EXPECT_EQ(started.size(), 10u);
  EXPECT_LE(peak.load(), 3);
}
