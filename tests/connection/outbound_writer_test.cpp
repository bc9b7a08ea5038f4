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
