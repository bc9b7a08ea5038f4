// The old generation's end of an aborted handover: the record in a private runtime
// directory, the aborted replacement played by a child process of the test (or by
// this process, which certainly still runs), the event taken from a session queue.
#include "base/process.hpp"
#include "handover/abort.hpp"
#include "handover/env.hpp"
#include "handover/record.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kAbortGeneration = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";
const std::string kOtherGeneration = "fedcba9876543210fedcba9876543210";

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A child that ran and ended; `reap` false leaves it a zombie with its stat file
// (and its start time) still in place.
ProcessIdentity ended_child(bool reap) {
  // The child sleeps far longer than the test needs, so it ends by the kill below and not by
  // itself while its start time is being read.
  CommandSpec spec;
  spec.argv = {"/bin/sleep", "1000"};
  auto child = spawn_command(spec);
  EXPECT_TRUE(child) << child.error().message();
  if (!child) return {};
  const auto pid = static_cast<std::uint32_t>(child->pid);
  std::optional<std::uint64_t> ticks;
  // The start time has to be read before the kill, because a reaped process has no stat file left.
  // The loop does not sleep between tries; it gives up after 1000.
  for (int i = 0; i < 1000 && !ticks; ++i) ticks = process_start_ticks(pid);
  EXPECT_TRUE(ticks);
  ::kill(child->pid, SIGKILL);
  if (reap) {
    // This wait blocks until the kill has landed and then frees the pid, so on return the identity
    // belongs to no running process.
    int status = 0;
    ::waitpid(child->pid, &status, 0);
  } else {
    // Dead but not reaped: the kernel shows it as a zombie once the kill landed.
    EXPECT_TRUE(test::eventually([&] { return process_shows_ended(pid); })) << pid;
  }
  return {pid, ticks.value_or(0)};
}

// Holds a record that this very process owns as the old generation, in a temporary runtime
// directory. Tests copy the record, spoil or advance one part of it, store it and run the
// finalization.
class AbortFinalization : public ::testing::Test {
 public:
  void SetUp() override {
    // The finalization task is given no directory, so the environment variable is what leads it to
    // this record.
    env_.set("GPUZ_RUNTIME_DIR", dir_.path.string());
    record_.generation = kAbortGeneration;
    record_.token = std::string(64, 'c');
    record_.expectedArtifactSha256 = std::string(64, 'd');
    // The pid and the start ticks are the real ones of this process: the ownership check compares
    // both, and the refusal rows change one at a time.
    record_.oldPid = own_pid();
    record_.oldStartTicks = current_process_identity().value();
    record_.gatewayPort = 8302;
    record_.oldGatewayPort = 8300;
    record_.createdAtMs = 1'780'000'000'000;
    record_.expiresAtMs = record_.createdAtMs + 600'000;
    // Differs on purpose from the 3 that the task test passes in, so a mix-up between the stored
    // count and the argument would show.
    record_.systemdBarrierFailures = 2;
    record_.state = HandoverState::OldResumed;
  }

  void TearDown() override {
    // Children left as zombies for a case are reaped here; they were killed already, so the wait
    // is short.
    for (int pid : zombies_) ::waitpid(pid, nullptr, 0);
  }

  // A failed assertion here returns from this helper, not from the test that called it.
  void store(const HandoverRecord& r) { ASSERT_TRUE(write_handover_record(record_path(), r)); }
  fs::path record_path() const { return handover_record_path(dir_.path); }
  fs::path claim_path() const { return handover_claim_path(dir_.path); }
  std::optional<HandoverRecord> stored() {
    // A missing file is a valid answer, but a file that exists has to parse. The case with the
    // unreadable record therefore compares the raw file text instead.
    if (!fs::exists(record_path())) return std::nullopt;
    return read_handover_record(record_path()).value();
  }

  // One finalization task run to its end; the event it offered, if any.
  std::optional<WsMessage> finalize(std::optional<ProcessIdentity> replacement, std::uint64_t barrier_failures,
                                    AbortFinalizeTimings t) {
    // The task runs to its end before the queue is read, so an event is already waiting if there
    // is one. The 50 ms below just bound the wait in the cases where none was sent.
    auto [tx, rx] = OutboundQueue::make();
    block_on(finalize_handover_abort("node-under-test", tx, kAbortGeneration, replacement, barrier_failures, t));
    return block_on([](OutboundReceiver& rx) -> awaitable<std::optional<WsMessage>> {
      std::optional<WsMessage> m;
      co_await rx.receive_for(50ms, m);
      co_return m;
    }(rx));
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  HandoverRecord record_;
  std::vector<int> zombies_;
};

// The 10 s limit is far above what a replacement that has already ended needs, so these cases do
// not run into the timeout.
AbortFinalizeTimings quick() {
  AbortFinalizeTimings t;
  t.replacement_exit = 10s;
  t.poll = 5ms;
  return t;
}

}  // namespace

TEST_F(AbortFinalization, TheCommandSettlesOnlyItsOwnResumedRecord) {
  // A real identity of a process that has ended: this test compares it with what comes back and
  // does not wait on it.
  const auto replacement = ended_child(true);
  HandoverRecord r = record_;
  r.replacementPid = replacement.pid;
  r.replacementStartTicks = replacement.start_ticks;
  store(r);
  ASSERT_TRUE(write_file_atomic(claim_path(), "4242\n", 0600));

  // Each row breaks one condition of an otherwise acceptable request, so the expected text can be
  // tied to that condition.
  struct Refusal {
    std::string name;
    std::function<void(HandoverRecord&)> change;
    std::string generation;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {"another generation asked", [](HandoverRecord&) {}, kOtherGeneration,
       "handover abort does not belong to this old generation"},
      {"another old pid", [](HandoverRecord& r) { r.oldPid = 1; }, kAbortGeneration,
       "handover abort does not belong to this old generation"},
      {"this pid, other start ticks", [](HandoverRecord& r) { ++r.oldStartTicks; }, kAbortGeneration,
       "handover abort does not belong to this old generation"},
      {"not resumed yet", [](HandoverRecord& r) { r.state = HandoverState::Draining; }, kAbortGeneration,
       "handover state draining cannot transition to abort_finalized"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    // A fresh copy per row keeps the changes from adding up.
    HandoverRecord changed = r;
    c.change(changed);
    store(changed);
    auto refused = finalize_abort_record(dir_.path, c.generation);
    ASSERT_FALSE(refused);
    EXPECT_EQ(handover_error_text(refused.error()), c.text);
    // A refusal must change nothing: the record compares equal as a whole and the claim file is
    // still there.
    EXPECT_EQ(stored(), changed);
    EXPECT_TRUE(fs::exists(claim_path()));
  }

  // The last refusal left its changed record on disk, so the good one has to go back first.
  store(r);
  auto finalized = finalize_abort_record(dir_.path, kAbortGeneration);
  ASSERT_TRUE(finalized) << handover_error_text(finalized.error());
  EXPECT_EQ(finalized->replacement, replacement);
  EXPECT_EQ(finalized->systemd_barrier_failures, 2u);
  auto now = stored().value();
  EXPECT_EQ(now.state, HandoverState::AbortFinalized);
  // Finalizing also ends the authorization: the token is emptied, the expiry is set to 0 and the
  // claim file goes.
  EXPECT_EQ(now.token, "");
  EXPECT_EQ(now.expiresAtMs, 0);
  EXPECT_FALSE(fs::exists(claim_path()));
  // Repeatable while the record waits for its cleanup.
  EXPECT_TRUE(finalize_abort_record(dir_.path, kAbortGeneration));

  // A record that names the replacement only in part carries no identity to wait on.
  r.replacementStartTicks.reset();
  // This copy still says old_resumed and has its token, so it is finalized from the start again,
  // this time without a claim file present.
  store(r);
  finalized = finalize_abort_record(dir_.path, kAbortGeneration);
  ASSERT_TRUE(finalized);
  EXPECT_FALSE(finalized->replacement);
}

TEST_F(AbortFinalization, OutcomesOfTheTask) {
  struct Case {
    std::string name;
    // Arranges the record (and the replacement) and gives the identity the task waits on.
    std::function<std::optional<ProcessIdentity>(AbortFinalization&)> arrange;
    AbortFinalizeTimings timings;
    std::string logged;                          // empty: success, the event sent
    std::optional<HandoverState> left;           // the record afterwards; nothing: deleted
  };
  // Stores the record in the state the command leaves behind, then hands the identity back so that
  // a row can arrange and return in one expression.
  auto finalized_with = [](AbortFinalization& t, std::optional<ProcessIdentity> replacement) {
    HandoverRecord r = t.record_;
    r.state = HandoverState::AbortFinalized;
    r.token.clear();
    t.store(r);
    return replacement;
  };
  // The 150 ms also stand in the expected message below, so the two have to change together.
  AbortFinalizeTimings short_wait;
  short_wait.replacement_exit = 150ms;
  short_wait.poll = 10ms;
  const std::string timeout_text =
      "timed out after 150ms waiting for the aborted replacement process to exit in handover generation " +
      kAbortGeneration + " (last state: abort_finalized); inspect the replacement process and retry abort "
      "finalization after it exits";
  const std::vector<Case> cases = {
      {"replacement exited and reaped",
       [&](AbortFinalization& t) { return finalized_with(t, ended_child(true)); }, quick(), "", std::nullopt},
      {"replacement exited, not reaped yet",
       [&](AbortFinalization& t) {
         // A zombie still has its pid and its matching start ticks, so the identity alone would
         // make it look alive; the task has to see that it has ended.
         auto child = ended_child(false);
         t.zombies_.push_back(static_cast<int>(child.pid));
         return finalized_with(t, child);
       },
       quick(), "", std::nullopt},
      {"pid reused by another process",
       [&](AbortFinalization& t) {
         // The pid is alive, but its start ticks are one off, so it counts as another process and
         // the replacement as gone. Without that comparison the task would wait for this test
         // process until the timeout.
         return finalized_with(t, ProcessIdentity{own_pid(), current_process_identity().value() + 1});
       },
       quick(), "", std::nullopt},
      {"start ticks 0", [&](AbortFinalization& t) { return finalized_with(t, ProcessIdentity{own_pid(), 0}); },
       quick(), "", std::nullopt},
      {"no identity", [&](AbortFinalization& t) { return finalized_with(t, std::nullopt); }, quick(), "",
       std::nullopt},
      {"record deleted by hand",
       [&](AbortFinalization& t) {
         // Nothing left to delete is a success: the event is still sent.
         finalized_with(t, std::nullopt);
         fs::remove(t.record_path());
         return std::optional<ProcessIdentity>{};
       },
       quick(), "", std::nullopt},
      {"record already aborted",
       [&](AbortFinalization& t) {
         // This state lies past abort_finalized, and the task accepts it: the record is deleted
         // and the event goes out.
         HandoverRecord r = t.record_;
         r.state = HandoverState::Aborted;
         t.store(r);
         return std::optional<ProcessIdentity>{};
       },
       quick(), "", std::nullopt},
      // This process plays a replacement that keeps running.
      {"replacement still running",
       [&](AbortFinalization& t) {
         // Pid and start ticks both match a process that cannot end during the test, so the wait
         // must run out and the record must stay.
         return finalized_with(t, ProcessIdentity{own_pid(), current_process_identity().value()});
       },
       short_wait, timeout_text, HandoverState::AbortFinalized},
      {"record of another generation",
       [&](AbortFinalization& t) {
         HandoverRecord r = t.record_;
         r.generation = kOtherGeneration;
         r.state = HandoverState::AbortFinalized;
         t.store(r);
         return std::optional<ProcessIdentity>{};
       },
       quick(), "refusing to clean a handover record from another generation", HandoverState::AbortFinalized},
      {"record not finalized",
       [&](AbortFinalization& t) {
         // The record is stored as the fixture made it, in old_resumed, so the step that the
         // command performs is missing and the cleanup is refused.
         t.store(t.record_);
         return std::optional<ProcessIdentity>{};
       },
       quick(), "handover state old_resumed cannot transition to aborted", HandoverState::OldResumed},
      {"record unreadable",
       [&](AbortFinalization& t) {
         EXPECT_TRUE(write_file_atomic(t.record_path(), "{not json", 0600));
         return std::optional<ProcessIdentity>{};
       },
       quick(), "parse handover record: ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that fail leave their record behind, and it must not leak into the next one.
    fs::remove(record_path());
    auto replacement = c.arrange(*this);
    // This row has no state to compare, and an empty expected state would otherwise read as
    // deleted, so it gets its own branch below.
    const bool unreadable = c.name == "record unreadable";
    test::LogCapture log;
    auto event = finalize(replacement, 3, c.timings);
    if (c.logged.empty()) {
      ASSERT_TRUE(event);
      EXPECT_EQ(event->type, "worker:handover_complete");
      // Compares the serialized text, so the order of the keys counts too. The 3 is the argument
      // passed to the task, not the 2 in the record.
      EXPECT_EQ(event->payload.dump(), R"({"nodeId":"node-under-test","generation":")" + kAbortGeneration +
                                           R"(","aborted":true,"systemdBarrierFailures":3})");
      EXPECT_FALSE(fs::exists(record_path()));
      EXPECT_EQ(log.count({"could not clean"}), 0u);
      continue;
    }
    // The message is evaluated just when the check fails, which is when there is an event to dump.
    EXPECT_FALSE(event) << event->payload.dump();
    EXPECT_EQ(log.count({"ERROR", "could not clean the finalized worker handover abort", c.logged, kAbortGeneration}),
              1u)
        << log.text();
    if (unreadable) {
      // The broken file must stay byte for byte, for someone to look at.
      EXPECT_EQ(test::slurp(record_path()), "{not json");
    } else {
      ASSERT_TRUE(c.left);
      auto left = stored();
      ASSERT_TRUE(left);
      EXPECT_EQ(left->state, *c.left);
    }
  }
}

// An abort whose old generation is gone, carried out in its place: the backup goes
// back over the executable only while that is still the build the record names.
TEST_F(AbortFinalization, ASettledAbortRestoresOnlyTheBuildTheRecordNames) {
  // Nothing is created at this path: the callbacks answer for the executable, and the path is
  // needed for the log text.
  const fs::path exe = dir_.path / "bin" / "gpu-zorvane-worker";
  struct Case {
    std::string name;
    // What the rollback is told about the installed file: its digest is compared with the one in
    // the record, 64 times the letter d.
    Result<InstalledExecutable, std::string> installed;
    bool restored;
    std::vector<std::string> warned;  // the pieces of the warning that says why not
  };
  const std::vector<Case> cases = {
      {"the aborted build is still installed", InstalledExecutable{exe, std::string(64, 'd')}, true, {}},
      {"another build was installed by hand", InstalledExecutable{exe, std::string(64, 'e')}, false,
       {"WARN", "the installed worker executable is not the build the aborted handover installed; left in place",
        exe.string(), std::string(64, 'e'), std::string(64, 'd')}},
      {"the executable cannot be read", Err{std::string("cannot read \"/x\": Permission denied")}, false,
       {"WARN", "cannot identify the installed worker executable; the backup from before the aborted handover was "
                "not restored",
        "Permission denied"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverRecord r = record_;
    r.oldPid = 4'000'000;  // gone
    // The abort was requested but the old generation did not get to carry it out, and the record
    // names no replacement.
    r.state = HandoverState::AbortRequested;
    store(r);
    ASSERT_TRUE(write_file_atomic(claim_path(), "4242\n", 0600));
    int restores = 0;
    std::vector<std::string> rolled_back;
    AbortRollback rollback;
    rollback.installed_executable = [&] { return c.installed; };
    // Counts the calls instead of touching a file, so a restore that should not happen is caught.
    rollback.restore_backup = [&]() -> Result<void, std::string> {
      ++restores;
      return {};
    };
    rollback.mark_rolled_back = [&](const std::string& reason) { rolled_back.push_back(reason); };
    test::LogCapture log;
    auto settled = settle_abort_left_by_ended_generations(dir_.path, rollback);
    ASSERT_TRUE(settled) << handover_error_text(settled.error());
    // Two layers: an error is ruled out above, an empty value here. The bool inside says whether
    // the backup was put back.
    ASSERT_TRUE(settled->has_value());
    EXPECT_EQ(**settled, c.restored);
    EXPECT_EQ(restores, c.restored ? 1 : 0);
    // The update is marked aborted either way: no later crash-loop rollback puts the
    // backup over what is installed.
    EXPECT_EQ(rolled_back, std::vector<std::string>{"worker handover was aborted by the operator"});
    // Record and claim go in all three cases, also when the executable was left in place.
    EXPECT_FALSE(fs::exists(record_path()));
    EXPECT_FALSE(fs::exists(claim_path()));
    if (!c.warned.empty()) {
      EXPECT_EQ(log.count(c.warned), 1u) << log.text();
    }
    // This summary is logged once whatever the outcome, in addition to the warning that explains a
    // skipped restore.
    EXPECT_EQ(log.count({"WARN", "carried it out in its place",
                         std::string("executable_restored=") + (c.restored ? "true" : "false")}),
              1u)
        << log.text();
  }
}
