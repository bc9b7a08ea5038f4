#include "base/task.hpp"
#include "connection/handover_steps.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "support/co_test.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

const std::string kGeneration = "0123456789abcdef0123456789abcdef";
const std::string kToken(64, 'a');

// A replacement's environment and its claimed record in a private runtime directory.
struct ClaimedReplacement {
  ClaimedReplacement() {
    env.set("GPUZ_RUNTIME_DIR", dir.path.string());
    env.set(handover::kGenerationEnv, kGeneration);
    env.set(handover::kTokenEnv, kToken);
    env.set(handover::kGatewayPortEnv, "8302");
    env.set(handover::kOldPidEnv, "1");
    handover::HandoverRecord r;
    r.generation = kGeneration;
    r.token = kToken;
    r.expectedArtifactSha256 = std::string(64, 'b');
    r.oldPid = 1;
    r.oldStartTicks = 1;
    r.gatewayPort = 8302;
    r.oldGatewayPort = 8300;
    r.state = handover::HandoverState::Claimed;
    EXPECT_TRUE(handover::write_handover_record(handover::handover_record_path(dir.path), r));
  }
  handover::HandoverRecord record() const { return handover::read_handover_record(handover::handover_record_path(dir.path)).value(); }

  test::TempDir dir;
  test::EnvGuard env;
};

}  // namespace

TEST(ReplacementReadiness, MarksTheRecordReadyOnceTheGatewayIsBound) {
  ClaimedReplacement replacement;
  std::atomic<int> asked{0};
  // The gateway binds a little after the link started.
  auto failed = block_on(await_replacement_readiness(5s, [&]() -> std::uint16_t { return ++asked < 3 ? 0 : 8302; }));
  EXPECT_FALSE(failed) << failed->message();
  EXPECT_GE(asked, 3);
  auto r = replacement.record();
  EXPECT_EQ(r.state, handover::HandoverState::ReplacementReady);
  EXPECT_EQ(r.replacementPid, static_cast<std::uint32_t>(::getpid()));
}

TEST(ReplacementReadiness, FailsTheLinkWhenTheGatewayNeverBindsOrTheRecordIsNotItsOwn) {
  {
    ClaimedReplacement replacement;
    auto failed = block_on(await_replacement_readiness(60ms, []() -> std::uint16_t { return 0; }));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), WorkerError::Kind::Config);
    EXPECT_EQ(failed->detail(), "replacement data gateway did not bind before the readiness deadline");
    EXPECT_EQ(replacement.record().state, handover::HandoverState::Claimed);
  }
  {
    ClaimedReplacement replacement;
    replacement.env.set(handover::kTokenEnv, std::string(64, 'f'));
    auto failed = block_on(await_replacement_readiness(5s, []() -> std::uint16_t { return 8302; }));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), WorkerError::Kind::Config);
    EXPECT_EQ(failed->detail(), "handover record no longer belongs to this replacement");
    EXPECT_EQ(replacement.record().state, handover::HandoverState::Claimed);
  }
}

TEST(HandoverYield, LetsTheTransferPortGoUntilTheHandoverIsOver) {
  // Without a handover in progress the yield signal does nothing.
  signal_handover_yield();
  EXPECT_FALSE(handover::connection_yielded());

  handover::set_handover_active(true);
  auto first = spawn("listener", sleep_for(1h));
  TaskHandle listener = first;
  std::atomic<int> restarts{0};
  auto restart = [&] {
    ++restarts;
    return spawn("listener", sleep_for(1h));
  };
  auto yield = spawn("yield", [](TaskHandle& l, std::function<TaskHandle()> r) -> awaitable<void> {
    co_await yield_to_replacement(l, r);
  }(listener, restart));
  EXPECT_TRUE(test::finishes(first)) << "the listener was stopped";
  for (int i = 0; i < 1000 && !handover::connection_yielded(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(handover::connection_yielded());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(yield.finished()) << "the yield lasts while the handover does";
  EXPECT_EQ(restarts, 0);

  // An aborted handover clears both flags; the link gets its listener back.
  handover::set_connection_yielded(false);
  handover::set_handover_active(false);
  EXPECT_TRUE(test::finishes(yield));
  EXPECT_EQ(restarts, 1);
  ASSERT_TRUE(listener.valid());
  EXPECT_FALSE(listener.finished()) << "a new listener runs";
  block_on(abort_and_join(listener));
}
