/*
 * Checks when a TransferPacer lets chunks go: spaced by the lower of its own limit and the gate's
 * floor, and held back while the gate is closed. PacerRig joins a route table, the gate that reads
 * its count, and a ManualClock. Slot times compare exactly because the clock notes the deadline of
 * a sleep instead of waiting for it. Pauses at the gate are different: they run in spawned tasks
 * and real time, and end when a test changes the pressure, the streams or the routes.
 */
#include "traffic/pacer.hpp"

#include "base/task.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "workloads/engine_routes.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace gpuz;
using namespace gpuz::traffic;
using namespace std::chrono_literals;

namespace {

// A clock that stands still unless the test moves it; a sleep only records when
// the chunk was let go.
struct ManualClock {
  Clock::time_point start = Clock::time_point{} + 1000h;
  Clock::time_point now = start;
  std::vector<Clock::duration> released;  // relative to `start`, one per paced chunk

  PacerClock clock() {
    // Both callbacks hold `this`, so the ManualClock must stay in place and outlive the pacer; the
    // tests declare the pacer after the rig for that.
    return PacerClock{[this] { return now; },
                      [this](Clock::time_point t) -> awaitable<void> {
                        std::lock_guard lk(m);
                        last_sleep = t;
                        co_return;
                      }};
  }
  // Paces one chunk and records when it could go.
  void pace(TransferPacer& p, std::uint64_t bytes) {
    {
      // Forgets the previous chunk's deadline, which a chunk that goes without sleeping would
      // otherwise report as its own. The lock ends before block_on, since the sleep callback takes
      // the same mutex.
      std::lock_guard lk(m);
      last_sleep.reset();
    }
    block_on(p.pace(bytes));
    std::lock_guard lk(m);
    // A deadline already past counts as now. With `now` still at start, a second 1000-byte chunk
    // at 1000 B/s sleeps until start + 1s and is recorded as 1s.
    released.push_back(std::max(now, last_sleep.value_or(now)) - start);
  }
  std::mutex m;  // sleeps may come from tasks on other threads
  std::optional<Clock::time_point> last_sleep;
};

struct PacerRig {
  // The gate reads the route count through a callback and is not told when it drops to zero, so
  // the table has to wake the waiters itself. The "route removed" case depends on this.
  PacerRig() { routes.set_on_emptied([this] { gate.wake(); }); }
  EngineRouteTable routes;
  InferenceTrafficGate gate{[this] { return routes.count(); }};
  ManualClock clock;
};

Clock::duration secs(double s) { return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); }

}  // namespace

// The first chunk goes at once and its size delays the next one: with a floor of 1000 B/s, a
// 250-byte chunk puts the second at 0.25s. `now` stays put here, so the delays add up in the
// deadlines alone.
TEST(TransferPacer, SlotsFollowTheLowerRate) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> gate_floor;  // pressure active with this floor
    std::vector<std::uint64_t> chunks;
    std::vector<double> want_seconds;
  } cases[] = {
      {"unrestricted, no limit", std::nullopt, std::nullopt, {1 << 20, 1 << 20, 1 << 20}, {0, 0, 0}},
      {"limit 0 is no limit", 0, std::nullopt, {1000, 1000}, {0, 0}},
      {"limit 1000 B/s", 1000, std::nullopt, {1000, 1000, 1000}, {0, 1, 2}},
      {"gate floor under the limit", 1 << 20, 512 << 10, {512 << 10, 512 << 10}, {0, 1}},
      {"limit under the gate floor", 1000, 1 << 20, {500, 500, 500}, {0, 0.5, 1}},
      {"gate floor alone", std::nullopt, 1000, {250, 1000}, {0, 0.25}},
  };
  for (const auto& c : cases) {
    // A fresh rig for each case, because released times and reserved slots would carry over.
    PacerRig rig;
    if (c.gate_floor) rig.gate.set_pressure(true, *c.gate_floor);
    TransferPacer pacer(c.limit, rig.gate, rig.clock.clock());
    for (auto bytes : c.chunks) rig.clock.pace(pacer, bytes);
    ASSERT_EQ(rig.clock.released.size(), c.want_seconds.size()) << c.name;
    for (std::size_t i = 0; i < c.want_seconds.size(); ++i) {
      EXPECT_EQ(rig.clock.released[i], secs(c.want_seconds[i])) << c.name << " chunk " << i;
    }
  }
}

// The first chunk's slot ends at 1s, and the clock then jumps to 10s. The nine idle seconds are
// not saved up: the second chunk goes at 10s and the third still waits until 11s.
TEST(TransferPacer, IdleTimeEarnsNoCredit) {
  PacerRig rig;
  TransferPacer pacer(1000, rig.gate, rig.clock.clock());
  rig.clock.pace(pacer, 1000);
  rig.clock.now += 10s;
  rig.clock.pace(pacer, 1000);  // goes at once
  rig.clock.pace(pacer, 1000);  // waits its full slot
  EXPECT_EQ(rig.clock.released, (std::vector<Clock::duration>{secs(0), secs(10), secs(11)}));
}

// The gate closes for a routed engine without word on pressure, or for an open stream. Whatever
// reopens it has to wake a chunk that is already waiting.
TEST(TransferPacer, PausedChunkGoesWhenTheGateReopens) {
  struct Case {
    const char* name;
    std::function<void(PacerRig&)> pause;
    std::function<void(PacerRig&)> release;
  } cases[] = {
      {"pressure update", [](PacerRig& r) { r.routes.record(8000, "w", "127.0.0.1"); },
       [](PacerRig& r) { r.gate.set_pressure(false, 0); }},
      {"last stream ends", [](PacerRig& r) { r.gate.begin_stream(); }, [](PacerRig& r) { r.gate.release_stream(); }},
      {"route removed", [](PacerRig& r) { r.routes.record(8000, "w", "127.0.0.1"); },
       [](PacerRig& r) { r.routes.forget_workload("w"); }},
  };
  for (const auto& c : cases) {
    PacerRig rig;
    c.pause(rig);
    TransferPacer pacer(1000, rig.gate, rig.clock.clock());
    // The pacer is a parameter and not a capture: the coroutine frame keeps its parameters, while
    // the lambda object is gone once this statement ends.
    TaskHandle chunk = spawn("chunk", [](TransferPacer& p) -> awaitable<void> { co_await p.pace(1000); }(pacer));
    // Real time, for the task to reach the gate; ManualClock has no say in that wait.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(chunk.finished()) << c.name;
    c.release(rig);
    test::eventually([&] { return chunk.finished(); });
    EXPECT_TRUE(chunk.finished()) << c.name;
    // Ends a chunk that is still stuck, so that join returns and no task outlives the pacer and
    // rig it refers to.
    chunk.abort();
    block_on(chunk.join());
  }
}

TEST(TransferPacer, AnOperationPausedForInferenceSaysSoOnceAndAgainWhenItResumes) {
  test::LogCapture logs;
  PacerRig rig;
  // An engine is routed and the controller has said nothing about pressure.
  rig.routes.record(8000, "w", "127.0.0.1");
  TransferPacer pacer(1000, rig.gate, rig.clock.clock());
  pacer.set_operation("op-7");
  auto paced = [](TransferPacer& p) -> awaitable<void> {
    for (int i = 0; i < 3; ++i) co_await p.pace(10);
  };
  TaskHandle first = spawn("chunks", paced(pacer));
  TaskHandle second = spawn("chunks", paced(pacer));
  // Polls for up to five seconds, as the log line comes from a spawned task.
  for (int i = 0; i < 1000 && logs.count({"staging paused for inference traffic", "op-7"}) == 0; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(logs.count({"staging paused for inference traffic", "op-7",
                        "a local engine is routed and the controller has sent no inference pressure yet"}),
            1u)
      << logs.text();
  EXPECT_EQ(logs.count({"staging resumed"}), 0u);
  rig.routes.forget_workload("w");
  test::eventually([&] { return first.finished() && second.finished(); });
  EXPECT_TRUE(first.finished() && second.finished());
  // Both tasks paused, later chunks went freely, and another pause of the same
  // operation is not said again.
  rig.routes.record(8000, "w", "127.0.0.1");
  TaskHandle third = spawn("chunks", paced(pacer));
  // Lets the third task run into the closed gate before it reopens, so that the counts below cover
  // a second pause.
  std::this_thread::sleep_for(20ms);
  rig.routes.forget_workload("w");
  test::eventually([&] { return third.finished(); });
  EXPECT_EQ(logs.count({"staging paused for inference traffic"}), 1u) << logs.text();
  EXPECT_EQ(logs.count({"staging resumed after the inference traffic pause", "op-7"}), 1u) << logs.text();
  for (auto* t : {&first, &second, &third}) {
    t->abort();
    block_on(t->join());
  }
}

TEST(TransferPacer, ConcurrentChunksTakeConsecutiveSlots) {
  PacerRig rig;
  TransferPacer pacer(1000, rig.gate, rig.clock.clock());
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(spawn("chunk", [](TransferPacer& p) -> awaitable<void> { co_await p.pace(100); }(pacer)));
  }
  // All ten slots must be reserved before the last chunk is paced. Which task took which slot does
  // not matter, as their sum is what is checked.
  for (auto& t : tasks) block_on(t.join());
  // Ten 100-byte chunks at 1000 B/s reserve one second; the eleventh starts after it.
  rig.clock.pace(pacer, 100);
  EXPECT_EQ(rig.clock.released.back(), secs(1));
}
