#include "module/outbound.hpp"

#include "base/task.hpp"
#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {
WsMessage numbered(int i) { return make_event("worker:gpu_stats", Json{{"nodeId", "n"}, {"i", i}}); }
}  // namespace

TEST(OutboundQueue, FullQueueDropsWithWarningAndKeepsOrder) {
  test::LogCapture logs;
  auto [tx, rx] = OutboundQueue::make();
  for (int i = 0; i < 2048; ++i) tx.offer(numbered(i));
  EXPECT_EQ(logs.count({"WARN", "outbound WS channel full"}), 0u);
  tx.offer(numbered(2048));
  tx.offer(make_event("worker:container_event", Json::object()));
  EXPECT_EQ(logs.count({"WARN", "gpu_zorvane_worker::connection", "outbound WS channel full \u2014 dropping event",
                        "event=worker:gpu_stats", "dropped=1"}),
            1u);
  // Within the warning interval the next drop is only counted.
  EXPECT_EQ(logs.count({"outbound WS channel full", "event=worker:container_event"}), 0u);
  EXPECT_EQ(rx.size(), 2048u);
  block_on([](OutboundReceiver& rx) -> awaitable<void> {
    for (int i = 0; i < 2048; ++i) {
      auto m = co_await rx.receive();
      EXPECT_TRUE(m);
      if (!m) co_return;
      EXPECT_EQ(m->payload["i"], i);
    }
  }(rx));
}

// A flood of drops logs one line per interval, which counts the drops since the
// previous line; each channel keeps its own count.
TEST(OutboundQueue, DropWarningsComeAtMostOncePerIntervalWithTheCountSince) {
  test::LogCapture logs;
  const auto saved = outbound_drop_warning_interval();
  // Long enough that the flood below fits in one interval on a loaded machine.
  outbound_drop_warning_interval() = 2s;
  auto [tx, rx] = OutboundQueue::make(1);
  tx.offer(numbered(0));
  for (int i = 1; i <= 5000; ++i) tx.offer(numbered(i));
  EXPECT_EQ(logs.count({"outbound WS channel full"}), 1u) << logs.text();
  std::this_thread::sleep_for(2100ms);
  tx.offer(numbered(5001));
  EXPECT_EQ(logs.count({"outbound WS channel full"}), 2u) << logs.text();
  // The second line counts the 4999 drops it did not report one by one, and itself.
  EXPECT_EQ(logs.count({"outbound WS channel full", "dropped=5000"}), 1u) << logs.text();

  auto [other, other_rx] = OutboundQueue::make(1);
  other.offer(numbered(0));
  other.offer(numbered(1));
  EXPECT_EQ(logs.count({"outbound WS channel full"}), 3u) << logs.text();
  outbound_drop_warning_interval() = saved;
}

TEST(OutboundQueue, AByteBudgetIsTakenWhollyOrNotAtAllAndComesBackWithItsMessages) {
  auto one = std::make_shared<OutboundByteBudget>(100);
  auto all = std::make_shared<OutboundByteBudget>(150);
  auto a = OutboundByteBudget::take(60, {one, all});
  ASSERT_TRUE(a);
  EXPECT_FALSE(OutboundByteBudget::take(41, {one, all}));
  EXPECT_EQ(one->in_use(), 60u);
  EXPECT_EQ(all->in_use(), 60u);
  // The shared budget refuses: the stream's own share is not kept either.
  auto other = std::make_shared<OutboundByteBudget>(100);
  auto b = OutboundByteBudget::take(80, {other, all});
  ASSERT_TRUE(b);
  EXPECT_FALSE(OutboundByteBudget::take(20, {other, all}));
  EXPECT_EQ(other->in_use(), 80u);
  EXPECT_EQ(all->in_use(), 140u);
  // A message holding its share gives it back once its last copy is gone.
  {
    auto [tx, rx] = OutboundQueue::make();
    WsMessage m = numbered(1);
    m.hold = std::move(a);
    tx.offer(std::move(m));
    EXPECT_EQ(one->in_use(), 60u);
    auto taken = rx.try_receive();
    ASSERT_TRUE(taken);
    EXPECT_EQ(one->in_use(), 60u);
  }
  EXPECT_EQ(one->in_use(), 0u);
  EXPECT_EQ(all->in_use(), 80u);
  EXPECT_FALSE(OutboundByteBudget::take(101, {one}));
}

TEST(OutboundQueue, ClosedQueueDropsSilently) {
  test::LogCapture logs;
  auto [tx, rx] = OutboundQueue::make(4);
  { auto gone = std::move(rx); }  // the session ended: the receiver is dropped
  WsMessage m = numbered(1);
  EXPECT_EQ(tx.try_send(m), SendError::Closed);
  tx.offer(numbered(2));
  EXPECT_EQ(logs.text(), "");
  // A sender that belongs to no queue behaves like a closed one.
  OutboundSender none;
  EXPECT_EQ(none.try_send(m), SendError::Closed);
}

TEST(OutboundQueue, LastSenderGoneEndsTheReceiverAfterDraining) {
  block_on([]() -> awaitable<void> {
    auto [tx, rx] = OutboundQueue::make(8);
    auto copy = std::optional<OutboundSender>(tx);
    tx.offer(numbered(1));
    { auto moved = std::move(tx); }
    copy->offer(numbered(2));
    copy.reset();
    auto a = co_await rx.receive();
    auto b = co_await rx.receive();
    auto end = co_await with_timeout(2s, rx.receive());
    EXPECT_TRUE(a && b);
    EXPECT_TRUE(end.has_value());  // did not hang
    if (end) {
      EXPECT_FALSE(end->has_value());
    }
  }());
}

TEST(OutboundQueue, BoundedSendWaitsForRoomUntilDeadline) {
  block_on([]() -> awaitable<void> {
    auto [tx, rx] = OutboundQueue::make(1);
    tx.offer(numbered(0));
    WsMessage m = numbered(1);
    auto t0 = Clock::now();
    auto r = co_await tx.send_until(m, Clock::now() + 150ms);
    EXPECT_EQ(r, SendError::TimedOut);
    EXPECT_GE(Clock::now() - t0, 140ms);
    EXPECT_EQ(m.payload["i"], 1);  // handed back
    // Room made while waiting lets the send through.
    auto drainer = spawn("drain", [](OutboundReceiver& rx) -> awaitable<void> {
      co_await sleep_for(50ms);
      co_await rx.receive();
    }(rx));
    r = co_await tx.send_until(m, Clock::now() + 2s);
    EXPECT_FALSE(r.has_value());
    co_await drainer.join();
  }());
}

TEST(OutboundQueue, HandoverCompleteLeavesAbortedOutWhenUnknown) {
  auto [tx, rx] = OutboundQueue::make(4);
  emit_handover_complete_event(tx, HandoverCompletion{"node-1", "gen-3", std::nullopt, 2});
  emit_handover_complete_event(tx, HandoverCompletion{"node-1", "gen-4", true, 0});
  block_on([](OutboundReceiver& rx) -> awaitable<void> {
    auto a = co_await rx.receive();
    auto b = co_await rx.receive();
    EXPECT_EQ(a->type, "worker:handover_complete");
    EXPECT_EQ(a->payload.dump(), R"({"nodeId":"node-1","generation":"gen-3","systemdBarrierFailures":2})");
    EXPECT_EQ(b->payload.dump(),
              R"({"nodeId":"node-1","generation":"gen-4","aborted":true,"systemdBarrierFailures":0})");
    EXPECT_FALSE(a->request_id.has_value());
  }(rx));
}
