/*
 * Exercises the life of an update marker, the JSON file that records a fresh update and the starts
 * made since, against real files in a temporary directory. The fixture lays out an executable, its
 * backup and a marker path, and the tests write a marker, run the crash loop guard at chosen
 * instants and then read back the marker and both executables. A start either goes on and may
 * leave a probation task in a task group, or is refused after the backup has replaced the
 * executable. Probation later turns a fresh marker stable, while a failed handover turns it rolled
 * back. These paths rewrite one file, so a further test holds the marker lock and checks that they
 * wait.
 */
#include "base/files.hpp"
#include "modules/selfupdate.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/swap.hpp"
#include "support/eventually.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::selfupdate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kVersion = "20260315120000-0123456789abcdef0123456789abcdef01234567";
// Base instant in milliseconds. The guard is handed its time as an argument, so kT + 1'000 means
// one second after the update and the window arithmetic doesn't depend on the clock.
constexpr std::uint64_t kT = 1'780'000'000'000;

// Holds a fresh install: the contents "new executable" and "old executable" tell a test which of
// the two files is at the path after a start. No marker exists until the test writes one.
class UpdateMarkerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    marker_ = update_marker_path(dir_ / "state");
    fs::create_directories(marker_.parent_path());
    exe_ = dir_ / "bin" / "gpu-zorvane-worker";
    fs::create_directories(exe_.parent_path());
    ASSERT_TRUE(write_file_atomic(exe_, "new executable", 0755));
    ASSERT_TRUE(write_file_atomic(backup_path(), "old executable", 0755));
  }
  void TearDown() override {
    // Joins the probation tasks before the directory goes, since they hold the marker's path and
    // could otherwise still be using it.
    block_on(owner_.close());
    fs::remove_all(dir_);
  }

  fs::path backup_path() const { return exe_.parent_path() / "gpu-zorvane-worker.bak"; }

  // Replaces the marker with a fresh one stamped kT, with `boots` as the starts already counted.
  // The assertion leaves only this helper when it fails, so the calling test carries on.
  void write_fresh(std::vector<std::uint64_t> boots = {}, std::string version = kVersion) {
    ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", std::move(version), kT, std::move(boots)}));
  }

  // One start of the process at `now`.
  bool start(std::uint64_t now) {
    // The one hour probation keeps the background task asleep for the whole test, so a change in
    // the marker comes from the start itself. The window is left at its default, which the
    // rollback reason reports as 120 s.
    auto r = run_crash_loop_guard(
        marker_, [this]() -> Result<fs::path, std::error_code> { return exe_; }, now, owner_, {.probation = 1h});
    // Only starts that spawned a probation are kept, so the vector's size tells how many did.
    if (r.probation.valid()) probations_.push_back(r.probation);
    return r.proceed;
  }

  UpdateMarker marker() { return load_update_marker(marker_).value(); }

  fs::path dir_;
  fs::path marker_;
  fs::path exe_;
  std::vector<TaskHandle> probations_;
  TaskGroup owner_;
};

}  // namespace

TEST_F(UpdateMarkerFiles, WritesIndentedJsonAndReadsItBack) {
  UpdateMarker m{"fresh", kVersion, kT, {kT + 1, kT + 2}, false, std::nullopt};
  ASSERT_TRUE(write_update_marker(marker_, m));
  // The comparison is exact to the byte: it pins the key order, the two space indent, a null for a
  // missing reason and the absence of a final newline.
  EXPECT_EQ(*read_file(marker_), "{\n"
                                 "  \"state\": \"fresh\",\n"
                                 "  \"version\": \"" + kVersion + "\",\n"
                                 "  \"updated_at_ms\": 1780000000000,\n"
                                 "  \"boots\": [\n"
                                 "    1780000000001,\n"
                                 "    1780000000002\n"
                                 "  ],\n"
                                 "  \"rolled_back\": false,\n"
                                 "  \"rollback_reason\": null\n"
                                 "}");
  EXPECT_EQ(load_update_marker(marker_).value(), m);
  m.boots.clear();
  m.rollback_reason = "why";
  ASSERT_TRUE(write_update_marker(marker_, m));
  // An empty list is written on one line, unlike the filled one above.
  EXPECT_NE(read_file(marker_)->find("\"boots\": [],"), std::string::npos);
  EXPECT_EQ(load_update_marker(marker_).value(), m);
  // Only the marker is left in the directory: no temporary file.
  int entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(marker_.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(UpdateMarkerFiles, ReadsDefaultsAndRefusesWhatIsNotAMarker) {
  struct Case {
    const char* name;
    std::string text;
    bool readable;
  };
  // An unknown key is tolerated once, but a repeated key is refused whether it is known or not.
  // The version may be empty but must be present, whereas the minimal case shows that boots,
  // rolled_back and rollback_reason can be left out.
  const std::vector<Case> cases = {
      {"minimal", R"({"state":"fresh","version":"","updated_at_ms":5})", true},
      {"unknown key", R"({"state":"fresh","version":"v","updated_at_ms":5,"note":"x"})", true},
      {"key twice", R"({"state":"fresh","state":"stable","version":"v","updated_at_ms":5})", false},
      {"unknown key twice", R"({"state":"fresh","version":"v","updated_at_ms":5,"note":1,"note":2})", false},
      {"no version", R"({"state":"fresh","updated_at_ms":5})", false},
      {"negative time", R"({"state":"fresh","version":"v","updated_at_ms":-5})", false},
      {"boot not a number", R"({"state":"fresh","version":"v","updated_at_ms":5,"boots":["1"]})", false},
      {"truncated", R"({"state":"fresh","vers)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(marker_, c.text));
    auto m = load_update_marker(marker_);
    EXPECT_EQ(m.ok(), c.readable) << (m ? "" : m.error());
    if (m) {
      // No readable case gives these three fields, so the checks pin their defaults.
      EXPECT_TRUE(m->boots.empty());
      EXPECT_FALSE(m->rolled_back);
      EXPECT_EQ(m->rollback_reason, std::nullopt);
    }
  }
  EXPECT_FALSE(load_update_marker(dir_ / "missing.json"));
  // A bare file name has an empty parent path, and the writer reports that as an error.
  auto no_parent = write_update_marker("workerd-update.json", UpdateMarker{"fresh", "", 1, {}, false, std::nullopt});
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error(), "update marker has no parent");
}

TEST_F(UpdateMarkerFiles, ThirdQuickStartRollsBack) {
  write_fresh();
  EXPECT_TRUE(start(kT + 1'000));
  EXPECT_EQ(marker().boots, (std::vector<std::uint64_t>{kT + 1'000}));
  EXPECT_EQ(probations_.size(), 1u);
  EXPECT_TRUE(start(kT + 11'000));
  EXPECT_EQ(marker().boots, (std::vector<std::uint64_t>{kT + 1'000, kT + 11'000}));

  // The earlier starts are 20 s and 10 s old here, both inside 120 s, so this one makes three: the
  // backup takes the executable's place and the caller is told not to proceed.
  EXPECT_FALSE(start(kT + 21'000));
  EXPECT_EQ(*read_file(exe_), "old executable");
  EXPECT_FALSE(fs::exists(backup_path()));
  UpdateMarker m = marker();
  EXPECT_EQ(m.state, "rolled_back");
  EXPECT_TRUE(m.rolled_back);
  EXPECT_EQ(m.rollback_reason, "3 restarts within 120s of update to \"" + kVersion + "\"");
  // The start that triggers the rollback is recorded too, though it gets no probation.
  EXPECT_EQ(m.boots.size(), 3u);
  EXPECT_EQ(probations_.size(), 2u);

  // Rolled back: later starts neither count nor roll back again.
  EXPECT_TRUE(start(kT + 22'000));
  EXPECT_EQ(marker(), m);
  EXPECT_EQ(probations_.size(), 2u);
}

TEST_F(UpdateMarkerFiles, StartsOutsideTheWindowNeverAccumulate) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> earlier;
    std::uint64_t now;
    std::vector<std::uint64_t> boots_after;
    bool proceeds;
  };
  // Starts older than 120 s are dropped before counting. In the first case the earlier ones are
  // 260 s and 130 s old, so only the current start remains. In the second the oldest is exactly
  // 120 s old and still counts, which makes three. A stamp later than `now` isn't treated as old
  // and is kept.
  const std::vector<Case> cases = {
      {"130 s apart", {kT, kT + 130'000}, kT + 260'000, {kT + 260'000}, true},
      {"exactly 120 s old is still inside", {kT, kT + 60'000}, kT + 120'000, {}, false},
      {"one old, one recent", {kT, kT + 200'000}, kT + 210'000, {kT + 200'000, kT + 210'000}, true},
      {"a start stamped in the future stays", {kT + 500'000}, kT + 1'000, {kT + 500'000, kT + 1'000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that rolls back uses up the backup and leaves the old executable in place, so both
    // files are laid out again for the next one.
    ASSERT_TRUE(write_file_atomic(exe_, "new executable", 0755));
    ASSERT_TRUE(write_file_atomic(backup_path(), "old executable", 0755));
    write_fresh(c.earlier);
    EXPECT_EQ(start(c.now), c.proceeds);
    // After a refused start the list isn't compared, so the empty `boots_after` of that case is
    // only a filler.
    if (c.proceeds) {
      EXPECT_EQ(marker().boots, c.boots_after);
    }
  }
}

// The window is the guard's parameter: the same three starts roll back or not
// depending on it, and the reason names the window in force.
TEST_F(UpdateMarkerFiles, TheCrashWindowGivenDecidesWhichStartsCount) {
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    bool proceeds;
    std::vector<std::uint64_t> boots_after;
  };
  // The third start comes at kT + 12 s, when the earlier ones are 12 s and 6 s old. A 10 s window
  // drops the first and leaves two; windows of 12 s and 15 s keep all three.
  const std::vector<Case> cases = {
      {"10 s window: the first start has left it", 10s, true, {kT + 6'000, kT + 12'000}},
      {"15 s window: all three inside", 15s, false, {kT, kT + 6'000, kT + 12'000}},
      {"exactly 12 s is still inside", 12s, false, {kT, kT + 6'000, kT + 12'000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_file_atomic(exe_, "new executable", 0755));
    ASSERT_TRUE(write_file_atomic(backup_path(), "old executable", 0755));
    write_fresh({kT, kT + 6'000});
    // Calls the guard directly because start() doesn't let a test choose the window.
    auto r = run_crash_loop_guard(
        marker_, [this]() -> Result<fs::path, std::error_code> { return exe_; }, kT + 12'000, owner_,
        {.window = c.window, .probation = 1h});
    EXPECT_EQ(r.proceed, c.proceeds);
    EXPECT_EQ(marker().boots, c.boots_after);
    if (!c.proceeds) {
      EXPECT_EQ(marker().rollback_reason,
                fmt::format("3 restarts within {}s of update to \"{}\"", c.window.count() / 1000, kVersion));
    }
  }
}

// The probation task belongs to the group it was spawned into: with a short
// probation it marks the update stable on its own; with a long one, closing the
// group ends it at once, joined, and the update stays under watch.
TEST_F(UpdateMarkerFiles, TheProbationRunsInItsOwnersGroupAndEndsWithIt) {
  auto exe = [this]() -> Result<fs::path, std::error_code> { return exe_; };
  {
    write_fresh();
    TaskGroup owner;
    auto r = run_crash_loop_guard(marker_, exe, kT + 1'000, owner, {.probation = 20ms});
    ASSERT_TRUE(r.probation.valid());
    // The task runs in the background, so the marker is polled until it is no longer fresh.
    test::eventually([&] { return marker().state != "fresh"; });
    EXPECT_EQ(marker().state, "stable");
    block_on(owner.close());
  }
  {
    // Replaces the marker the first block left stable; a settled one would get no probation.
    write_fresh();
    TaskGroup owner;
    auto r = run_crash_loop_guard(marker_, exe, kT + 1'000, owner, {.probation = 1h});
    ASSERT_TRUE(r.probation.valid());
    EXPECT_EQ(owner.running(), 1u);
    block_on(owner.close());
    // Closing must have ended the task long before its hour was up, without a panic and without
    // confirming the update.
    EXPECT_TRUE(r.probation.finished());
    EXPECT_FALSE(r.probation.panicked());
    EXPECT_EQ(marker().state, "fresh");
    EXPECT_EQ(marker().boots, (std::vector<std::uint64_t>{kT + 1'000}));
  }
}

TEST_F(UpdateMarkerFiles, RollbackWithoutBackupKeepsRunningAndEmptyVersionIsNamedUnknown) {
  // With no backup there is nothing to put back, so the third start proceeds on the new
  // executable. The marker still becomes rolled back, which stops later starts from counting, and
  // no probation is spawned.
  fs::remove(backup_path());
  write_fresh({kT, kT + 1'000}, "");
  EXPECT_TRUE(start(kT + 2'000));
  EXPECT_EQ(*read_file(exe_), "new executable");
  UpdateMarker m = marker();
  EXPECT_EQ(m.state, "rolled_back");
  EXPECT_EQ(m.rollback_reason, "3 restarts within 120s of update to \"(unknown)\"");
  EXPECT_TRUE(probations_.empty());
}

TEST_F(UpdateMarkerFiles, SettledMarkerIsRewrittenUnchangedWithoutProbation) {
  // The marker is loaded and written again even when settled: the unknown key disappears, while
  // the boots stay at {1} because this start isn't added.
  ASSERT_TRUE(write_file_atomic(
      marker_, R"({"state":"stable","version":"v","updated_at_ms":5,"boots":[1],"extra":true,"rolled_back":false})"));
  EXPECT_TRUE(start(kT));
  EXPECT_TRUE(probations_.empty());
  std::string text = *read_file(marker_);
  EXPECT_EQ(text.find("extra"), std::string::npos);
  EXPECT_EQ(marker(), (UpdateMarker{"stable", "v", 5, {1}, false, std::nullopt}));
}

TEST_F(UpdateMarkerFiles, ProbationConfirmsOnlyTheUpdateItWatched) {
  write_fresh({kT + 1});
  // The second argument is the update time the task was started for, and confirming also clears
  // the counted starts.
  block_on(confirm_update_after_probation(marker_, kT, 10ms));
  EXPECT_EQ(marker(), (UpdateMarker{"stable", kVersion, kT, {}, false, std::nullopt}));

  // A newer update was installed while the task slept: its marker stays fresh.
  ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", kVersion, kT + 5, {kT + 6}, false, std::nullopt}));
  // Both markers carry the same version, so only the update time, kT + 5 against kT, tells the
  // newer install from the one that was watched.
  block_on(confirm_update_after_probation(marker_, kT, 10ms));
  EXPECT_EQ(marker().state, "fresh");
  EXPECT_EQ(marker().boots, (std::vector<std::uint64_t>{kT + 6}));
}

TEST_F(UpdateMarkerFiles, FailedHandoverMarksTheUpdateRolledBack) {
  write_fresh({kT + 1});
  mark_update_rolled_back(marker_, "handover aborted");
  EXPECT_EQ(marker(), (UpdateMarker{"rolled_back", kVersion, kT, {kT + 1}, true, "handover aborted"}));
  // With no marker on disk the call must not create one.
  fs::remove(marker_);
  mark_update_rolled_back(marker_, "handover aborted");
  EXPECT_FALSE(fs::exists(marker_));
}

// The guard, the probation task and a failed handover each read, change and write
// the marker: each waits for the marker lock, so none overwrites what another has
// just written (a "stable" turned back into "fresh", say).
TEST_F(UpdateMarkerFiles, EveryReadModifyWriteWaitsForTheMarkerLock) {
  const UpdateMarker fresh{"fresh", kVersion, kT, {}, false, std::nullopt};
  struct Case {
    const char* name;
    std::function<void()> rmw;
    UpdateMarker after;
  };
  // Each case starts from the same fresh marker and changes it differently, so `after` shows that
  // the operation did run once the lock was free.
  const std::vector<Case> cases = {
      {"start counted by the guard",
       [this] {
         (void)count_start_against_marker(
             marker_, [this]() -> Result<fs::path, std::error_code> { return exe_; }, kT + 1);
       },
       UpdateMarker{"fresh", kVersion, kT, {kT + 1}, false, std::nullopt}},
      {"probation", [this] { block_on(confirm_update_after_probation(marker_, kT, 0ms)); },
       UpdateMarker{"stable", kVersion, kT, {}, false, std::nullopt}},
      {"failed handover", [this] { mark_update_rolled_back(marker_, "handover aborted"); },
       UpdateMarker{"rolled_back", kVersion, kT, {}, true, "handover aborted"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_update_marker(marker_, fresh));
    auto lock = lock_update_marker(marker_);
    ASSERT_TRUE(lock) << lock.error();
    // The async policy is needed: a deferred task would run only when waited for, and wait_for
    // would report it as deferred instead of timed out.
    auto done = std::async(std::launch::async, c.rmw);
    EXPECT_EQ(done.wait_for(300ms), std::future_status::timeout) << "wrote without the marker lock";
    EXPECT_EQ(marker(), fresh);
    // The lock has to go before the scope ends. `done` is destroyed before `lock` and its
    // destructor waits for the task, which would itself be waiting for the lock.
    lock->reset();
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(marker(), c.after);
  }
  EXPECT_EQ(test::mode_of(update_marker_lock_path(marker_)), 0600u);
}

// A swap killed between the fresh marker's write and the rename leaves the earlier
// build at the path under the marker of a build that never took its place. The
// next start of that earlier build takes it for what it is: no probation, no start
// counted towards a rollback of the build it runs, no "pending confirmation", and
// the staged bytes gone. A fresh marker of the build that starts is counted as ever.
TEST_F(UpdateMarkerFiles, AFreshMarkerOfABuildThatIsNotInstalledPutsNothingOnProbation) {
  const fs::path staging = exe_.parent_path() / "gpu-zorvane-worker.new";
  const std::string installed = "20260101000000-aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string aborted = "20260202000000-bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_TRUE(write_file_atomic(exe_, "build " + installed, 0755));
  ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"stable", installed, kT - 5'000, {}, false, std::nullopt}));
  // The swap runs in a child process so that SIGKILL can stop it midway while the test lives on to
  // inspect the files left behind.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // What an install does right before its rename, and a kill right there.
    (void)swap_worker_binary(exe_, "build " + aborted, [this, &aborted]() -> Result<void, std::string> {
      (void)write_update_marker(marker_, UpdateMarker{"fresh", aborted, kT, {}, false, std::nullopt});
      ::raise(SIGKILL);
      return {};
    });
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_EQ(marker().state, "fresh");
  ASSERT_EQ(*read_file(exe_), "build " + installed);
  ASSERT_TRUE(fs::exists(staging));

  auto locate = [this]() -> Result<fs::path, std::error_code> { return exe_; };
  // The last argument is the version of the build that is running. It differs from the version in
  // the marker, so the guard settles the marker instead of counting the start.
  auto r = run_crash_loop_guard(marker_, locate, kT + 1'000, owner_, {.probation = 1h}, installed);
  EXPECT_TRUE(r.proceed);
  EXPECT_FALSE(r.probation.valid());
  const UpdateMarker settled{"rolled_back", aborted, kT, {}, true,
                             "update to \"" + aborted + "\" was not installed: build \"" + installed + "\" is running"};
  EXPECT_EQ(marker(), settled);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(*read_file(exe_), "build " + installed);
  // The backup now holds the installed build rather than the "old executable" from SetUp.
  EXPECT_EQ(*read_file(backup_path()), "build " + installed);
  const auto status_text = gpuz::modules::selfupdate_status_of(false, true, load_update_marker(marker_)).detail;
  EXPECT_EQ(status_text.find("pending confirmation"), std::string::npos) << status_text;
  // Later starts leave it so.
  for (int i = 2; i <= 4; ++i) {
    EXPECT_TRUE(run_crash_loop_guard(marker_, locate, kT + i * 1'000, owner_, {.probation = 1h}, installed).proceed);
  }
  EXPECT_EQ(marker(), settled);

  // The build a fresh marker names is the one that starts (or the marker names
  // none): its starts count, three of them roll it back.
  for (const std::string& version : {installed, std::string()}) {
    SCOPED_TRACE(version);
    // The first pass ends in a rollback that uses up the backup and replaces the executable, so
    // both are restored for the second.
    ASSERT_TRUE(write_file_atomic(backup_path(), "old executable", 0755));
    ASSERT_TRUE(write_file_atomic(exe_, "build " + installed, 0755));
    write_fresh({}, version);
    auto first = run_crash_loop_guard(marker_, locate, kT + 1'000, owner_, {.probation = 1h}, installed);
    EXPECT_TRUE(first.proceed);
    EXPECT_TRUE(first.probation.valid());
    EXPECT_EQ(marker().boots, (std::vector<std::uint64_t>{kT + 1'000}));
    EXPECT_TRUE(run_crash_loop_guard(marker_, locate, kT + 2'000, owner_, {.probation = 1h}, installed).proceed);
    EXPECT_FALSE(run_crash_loop_guard(marker_, locate, kT + 3'000, owner_, {.probation = 1h}, installed).proceed);
    EXPECT_EQ(*read_file(exe_), "old executable");
  }
}
