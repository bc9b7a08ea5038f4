/*
 * Checks the locks that let one writer at a time work on a model target. A registry maps a
 * target's key to a lock; acquire only gives a handle, and the lock is taken by awaiting lock() or
 * by try_lock(), each of which yields a guard that releases it. The queue tests hold the lock,
 * spawn waiters with short sleeps between them to fix their order, release it and compare the
 * order noted in Arrivals. Others cover which targets share a lock, when entries are forgotten,
 * aborted waiters and a poisoned registry.
 */
#include "cache/locks/target_lock.hpp"

#include "base/sync.hpp"
#include "base/task.hpp"
#include "support/co_test.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace gpuz::cache {
namespace {

using namespace std::chrono_literals;

// The order in which tasks got a lock, filled from several scheduler threads.
struct Arrivals {
  // Guards order, which is reached only through the two methods below.
  std::mutex m;
  std::vector<std::string> order;
  void add(std::string who) {
    std::lock_guard lk(m);
    order.push_back(std::move(who));
  }
  // Returns a copy made under the mutex, so the caller can compare it while tasks are still
  // adding.
  std::vector<std::string> snapshot() {
    std::lock_guard lk(m);
    return order;
  }
};

// The handle and the name are taken by value and live in the coroutine's frame, but arrivals is a
// reference and must outlive the task, so the tests join their waiters before it goes out of
// scope. The note is made while the guard is held, so the noted order is the order of the lock.
// The guard ends with the coroutine and lets the next waiter in.
awaitable<void> take_and_note(ModelTargetLock lock, std::string who, Arrivals& arrivals) {
  auto guard = co_await lock.lock();
  arrivals.add(std::move(who));
}

// Counts what the map holds, including entries whose lock nobody uses any more.
std::size_t entry_count(ModelTargetLockRegistry& registry) {
  std::size_t n = 0;
  registry.with_entries([&](const auto& entries) { n = entries.size(); });
  return n;
}

TEST(ModelTargetLocks, KeyIsKindWordNulAndTheNameAsGiven) {
  // The length is given because a plain C string would end at the NUL: 7 for "primary" + 1 + 5 for
  // "org/a" = 13. The second key has 6 + 1 + 6 = 13, with the capitals and the trailing blank
  // kept.
  EXPECT_EQ(model_target_key({"org/a", ModelTargetKind::Primary}), std::string("primary\0org/a", 13));
  EXPECT_EQ(model_target_key({"Org/A ", ModelTargetKind::Shared}), std::string("shared\0Org/A ", 13));
}

CO_TEST(ModelTargetLocks, OneTargetIsHeldByOneWriterAtATimeInArrivalOrder) {
  ModelTargetLockRegistry registry;
  auto first = registry.acquire({"org/a", ModelTargetKind::Primary});
  CO_ASSERT_TRUE(first.ok());
  auto held = co_await first->lock();

  Arrivals arrivals;
  std::vector<TaskHandle> waiters;
  for (std::string who : {"b", "c", "d"}) {
    auto again = registry.acquire({"org/a", ModelTargetKind::Primary});
    CO_ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->same_lock_as(*first));
    waiters.push_back(spawn("waiter-" + who, take_and_note(*again, who, arrivals)));
    // Each waiter queues before the next one starts.
    co_await sleep_for(20ms);
  }
  EXPECT_TRUE(arrivals.snapshot().empty());
  // try_lock does not queue: with the lock held it gives an empty result at once.
  EXPECT_FALSE(first->try_lock().has_value());

  // One release is enough for all three, since each waiter passes the lock on when its coroutine
  // ends.
  held.release();
  for (auto& w : waiters) co_await w.join();
  EXPECT_EQ(arrivals.snapshot(), (std::vector<std::string>{"b", "c", "d"}));
  // Everyone has gone: the lock is free again, try_lock takes it.
  auto again = first->try_lock();
  EXPECT_TRUE(again.has_value());
}

// A lock of its own serves its waiters in arrival order like a target's lock, and
// shares nothing with the registry or with another such lock.
CO_TEST(ModelTargetLocks, AStandaloneLockQueuesInArrivalOrderOnItsOwn) {
  auto lock = ModelTargetLock::standalone();
  auto other = ModelTargetLock::standalone();
  EXPECT_FALSE(lock.same_lock_as(other));
  auto held = co_await lock.lock();
  // Another standalone lock is free while this one is held. The guard is a temporary and lets go
  // at the end of the statement.
  EXPECT_TRUE(other.try_lock().has_value());
  // This is the registry shared by the process, so the test checks only that its lock is a
  // different one and does not take it.
  auto registered = model_target_locks().acquire({"org/a", ModelTargetKind::Primary});
  CO_ASSERT_TRUE(registered.ok());
  EXPECT_FALSE(registered->same_lock_as(lock));

  Arrivals arrivals;
  std::vector<TaskHandle> waiters;
  for (std::string who : {"first", "second", "third"}) {
    waiters.push_back(spawn("waiter-" + who, take_and_note(lock, who, arrivals)));
    co_await sleep_for(20ms);
  }
  EXPECT_TRUE(arrivals.snapshot().empty());
  held.release();
  for (auto& w : waiters) co_await w.join();
  EXPECT_EQ(arrivals.snapshot(), (std::vector<std::string>{"first", "second", "third"}));
}

CO_TEST(ModelTargetLocks, KindsAndNamesAreIndependentTargets) {
  ModelTargetLockRegistry registry;
  // The targets differ from the first only in kind, in case or in a trailing blank.
  std::vector<ModelTarget> targets = {{"org/a", ModelTargetKind::Primary},
                                      {"org/a", ModelTargetKind::Shared},
                                      {"Org/a", ModelTargetKind::Primary},
                                      {"org/a ", ModelTargetKind::Primary}};
  std::vector<ModelTargetGuard> guards;
  for (const auto& t : targets) {
    auto lock = registry.acquire(t);
    CO_ASSERT_TRUE(lock.ok());
    auto g = lock->try_lock();
    EXPECT_TRUE(g.has_value()) << model_target_key(t).size();
    // The guards are kept until the end, so all four locks are held together; two targets sharing
    // a lock would make the later try_lock fail. The test for a value is needed because
    // EXPECT_TRUE does not stop the test.
    if (g) guards.push_back(std::move(*g));
  }
  EXPECT_EQ(guards.size(), targets.size());
}

TEST(ModelTargetLocks, ALockNobodyHoldsIsForgottenAtTheNextAcquisition) {
  ModelTargetLockRegistry registry;
  {
    auto a = registry.acquire({"org/a", ModelTargetKind::Primary});
    ASSERT_TRUE(a.ok());
    auto g = a->try_lock();
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(entry_count(registry), 1u);
  }
  // Handle and guard are gone; the dead entry stays until any acquisition.
  EXPECT_EQ(entry_count(registry), 1u);
  auto b = registry.acquire({"org/b", ModelTargetKind::Shared});
  ASSERT_TRUE(b.ok());
  // Still one entry: the acquisition dropped the dead org/a and added org/b.
  EXPECT_EQ(entry_count(registry), 1u);

  // A guard alone keeps its lock alive, and the target's next handle is that lock.
  auto c = registry.acquire({"org/c", ModelTargetKind::Primary});
  ASSERT_TRUE(c.ok());
  auto c_guard = c->try_lock();
  ASSERT_TRUE(c_guard.has_value());
  c = registry.acquire({"org/other", ModelTargetKind::Primary});  // drops c's handle
  // This acquisition also clears out dead entries, at a moment when only c_guard still refers to
  // org/c. Were the entry dropped, a new lock would be made and the try_lock below would wrongly
  // succeed.
  auto c_again = registry.acquire({"org/c", ModelTargetKind::Primary});
  ASSERT_TRUE(c_again.ok());
  EXPECT_FALSE(c_again->try_lock().has_value());
  c_guard.reset();
  auto free_now = c_again->try_lock();
  EXPECT_TRUE(free_now.has_value());
}

CO_TEST(ModelTargetLocks, AnAbandonedWaitLeavesTheQueue) {
  ModelTargetLockRegistry registry;
  auto lock = registry.acquire({"org/a", ModelTargetKind::Primary});
  CO_ASSERT_TRUE(lock.ok());
  auto held = co_await lock->lock();

  Arrivals arrivals;
  // The quitter queues first, so the lock would go to it if its place outlived the abort.
  auto quitter = spawn("quitter", take_and_note(*lock, "quitter", arrivals));
  co_await sleep_for(20ms);
  auto patient = spawn("patient", take_and_note(*lock, "patient", arrivals));
  co_await sleep_for(20ms);
  // The abort has to be finished before the release, so that this test covers a waiter that leaves
  // while still queued; the next test covers the race.
  co_await abort_and_join(quitter);

  held.release();
  co_await patient.join();
  EXPECT_EQ(arrivals.snapshot(), (std::vector<std::string>{"patient"}));
  EXPECT_TRUE(lock->try_lock().has_value());
}

CO_TEST(ModelTargetLocks, AWaiterAbortedAsTheLockReachesItPassesItOn) {
  ModelTargetLockRegistry registry;
  auto lock = registry.acquire({"org/a", ModelTargetKind::Primary});
  CO_ASSERT_TRUE(lock.ok());
  // Many rounds of release racing an abort: the lock must always end up free or
  // with the next waiter, never lost.
  for (int round = 0; round < 50; ++round) {
    auto held = co_await lock->lock();
    Arrivals arrivals;
    auto racer = spawn("racer", take_and_note(*lock, "racer", arrivals));
    auto next = spawn("next", take_and_note(*lock, "next", arrivals));
    // Gives both tasks time to queue, the racer ahead of next.
    co_await sleep_for(2ms);
    held.release();
    racer.abort();
    co_await racer.join();
    co_await next.join();
    auto order = arrivals.snapshot();
    // Both outcomes are allowed: "racer", "next" if the racer got the lock before the abort took
    // effect, or "next" alone. If the lock were lost with the racer, the join of next would not
    // return.
    CO_ASSERT_TRUE(!order.empty() && order.back() == "next");
    CO_ASSERT_TRUE(lock->try_lock().has_value());
  }
}

TEST(ModelTargetLocks, APoisonedRegistryRefusesEveryAcquisitionForGood) {
  ModelTargetLockRegistry registry;
  // The callback runs with the registry locked, so its exception poisons the registry and still
  // reaches the caller.
  EXPECT_THROW(registry.with_entries([](const auto&) { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  // The second round shows that a refusal does not clear the poison.
  for (int i = 0; i < 2; ++i) {
    auto r = registry.acquire({"org/a", ModelTargetKind::Primary});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "model target lock registry is unavailable");
  }
  EXPECT_EQ(entry_count(registry), 0u);
}

}  // namespace
}  // namespace gpuz::cache
