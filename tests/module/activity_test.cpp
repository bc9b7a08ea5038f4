#include "module/activity.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace gpuz;

using namespace std::chrono_literals;

namespace {

// A reporter on a manual clock, and the queue it sends into.
struct Rig {
  Rig() : Rig(64) {}
  explicit Rig(std::size_t capacity) {
    auto q = OutboundQueue::make(capacity);
    tx = std::move(q.first);
    rx.emplace(std::move(q.second));
    reporter = new_activity_progress("node-1", tx, "op-7", "model", "org/name", [this] { return now; });
  }
  std::vector<json::Value> drain() {
    std::vector<json::Value> out;
    while (rx->size() > 0) {
      auto m = block_on(rx->receive());
      EXPECT_EQ(m->type, "worker:activity");
      EXPECT_FALSE(m->request_id);
      out.push_back(m->payload);
    }
    return out;
  }
  Clock::time_point now = Clock::time_point{} + 1000s;
  OutboundSender tx;
  std::optional<OutboundReceiver> rx;
  ActivityReporter reporter;
};

}  // namespace

TEST(StagingActivity, ThrottlesToOneSnapshotPerSecondWithARate) {
  Rig rig;
  advance_activity_progress(rig.reporter, "downloading", 0, 100);
  rig.now += 5s;
  advance_activity_progress(rig.reporter, "downloading", 0, 100);
  EXPECT_TRUE(rig.drain().empty());  // 0 bytes: nothing at all

  rig.now -= 4500ms;  // half a second after creation: counted, not sent
  advance_activity_progress(rig.reporter, "downloading", 30, 100);  // 0.5 s after creation
  EXPECT_TRUE(rig.drain().empty());
  rig.now += 500ms;
  advance_activity_progress(rig.reporter, "downloading", 20, 100);  // 1 s: sent, rate over 1 s
  auto first = rig.drain();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["nodeId"], "node-1");
  EXPECT_EQ(first[0]["operationId"], "op-7");
  const auto& a = first[0]["activity"];
  EXPECT_EQ(a["kind"], "model");
  EXPECT_EQ(a["name"], "org/name");
  EXPECT_EQ(a["detail"], "downloading");
  EXPECT_EQ(a["totalBytes"], 100);
  EXPECT_EQ(a["transferredBytes"], 50);
  EXPECT_EQ(a["bytesPerSecond"], 50);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"kind", "name", "detail", "totalBytes", "transferredBytes",
                                            "bytesPerSecond", "updatedAt"}));

  // More than the total is reported as the total; a clock running backwards sends nothing.
  rig.now -= 10s;
  advance_activity_progress(rig.reporter, "downloading", 500, 100);
  EXPECT_TRUE(rig.drain().empty());
  rig.now += 12s;
  advance_activity_progress(rig.reporter, "downloading", 1, 100);
  auto second = rig.drain();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0]["activity"]["transferredBytes"], 100);
}

TEST(StagingActivity, ShortRateWindowAndSaturation) {
  Rig rig;
  // A restarted phase clears the counters and the window and says so at once.
  rig.now += 900ms;
  restart_activity_phase(rig.reporter, "verifying weights");
  auto phase = rig.drain();
  ASSERT_EQ(phase.size(), 1u);
  EXPECT_FALSE(phase[0]["activity"].contains("transferredBytes"));
  EXPECT_EQ(phase[0]["activity"]["detail"], "verifying weights");
  // A new phase detail pushes the next snapshot a second further; a window shorter
  // than a quarter second when it goes out gives no rate.
  rig.now += 900ms;
  begin_activity_phase(rig.reporter, "checking");
  rig.drain();
  {
    auto g = rig.reporter.progress->lock();
    g->window_start = rig.now + 900ms;
  }
  rig.now += 1s;
  advance_activity_progress(rig.reporter, "x", std::numeric_limits<std::uint64_t>::max(), 10);
  advance_activity_progress(rig.reporter, "x", 5, std::numeric_limits<std::uint64_t>::max());
  auto s = rig.drain();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_FALSE(s[0]["activity"].contains("bytesPerSecond"));
  EXPECT_EQ(s[0]["activity"]["transferredBytes"], 10);
  EXPECT_EQ(rig.reporter.progress->lock()->transferred_bytes, std::numeric_limits<std::uint64_t>::max());

  // note_activity_phase only after a whole second.
  note_activity_phase(rig.reporter, "still here");
  EXPECT_TRUE(rig.drain().empty());
  rig.now += 1s;
  note_activity_phase(rig.reporter, "still here");
  EXPECT_EQ(rig.drain().size(), 1u);
}

TEST(StagingActivity, ClearsAndTransferSnapshots) {
  Rig rig;
  clear_operation_activity(rig.tx, "node-1", "op-7");
  end_activity(rig.tx, "node-1");
  StagingActivity t;
  t.kind = "model";
  t.name = "org/name";
  t.sources = std::vector<ActivitySourceProgress>{{"peer", 2, 300}};
  t.files = std::vector<ActivityFileProgress>{{"a.bin", 10, 5, std::nullopt, "transferring"},
                                              {"b.bin", 7, 7, "origin", "done"}};
  t.updatedAt = 42;
  send_transfer_activity(rig.tx, "node-1", std::nullopt, t);
  auto events = rig.drain();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].dump(), R"({"nodeId":"node-1","operationId":"op-7","activity":null})");
  EXPECT_EQ(events[1].dump(), R"({"nodeId":"node-1","activity":null})");
  EXPECT_EQ(events[2].dump(),
            R"({"nodeId":"node-1","activity":{"kind":"model","name":"org/name","sources":[{"source":"peer","files":2,"bytes":300}],)"
            R"("files":[{"path":"a.bin","sizeBytes":10,"receivedBytes":5,"state":"transferring"},)"
            R"({"path":"b.bin","sizeBytes":7,"receivedBytes":7,"source":"origin","state":"done"}],"updatedAt":42}})");
  // Text that cannot go on the wire is dropped.
  t.name = "\xff";
  send_transfer_activity(rig.tx, "node-1", std::string("op"), t);
  EXPECT_TRUE(rig.drain().empty());
}

TEST(StagingActivity, FullQueueDropsWithAWarningEach) {
  Rig rig(1);
  test::LogCapture logs;
  emit_activity(rig.reporter, "", std::nullopt, std::nullopt);
  emit_activity(rig.reporter, "", std::nullopt, std::nullopt);
  emit_activity(rig.reporter, "", std::nullopt, std::nullopt);
  EXPECT_EQ(logs.count({"outbound WS channel full \u2014 dropping worker:activity event"}), 2u) << logs.text();
  auto kept = rig.drain();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["activity"]["detail"], "");  // always present, also when empty
  // The clears say the event type in the ordinary warning.
  emit_activity(rig.reporter, "", std::nullopt, std::nullopt);
  clear_operation_activity(rig.tx, "node-1", "op-7");
  EXPECT_EQ(logs.count({"outbound WS channel full \u2014 dropping event", "worker:activity"}), 1u) << logs.text();
  // A closed queue drops silently.
  rig.rx.reset();
  emit_activity(rig.reporter, "", std::nullopt, std::nullopt);
  EXPECT_EQ(logs.count({"dropping"}), 3u);
}
