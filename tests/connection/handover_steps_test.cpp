/*
 * Runs the steps a worker takes on either side of a handover: a replacement reports its bound
 * gateway, an old worker lets go of its connection, and a replacement waits for an abort to become
 * final. The steps take their orders from a record file, environment variables and process-wide
 * flags. The tests play the other generation by rewriting the record or the flags while a step
 * runs. A case that sets the flags or closes the gateway's intake has to put them back, as later
 * cases share them.
 */
#include "base/files.hpp"
#include "base/task.hpp"
#include "connection/handover_steps.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "support/eventually.hpp"
#include "support/co_test.hpp"
#include "support/log_capture.hpp"
#include "support/process/notify_listener.hpp"
#include "support/scoped.hpp"
#include "traffic/drain.hpp"

#include <fmt/format.h>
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
  // Environment and record carry the same generation and token, which is what makes the record
  // this replacement's own. Tests start from this matching pair and break one side of it.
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
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(handover::write_handover_record(handover::handover_record_path(dir.path), r));
  }
  // Reads the file anew on each call, so it shows what the step under test has written.
  handover::HandoverRecord record() const { return handover::read_handover_record(handover::handover_record_path(dir.path)).value(); }
  // Reads the record, changes the state and writes it back, so the generation and token still
  // match the environment.
  void set_state(handover::HandoverState s) {
    auto r = record();
    r.state = s;
    ASSERT_TRUE(handover::write_handover_record(handover::handover_record_path(dir.path), r));
  }

  // Members are destroyed in reverse order, so the directory outlives the guard of the variables
  // that point to it.
  test::TempDir dir;
  test::EnvGuard env;
};

}  // namespace

TEST(ReplacementReadiness, MarksTheRecordReadyOnceTheGatewayIsBound) {
  ClaimedReplacement replacement;
  // Port 0 means not bound yet. The probe gives 0 on its first two calls and 8302 on the third, so
  // the step has to ask at least three times.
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
    // The probe never gives a port, so the 60 ms run out. The record must stay Claimed, not be
    // marked ready.
    auto failed = block_on(await_replacement_readiness(60ms, []() -> std::uint16_t { return 0; }));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), WorkerError::Kind::Config);
    EXPECT_EQ(failed->detail(), "replacement data gateway did not bind before the readiness deadline");
    EXPECT_EQ(replacement.record().state, handover::HandoverState::Claimed);
  }
  {
    ClaimedReplacement replacement;
    // The environment now holds a token of 'f' against the record's 'a'. The gateway is bound from
    // the first call, so only the ownership check can fail, and it must leave the other's record
    // as it is.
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
  // An hour's sleep stands for the listener: within the test it can only finish by being stopped.
  auto first = spawn("listener", sleep_for(1h));
  // The step replaces the handle it is given, so first keeps hold of the original task to show
  // that this one was stopped.
  TaskHandle listener = first;
  std::atomic<int> restarts{0};
  auto restart = [&] {
    ++restarts;
    return spawn("listener", sleep_for(1h));
  };
  // The lambda captures nothing and takes its data as parameters, which are kept in the
  // coroutine's frame; captures would die with the temporary lambda. The listener goes in by
  // reference so that the new handle appears in this test's variable, which must outlive the task.
  auto yield = spawn("yield", [](TaskHandle& l, std::function<TaskHandle()> r) -> awaitable<void> {
    co_await yield_to_replacement(l, r);
  }(listener, restart));
  EXPECT_TRUE(test::finishes(first)) << "the listener was stopped";
  test::eventually([&] { return handover::connection_yielded(); });
  EXPECT_TRUE(handover::connection_yielded());
  // Gives a yield that ends too early the time to show itself.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(yield.finished()) << "the yield lasts while the handover does";
  // A restart at this point would take the port back while the replacement needs it.
  EXPECT_EQ(restarts, 0);

  // An aborted handover clears both flags; the link gets its listener back.
  handover::set_connection_yielded(false);
  handover::set_handover_active(false);
  EXPECT_TRUE(test::finishes(yield));
  EXPECT_EQ(restarts, 1);
  ASSERT_TRUE(listener.valid());
  EXPECT_FALSE(listener.finished()) << "a new listener runs";
  // The new listener would sleep for an hour, so it is stopped and joined before the test ends.
  block_on(abort_and_join(listener));
}

namespace {

// The gateway's intake is the process's: whatever a case closed is opened again.
struct ReopenIntake {
  // Runs in a destructor so that the intake is opened again even when a failed ASSERT leaves the
  // test early.
  ~ReopenIntake() { traffic::resume_gateway_intake(); }
};

using AbortOutcome = std::shared_ptr<std::optional<std::optional<WorkerError>>>;

// The outer optional is empty until the step returns; the inner one then holds its error, or
// nothing on success. The slot is shared with the task, so it stays valid if the test leaves early
// while the task still runs.
TaskHandle start_replacement_abort(AbortFinalisationTimings t, AbortOutcome out) {
  return spawn("replacement-abort", [](AbortFinalisationTimings t, AbortOutcome out) -> awaitable<void> {
    auto end = co_await finish_replacement_abort(t);
    out->emplace(std::move(end));
  }(t, std::move(out)));
}

}  // namespace

TEST(ReplacementAbort, WaitsWindowAfterWindowThenLeavesOnceItsLastStreamEnded) {
  ClaimedReplacement replacement;
  replacement.set_state(handover::HandoverState::AbortRequested);
  const std::string socket = (replacement.dir.path / "notify.sock").string();
  test::NotifyListener listener(socket, "close");
  replacement.env.set("NOTIFY_SOCKET", socket);
  ReopenIntake reopen;
  ASSERT_EQ(traffic::active_gateway_streams(), 0u);
  // Opens one stream by hand. It keeps the drain from ending until the release further down.
  ASSERT_TRUE(traffic::begin_drain_stream()) << "a stream the proxies sent before the abort";
  test::LogCapture log;

  AbortFinalisationTimings t;
  // The length of one window, which the expected message repeats as "after 1s".
  t.wait = 1s;
  t.poll = 10ms;
  const std::string waited = "timed out after 1s waiting for the old generation to finalize the abort in handover "
                             "generation " + kGeneration + " (last state: {}); keep the replacement gateway active "
                             "and retry finalization from the controller";
  // The pattern is put together at run time, so fmt needs fmt::runtime to accept it.
  auto with_state = [&](const char* s) { return fmt::format(fmt::runtime(waited), s); };
  auto told = [&](const char* s) { return "STATUS=Worker handover abort still awaits controller finalization: " + with_state(s); };

  auto outcome = std::make_shared<std::optional<std::optional<WorkerError>>>();
  auto task = start_replacement_abort(t, outcome);
  // The old generation resumes once the first window passed, and finalizes once a
  // window passed that saw it resumed. Each window is told with the state it saw; a
  // loaded machine may let more than one window pass before the test moves on.
  ASSERT_EQ(listener.wait_for(1, 20'000).size(), 1u);
  // Changed only after the first window was reported, so at least one window is sure to have seen
  // abort_requested.
  replacement.set_state(handover::HandoverState::OldResumed);
  // Compares the newest line each time. If the second window still saw abort_requested, n becomes
  // 3 and the third is awaited; the limit of 100 keeps a resumed state that is never reported from
  // looping for ever.
  for (std::size_t n = 2;; ++n) {
    auto lines = listener.wait_for(n, 20'000);
    ASSERT_EQ(lines.size(), n);
    if (lines.back()["data"] == told("old_resumed")) break;
    ASSERT_LT(n, 100u) << "no window saw the resumed generation";
  }
  EXPECT_TRUE(traffic::gateway_drain_state().accepting()) << "the gateway serves while the replacement waits";
  replacement.set_state(handover::HandoverState::AbortFinalized);

  test::eventually([&] { return !traffic::gateway_drain_state().accepting(); });
  EXPECT_FALSE(traffic::gateway_drain_state().accepting()) << "no new stream once the abort is final";
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(task.finished()) << "the open stream keeps the replacement";
  traffic::release_drain_stream();
  EXPECT_TRUE(test::finishes(task));
  ASSERT_TRUE(*outcome);
  // The outer optional was checked above; this looks at the inner one, which must hold no error.
  EXPECT_FALSE(**outcome) << (*outcome)->value().message();

  // The windows that saw the abort requested come first, then those that saw the
  // old generation resumed; the log has one error for each.
  std::size_t requested = 0;
  std::size_t resumed = 0;
  for (const auto& line : listener.datagrams()) {
    if (line["data"] == told("abort_requested")) {
      EXPECT_EQ(resumed, 0u) << "a window saw the abort requested after one saw the generation resumed";
      ++requested;
    } else {
      EXPECT_EQ(line["data"], told("old_resumed"));
      ++resumed;
    }
  }
  EXPECT_GE(requested, 1u);
  EXPECT_GE(resumed, 1u);
  // Each window gives one status line and one error, so the totals agree however many windows
  // passed. The finalization itself adds neither.
  EXPECT_EQ(log.count({"ERROR", "replacement abort is not finalized; keeping its gateway active"}), requested + resumed)
      << log.text();
  EXPECT_EQ(log.count({"ERROR", with_state("abort_requested")}), requested);
  EXPECT_EQ(log.count({"ERROR", with_state("old_resumed")}), resumed);
}

TEST(ReplacementAbort, ARecordItCannotFollowEndsTheLink) {
  struct Case {
    std::string name;
    std::function<void(ClaimedReplacement&)> arrange;
    std::string text;
  };
  const auto record_path = [](ClaimedReplacement& r) { return handover::handover_record_path(r.dir.path); };
  const std::vector<Case> cases = {
      {"another generation's record",
       [](ClaimedReplacement& r) {
         auto rec = r.record();
         // The state written next is one the step would wait on, so the foreign generation is the
         // only thing left to refuse.
         rec.generation = "fedcba9876543210fedcba9876543210";
         rec.state = handover::HandoverState::AbortRequested;
         ASSERT_TRUE(handover::write_handover_record(handover::handover_record_path(r.dir.path), rec));
       },
       "handover record was replaced by another generation"},
      {"a state that cannot lead to the finalization",
       [](ClaimedReplacement& r) { r.set_state(handover::HandoverState::Draining); },
       "handover state draining cannot wait for abort finalization"},
      {"no record", [&](ClaimedReplacement& r) { std::filesystem::remove(record_path(r)); },
       "read handover record: No such file or directory"},
      {"no record but a text",
       [&](ClaimedReplacement& r) {
         std::filesystem::remove(record_path(r));
         // The text breaks off after the key, so the file exists and can be read but does not
         // parse.
         ASSERT_TRUE(write_file_atomic(record_path(r), "{\"generation\":", 0600));
       },
       "parse handover record: "},
      {"no handover environment",
       [](ClaimedReplacement& r) {
         r.set_state(handover::HandoverState::AbortRequested);
         // The record is in order here; one missing variable is enough for the process not to
         // count as a replacement.
         r.env.unset(handover::kTokenEnv);
       },
       "this worker is not a handover replacement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClaimedReplacement replacement;
    c.arrange(replacement);
    ReopenIntake reopen;
    AbortFinalisationTimings t;
    // Far longer than these cases need, so the failure comes from the record or the environment
    // and not from a window that ran out.
    t.wait = 10s;
    t.poll = 10ms;
    auto failed = block_on(finish_replacement_abort(t));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->kind(), WorkerError::Kind::Config);
    // Compares only the beginning, because after "parse handover record: " the detail goes on with
    // the parser's own words.
    EXPECT_EQ(failed->detail().rfind("replacement cannot finish the handover abort: " + c.text, 0), 0u)
        << failed->detail();
    EXPECT_TRUE(traffic::gateway_drain_state().accepting()) << "a replacement that cannot finish keeps serving";
  }
}
