#include "connection/outbound_writer.hpp"

#include "base/task.hpp"
#include "support/log_capture.hpp"
#include "support/memory_socket.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;

TEST(OutboundWriter, PingsEveryPeriodAndSendsQueuedMessagesInOrder) {
  test::LogCapture logs;
  auto sock = std::make_shared<test::MemorySocket>();
  auto [tx, rx] = OutboundQueue::make(16);
  for (int i = 0; i < 3; ++i) tx.offer(WsMessage{"worker:e", std::nullopt, Json{{"i", i}}, 7});
  auto t0 = Clock::now();
  auto writer = spawn("writer", run_outbound_writer(sock, std::move(rx), 100ms));
  block_on([](TaskHandle w) -> awaitable<void> {
    co_await sleep_for(350ms);
    co_await abort_and_join(w);
  }(writer));
  auto sent = sock->sent();
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ(sent[0].text, R"({"type":"worker:e","payload":{"i":0},"timestamp":7})");
  EXPECT_EQ(sent[2].text, R"({"type":"worker:e","payload":{"i":2},"timestamp":7})");
  std::vector<Clock::duration> pings;
  for (auto& s : sent)
    if (s.ping) pings.push_back(s.at - t0);
  // A loaded machine may wake the writer late, never early, and a late ping is
  // not made up: the n-th ping comes n periods after the start at the earliest.
  ASSERT_GE(pings.size(), 1u);
  ASSERT_LE(pings.size(), 3u);
  for (std::size_t i = 0; i < pings.size(); ++i) EXPECT_GE(pings[i], static_cast<int>(i + 1) * 100ms);
  EXPECT_EQ(logs.count({"WARN"}), 0u);
}

TEST(OutboundWriter, StalledWriteEndsTheWriterAfterThreePeriods) {
  test::LogCapture logs;
  auto sock = std::make_shared<test::MemorySocket>();
  sock->stall();
  auto [tx, rx] = OutboundQueue::make(16);
  tx.offer(make_event("worker:e", Json::object()));
  auto t0 = Clock::now();
  auto writer = spawn("writer", run_outbound_writer(sock, std::move(rx), 100ms));
  bool ended = block_on(with_timeout(2s, writer.join()));
  EXPECT_TRUE(ended);
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 900ms);
  EXPECT_EQ(logs.count({"WARN", "controller WebSocket write failed or timed out; reconnecting"}), 1u);
  sock->release_stall();
}

TEST(OutboundWriter, FailedWriteWarnsAndEnds) {
  test::LogCapture logs;
  auto sock = std::make_shared<test::MemorySocket>();
  sock->fail_sends("broken pipe");
  auto [tx, rx] = OutboundQueue::make(16);
  tx.offer(make_event("worker:e", Json::object()));
  auto writer = spawn("writer", run_outbound_writer(sock, std::move(rx), 10s));
  EXPECT_TRUE(block_on(with_timeout(2s, writer.join())));
  EXPECT_EQ(logs.count({"WARN", "write failed or timed out", "error=broken pipe"}), 1u);
}

TEST(OutboundWriter, EndsQuietlyWhenEverySenderIsGone) {
  test::LogCapture logs;
  auto sock = std::make_shared<test::MemorySocket>();
  auto [tx, rx] = OutboundQueue::make(16);
  tx.offer(make_event("worker:last", Json::object()));
  auto writer = spawn("writer", run_outbound_writer(sock, std::move(rx), 10s));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(block_on(with_timeout(2s, writer.join())));
  EXPECT_FALSE(writer.panicked());
  EXPECT_EQ(sock->texts().size(), 1u);  // what was queued is still sent
  EXPECT_EQ(logs.count({"WARN"}), 0u);
}

TEST(OutboundWriter, AMessageThatCannotBeEncodedIsLoggedAndTheRestSent) {
  test::LogCapture logs;
  auto sock = std::make_shared<test::MemorySocket>();
  auto [tx, rx] = OutboundQueue::make(16);
  tx.offer(WsMessage{"worker:register", std::nullopt, Json{{"hostname", std::string("gpu-\xff")}}, 7});
  tx.offer(WsMessage{"worker:e", std::nullopt, Json::object(), 8});
  auto writer = spawn("writer", run_outbound_writer(sock, std::move(rx), 10s));
  { auto gone = std::move(tx); }
  EXPECT_TRUE(block_on(with_timeout(2s, writer.join())));
  ASSERT_EQ(sock->texts().size(), 1u);
  EXPECT_EQ(sock->texts()[0], R"({"type":"worker:e","payload":{},"timestamp":8})");
  EXPECT_EQ(logs.count({"WARN", "cannot be encoded", "event=worker:register"}), 1u);
}

// Whoever waits for a message (the exit after an update waits for its reply) learns
// its fate as soon as it is known: written once its frame is, lost once the writer
// can no longer send it, even while senders of the queue are still alive.
TEST(OutboundWriter, TellsWhetherAMessageWasWrittenOrLostAsSoonAsItIsKnown) {
  test::LogCapture logs;
  auto sock = std::make_shared<test::MemorySocket>();
  auto [tx, rx] = OutboundQueue::make(16);
  auto with_report = [](std::string type) {
    WsMessage m = make_event(std::move(type), Json::object());
    auto [report, watch] = make_delivery_report();
    m.delivery = std::move(report);
    return std::pair{std::move(m), std::move(watch)};
  };
  auto fate = [](const std::shared_ptr<DeliveryWatch>& watch) {
    return block_on(with_timeout(60s, watch->wait()));
  };
  auto writer = spawn("writer", run_outbound_writer(sock, std::move(rx), 10s));

  auto [first, first_watch] = with_report("worker:first");
  tx.offer(std::move(first));
  EXPECT_EQ(fate(first_watch), Delivery::Written);
  ASSERT_EQ(sock->texts().size(), 1u);

  // One message in the write when the connection breaks, one queued behind it.
  sock->stall();
  auto [broken, broken_watch] = with_report("worker:broken");
  auto [behind, behind_watch] = with_report("worker:behind");
  tx.offer(std::move(broken));
  tx.offer(std::move(behind));
  sock->fail_sends("broken pipe");
  sock->release_stall();
  EXPECT_EQ(fate(broken_watch), Delivery::Lost);
  EXPECT_EQ(fate(behind_watch), Delivery::Lost);
  EXPECT_TRUE(block_on(with_timeout(60s, writer.join())));

  // Offered once the writer is gone: refused, and lost at once.
  auto [late, late_watch] = with_report("worker:late");
  tx.offer(std::move(late));
  EXPECT_EQ(fate(late_watch), Delivery::Lost);
  EXPECT_TRUE(tx.closed());
  EXPECT_EQ(sock->texts().size(), 1u);
}
