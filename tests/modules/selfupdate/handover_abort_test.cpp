// The abort commands of the selfupdate module: the replacement's "cmd:handover_abort"
// over a record in a private runtime directory (with the process-wide flags played
// by the test), the old generation's "cmd:handover_abort_finalize" with its memory
// and its finalization task, and an abort that reaches a draining old generation's
// driver.
#include "base/files.hpp"
#include "base/process.hpp"
#include "handover/driver.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "modules/selfupdate.hpp"
#include "modules/selfupdate/handover_abort.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/swap.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/modules/module_harness.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;
using namespace gpuz::modules::selfupdate;
using namespace gpuz::selfupdate;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using handover::HandoverState;

namespace {

// The generation and token go into both the record and the replacement's environment; the two
// sides must agree for this process to pass as the replacement.
const std::string kAbortCmdGeneration = "b0b1b2b3b4b5b6b7b8b9babbbcbdbebf";
const std::string kAbortCmdToken(64, 'e');

// Returns nothing if no message arrives in time, so it serves both to fetch an event and to show
// that none was sent. The receiver and wait are coroutine parameters rather than captures, so the
// coroutine does not depend on the temporary lambda.
std::optional<WsMessage> event_within(OutboundReceiver& rx, Clock::duration wait) {
  return block_on([](OutboundReceiver& rx, Clock::duration wait) -> awaitable<std::optional<WsMessage>> {
    std::optional<WsMessage> m;
    co_await rx.receive_for(wait, m);
    co_return m;
  }(rx, wait));
}

// Polls for about ten seconds (2000 waits of 5 ms) and checks once more after the last wait. The
// condition may run many times, so it should have no side effects that matter.
template <class F>
bool eventually(F&& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Holds a private runtime directory, the environment settings and a template record that names
// this process as the old generation. The same process can also take the replacement's part, so
// one test can play both sides.
class HandoverAbortCommands : public ::testing::Test {
 public:
  void SetUp() override {
    // The abort command takes no directory argument, so this variable is what leads it to the
    // test's record.
    env_.set("GPUZ_RUNTIME_DIR", dir_.path.string());
    record_.generation = kAbortCmdGeneration;
    record_.token = kAbortCmdToken;
    record_.expectedArtifactSha256 = std::string(64, 'd');
    // The old generation is identified by pid and start ticks together, because a pid alone may be
    // reused by a later process.
    record_.oldPid = static_cast<std::uint32_t>(::getpid());
    record_.oldStartTicks = handover::current_process_identity().value();
    // Must match the port that be_replacement puts in the environment.
    record_.gatewayPort = 8302;
    record_.oldGatewayPort = 8300;
    record_.createdAtMs = 1'780'000'000'000;
    record_.expiresAtMs = record_.createdAtMs + 600'000;
  }

  // This process as the replacement that `record_` names.
  void be_replacement() {
    env_.set(handover::kGenerationEnv, kAbortCmdGeneration);
    env_.set(handover::kTokenEnv, kAbortCmdToken);
    env_.set(handover::kGatewayPortEnv, "8302");
    // The old pid is this process's own, as in record_, because the test process plays both roles.
    env_.set(handover::kOldPidEnv, std::to_string(::getpid()));
  }
  // Removes all four variables, so a case that needs the old generation is not affected by an
  // earlier be_replacement in the same test.
  void be_old_generation() {
    for (const char* v : {handover::kGenerationEnv, handover::kTokenEnv, handover::kGatewayPortEnv,
                          handover::kOldPidEnv}) {
      env_.unset(v);
    }
  }

  // A failed assertion here ends only this helper; the calling test carries on with the failure
  // recorded.
  void store(const handover::HandoverRecord& r) { ASSERT_TRUE(handover::write_handover_record(record_path(), r)); }
  // Changes the state on a copy, so record_ stays a clean template for the next store.
  void store(HandoverState s) {
    auto r = record_;
    r.state = s;
    store(r);
  }
  fs::path record_path() const { return handover::handover_record_path(dir_.path); }
  // Reads the file afresh on each call, so a poll sees changes written by the command or the
  // driver.
  HandoverState state() { return handover::read_handover_record(record_path()).value().state; }

  test::TempDir dir_;
  test::EnvGuard env_;
  handover::HandoverRecord record_;
};

}  // namespace

TEST(SelfUpdateModuleCommands, AllFiveInTheirOrder) {
  SelfUpdateModule module;
  auto listed = module.commands();
  EXPECT_EQ(std::vector<std::string_view>(listed.begin(), listed.end()),
            (std::vector<std::string_view>{"cmd:worker_self_update", "cmd:handover_drain", "cmd:handover_status",
                                           "cmd:handover_abort", "cmd:handover_abort_finalize"}));
}

// Each row stores a record, puts on one role and sends one abort, then checks the reply, the state
// left on disk and the abort flag together. A refusal must leave the state untouched.
TEST_F(HandoverAbortCommands, TheReplacementsAbortAndItsRefusals) {
  struct Case {
    std::string name;
    HandoverState before;
    // The default row is a replacement that has not committed; replacement chooses the environment
    // and finished the answer of the handover_finished flag.
    bool replacement = true;
    bool finished = false;
    Json payload;
    std::string outcome;  // the reply, or the error's text
    HandoverState after;
  };
  const Json ours = {{"generation", kAbortCmdGeneration}};
  const std::string accepted =
      R"((success) {"ok":true,"generation":")" + kAbortCmdGeneration + R"(","oldResuming":true})";
  // The finished flag, not the record, decides whether the handover counts as committed. With a
  // record in committing, a finished replacement gets "already committed", while an unfinished one
  // gets the refused transition. Repeating an abort is accepted while the state is still
  // abort_requested, but not once it is old_resumed.
  const std::vector<Case> cases = {
      {"no generation", HandoverState::Draining, true, false, Json::object(),
       "bad payload: handover command requires generation", HandoverState::Draining},
      {"generation not a text", HandoverState::Draining, true, false, {{"generation", 7}},
       "bad payload: handover command requires generation", HandoverState::Draining},
      // Refused before the environment is looked at.
      {"committed replacement", HandoverState::Complete, false, true, ours,
       "handover already committed and cannot be aborted", HandoverState::Complete},
      {"committed, record not yet complete", HandoverState::Committing, true, true, ours,
       "handover already committed and cannot be aborted", HandoverState::Committing},
      {"an old generation", HandoverState::Draining, false, false, ours, "this worker is not a handover replacement",
       HandoverState::Draining},
      {"another generation", HandoverState::Draining, true, false, {{"generation", std::string(32, 'f')}},
       "handover generation mismatch", HandoverState::Draining},
      {"while ready", HandoverState::ReplacementReady, true, false, ours, accepted, HandoverState::AbortRequested},
      {"while draining", HandoverState::Draining, true, false, ours, accepted, HandoverState::AbortRequested},
      {"again before the old generation resumed", HandoverState::AbortRequested, true, false, ours, accepted,
       HandoverState::AbortRequested},
      {"again after it resumed", HandoverState::OldResumed, true, false, ours,
       "handover state old_resumed cannot transition to abort_requested", HandoverState::OldResumed},
      {"while committing", HandoverState::Committing, true, false, ours,
       "handover state committing cannot transition to abort_requested", HandoverState::Committing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.before);
    if (c.replacement) {
      be_replacement();
    } else {
      be_old_generation();
    }
    int requested = 0;
    // The process-wide flags are replaced by callbacks: one answers from the row and the other
    // counts requests.
    ReplacementAbortFlags flags;
    flags.handover_finished = [&] { return c.finished; };
    flags.set_abort_requested = [&] { ++requested; };
    auto reply = block_on(handover_abort(c.payload, flags));
    // A successful reply is rendered as "(success) " plus its JSON, so one text column covers
    // replies and errors alike.
    EXPECT_EQ(test::error_of(reply), c.outcome);
    EXPECT_EQ(state(), c.after);
    EXPECT_EQ(requested, reply ? 1 : 0) << "the flag is set exactly when the record asks for the abort";
    if (reply) {
      // The stored record had no replacement pid, so finding this process's pid there shows that
      // the accepted abort wrote it.
      EXPECT_EQ(handover::read_handover_record(record_path()).value().replacementPid,
                static_cast<std::uint32_t>(::getpid()));
    }
  }
}

TEST_F(HandoverAbortCommands, RoutedThroughTheModule) {
  be_old_generation();
  // Finalization is accepted from old_resumed, the state reached once the old generation is
  // working again.
  store(HandoverState::OldResumed);
  auto h = std::make_unique<test::ModuleHarness>(std::make_shared<SelfUpdateModule>());
  h->use_runtime_dir(dir_.path);
  // Whether this test process already finished a handover (another test's) decides
  // the abort's refusal; a payload without a generation is refused either way.
  auto refused = h->command("cmd:handover_abort", Json::object());
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "bad payload: handover command requires generation");
  auto finalized = h->command("cmd:handover_abort_finalize", {{"generation", kAbortCmdGeneration}});
  ASSERT_TRUE(finalized.success) << finalized.error;
  EXPECT_EQ(finalized.data.dump(), Json({{"ok", true}, {"generation", kAbortCmdGeneration}}).dump());
  auto event = h->next_event(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:handover_complete");
  // The record is removed by the task started with the reply, possibly after its event, so its
  // absence is polled for.
  EXPECT_TRUE(eventually([&] { return !fs::exists(record_path()); }));
}

TEST_F(HandoverAbortCommands, FinalizationIsRememberedAndRepeatable) {
  be_old_generation();
  // Differs from the generation used by the other tests because the remembered finalization is
  // shared by the whole process. With a reused id, an earlier test's memory could answer in place
  // of the record.
  const std::string generation = "c0c1c2c3c4c5c6c7c8c9cacbcccdcecf";
  record_.generation = generation;
  // A nonzero count shows that the event takes this number from the record; the last repeat, with
  // no record left, reports 0.
  record_.systemdBarrierFailures = 4;
  // The replacement ran and ended: the finalization does not wait for it.
  CommandSpec spec;
  // A real child provides a pid and start ticks that once belonged to a live process.
  spec.argv = {"/bin/sleep", "1000"};
  auto child = spawn_command(spec);
  ASSERT_TRUE(child);
  std::optional<std::uint64_t> ticks;
  // The start ticks must be read while the child is alive, since they cannot be looked up once it
  // has been killed and reaped. The loop allows for the first reads coming back empty.
  for (int i = 0; i < 1000 && !ticks; ++i) ticks = handover::process_start_ticks(static_cast<std::uint32_t>(child->pid));
  ASSERT_TRUE(ticks);
  ::kill(child->pid, SIGKILL);
  ::waitpid(child->pid, nullptr, 0);
  record_.replacementPid = static_cast<std::uint32_t>(child->pid);
  record_.replacementStartTicks = *ticks;
  const auto claim = handover::handover_claim_path(dir_.path);
  // A claim file is planted so that its removal by the finalization can be seen.
  ASSERT_TRUE(write_file_atomic(claim, "1\n", 0600));

  test::ContextFixture fx;
  handover::AbortFinalizeTimings timings;
  // A long wait with a short poll: as the replacement is already gone, the finalization should
  // finish well before the ten seconds.
  timings.replacement_exit = 10s;
  timings.poll = 5ms;
  auto run = [&](const Json& payload) { return block_on(handover_abort_finalize(payload, *fx.ctx, timings)); };
  // Copies the remembered value out while the state is locked; the lock is released as soon as the
  // copy is made.
  auto remembered = [] { return lock_selfupdate_state()->finalized_abort; };

  // Refusals change neither the record nor the memory, and start no task.
  const auto memory_before = remembered();
  struct Refusal {
    std::string name;
    HandoverState state;
    std::uint32_t old_pid;
    Json payload;
    std::string text;
  };
  const Json ours = {{"generation", generation}};
  // The second row fails on the payload's generation and the third on the record's old pid of 1,
  // which is not this process; both give the same text. The last row has the right owner but a
  // state that cannot be finalized yet.
  const std::vector<Refusal> refusals = {
      {"no generation", HandoverState::OldResumed, record_.oldPid, Json::object(),
       "bad payload: handover command requires generation"},
      {"another generation's record", HandoverState::OldResumed, record_.oldPid,
       {{"generation", "d0d1d2d3d4d5d6d7d8d9dadbdcdddedf"}}, "handover abort does not belong to this old generation"},
      {"another old generation", HandoverState::OldResumed, 1, ours,
       "handover abort does not belong to this old generation"},
      {"not resumed", HandoverState::Draining, record_.oldPid, ours,
       "handover state draining cannot transition to abort_finalized"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = record_;
    r.state = c.state;
    r.oldPid = c.old_pid;
    store(r);
    EXPECT_EQ(test::error_of(run(c.payload)), c.text);
    // Compares the whole record, not just its state, so a refusal that rewrote any field would
    // show.
    EXPECT_EQ(handover::read_handover_record(record_path()).value(), r);
    EXPECT_EQ(remembered(), memory_before);
  }
  fs::remove(record_path());
  auto missing = run(ours);
  ASSERT_FALSE(missing);
  // A missing record is an internal failure rather than a refusal of the request, and like the
  // refusals it leaves the memory alone.
  EXPECT_EQ(missing.error().kind(), ModuleError::Kind::Internal);
  EXPECT_EQ(remembered(), memory_before);
  EXPECT_FALSE(event_within(fx.rx(), 100ms)) << "no finalization was started";

  store(HandoverState::OldResumed);
  const std::string ok = R"((success) {"ok":true,"generation":")" + generation + R"("})";
  EXPECT_EQ(test::error_of(run(ours)), ok);
  // The memory keeps the replacement's pid and start ticks beside the generation, so a repeat
  // knows which process was meant even after the record is gone.
  EXPECT_EQ(remembered(), (FinalizedAbort{generation, handover::ProcessIdentity{*record_.replacementPid, *ticks}}));
  // Checked without polling: the claim must already be gone when the reply arrives, unlike the
  // record, which the task removes later.
  EXPECT_FALSE(fs::exists(claim));
  auto event = event_within(fx.rx(), 10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->type, "worker:handover_complete");
  EXPECT_EQ(event->payload.dump(), R"({"nodeId":"node-under-test","generation":")" + generation +
                                       R"(","aborted":true,"systemdBarrierFailures":4})");
  EXPECT_TRUE(eventually([&] { return !fs::exists(record_path()); }));

  // A repeat goes by the memory and never reads the record: one planted in between
  // does not stop the reply, only the cleanup of the task it starts.
  {
    ASSERT_TRUE(write_file_atomic(record_path(), "{not a record", 0600));
    test::LogCapture log;
    EXPECT_EQ(test::error_of(run(ours)), ok);
    EXPECT_TRUE(eventually([&] { return log.count({"could not clean the finalized worker handover abort"}) == 1; }))
        << log.text();
    // When the cleanup fails, the end of the handover is not announced, and the unreadable file is
    // left as it was.
    EXPECT_FALSE(event_within(fx.rx(), 100ms));
    EXPECT_EQ(test::slurp(record_path()), "{not a record");
  }
  fs::remove(record_path());
  EXPECT_EQ(test::error_of(run(ours)), ok);
  auto again = event_within(fx.rx(), 10s);
  ASSERT_TRUE(again) << "the record being gone, the repeat reports the end again";
  EXPECT_EQ(again->payload.dump(), R"({"nodeId":"node-under-test","generation":")" + generation +
                                       R"(","aborted":true,"systemdBarrierFailures":0})");
}

// The abort as it reaches a running handover: the old generation drains one stream
// that never ends, the replacement (this process, by its environment) is told to
// abort, and the old generation's driver resumes it.
TEST_F(HandoverAbortCommands, AnAbortWhileDrainingResumesTheOldGeneration) {
  const fs::path exe = dir_.path / "gpu-zorvane-worker";
  ASSERT_TRUE(write_file_atomic(exe, "old executable", 0755));
  // The swap puts the new content in place and leaves a rollback backup of the old, which the
  // aborted handover must restore.
  ASSERT_TRUE(swap_worker_binary(exe, "new executable"));
  const fs::path marker = update_marker_path(dir_.path);
  UpdateMarker fresh;
  // The marker starts as fresh, so the later rolled_back state and its reason can only come from
  // the driver.
  fresh.state = "fresh";
  fresh.version = "20260101000000-" + std::string(40, 'a');
  ASSERT_TRUE(write_update_marker(marker, fresh));

  handover::PreparedHandover prepared;
  prepared.record = record_;
  prepared.record.state = HandoverState::DrainAuthorized;
  prepared.record_path = record_path();
  prepared.claim_path = handover::handover_claim_path(dir_.path);
  // The driver and the abort command meet only through this file, so it must exist before the
  // driver starts.
  store(prepared.record);

  CommandSpec spec;
  // The sleeping child is the process whose exit the driver waits for; the abort itself is sent by
  // the test process.
  spec.argv = {"/bin/sleep", "1000"};
  auto child = spawn_command(spec);
  ASSERT_TRUE(child);
  // Atomic because the driver's callbacks write it while the test reads it.
  std::atomic<bool> accepting{true};
  handover::OldGenerationEffects fx;
  fx.stop_intake = [&] { accepting = false; };
  fx.resume_intake = [&] { accepting = true; };
  // One stream stays active for the whole test, so draining cannot finish and the handover stays
  // where the abort can reach it.
  fx.active_streams = [] { return std::uint64_t{1}; };
  fx.restore_backup = [](const fs::path& p) { return restore_rollback_backup(p); };
  fx.mark_rolled_back = [](const fs::path& m, const std::string& reason) { mark_update_rolled_back(m, reason); };
  fx.transfer_main_pid = [](std::uint32_t) -> handover::HandoverResult<void> { return {}; };
  fx.exit_process = [] { ADD_FAILURE() << "an aborted handover must not end the old generation"; };
  handover::DriverTimings t;
  // The timeout is far longer than the 5 ms polls, so the abort is noticed long before the watch
  // gives up.
  t.watch_timeout = 10s;
  t.watch_poll = 5ms;
  t.drain_poll = 5ms;
  t.child_poll = 5ms;
  // Set here so that the driver clearing it after the abort can be observed.
  handover::set_handover_active(true);
  auto replacement = std::make_shared<handover::ReplacementChild>(child->pid);
  handover::OldGenerationHandover h{prepared, replacement, static_cast<std::uint32_t>(child->pid), exe, marker};
  // Shared between the test and the driver's coroutine, so the place for the result exists for as
  // long as either needs it.
  auto outcome = std::make_shared<std::optional<handover::DriverOutcome>>();
  // Takes everything by value and captures nothing, so the coroutine frame owns its arguments
  // after this scope has moved them away.
  auto body = [](handover::OldGenerationHandover h, handover::OldGenerationEffects fx, handover::DriverTimings t,
                 std::shared_ptr<std::optional<handover::DriverOutcome>> out) -> awaitable<void> {
    out->emplace(co_await handover::drive_old_generation_handover(std::move(h), std::move(fx), t));
  };
  auto driver = spawn("handover-driver", body(std::move(h), std::move(fx), t, outcome));

  // The abort waits until draining is on disk, so it meets a running drain rather than the
  // authorization before it. Intake must already be stopped by then.
  ASSERT_TRUE(eventually([&] { return state() == HandoverState::Draining; }));
  EXPECT_FALSE(accepting);
  be_replacement();
  ReplacementAbortFlags flags;
  flags.handover_finished = [] { return false; };
  flags.set_abort_requested = [] {};
  EXPECT_EQ(test::error_of(block_on(handover_abort(Json{{"generation", kAbortCmdGeneration}}, flags))),
            R"((success) {"ok":true,"generation":")" + kAbortCmdGeneration + R"(","oldResuming":true})");

  // The state, the intake and the active flag are changed by the driver one after another, so each
  // is polled for separately.
  EXPECT_TRUE(eventually([&] { return state() == HandoverState::OldResumed; }));
  EXPECT_TRUE(eventually([&] { return accepting.load(); })) << "the old generation takes streams again";
  EXPECT_TRUE(eventually([] { return !handover::handover_active(); }));
  EXPECT_EQ(test::slurp(exe), "old executable");
  auto m = load_update_marker(marker);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->state, "rolled_back");
  EXPECT_EQ(m->rollback_reason, "worker handover was aborted by the operator");

  // The driver waits for the replacement to end (and reaps it) before it returns.
  ::kill(child->pid, SIGKILL);
  // Until the child is killed the driver has restored service but not returned; its outcome may be
  // read only once the task has finished.
  EXPECT_TRUE(eventually([&] { return driver.finished(); }));
  EXPECT_EQ(*outcome, handover::DriverOutcome::Resumed);
  // Both flags are process-wide, so they are cleared for the tests that run after this one.
  handover::set_connection_yielded(false);
  handover::set_handover_active(false);
}
