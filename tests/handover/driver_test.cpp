// The old generation's driver against a scripted replacement process, with the
// record in a private runtime directory, the real executable backup and probation
// marker, and the gateway's intake and the systemd hand-off played by the test.
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/task.hpp"
#include "handover/driver.hpp"
#include "handover/record.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/swap.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::handover;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kGeneration = "0123456789abcdef0123456789abcdef";

// The polls are a few milliseconds long to keep the tests quick, while the 5 s watch limit is long
// enough not to expire in a normal run. Fields not set here, such as the number of hand-off
// attempts, keep their defaults.
DriverTimings fast_timings() {
  DriverTimings t;
  t.watch_timeout = 5s;
  t.watch_poll = 10ms;
  t.drain_poll = 5ms;
  t.handoff_pause = 5ms;
  t.child_poll = 5ms;
  return t;
}

// Gives the error as text instead of failing, so a comparison with the expected content prints why
// the read failed.
std::string content(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : "unreadable: " + r.error().message();
}

template <class F>
bool eventually(F&& condition) {
  // Waits about ten seconds at most, 2000 rounds of 5 ms, and looks once more after the last
  // sleep.
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// What the record showed when the driver looked at the stream count or handed
// over: its state, its count and its file (a rewrite is a new file).
struct Seen {
  HandoverState state;
  std::uint64_t streams;
  ino_t inode;
  bool operator==(const Seen&) const = default;
};

// The driver runs as a task of its own while the test body polls, so what both touch is either
// atomic or guarded by the mutex. The callbacks and the first counts are set without the lock,
// which is fine as long as no driver is running at that moment.
class HandoverDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = dir_.path / "run";
    ASSERT_FALSE(create_private_dirs(runtime_));
    exe_ = dir_.path / "gpu-zorvane-worker";
    ASSERT_TRUE(write_file_atomic(exe_, "old executable", 0755));
    // Swapping keeps the old content as a backup, so an executable that reads as old again later
    // proves that the backup was restored.
    ASSERT_TRUE(gpuz::selfupdate::swap_worker_binary(exe_, "new executable"));
    marker_ = gpuz::selfupdate::update_marker_path(dir_.path);
    gpuz::selfupdate::UpdateMarker fresh;
    // The marker starts as fresh, so a rollback shows as a change of its state and reason.
    fresh.state = "fresh";
    fresh.version = "20260101000000-" + std::string(40, 'a');
    ASSERT_TRUE(gpuz::selfupdate::write_update_marker(marker_, fresh));

    prepared_.record.generation = kGeneration;
    prepared_.record.token = std::string(64, 'c');
    prepared_.record.expectedArtifactSha256 = std::string(64, 'd');
    // The test process is the old generation, with its real start time, so ownership checks on the
    // record can succeed.
    prepared_.record.oldPid = static_cast<std::uint32_t>(::getpid());
    prepared_.record.oldStartTicks = current_process_identity().value();
    prepared_.record.gatewayPort = 8302;
    prepared_.record.oldGatewayPort = 8300;
    prepared_.record.createdAtMs = 1'780'000'000'000;
    prepared_.record.expiresAtMs = prepared_.record.createdAtMs + 600'000;
    prepared_.record_path = handover_record_path(runtime_);
    prepared_.claim_path = handover_claim_path(runtime_);
    ASSERT_TRUE(write_file_atomic(prepared_.claim_path, "1\n", 0600));
    // Both flags are global to the process. They are raised as during a running handover, and the
    // driver has to clear them when it gives up or resumes.
    set_handover_active(true);
    set_connection_yielded(true);
  }

  void TearDown() override {
    // The replacement is killed and the task aborted and joined before the fixture goes away,
    // because the effects hold a pointer to it. The flags are reset last, when the driver can no
    // longer change them.
    if (child_pid_ > 0) ::kill(child_pid_, SIGKILL);
    if (driver_.valid()) {
      driver_.abort();
      block_on(driver_.join());
    }
    set_connection_yielded(false);
    set_handover_active(false);
  }

  // The record as the replacement would have moved it.
  void put_state(HandoverState s) {
    auto lock = lock_handover_state(runtime_);
    ASSERT_TRUE(lock);
    HandoverRecord r = prepared_.record;
    // Starts from the stored record, so a stream count written by the driver survives the change
    // of state. The prepared record serves when nothing can be read.
    if (auto stored = read_handover_record(prepared_.record_path)) r = *stored;
    r.state = s;
    ASSERT_TRUE(write_handover_record(prepared_.record_path, r));
  }

  HandoverRecord record() { return read_handover_record(prepared_.record_path).value(); }

  Seen seen() {
    auto r = record();
    struct stat st {};
    ::stat(prepared_.record_path.c_str(), &st);
    return {r.state, r.activeStreams, st.st_ino};
  }

  // The replacement: a shell script, left running until it ends by itself.
  void start_replacement(const std::string& script) {
    CommandSpec spec;
    spec.argv = {"/bin/sh", "-c", script};
    auto child = spawn_command(spec);
    ASSERT_TRUE(child) << child.error().message();
    // The bare pid is kept beside the shared child object, so tests can send signals while the
    // driver does the reaping.
    child_pid_ = child->pid;
    child_ = std::make_shared<ReplacementChild>(child->pid);
  }

  OldGenerationEffects effects() {
    OldGenerationEffects fx;
    // Stops are counted as well as remembered, since intake may be open again by the time the test
    // looks.
    fx.stop_intake = [this] { accepting_ = false; ++intake_stops_; };
    fx.resume_intake = [this] { accepting_ = true; };
    fx.active_streams = [this] { return next_count(); };
    // Restoring the backup and marking the update use the real functions, so the tests can check
    // actual files.
    fx.restore_backup = [](const fs::path& exe) { return gpuz::selfupdate::restore_rollback_backup(exe); };
    fx.mark_rolled_back = [](const fs::path& marker, const std::string& reason) {
      gpuz::selfupdate::mark_update_rolled_back(marker, reason);
    };
    fx.transfer_main_pid = [this](std::uint32_t pid) -> HandoverResult<void> {
      handed_to_ = pid;
      {
        // The lock covers the bookkeeping and not the call below: a handler there may wait for a
        // process to end, and the test body needs the mutex meanwhile.
        std::lock_guard lk(m_);
        transfers_.push_back(pid);
        // Taking the main process back comes after the record may be gone.
        if (pid != static_cast<std::uint32_t>(::getpid())) seen_.push_back(seen());
      }
      // Without a handler every transfer counts as acknowledged.
      if (on_transfer_) return on_transfer_(pid);
      return {};
    };
    // Records the exit instead of performing it, so the test process lives on and the driver task
    // still returns its outcome.
    fx.exit_process = [this] { exited_ = true; };
    return fx;
  }

  std::uint64_t next_count() {
    std::lock_guard lk(m_);
    ++count_calls_;
    // The first call is skipped because the driver has not written any count yet; from the second
    // call on the record shows what became of the count before.
    if (count_calls_ > 1) seen_.push_back(seen());
    // Runs with the mutex held, so a handler must not lock it again. It is free to change the
    // record, which falls between the driver's count and its next write.
    if (on_count_) on_count_(count_calls_);
    // Counts are used up until one is left, and that one repeats for ever: {2} means two open
    // streams without end, {3, 3, 1, 0} settles on 0.
    if (counts_.size() > 1) {
      auto n = counts_.front();
      counts_.pop_front();
      return n;
    }
    return counts_.empty() ? 0 : counts_.front();
  }

  void start_driver(DriverTimings t = fast_timings()) {
    OldGenerationHandover h{prepared_, child_, static_cast<std::uint32_t>(child_pid_), exe_, marker_};
    // The lambda captures nothing and takes all it needs as parameters: those live in the
    // coroutine's frame, while the lambda itself is gone once this function returns.
    auto body = [](OldGenerationHandover h, OldGenerationEffects fx, DriverTimings t,
                   std::shared_ptr<std::optional<DriverOutcome>> out) -> awaitable<void> {
      out->emplace(co_await drive_old_generation_handover(std::move(h), std::move(fx), t));
    };
    driver_ = spawn("handover-driver", body(std::move(h), effects(), t, outcome_));
  }

  std::optional<DriverOutcome> finish() {
    // A task that ended without storing an outcome gives an empty optional, which then fails the
    // caller's comparison.
    EXPECT_TRUE(eventually([&] { return driver_.finished(); }));
    return *outcome_;
  }

  std::string marker_reason() {
    // Joins state and reason into one text, so a marker that was not rolled back reads as its
    // state followed by a colon and a blank.
    auto m = gpuz::selfupdate::load_update_marker(marker_);
    if (!m) return "unreadable: " + m.error();
    return m->state + ": " + m->rollback_reason.value_or("");
  }

  // A zombie still has its directory under /proc, so a missing one means that somebody waited for
  // the process.
  bool reaped(int pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

  test::TempDir dir_;
  fs::path runtime_, exe_, marker_;
  PreparedHandover prepared_;
  std::shared_ptr<ReplacementChild> child_;
  int child_pid_ = -1;
  TaskHandle driver_;
  std::shared_ptr<std::optional<DriverOutcome>> outcome_ = std::make_shared<std::optional<DriverOutcome>>();

  std::mutex m_;
  std::deque<std::uint64_t> counts_;
  int count_calls_ = 0;
  std::function<void(int)> on_count_;
  std::function<HandoverResult<void>(std::uint32_t)> on_transfer_;
  std::vector<Seen> seen_;
  std::vector<std::uint32_t> transfers_;
  std::atomic<bool> accepting_{true};
  std::atomic<int> intake_stops_{0};
  std::atomic<bool> exited_{false};
  std::atomic<std::uint32_t> handed_to_{0};
};

}  // namespace

TEST_F(HandoverDriver, DrainRewritesTheCountOnlyWhenItChangesAndCommitsInTheRoundItReachesZero) {
  struct Case {
    const char* name;
    std::deque<std::uint64_t> counts;
    // (state, streams) at each later count and at the hand-off; a rewrite shows as a new file.
    std::vector<std::pair<HandoverState, std::uint64_t>> seen;
    std::vector<bool> rewritten;
  };
  using S = HandoverState;
  // With 3, 3, 1, 0 the first count is written as 3. The second is 3 again, so the third call
  // finds the same file. The 1 is written before the fourth call, and the 0 goes into the record
  // together with the committing state, as one more new file seen at the hand-off.
  const std::vector<Case> cases = {
      {"3, 3, 1, 0", {3, 3, 1, 0},
       {{S::Draining, 3}, {S::Draining, 3}, {S::Draining, 1}, {S::Committing, 0}},
       {true, false, true, true}},
      {"no stream", {0}, {{S::Draining, 0}, {S::Committing, 0}}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists and counters still hold the previous case; no driver is running here, so no lock
    // is needed.
    seen_.clear();
    count_calls_ = 0;
    counts_ = c.counts;
    exited_ = false;
    ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
    put_state(HandoverState::DrainAuthorized);
    // The file as it was before the driver started is what the first look is compared with.
    const ino_t authorized = seen().inode;
    start_replacement("sleep 60");
    outcome_->reset();
    start_driver();
    ASSERT_EQ(finish(), DriverOutcome::Exited);
    EXPECT_TRUE(exited_);
    EXPECT_EQ(handed_to_, static_cast<std::uint32_t>(child_pid_));
    EXPECT_FALSE(accepting_);
    ASSERT_EQ(seen_.size(), c.seen.size());
    ino_t before = authorized;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen_[i].state, c.seen[i].first);
      EXPECT_EQ(seen_[i].streams, c.seen[i].second);
      // Compares with the look before, not with the first one, so each entry says whether the
      // record was written in between.
      EXPECT_EQ(seen_[i].inode != before, c.rewritten[i]);
      before = seen_[i].inode;
    }
    // After a successful hand-off the old generation leaves the marker as it was.
    EXPECT_EQ(marker_reason(), "fresh: ");
    ::kill(child_pid_, SIGKILL);
    // The driver ended without waiting for the replacement, so the test reaps it. An error from
    // the wait also ends the loop.
    EXPECT_TRUE(eventually([&] {
      auto r = child_->try_wait();
      return !r || r->has_value();
    }));
    driver_ = {};
  }
}

TEST_F(HandoverDriver, AnOperatorAbortWhileDrainingReopensIntakeAndResumesTheOldGeneration) {
  struct Case {
    const char* name;
    std::deque<std::uint64_t> counts;
    int abort_at_call;
    Clock::duration watch_poll;
  };
  // In the second row the third call requests the abort and still returns 2, so nothing is
  // written. The fourth returns 1, and the driver meets the abort when it tries to store that.
  const std::vector<Case> cases = {
      // The abort watcher sees it.
      {"seen by the abort watcher", {2}, 3, 10ms},
      // The watcher reads only once, early; the next progress write meets the abort.
      {"met by a progress write", {2, 2, 2, 1}, 3, 60s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before ended with both flags cleared by the driver.
    set_handover_active(true);
    set_connection_yielded(true);
    count_calls_ = 0;
    counts_ = c.counts;
    // A restore uses up the backup, so after the first case a new swap has to create one.
    if (!fs::exists(gpuz::selfupdate::backup_path_for(exe_))) {
      ASSERT_TRUE(gpuz::selfupdate::swap_worker_binary(exe_, "new executable"));
    }
    gpuz::selfupdate::UpdateMarker fresh;
    fresh.state = "fresh";
    ASSERT_TRUE(gpuz::selfupdate::write_update_marker(marker_, fresh));
    ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
    put_state(HandoverState::DrainAuthorized);
    on_count_ = [&](int call) {
      // Called from inside the driver's own count, which puts the abort at a known point of the
      // drain instead of leaving it to timing.
      if (call == c.abort_at_call) put_state(HandoverState::AbortRequested);
    };
    start_replacement("sleep 60");
    outcome_->reset();
    auto t = fast_timings();
    t.watch_poll = c.watch_poll;
    start_driver(t);
    ASSERT_TRUE(eventually([&] { return record().state == HandoverState::OldResumed; }));
    EXPECT_TRUE(accepting_);
    // Reads the number of stops and resets it for the next case; an abort must not make the driver
    // stop intake twice.
    EXPECT_EQ(intake_stops_.exchange(0), 1);
    EXPECT_EQ(content(exe_), "old executable");
    EXPECT_EQ(marker_reason(), "rolled_back: worker handover was aborted by the operator");
    // Set back to zero although the test still reports open streams: the count belongs to the
    // drain, and that is over.
    EXPECT_EQ(record().activeStreams, 0u);
    // Cleared once old_resumed is written: the link and the health endpoint resume.
    EXPECT_TRUE(eventually([] { return !handover_active() && !connection_yielded(); }));
    // The record waits for the finalization; the replacement was not stopped.
    EXPECT_TRUE(fs::exists(prepared_.claim_path));
    // The old generation serves again, but the driver stays to wait for the replacement and reap
    // it. It returns after the signal below.
    EXPECT_FALSE(driver_.finished());
    EXPECT_FALSE(reaped(child_pid_));
    ::kill(child_pid_, SIGTERM);
    EXPECT_EQ(finish(), DriverOutcome::Resumed);
    EXPECT_TRUE(reaped(child_pid_));
    // The callback refers to this round's case, so it is dropped once the driver has finished.
    on_count_ = nullptr;
    driver_ = {};
  }
}

TEST_F(HandoverDriver, AReplacementThatEndsGivesTheHandoverUpWithItsPhaseAndStatus) {
  struct Case {
    const char* name;
    HandoverState start;
    std::uint64_t streams;  // open for ever: the drain cannot end
    bool handoff_fails;
    const char* reason;
    bool intake_stopped;
  };
  // The same exit status 3 has to be reported with a different phase each time. Intake is expected
  // to have stopped in the two cases where the drain was authorized.
  const std::vector<Case> cases = {
      {"before drain authorization", HandoverState::Claimed, 0, false,
       "replacement worker exited before proxy quorum: exit status: 3", false},
      {"while draining", HandoverState::DrainAuthorized, 1, false,
       "replacement worker exited during inference drain: exit status: 3", true},
      {"while the hand-off fails", HandoverState::DrainAuthorized, 0, true,
       "replacement worker exited before systemd handoff: exit status: 3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_handover_active(true);
    set_connection_yielded(true);
    intake_stops_ = 0;
    accepting_ = true;
    count_calls_ = 0;
    // A single count repeats: 1 keeps the drain open, 0 lets it finish at once.
    counts_ = {c.streams};
    if (!fs::exists(gpuz::selfupdate::backup_path_for(exe_))) {
      ASSERT_TRUE(gpuz::selfupdate::swap_worker_binary(exe_, "new executable"));
    }
    gpuz::selfupdate::UpdateMarker fresh;
    fresh.state = "fresh";
    ASSERT_TRUE(gpuz::selfupdate::write_update_marker(marker_, fresh));
    // Giving up deletes the claim and the record, so both are written anew for each case.
    ASSERT_TRUE(write_file_atomic(prepared_.claim_path, "1\n", 0600));
    ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
    put_state(c.start);
    // The replacement ends once the driver is in the phase under test.
    const fs::path go = dir_.path / "go";
    fs::remove(go);
    if (c.start == HandoverState::Claimed) {
      // The file exists before the replacement starts, so that one ends at once and the driver
      // finds it gone while still waiting for the authorization.
      ASSERT_TRUE(write_file_atomic(go, ""));
    } else if (c.handoff_fails) {
      // The first attempt both fails and lets the replacement end. The driver then has to report
      // that exit and not the systemd error.
      on_transfer_ = [&](std::uint32_t) -> HandoverResult<void> {
        (void)write_file_atomic(go, "");
        return Err{HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s")};
      };
    } else {
      // The first count shows that the drain has begun, so the replacement ends during it. Later
      // calls write the same file again, which changes nothing.
      on_count_ = [&](int) { (void)write_file_atomic(go, ""); };
    }
    // The script waits for the file to appear, so the test decides when it ends.
    start_replacement("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done; exit 3");
    outcome_->reset();
    start_driver();
    EXPECT_EQ(finish(), DriverOutcome::Abandoned);
    EXPECT_EQ(marker_reason(), std::string("rolled_back: ") + c.reason);
    EXPECT_EQ(content(exe_), "old executable");
    // Unlike after an operator abort, no later step needs the record, so it goes together with the
    // claim.
    EXPECT_FALSE(fs::exists(prepared_.record_path));
    EXPECT_FALSE(fs::exists(prepared_.claim_path));
    EXPECT_FALSE(handover_active());
    EXPECT_FALSE(connection_yielded());
    EXPECT_TRUE(accepting_);
    // Intake is open again in every case; the counter tells whether it was ever closed.
    EXPECT_EQ(intake_stops_ > 0, c.intake_stopped);
    EXPECT_FALSE(exited_);
    EXPECT_TRUE(reaped(child_pid_));
    on_count_ = nullptr;
    on_transfer_ = nullptr;
    driver_ = {};
  }
}

TEST_F(HandoverDriver, ARecordTakenOverByAnotherGenerationIsLeftAloneAndTheReplacementRunsOn) {
  ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
  put_state(HandoverState::Claimed);
  start_replacement("sleep 60");
  start_driver();
  // Taken from the stored record, so it differs in generation and token alone and the driver has
  // to notice exactly that.
  HandoverRecord foreign = record();
  foreign.generation = "fedcba9876543210fedcba9876543210";
  foreign.token = std::string(64, 'e');
  {
    auto lock = lock_handover_state(runtime_);
    ASSERT_TRUE(write_handover_record(prepared_.record_path, foreign));
  }
  // The marker is the first sign the test waits for that the driver noticed the other generation.
  ASSERT_TRUE(eventually([&] { return marker_reason().starts_with("rolled_back"); }));
  EXPECT_EQ(marker_reason(), "rolled_back: handover record was replaced by another generation");
  // Compared as a whole: giving up must neither delete nor update a record that belongs to
  // somebody else.
  EXPECT_EQ(record(), foreign);
  EXPECT_EQ(content(exe_), "old executable");
  EXPECT_TRUE(eventually([] { return !handover_active() && !connection_yielded(); }));
  // Never killed: it runs on, and is reaped once it ends by itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(driver_.finished());
  EXPECT_FALSE(reaped(child_pid_));
  ::kill(child_pid_, SIGTERM);
  EXPECT_EQ(finish(), DriverOutcome::Abandoned);
  EXPECT_TRUE(reaped(child_pid_));
}

TEST_F(HandoverDriver, WatchesThatTimeOutWarnAndAreRearmed) {
  test::LogCapture logs("warn");
  ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
  put_state(HandoverState::Claimed);
  // One stream that does not end keeps the drain going until the test sets the count to zero.
  counts_ = {1};
  start_replacement("sleep 60");
  auto t = fast_timings();
  // Short enough for a watch to expire several times while nothing happens.
  t.watch_timeout = 30ms;
  start_driver(t);
  const std::vector<std::string> quorum = {"proxy quorum is still pending; keeping both worker gateways active",
                                           "generation=" + kGeneration,
                                           "timed out after 30ms"};
  // Two messages are needed: the first shows the timeout, the second that the watch was armed
  // again.
  ASSERT_TRUE(eventually([&] { return logs.count(quorum) >= 2; })) << logs.text();
  put_state(HandoverState::DrainAuthorized);
  const std::vector<std::string> draining = {"old gateway is still draining; rearming the bounded abort watcher",
                                             "generation=" + kGeneration};
  ASSERT_TRUE(eventually([&] { return logs.count(draining) >= 2; })) << logs.text();
  EXPECT_EQ(record().state, HandoverState::Draining);
  EXPECT_FALSE(accepting_);
  {
    std::lock_guard lk(m_);
    // The driver is reading the counts at this moment, hence the lock, unlike in the setup before
    // the start.
    counts_ = {0};
  }
  // The earlier timeouts have not ended anything: once the count drops to zero the handover
  // completes as usual.
  EXPECT_EQ(finish(), DriverOutcome::Exited);
  EXPECT_EQ(record().state, HandoverState::Committing);
}

TEST_F(HandoverDriver, FailedHandOffsAreCountedAndRetriedWhileBothGenerationsLive) {
  test::LogCapture logs("error");
  ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
  put_state(HandoverState::DrainAuthorized);
  counts_ = {0};
  std::atomic<int> attempts{0};
  on_transfer_ = [&](std::uint32_t) -> HandoverResult<void> {
    // Attempts 1 to 3 fail and the fourth succeeds, so the default limit on attempts has to be
    // above 3.
    if (++attempts <= 3) return Err{HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s")};
    return {};
  };
  start_replacement("sleep 60");
  start_driver();
  EXPECT_EQ(finish(), DriverOutcome::Exited);
  EXPECT_EQ(attempts, 4);
  // Each failed attempt is added to the record, and the later success does not reset the number.
  EXPECT_EQ(record().systemdBarrierFailures, 3u);
  EXPECT_EQ(record().state, HandoverState::Committing);
  EXPECT_EQ(logs.count({"could not transfer systemd MainPID; keeping both generations alive",
                        "replacement_pid=" + std::to_string(child_pid_), "within 5s"}),
            3u)
      << logs.text();

  // A record another handover wrote meanwhile is not counted in.
  HandoverRecord other = record();
  // The generation stays the same and the old pid alone differs, which is enough to make it
  // another handover.
  other.oldPid = other.oldPid + 1;
  ASSERT_TRUE(write_handover_record(prepared_.record_path, other));
  auto refused = count_systemd_barrier_failure(prepared_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(handover_error_text(refused.error()), "cannot record a barrier failure for another handover");
  EXPECT_EQ(record().systemdBarrierFailures, 3u);
  // The pid is put back so that the call is accepted and just the upper limit is tested: at the
  // largest value the count stays there instead of wrapping to 0.
  other.oldPid = prepared_.record.oldPid;
  other.systemdBarrierFailures = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(write_handover_record(prepared_.record_path, other));
  ASSERT_TRUE(count_systemd_barrier_failure(prepared_));
  EXPECT_EQ(record().systemdBarrierFailures, std::numeric_limits<std::uint64_t>::max());
}

// The hand-off is the last step of the old generation: once it gave up, whether
// because the replacement died under an acknowledged barrier or because systemd
// never acknowledged, this generation takes the main process back and serves on
// the old executable, with nothing of the handover left behind.
TEST_F(HandoverDriver, AHandOffThatLeavesNoReplacementKeepsTheOldGenerationServing) {
  test::LogCapture logs("error");
  // Says what happens to the replacement during the hand-off: it is killed, its main thread ends
  // while another lives on, or it stays alive and systemd does not answer.
  enum class Under { Killed, FirstThreadEnded, NeverAcknowledged };
  struct Case {
    const char* name;
    Under under;
    std::string reason;
    bool whole_reason;  // else a prefix of it
    std::size_t handoffs;  // to the replacement, before the main process is taken back
  };
  const std::vector<Case> cases = {
      {"replacement killed while the barrier was held, then acknowledged", Under::Killed,
       "replacement worker exited before systemd handoff: signal: 9 (SIGKILL)", true, 1},
      // A killed worker's first thread shows it ended while its others are still
      // torn down, and until the last one went it cannot be reaped; the service
      // manager counts it as gone all the same. Here the last thread lingers until
      // the main process was taken back, so no reap can come first.
      {"replacement's first thread ended under the barrier, its last one not yet", Under::FirstThreadEnded,
       "replacement worker exited before systemd handoff: ended, its threads not yet torn down", true, 1},
      {"never acknowledged", Under::NeverAcknowledged,
       "systemd MainPID transfer failed 3 times: systemd did not acknowledge the MainPID notification within 5s", false,
       3},
  };
  const fs::path first_ends = dir_.path / "first-thread-ends";
  const fs::path last_ends = dir_.path / "last-thread-ends";
  const fs::path lingering = dir_.path / "lingering.py";
  // The main thread ends on its own (the process lives on in its other thread),
  // then the other thread ends the process with status 3: each when the test opens
  // and closes its FIFO.
  ASSERT_TRUE(write_file_atomic(lingering,
                                "import ctypes, os, sys, threading\n"
                                "def last():\n"
                                "    open(sys.argv[2]).read()\n"
                                "    os._exit(3)\n"
                                "threading.Thread(target=last).start()\n"
                                "open(sys.argv[1]).read()\n"
                                "ctypes.CDLL(None).pthread_exit(None)\n"));
  // Lets the reader of a FIFO go on; waits for it to open the FIFO first.
  const auto release = [](const fs::path& fifo) {
    // Opening for writing blocks until the reader has the FIFO open. Closing it without writing
    // gives the reader an end of file, and its read returns.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << fifo;
    if (fd >= 0) ::close(fd);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_handover_active(true);
    set_connection_yielded(true);
    accepting_ = true;
    exited_ = false;
    counts_ = {0};
    {
      std::lock_guard lk(m_);
      transfers_.clear();
    }
    if (!fs::exists(gpuz::selfupdate::backup_path_for(exe_))) {
      ASSERT_TRUE(gpuz::selfupdate::swap_worker_binary(exe_, "new executable"));
    }
    gpuz::selfupdate::UpdateMarker fresh;
    fresh.state = "fresh";
    ASSERT_TRUE(gpuz::selfupdate::write_update_marker(marker_, fresh));
    ASSERT_TRUE(write_file_atomic(prepared_.claim_path, "1\n", 0600));
    ASSERT_TRUE(write_handover_record(prepared_.record_path, prepared_.record));
    put_state(HandoverState::DrainAuthorized);
    // The previous case left its FIFOs behind, and creating one fails when the name is taken.
    fs::remove(first_ends);
    fs::remove(last_ends);
    ASSERT_EQ(::mkfifo(first_ends.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(last_ends.c_str(), 0600), 0);
    bool last_released = false;
    if (c.under == Under::FirstThreadEnded) {
      // The exec makes Python take over the shell's process, so the pid the driver holds is that
      // of the process whose threads are being ended.
      start_replacement("exec python3 '" + lingering.string() + "' '" + first_ends.string() + "' '" +
                        last_ends.string() + "'");
    } else {
      start_replacement("sleep 60");
    }
    const auto replacement = static_cast<std::uint32_t>(child_pid_);
    const std::string stat_file = "/proc/" + std::to_string(replacement) + "/stat";
    auto shows_ended = [stat_file] {
      std::string stat = content(stat_file);
      // The process name stands in parentheses and may itself contain one, so the last is searched
      // for. The state letter follows it, and Z also shows when just the first thread has ended.
      auto close = stat.rfind(')');
      return close != std::string::npos && stat.compare(close, 4, ") Z ") == 0;
    };
    on_transfer_ = [&, replacement](std::uint32_t pid) -> HandoverResult<void> {
      if (pid != replacement) {
        // Any other pid means that the main process is being taken back. The last thread is
        // released here and not earlier, so that the driver cannot reap first, and just once,
        // since a second open would block without a reader.
        if (c.under == Under::FirstThreadEnded && !last_released) {
          last_released = true;
          release(last_ends);
        }
        return {};
      }
      switch (c.under) {
        case Under::NeverAcknowledged:
          return Err{HandoverError::systemd("systemd did not acknowledge the MainPID notification within 5s")};
        case Under::Killed: ::kill(static_cast<pid_t>(replacement), SIGKILL); break;
        case Under::FirstThreadEnded: release(first_ends); break;
      }
      // Ended before systemd answers: the barrier is acknowledged all the same.
      EXPECT_TRUE(eventually(shows_ended));
      return {};
    };
    auto t = fast_timings();
    // Three attempts match the three hand-offs and the text of the last case. The short teardown
    // wait lets the driver go on while the lingering thread still blocks the reaping.
    t.handoff_attempts = 3;
    t.teardown_wait = 20ms;
    outcome_->reset();
    start_driver(t);
    // A replacement that never got the node may still run: it is left to end by itself.
    ASSERT_TRUE(eventually([&] { return !fs::exists(prepared_.record_path); })) << logs.text();
    // The signal comes after the record is gone, when the driver has given up, so this end cannot
    // become the reported reason.
    if (c.under == Under::NeverAcknowledged) ::kill(child_pid_, SIGTERM);
    EXPECT_EQ(finish(), DriverOutcome::Abandoned);
    EXPECT_FALSE(exited_) << "the old generation must not end and leave the node without a worker";
    if (c.whole_reason) {
      EXPECT_EQ(marker_reason(), "rolled_back: " + c.reason);
    } else {
      // Searching backwards from position 0 can match at the start alone, which makes this a
      // prefix check.
      EXPECT_EQ(marker_reason().rfind("rolled_back: " + c.reason, 0), 0u) << marker_reason();
    }
    EXPECT_EQ(content(exe_), "old executable");
    EXPECT_FALSE(fs::exists(prepared_.claim_path));
    EXPECT_TRUE(accepting_);
    EXPECT_FALSE(handover_active());
    EXPECT_FALSE(connection_yielded());
    EXPECT_TRUE(reaped(child_pid_));
    {
      std::lock_guard lk(m_);
      // The replacement's pid as often as the case has hand-offs, followed by our own pid: 3 and 1
      // in the last case, 1 and 1 in the others.
      std::vector<std::uint32_t> expected(c.handoffs, replacement);
      expected.push_back(static_cast<std::uint32_t>(::getpid()));
      EXPECT_EQ(transfers_, expected) << "the main process goes back to the old generation, once";
    }
    on_transfer_ = nullptr;
    driver_ = {};
  }
  // The capture spans all cases. The three errors come from the case without an acknowledgement;
  // in the other two the hand-off itself was answered with success.
  EXPECT_EQ(logs.count({"could not transfer systemd MainPID; keeping both generations alive"}), 3u) << logs.text();
}
