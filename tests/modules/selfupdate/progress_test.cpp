/*
 * Runs the handover metrics reporter as a spawned task against a record file in a temporary folder
 * and reads the events it offers through the fixture's receiver. A test steers the reporter in two
 * ways: it rewrites the record, and it sets the finished flag that the reporter's callback loads.
 * Silence is checked by waiting 50 ms, ten times the 5 ms handed to the reporter, while an
 * expected event gets up to 2 s.
 */
#include "handover/record.hpp"
#include "modules/selfupdate/progress.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace gpuz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The generation is the same text that Reporter passes on, and only the failure count varies
// between records.
handover::HandoverRecord record_with(std::uint64_t failures) {
  handover::HandoverRecord r;
  r.generation = "0123456789abcdef0123456789abcdef";
  r.token = std::string(64, 'a');
  r.expectedArtifactSha256 = std::string(64, 'b');
  r.oldPid = 1;
  r.oldStartTicks = 1;
  r.gatewayPort = 8302;
  r.oldGatewayPort = 8300;
  r.state = handover::HandoverState::Committing;
  r.systemdBarrierFailures = failures;
  return r;
}

// The next event the reporter offered, waiting a bounded while; nothing when none came.
std::optional<WsMessage> next_event(OutboundReceiver& rx, Clock::duration wait = 2s) {
  // Receiver and wait are parameters, not captures: a coroutine keeps its parameters in its own
  // frame, while captures would stay in the closure object.
  return block_on([](OutboundReceiver& rx, Clock::duration wait) -> awaitable<std::optional<WsMessage>> {
    std::optional<WsMessage> m;
    co_await rx.receive_for(wait, m);
    co_return m;
  }(rx, wait));
}

// The spawned task's callback reads the flag through this. Members are destroyed in reverse order,
// so with finished declared first the flag outlives fx.
struct Reporter {
  std::atomic<bool> finished{false};
  test::ContextFixture fx;
  explicit Reporter(const fs::path& dir) {
    fx.tasks->spawn("handover-metrics",
                    modules::selfupdate::report_handover_metrics("0123456789abcdef0123456789abcdef", fx.ctx, dir, 5ms,
                                                     [this] { return finished.load(); }));
  }
};

}  // namespace

TEST(HandoverProgress, ReportsEachGrowthOfTheBarrierCountThenTheCompletionOnce) {
  test::TempDir dir;
  const auto path = handover::handover_record_path(dir.path);
  ASSERT_TRUE(handover::write_handover_record(path, record_with(0)));
  Reporter reporter(dir.path);
  auto& rx = reporter.fx.rx();
  EXPECT_FALSE(next_event(rx, 50ms)) << "no failure, no metric";

  // Takes the event for 1 before writing 2; two writes in a row could be seen as a single growth.
  for (std::uint64_t n : {1u, 2u}) {
    ASSERT_TRUE(handover::write_handover_record(path, record_with(n)));
    auto m = next_event(rx);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, "worker:handover_metric");
    EXPECT_EQ(m->payload.dump(), R"({"nodeId":"node-under-test","generation":"0123456789abcdef0123456789abcdef",)"
                                 R"("systemdBarrierFailures":)" + std::to_string(n) + "}");
    EXPECT_FALSE(m->request_id);
  }
  // A count that drops (a record of another handover) is not news, nor is it again.
  ASSERT_TRUE(handover::write_handover_record(path, record_with(1)));
  EXPECT_FALSE(next_event(rx, 50ms));
  // 2 was already reported. Had the drop to 1 replaced the remembered count, this would look like
  // growth.
  ASSERT_TRUE(handover::write_handover_record(path, record_with(2)));
  EXPECT_FALSE(next_event(rx, 50ms));

  reporter.finished = true;
  auto done = next_event(rx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, "worker:handover_complete");
  EXPECT_EQ(done->payload.dump(), R"({"nodeId":"node-under-test","generation":"0123456789abcdef0123456789abcdef",)"
                                  R"("systemdBarrierFailures":2})");
  EXPECT_FALSE(next_event(rx, 50ms)) << "the reporter ended";
}

TEST(HandoverProgress, AMissingRecordCompletesWithNoFailures) {
  test::TempDir dir;
  Reporter reporter(dir.path);
  auto& rx = reporter.fx.rx();
  EXPECT_FALSE(next_event(rx, 50ms));
  reporter.finished = true;
  auto done = next_event(rx);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, "worker:handover_complete");
  EXPECT_EQ(done->payload["systemdBarrierFailures"], 0);
  EXPECT_FALSE(done->payload.contains("aborted"));
}
