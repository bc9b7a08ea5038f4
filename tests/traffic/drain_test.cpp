#include "traffic/drain.hpp"
#include "support/co_test.hpp"
#include "traffic/gate.hpp"
#include "traffic/stream_guard.hpp"

#include "base/task.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>
#include <thread>

using namespace gpuz;
using namespace gpuz::traffic;
using namespace std::chrono_literals;

using gpuz::test::finishes;

namespace {


TaskHandle drain_waiter(GatewayDrainState& d) {
  return spawn("drain-wait", [](GatewayDrainState& s) -> awaitable<void> { co_await s.wait_drained(); }(d));
}

BodySource frames(std::deque<std::optional<BodyFrame>> list, bool fail_at_end = false) {
  auto q = std::make_shared<std::deque<std::optional<BodyFrame>>>(std::move(list));
  return [q, fail_at_end]() -> awaitable<std::optional<BodyFrame>> {
    if (q->empty()) {
      if (fail_at_end) throw std::runtime_error("engine went away");
      co_return std::nullopt;
    }
    auto f = std::move(q->front());
    q->pop_front();
    co_return f;
  };
}

}  // namespace

TEST(GatewayDrain, ClosedIntakeRefusesWithoutCounting) {
  GatewayDrainState d;
  EXPECT_TRUE(d.begin_stream());
  d.close_intake();
  EXPECT_FALSE(d.begin_stream());
  EXPECT_EQ(d.streams(), 1u);
  d.reopen_intake();
  EXPECT_TRUE(d.begin_stream());
  EXPECT_EQ(d.streams(), 2u);
  d.release_stream();
  d.release_stream();
  d.release_stream();  // without a matching begin
  EXPECT_EQ(d.streams(), 0u);
}

TEST(GatewayDrain, PoisonedStateRefusesAdmission) {
  GatewayDrainState d;
  EXPECT_THROW(d.with_lock([](GatewayDrainState::State&) -> int { throw std::runtime_error("holder failed"); }),
               std::runtime_error);
  EXPECT_FALSE(d.begin_stream());
  d.release_stream();  // still usable for ending streams
  EXPECT_EQ(d.streams(), 0u);
}

TEST(GatewayDrain, WakeUpComesWithTheLastStreamAndIsKeptForALateWaiter) {
  {
    GatewayDrainState d;
    d.begin_stream();
    d.begin_stream();
    d.close_intake();
    TaskHandle w = drain_waiter(d);
    d.release_stream();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(w.finished());
    d.release_stream();
    EXPECT_TRUE(finishes(w));
  }
  {
    GatewayDrainState d;
    d.begin_stream();
    d.begin_stream();
    d.close_intake();
    d.release_stream();
    d.release_stream();  // nobody waits yet
    EXPECT_TRUE(finishes(drain_waiter(d)));
  }
  {
    GatewayDrainState d;
    d.close_intake();  // nothing open: drained at once
    EXPECT_TRUE(finishes(drain_waiter(d)));
  }
}

TEST(InferenceStreamGuard, PassesDataAndEndsTheStreamOnceHoweverTheBodyEnds) {
  struct Case {
    const char* name;
    bool fail;
    bool abandon;
  } cases[] = {{"finished", false, false}, {"failed", true, false}, {"abandoned", false, true}};
  for (const auto& c : cases) {
    int ended = 0;
    std::vector<std::string> got;
    auto run = [&]() -> awaitable<void> {
      InferenceStreamGuard guard(
          frames({BodyFrame{"a"}, BodyFrame{std::nullopt}, BodyFrame{""}, BodyFrame{"b"}}, c.fail),
          [&] { ++ended; });
      InferenceStreamGuard moved(std::move(guard));  // the moved-from guard ends nothing
      for (;;) {
        auto chunk = co_await moved.next_chunk();
        if (!chunk) break;
        got.push_back(*chunk);
        if (c.abandon && got.size() == 1) co_return;
      }
    };
    if (c.fail) {
      EXPECT_THROW(block_on(run()), std::runtime_error) << c.name;
    } else {
      block_on(run());
    }
    EXPECT_EQ(ended, 1) << c.name;
    if (!c.abandon) {
      EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b"})) << c.name;
    }
  }
}

TEST(InferenceStreamGuard, EndsTheStreamOnTheGateAndTheDrainState) {
  InferenceTrafficGate& gate = inference_traffic_gate();
  GatewayDrainState& drain = gateway_drain_state();
  std::uint32_t streams_before = gate.active_streams();
  std::uint64_t drain_before = drain.streams();
  ASSERT_TRUE(begin_drain_stream());
  begin_inference_stream();
  {
    InferenceStreamGuard guard(frames({}));
    EXPECT_EQ(gate.active_streams(), streams_before + 1);
    EXPECT_EQ(drain.streams(), drain_before + 1);
  }
  EXPECT_EQ(gate.active_streams(), streams_before);
  EXPECT_EQ(drain.streams(), drain_before);
}
