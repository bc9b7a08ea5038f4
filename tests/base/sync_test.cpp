/*
 * Checks how coroutine tasks are started, aborted and joined, and how they hand signals and values
 * to each other and to plain threads. Most tests run their body as one coroutine through run,
 * which holds the test thread until that body ends. Spawned tasks that borrow the body's locals
 * are joined before it returns. Long sleeps stand for work that never ends by itself, so a lost
 * abort or wake-up shows as a missed time limit.
 */
#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/process/e2e_daemon.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

template <class T>
T run(awaitable<T> a) {
  return block_on(std::move(a));
}

}  // namespace

TEST(Task, AbortedWhileSleepingIsJoinedAndNotAPanic) {
  run([]() -> awaitable<void> {
    std::atomic<bool> reached_end{false};
    // State comes in as parameters, not captures: the closure is a temporary that is gone before
    // the coroutine resumes, while parameters live in the coroutine frame.
    auto h = spawn("sleeper", [](std::atomic<bool>& end) -> awaitable<void> {
      co_await sleep_for(1h);
      end = true;
    }(reached_end));
    // Lets the task reach its long sleep first, so the abort meets a waiting task. The next test
    // leaves this pause out.
    co_await sleep_for(20ms);
    EXPECT_FALSE(h.finished());
    auto t0 = Clock::now();
    co_await abort_and_join(h);
    EXPECT_TRUE(h.finished());
    EXPECT_FALSE(h.panicked());
    EXPECT_FALSE(reached_end.load());
    EXPECT_LT(Clock::now() - t0, 1s);
  }());
}

TEST(Task, AbortBeforeFirstStepStillStopsTheTask) {
  run([]() -> awaitable<void> {
    auto h = spawn("early", []() -> awaitable<void> { co_await sleep_for(1h); }());
    h.abort();
    // An abort lost before the first step would leave the task asleep for an hour, and this join
    // would run into its 2 s limit.
    EXPECT_TRUE(co_await with_timeout(2s, h.join()));
    EXPECT_FALSE(h.panicked());
  }());
}

TEST(Task, EscapingExceptionIsReportedAsPanic) {
  // Nothing here removes the hook, so what it writes to must outlive the test body.
  static std::atomic<int> seen{0};
  static std::string last;
  add_panic_hook([](const PanicInfo& p) {
    // The hook hears of other tasks' panics too; the name keeps them out of the count.
    if (p.task == "boom") {
      last = p.message;
      ++seen;
    }
  });
  run([]() -> awaitable<void> {
    auto h = spawn("boom", []() -> awaitable<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("index out of range");
    }());
    // join returns normally although the task threw; the failure is read from panicked().
    co_await h.join();
    EXPECT_TRUE(h.panicked());
  }());
  // Read right after the join, so the hook must have run by the time the task counts as joined.
  EXPECT_EQ(seen.load(), 1);
  EXPECT_EQ(last, "index out of range");
}

TEST(Task, JoinerCanItselfBeAborted) {
  run([]() -> awaitable<void> {
    auto forever = spawn("forever", []() -> awaitable<void> { co_await sleep_for(1h); }());
    auto joiner = spawn("joiner", [](TaskHandle f) -> awaitable<void> { co_await f.join(); }(forever));
    co_await sleep_for(10ms);
    co_await abort_and_join(joiner);
    EXPECT_FALSE(joiner.panicked());
    // Aborting the joiner ends only its wait. The task it waited for runs on and needs an abort of
    // its own.
    EXPECT_FALSE(forever.finished());
    co_await abort_and_join(forever);
  }());
}

TEST(Signal, RaiseBeforeWaitIsKeptOnceAndOnlyOnce) {
  run([]() -> awaitable<void> {
    Signal s;
    s.raise();
    s.raise();  // two raises before a wait count as one
    EXPECT_TRUE(co_await with_timeout(1s, s.wait()));
    // The first wait used up the single kept raise, so this one runs its full 50 ms.
    EXPECT_FALSE(co_await with_timeout(50ms, s.wait()));
  }());
}

TEST(Signal, RaiseFromAnotherThreadWakesWaiter) {
  run([]() -> awaitable<void> {
    Signal s;
    std::thread t([&] {
      std::this_thread::sleep_for(30ms);
      s.raise();
    });
    bool woke = co_await with_timeout(2s, s.wait());
    // The thread borrows s, so it must end before s goes out of scope.
    t.join();
    EXPECT_TRUE(woke);
    EXPECT_FALSE(s.try_take());
  }());
}

TEST(Signal, TimedOutWaitDoesNotSwallowALaterRaise) {
  run([]() -> awaitable<void> {
    Signal s;
    EXPECT_FALSE(co_await with_timeout(20ms, s.wait()));
    // The timed-out wait must no longer count as a waiter, or this raise could go to it and
    // try_take would find nothing.
    s.raise();
    EXPECT_TRUE(s.try_take());
  }());
}

// A task that takes each raise and then works until the test lets it go: the
// signal reads as an idle waiter only while the task is back at its wait with
// nothing pending, never while a raise waits or the work runs.
TEST(Signal, AnIdleWaiterIsOneBackAtItsWaitWithNothingPending) {
  Signal s;
  Signal go_on;
  EXPECT_FALSE(s.idle_waiter()) << "nobody waits yet";
  std::atomic<int> working{0};
  // Nothing here has a state to wait on but these; only a hang takes this long.
  const auto until = [](auto condition) { return test::wait_until(condition, std::chrono::minutes(5)); };
  auto h = spawn("stepped", [](Signal& s, std::atomic<int>& working, Signal& go_on) -> awaitable<void> {
    for (;;) {
      co_await s.wait();
      ++working;
      co_await go_on.wait();
    }
  }(s, working, go_on));
  ASSERT_TRUE(until([&] { return s.idle_waiter(); }));
  s.raise();
  ASSERT_TRUE(until([&] { return working.load() == 1; }));
  EXPECT_FALSE(s.idle_waiter()) << "the task is at work";
  s.raise();  // pending while the task works
  EXPECT_FALSE(s.idle_waiter()) << "a raise is pending";
  // Lets the first round finish. The task goes back to s.wait(), takes the raise kept meanwhile,
  // and working goes from 1 to 2 without a new raise.
  go_on.raise();
  ASSERT_TRUE(until([&] { return working.load() == 2; })) << "the pending raise was not taken";
  EXPECT_FALSE(s.idle_waiter()) << "the task is at work again";
  go_on.raise();
  EXPECT_TRUE(until([&] { return s.idle_waiter(); }));
  // The task loops for ever on references to this test's locals, so it is ended before they are
  // destroyed.
  block_on(abort_and_join(h));
}

TEST(Notify, WakesAllWaitersAndTicketCatchesEarlierNotification) {
  run([]() -> awaitable<void> {
    Notify n;
    std::atomic<int> woke{0};
    std::vector<TaskHandle> hs;
    for (int i = 0; i < 3; ++i) {
      // The ticket is taken when the task is made, not when it first runs, so a task that reaches
      // its wait after notify_all still wakes.
      hs.push_back(spawn("w", [](Notify& n, std::atomic<int>& w, Notify::Ticket t) -> awaitable<void> {
        co_await n.wait(t);
        ++w;
      }(n, woke, n.ticket())));
    }
    co_await sleep_for(10ms);
    n.notify_all();
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(woke.load(), 3);
    auto t = n.ticket();
    n.notify_all();  // between ticket and wait: must not be missed
    EXPECT_TRUE(co_await with_timeout(1s, n.wait(t)));
  }());
}

TEST(ReplySlot, DeliversValueOrNothingWhenSenderDropped) {
  run([]() -> awaitable<void> {
    auto [tx, rx] = ReplySlot<int>::make();
    EXPECT_TRUE(tx.send(7));
    // A slot carries one value: the second send is refused and the 7 stays.
    EXPECT_FALSE(tx.send(8));
    EXPECT_EQ(co_await rx.receive(), std::optional<int>(7));

    auto [tx2, rx2] = ReplySlot<int>::make();
    { auto dropped = std::move(tx2); }
    // The sender was destroyed at the end of the inner block, which ends this receive with nothing
    // instead of leaving it waiting.
    EXPECT_EQ(co_await rx2.receive(), std::nullopt);

    auto [tx3, rx3] = ReplySlot<int>::make();
    EXPECT_EQ(co_await rx3.receive_until(Clock::now() + 20ms), std::nullopt);
    // A receive that ran out of time does not use up the slot; the sender can still deliver to a
    // later one.
    tx3.send(3);
    EXPECT_EQ(co_await rx3.receive(), std::optional<int>(3));
  }());
}

TEST(BoundedQueue, FullAndClosedAreToldApartAndValueStaysWithCaller) {
  BoundedQueue<std::string> q(1);
  std::string a = "first", b = "second";
  // An empty optional means the value was taken; otherwise the result says why not.
  EXPECT_EQ(q.try_send(a), std::nullopt);
  EXPECT_EQ(q.try_send(b), SendError::Full);
  EXPECT_EQ(b, "second");  // not moved from on failure
  q.close();
  // The queue is both full and closed here, and Closed is what gets reported.
  EXPECT_EQ(q.try_send(b), SendError::Closed);
  EXPECT_EQ(b, "second");
  EXPECT_EQ(q.try_receive(), std::optional<std::string>("first"));  // queued items survive close
}

TEST(BoundedQueue, SendWithDeadlineHandsMessageBackOrWaitsForRoom) {
  run([]() -> awaitable<void> {
    BoundedQueue<std::string> q(1);
    std::string x = "x", y = "y";
    EXPECT_EQ(q.try_send(x), std::nullopt);
    auto r = co_await q.send_for(y, 30ms);
    EXPECT_EQ(r, SendError::TimedOut);
    // A timed-out send leaves y with the caller, which is why the same y can be sent again below.
    EXPECT_EQ(y, "y");

    auto consumer = spawn("consumer", [](BoundedQueue<std::string>& q) -> awaitable<void> {
      co_await sleep_for(20ms);
      auto v = co_await q.receive();
      EXPECT_EQ(v, std::optional<std::string>("x"));
    }(q));
    // Waits for room until the consumer takes "x" after about 20 ms.
    EXPECT_EQ(co_await q.send_for(y, 2s), std::nullopt);
    co_await consumer.join();
    EXPECT_EQ(q.try_receive(), std::optional<std::string>("y"));

    auto closer = spawn("closer", [](BoundedQueue<std::string>& q) -> awaitable<void> {
      co_await sleep_for(10ms);
      q.close();
    }(q));
    EXPECT_EQ(co_await q.receive(), std::nullopt);  // closed and drained
    co_await closer.join();
  }());
}

TEST(BoundedQueue, ManyProducerThreadsLoseNothing) {
  // Room for more than the 8000 items sent, so no send can fail with Full.
  BoundedQueue<int> q(100000);
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&q, t] {
      for (int i = 0; i < 1000; ++i) {
        // Gives each thread its own range: t = 3 and i = 5 make 3005, so together the threads send
        // 0 to 7999 once each.
        int v = t * 1000 + i;
        ASSERT_EQ(q.try_send(v), std::nullopt);
      }
    });
  for (auto& t : ts) t.join();
  std::vector<bool> seen(8000, false);
  while (auto v = q.try_receive()) seen[static_cast<std::size_t>(*v)] = true;
  for (bool s : seen) EXPECT_TRUE(s);
}

TEST(Blocking, RunsOffTheSchedulerAndPropagatesResultAndException) {
  run([]() -> awaitable<void> {
    auto caller = std::this_thread::get_id();
    auto worker = co_await blocking([] { return std::this_thread::get_id(); });
    // A job run inline on the awaiting thread would report the same id.
    EXPECT_NE(caller, worker);
    EXPECT_EQ(co_await blocking([] { return 41 + 1; }), 42);
    bool threw = false;
    try {
      // The job's exception comes out of the co_await in the caller, even though the job ran on
      // another thread.
      co_await blocking([] { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      threw = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(threw);
  }());
}

TEST(Blocking, PoolGrowsBeyondSchedulerThreadsWhenJobsBlock) {
  // 64 jobs that each wait for all the others: they can only finish if the pool
  // gives every one of them a thread of its own.
  run([]() -> awaitable<void> {
    // Being constexpr, it can be read in the nested lambdas without a capture.
    constexpr int kJobs = 64;
    std::atomic<int> arrived{0};
    std::vector<TaskHandle> hs;
    for (int i = 0; i < kJobs; ++i) {
      hs.push_back(spawn("blocker", [](std::atomic<int>& a) -> awaitable<void> {
        co_await blocking([&a] {
          ++a;
          auto deadline = std::chrono::steady_clock::now() + 10s;
          while (a.load() < kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        });
      }(arrived)));
    }
    // The jobs count in arrived by reference, so all are joined before it goes away.
    for (auto& h : hs) co_await h.join();
    EXPECT_EQ(arrived.load(), kJobs);
  }());
}

TEST(WithTimeout, ReturnsValueInTimeAndCancelsLateOperation) {
  run([]() -> awaitable<void> {
    // With a value to return, the result is an optional that is empty on timeout; for the void
    // waits above it simply tests true or false.
    auto fast = co_await with_timeout(1s, []() -> awaitable<int> { co_return 5; }());
    EXPECT_EQ(fast, std::optional<int>(5));
    auto t0 = Clock::now();
    auto slow = co_await with_timeout(30ms, []() -> awaitable<int> {
      co_await sleep_for(1h);
      co_return 1;
    }());
    EXPECT_EQ(slow, std::nullopt);
    // Shows that the hour-long sleep was cancelled and not waited for.
    EXPECT_LT(Clock::now() - t0, 1s);
  }());
}
