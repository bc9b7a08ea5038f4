#include "traffic/gate.hpp"
#include "support/co_test.hpp"

#include "base/task.hpp"
#include "workloads/engine_routes.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using namespace gpuz;
using namespace gpuz::traffic;
using namespace std::chrono_literals;

using gpuz::test::finishes;

namespace {

// A gate over a route table of its own, woken when that table empties, as the
// process-wide pair is.
struct GateRig {
  GateRig() { routes.set_on_emptied([this] { gate.wake(); }); }
  EngineRouteTable routes;
  InferenceTrafficGate gate{[this] { return routes.count(); }};
};

void poison(EngineRouteTable& t) {
  EXPECT_THROW(t.modify([](EngineRouteTable::Routes&) { throw std::runtime_error("writer failed"); }),
               std::runtime_error);
}

// Waits up to 5 s for the task to finish.

// A task that waits at the gate and stores what it was allowed.
struct Waiter {
  Waiter(InferenceTrafficGate& gate) {
    task = spawn("transfer", [](InferenceTrafficGate& g, std::optional<std::optional<std::uint64_t>>& out) -> awaitable<void> {
      out.emplace(co_await g.await_allowance());
    }(gate, result));
  }
  ~Waiter() {
    task.abort();
    block_on(task.join());
  }
  // Still waiting after a while in which it could have run many times over.
  bool still_paused() {
    std::this_thread::sleep_for(50ms);
    return !task.finished();
  }
  std::optional<std::optional<std::uint64_t>> result;
  TaskHandle task;
};

}  // namespace

TEST(InferenceGate, Decisions) {
  const auto U = TransferAllowance::unrestricted();
  const auto P = TransferAllowance::paused();
  const auto L = [](std::uint64_t r) { return TransferAllowance::limited(r); };
  struct Case {
    const char* name;
    unsigned streams;
    std::optional<std::pair<bool, std::uint64_t>> pressure;  // none: never sent
    bool connection_ended;                                     // configured cleared afterwards
    int routes;                                                // -1: poisoned table
    TransferAllowance want;
  } cases[] = {
      {"nothing at all", 0, {}, false, 0, U},
      {"one engine, no pressure yet", 0, {}, false, 1, P},
      {"poisoned routes, no pressure yet", 0, {}, false, -1, P},
      {"engine, pressure inactive", 0, std::pair{false, 0}, false, 1, U},
      {"poisoned routes, pressure inactive", 0, std::pair{false, 0}, false, -1, U},
      {"throttled", 0, std::pair{true, 1048576}, false, 0, L(1048576)},
      {"strict", 0, std::pair{true, 0}, false, 0, P},
      {"one stream, no pressure", 1, {}, false, 0, P},
      {"one stream, floor", 1, std::pair{false, 524288}, false, 0, L(524288)},
      {"connection ended with an engine, floor 0", 0, std::pair{false, 0}, true, 1, P},
      {"connection ended with an engine, floor kept", 0, std::pair{false, 4096}, true, 1, L(4096)},
      {"connection ended, no engine", 0, std::pair{false, 0}, true, 0, U},
  };
  for (const auto& c : cases) {
    GateRig rig;
    for (int i = 0; i < c.routes; ++i) rig.routes.record(static_cast<std::uint16_t>(8000 + i), "w", "127.0.0.1");
    if (c.routes < 0) poison(rig.routes);
    for (unsigned i = 0; i < c.streams; ++i) rig.gate.begin_stream();
    if (c.pressure) rig.gate.set_pressure(c.pressure->first, c.pressure->second);
    if (c.connection_ended) rig.gate.clear_configured();
    EXPECT_EQ(rig.gate.current(), c.want) << c.name;
  }
}

TEST(InferenceGate, StreamCountNeverGoesBelowZero) {
  GateRig rig;
  rig.gate.release_stream();
  EXPECT_EQ(rig.gate.active_streams(), 0u);
  rig.gate.begin_stream();
  rig.gate.begin_stream();
  rig.gate.release_stream();
  EXPECT_EQ(rig.gate.active_streams(), 1u);
}

TEST(InferenceGate, PausedTransferWakesOnPressureUpdate) {
  GateRig rig;
  rig.routes.record(8000, "w", "127.0.0.1");
  Waiter w(rig.gate);
  EXPECT_TRUE(w.still_paused());
  rig.gate.set_pressure(true, 1048576);
  ASSERT_TRUE(finishes(w.task));
  EXPECT_EQ(*w.result, std::optional<std::uint64_t>(1048576));
}

TEST(InferenceGate, PausedTransferWakesWhenTheLastStreamEnds) {
  GateRig rig;
  rig.gate.set_pressure(false, 0);
  rig.gate.begin_stream();
  rig.gate.begin_stream();
  Waiter a(rig.gate), b(rig.gate);
  rig.gate.release_stream();
  EXPECT_TRUE(a.still_paused());
  rig.gate.release_stream();
  ASSERT_TRUE(finishes(a.task));
  ASSERT_TRUE(finishes(b.task));
  EXPECT_EQ(*a.result, std::nullopt);
}

TEST(InferenceGate, PausedTransferWakesWhenTheLastRouteGoes) {
  GateRig rig;
  rig.routes.record(8000, "w1", "127.0.0.1");
  rig.routes.record(8001, "w2", "127.0.0.1");
  Waiter w(rig.gate);
  rig.routes.forget_workload("w1");
  EXPECT_TRUE(w.still_paused());  // one engine is still routed
  rig.routes.forget_workload("w2");
  ASSERT_TRUE(finishes(w.task));
  EXPECT_EQ(*w.result, std::nullopt);
}

TEST(InferenceGate, ConnectionEndWakesWaitersThatStayPausedWhileStillBusy) {
  GateRig rig;
  rig.gate.set_pressure(true, 0);
  Waiter w(rig.gate);
  rig.gate.clear_configured();
  EXPECT_TRUE(w.still_paused());  // inference is still marked active
  rig.gate.set_pressure(false, 0);
  ASSERT_TRUE(finishes(w.task));
}

TEST(InferenceGate, ManyWaitersAndRacingUpdatesLoseNoWakeUp) {
  for (int round = 0; round < 20; ++round) {
    GateRig rig;
    rig.gate.set_pressure(true, 0);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 8; ++i) waiters.push_back(std::make_unique<Waiter>(rig.gate));
    rig.gate.set_pressure(false, 0);
    for (auto& w : waiters) ASSERT_TRUE(finishes(w->task)) << round;
  }
}

TEST(EngineRoutes, RecordReplaceForgetAndPoison) {
  EngineRouteTable t;
  int emptied = 0;
  t.set_on_emptied([&] { ++emptied; });
  t.record(8000, "w1", "127.0.0.1");
  t.record(8001, "w1", "127.0.0.1");
  t.record(8002, "w2", "10.0.0.2");
  t.record(8002, "w3", "10.0.0.3");  // replaces the port's entry
  EXPECT_EQ(t.count(), 3u);
  t.forget_workload("w1");  // both ports of the workload
  EXPECT_EQ(t.count(), 1u);
  t.forget_workload("w2");  // no longer on any port
  t.forget_workload("W3");  // byte-for-byte comparison
  EXPECT_EQ(t.count(), 1u);
  EXPECT_EQ(emptied, 0);
  t.forget_workload("w3");
  EXPECT_EQ(t.count(), 0u);
  EXPECT_EQ(emptied, 1);
  t.forget_workload("w3");  // already empty: nothing became empty
  EXPECT_EQ(emptied, 1);

  poison(t);
  EXPECT_EQ(t.count(), std::nullopt);
  t.record(8000, "w1", "127.0.0.1");  // ignored
  EXPECT_EQ(t.count(), std::nullopt);
}
