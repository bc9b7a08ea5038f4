/*
 * Checks how queued error reports are drained into a session's outbound queue, and the shape of
 * the heartbeat payload. A drain takes the reports together with the counter of lost ones, sends
 * one event per report and puts the lost count on the first. What the outbound queue refuses goes
 * back to the report queue, and counts too large for one event are carried over to a later drain.
 * The tests pair a report queue with an outbound queue of chosen capacity, then compare what was
 * sent with what stayed behind.
 */
#include "modules/monitor/reports.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::modules::monitor;

namespace {

// The capacity decides how many events are accepted before the sender refuses: 16 is ample for
// these tests, 1 refuses the second report and 0 refuses the first.
struct Drain {
  explicit Drain(std::size_t capacity) : q(OutboundQueue::make(capacity)) {}
  ErrorReportQueue reports;
  std::pair<OutboundSender, OutboundReceiver> q;

  // The events the drain queued, in order.
  std::vector<Json> sent() {
    std::vector<Json> out;
    for (;;) {
      std::optional<WsMessage> m;
      // The deadline is the present moment, so this collects what is already queued and does not
      // wait for more. Any result other than a message ends the loop.
      auto w = block_on(q.second.receive_until(Clock::now(), m));
      if (w != OutboundReceiver::Wait::Message) break;
      EXPECT_EQ(m->type, "worker:error_report");
      out.push_back(m->payload);
    }
    return out;
  }
};

// Repeats of one message merge into a single report with a higher occurrence count, so times sets
// that count and not the number of reports.
void record(ErrorReportQueue& q, const std::string& msg, std::uint32_t times = 1) {
  for (std::uint32_t i = 0; i < times; ++i) q.record(ErrorReportKind::Docker, msg, "detail", {"f1"}, std::nullopt);
}

}  // namespace

TEST(ErrorReportDrain, LostCountGoesWithTheFirstReportOnly) {
  Drain d(16);
  record(d.reports, "a");
  record(d.reports, "b");
  record(d.reports, "c");
  d.reports.add_lost(5);
  drain_error_reports(d.reports, "n", d.q.first);
  auto sent = d.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(),
            R"({"nodeId":"n","tag":"docker","name":"a","message":"detail","frames":["f1"],"occurrences":1,"dropped":5})");
  EXPECT_EQ(sent[1]["dropped"], 0);
  EXPECT_EQ(sent[2]["dropped"], 0);
  EXPECT_EQ(d.reports.lost(), 0u);
  EXPECT_TRUE(d.reports.take_all().empty());
}

TEST(ErrorReportDrain, OccurrencesAndLostAreCappedAndTheExcessCarried) {
  struct Case {
    const char* what;
    std::uint32_t occurrences;
    std::uint32_t lost;
    std::uint32_t sent_occurrences;
    std::uint32_t sent_dropped;
    std::uint32_t carried;
  };
  // Occurrences above 1,000,000 move into dropped, which has the same cap, and the rest stays in
  // the lost counter. For "both over", 500,000 excess plus 900,000 lost is 1,400,000: 1,000,000 is
  // sent and 400,000 carried. In the last row the sum would pass 32 bits, so it stops at
  // 4,294,967,295 before the sent million is taken off.
  const Case cases[] = {
      {"1 500 000 occurrences", 1'500'000, 0, 1'000'000, 500'000, 0},
      {"lost 1 200 000", 1, 1'200'000, 1, 1'000'000, 200'000},
      {"both over", 1'500'000, 900'000, 1'000'000, 1'000'000, 400'000},
      {"excess saturates", 4'294'967'295u, 4'294'967'295u, 1'000'000, 1'000'000, 4'294'967'295u - 1'000'000},
  };
  for (const auto& c : cases) {
    Drain d(16);
    record(d.reports, "a");
    // Rebuild the report with the case's count through the requeue path.
    auto taken = d.reports.take_all();
    taken[0].occurrences = c.occurrences;
    // The second argument adds to the lost counter, which take_all leaves untouched.
    d.reports.requeue(std::move(taken), c.lost);
    drain_error_reports(d.reports, "n", d.q.first);
    auto sent = d.sent();
    ASSERT_EQ(sent.size(), 1u) << c.what;
    EXPECT_EQ(sent[0]["occurrences"], c.sent_occurrences) << c.what;
    EXPECT_EQ(sent[0]["dropped"], c.sent_dropped) << c.what;
    EXPECT_EQ(d.reports.lost(), c.carried) << c.what;
  }
}

TEST(ErrorReportDrain, RefusedReportsReturnToTheQueue) {
  {
    // Full at the second report: the first carries the lost count, the other two
    // come back and the lost count is not sent again.
    Drain d(1);
    record(d.reports, "a");
    record(d.reports, "b");
    record(d.reports, "c");
    d.reports.add_lost(7);
    drain_error_reports(d.reports, "n", d.q.first);
    EXPECT_EQ(d.reports.lost(), 0u);
    auto back = d.reports.take_all();
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].message, "b");
    EXPECT_EQ(back[1].message, "c");
    auto sent = d.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["dropped"], 7);
  }
  {
    // Full at the first: all come back, behind what was recorded meanwhile or merged
    // into a duplicate, and the lost count returns to the counter.
    Drain d(0);
    record(d.reports, "a");
    record(d.reports, "b", 2);
    d.reports.add_lost(7);
    auto taken = d.reports.take_all();
    record(d.reports, "b");
    record(d.reports, "new");
    // The returned "b" with 2 occurrences merges into the "b" recorded since, giving 3 at its
    // newer place. "a" has no match and goes to the end, so the order becomes b, new, a.
    d.reports.requeue(std::move(taken), 0);
    drain_error_reports(d.reports, "n", d.q.first);
    EXPECT_EQ(d.reports.lost(), 7u);
    auto back = d.reports.take_all();
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back[0].message, "b");
    EXPECT_EQ(back[0].occurrences, 3u);
    EXPECT_EQ(back[1].message, "new");
    EXPECT_EQ(back[2].message, "a");
    EXPECT_TRUE(d.sent().empty());
  }
}

TEST(ErrorReportDrain, SkipsWhenClosedBusyOrEmpty) {
  {
    Drain d(16);
    record(d.reports, "a");
    d.reports.add_lost(2);
    // A copy of the sender is kept because the receiver is destroyed next, and the drain must see
    // a closed channel. It then leaves both the report and the lost count in place.
    OutboundSender sender = d.q.first;
    EXPECT_FALSE(sender.closed());
    { OutboundReceiver gone = std::move(d.q.second); }  // the session's writer side is gone
    EXPECT_TRUE(sender.closed());
    drain_error_reports(d.reports, "n", sender);
    EXPECT_EQ(d.reports.take_all().size(), 1u);
    EXPECT_EQ(d.reports.lost(), 2u);
  }
  {
    Drain d(16);
    record(d.reports, "a");
    // The drain runs on the thread that already holds the queue, so it has to give up at once and
    // not wait for it.
    d.reports.while_held([&] { drain_error_reports(d.reports, "n", d.q.first); });
    EXPECT_TRUE(d.sent().empty());
    EXPECT_EQ(d.reports.take_all().size(), 1u);
  }
  {
    Drain d(16);
    d.reports.add_lost(3);
    drain_error_reports(d.reports, "n", d.q.first);
    EXPECT_TRUE(d.sent().empty());
    EXPECT_EQ(d.reports.lost(), 3u) << "no reports: the lost counter is left alone";
  }
}

TEST(ErrorReportRequeue, BusyQueueCountsTheReportsAsLostAndFullQueueEvicts) {
  ErrorReportQueue q;
  std::vector<ErrorReport> back(2);
  back[0].occurrences = 4;
  back[1].occurrences = 6;
  // A held queue cannot take the reports back, so their occurrences join the given count: 4 + 6 +
  // 1 = 11.
  q.while_held([&] { q.requeue(back, 1); });
  EXPECT_EQ(q.lost(), 11u);
  // Resets the counter, so that the last check sees nothing but the eviction.
  q.take_lost();

  // 64 distinct messages fill the queue to its limit. The oldest, "r0", gets 3 occurrences so that
  // its eviction shows up as 3 and not as 1.
  for (int i = 0; i < 64; ++i) record(q, "r" + std::to_string(i), i == 0 ? 3 : 1);
  std::vector<ErrorReport> one(1);
  one[0].message = "late";
  q.requeue(one, 0);
  auto all = q.take_all();
  ASSERT_EQ(all.size(), 64u);
  EXPECT_EQ(all.front().message, "r1");
  EXPECT_EQ(all.back().message, "late");
  EXPECT_EQ(q.lost(), 3u) << "the evicted oldest report's occurrences";
}

// Empty digests and a missing GPU error are still written, as "" and null, so the set of keys
// stays the same.
TEST(Heartbeat, PayloadShape) {
  EXPECT_EQ(heartbeat_payload("n", 0, "", "", std::nullopt).dump(),
            R"({"nodeId":"n","seq":0,"digests":{"containers":"","cache":""},"gpuError":null})");
  EXPECT_EQ(heartbeat_payload("n", 3, "cbf29ce484222325", "d", std::string("NVML init failed: x")).dump(),
            R"({"nodeId":"n","seq":3,"digests":{"containers":"cbf29ce484222325","cache":"d"},)"
            R"("gpuError":"NVML init failed: x"})");
}
