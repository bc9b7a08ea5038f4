/*
 * Tests how a benchmark session is started, cancelled and cleaned up. A BenchSessionControl
 * carries cancellations and a wake to the session, and a BenchGpuClaim reserves GPUs in a set
 * shared by the whole process. run_bench_session_task ties these together: it owns the claim,
 * waits for the start signal, runs the body, then removes its registry entry, marks the session
 * done and frees the GPUs. Because the claims are process-wide, each test must let go of its ids
 * before another can claim them.
 */
#include "benchmark/session.hpp"

#include "support/co_test.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace gpuz;
using namespace gpuz::benchmark;

namespace {

// GPU ids no other test claims, so the process-wide set can be shared.
constexpr std::int64_t kGpuA = 9101;
constexpr std::int64_t kGpuB = 9102;

}  // namespace

// Wakes do not add up, so one permit may stand for several cancellations. Whoever takes it has to
// check the recorded ids instead of counting wakes.
TEST(BenchSessionControl, WakesWhileBusyLeaveOnePermitAndEveryCancelledRun) {
  BenchSessionControl control;
  control.cancel_result(11);
  control.cancel_result(12);
  EXPECT_TRUE(control.wake.try_take());
  EXPECT_FALSE(control.wake.try_take()) << "two wakes store one permit";
  EXPECT_TRUE(control.run_cancelled(11));
  EXPECT_TRUE(control.run_cancelled(12));
  EXPECT_FALSE(control.run_cancelled(13));
  EXPECT_FALSE(control.cancel_all.load());
}

TEST(BenchSessionControl, CancelRunSetsCancelAllAndWakesOnce) {
  BenchSessionControl control;
  cancel_bench_run(control);
  cancel_bench_run(control);
  EXPECT_TRUE(control.cancel_all.load());
  // Run 42 was never cancelled by id; the session-wide flag alone makes the answer true.
  EXPECT_TRUE(control.run_cancelled(42)) << "every run of the session";
  EXPECT_TRUE(control.wake.try_take());
  EXPECT_FALSE(control.wake.try_take());
}

TEST(BenchSessionControl, APoisonedSetCountsAsNotCancelledAndTakesNoMore) {
  BenchSessionControl control;
  control.cancel_result(5);
  try {
    // The guard is still held when the exception is thrown, so unwinding releases it during a
    // failure, and that poisons the set. Run 5 was recorded before this and still stops counting
    // as cancelled.
    auto set = control.cancelled_results.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(control.run_cancelled(5));
  control.cancel_result(6);
  EXPECT_TRUE(control.wake.try_take()) << "the wake still goes out";
  auto set = control.cancelled_results.lock();
  EXPECT_FALSE(set->contains(6));
}

TEST(BenchGpuClaim, ClaimsAllOrNoneAndReleasesOnce) {
  auto first = BenchGpuClaim::claim({kGpuA});
  ASSERT_TRUE(first);
  // The free kGpuB is listed first on purpose: the refused claim must not keep it, which the
  // disjoint claim below confirms.
  EXPECT_FALSE(BenchGpuClaim::claim({kGpuB, kGpuA})) << "overlapping lists are busy";
  {
    // The inner scope gives kGpuB back at its end; otherwise the claim for both GPUs further down
    // would be refused.
    auto disjoint = BenchGpuClaim::claim({kGpuB});
    EXPECT_TRUE(disjoint) << "disjoint lists run at the same time";
  }
  EXPECT_TRUE(BenchGpuClaim::claim({}).has_value()) << "an empty list claims nothing and is never busy";

  BenchGpuClaim moved = std::move(*first);
  first.reset();  // the moved-from claim holds nothing to release
  EXPECT_FALSE(BenchGpuClaim::claim({kGpuA})) << "the claim went with the move";
  moved.release();
  auto again = BenchGpuClaim::claim({kGpuA, kGpuB});
  ASSERT_TRUE(again);
  // By now kGpuA belongs to the newer claim. A released claim must forget its ids, or this call
  // would free a GPU that another holder is using.
  moved.release();  // a second release removes nothing claimed since
  EXPECT_FALSE(BenchGpuClaim::claim({kGpuA}));
}

CO_TEST(BenchSessionTask, ADroppedStartSenderEndsTheTaskWithoutRunningAndFreesTheGpus) {
  auto claim = BenchGpuClaim::claim({kGpuA, kGpuB});
  CO_ASSERT_TRUE(claim.has_value());
  auto registry = std::make_shared<BenchRunRegistry>();
  auto done = std::make_shared<BenchSessionDone>();
  bool ran = false;
  TaskHandle task;
  {
    // The sender stays in this block and is destroyed unsent at its end, while the receiver has
    // moved into the task. That is how a session given up before its start ends without running.
    auto [start, started] = BenchStartSignal::make();
    task = spawn("bench session", run_bench_session_task(std::move(started), std::move(*claim), registry, 7, done,
                                                         [&]() -> awaitable<void> {
                                                           ran = true;
                                                           co_return;
                                                         }));
  }
  co_await task.join();
  EXPECT_FALSE(ran);
  // The optional is still in scope here but its claim was moved from, so the GPUs can only have
  // been freed by the task.
  EXPECT_TRUE(BenchGpuClaim::claim({kGpuA, kGpuB}).has_value()) << "the GPUs are free again";
}

CO_TEST(BenchSessionTask, AStartedSessionRemovesItsEntrySetsDoneAndFreesItsGpus) {
  auto claim = BenchGpuClaim::claim({kGpuA});
  CO_ASSERT_TRUE(claim.has_value());
  auto registry = std::make_shared<BenchRunRegistry>();
  auto done = std::make_shared<BenchSessionDone>();
  auto control = std::make_shared<BenchSessionControl>();
  auto [start, started] = BenchStartSignal::make();
  // Holds the session body open until the test raises it, so the state of a running session can be
  // checked first.
  auto proceed = std::make_shared<Signal>();
  auto task = spawn("bench session", run_bench_session_task(std::move(started), std::move(*claim), registry, 7, done,
                                                            [proceed]() -> awaitable<void> { co_await proceed->wait(); }));
  // Both entries go in before the start is sent, because the task removes entry 7 when it ends and
  // would otherwise find nothing to remove.
  registry->lock()->emplace(7, BenchRunEntry{{{1, 7}, {1, 8}}, control, done, task});
  registry->lock()->emplace(9, BenchRunEntry{{{2, 9}}, control, done, TaskHandle{}});
  EXPECT_TRUE(start.send());

  // A waiter that armed its wait before the end is woken by it.
  auto waiter = spawn("done waiter", [](std::shared_ptr<BenchSessionDone> d) -> awaitable<void> { co_await d->wait(); }(done));
  // The body is still waiting on proceed, so starting the session alone must not mark it done.
  EXPECT_FALSE(done->done.load());
  proceed->raise();
  co_await task.join();
  co_await waiter.join();
  EXPECT_TRUE(done->done.load());
  EXPECT_EQ(registry->lock()->count(7), 0u) << "its own entry is gone";
  EXPECT_EQ(registry->lock()->count(9), 1u) << "others stay";
  EXPECT_TRUE(BenchGpuClaim::claim({kGpuA}).has_value());
  co_await done->wait();  // finished sessions answer at once
}

TEST(BenchStartSignal, TheSenderLearnsThatTheTaskLetGo) {
  auto [start, started] = BenchStartSignal::make();
  { auto gone = std::move(started); }
  // With the receiver destroyed, send() returns false, so the starter knows that the session will
  // not run.
  EXPECT_FALSE(start.send());
}
