// A freshly installed executable that keeps failing right after it starts: the
// third start within the crash window puts the previous executable back and ends
// with exit code 70. Real starts of the built executable, with the state directory
// and the node lock in the test's own directories (a private mount namespace and a
// pid namespace in which the worker is pid 1).
#include "base/files.hpp"
#include "handover/record.hpp"
#include "node/build_info.hpp"
#include "selfupdate/marker.hpp"
#include "support/eventually.hpp"
#include "support/fixed_paths.hpp"
#include "support/log_capture.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>

using namespace gpuz;
using namespace gpuz::selfupdate;
namespace fs = std::filesystem;

namespace {

// The fresh update is the built executable the test starts: the marker names its build.
const std::string kVersion = build::kBuildId;
const std::string kOldBytes = "#!/bin/sh\necho 'the previous worker'\n";
// A sanitized daemon's start, or its end after a kill, on a loaded machine: only a
// hang takes longer.
constexpr int kStartLimitMs = 120'000;

// The subcommand that starts: "run" (the daemon runs until it is killed) or
// "apply" (ends by itself with an error in this setting).
class CrashLoop : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    state_ = dir_ / "state";
    fs::create_directories(state_);
    fs::create_directories(dir_ / "lock");
    exe_ = dir_ / "bin" / "gpu-zorvane-worker";
    fs::create_directories(exe_.parent_path());
    fs::copy_file(test::worker_bin(), exe_);
    fs::permissions(exe_, fs::perms(0755));
    ASSERT_TRUE(write_file_atomic(exe_.parent_path() / "gpu-zorvane-worker.bak", kOldBytes, 0755));
    marker_ = update_marker_path(state_);
    ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", kVersion, epoch_now(), {}, false, std::nullopt}));
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::uint64_t epoch_now() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }

  std::vector<std::string> command() const { return command_for(GetParam()); }
  std::vector<std::string> command_for(const std::string& subcommand) const {
    test::FixedPaths paths{state_.string(), (dir_ / "lock").string(), true};
    return test::with_fixed_paths(paths, {exe_.string(), subcommand});
  }
  test::ProcessOptions options() const {
    test::ProcessOptions o;
    o.own_netns = false;
    o.env = {{"NODE_ID", "crash-loop-test"},
             {"GPUZ_RUNTIME_DIR", (dir_ / "run").string()},
             {"GPUZ_MANIFEST_PATH", (dir_ / "no-manifest.json").string()}};
    o.timeout_seconds = kStartLimitMs / 1000;
    return o;
  }

  // What a crash between creating the marker's temporary file and renaming it leaves
  // behind: the name the next write of pid 1 will use.
  fs::path plant_stale_temporary() {
    auto stale = state_ / ".workerd-update.json.1.0.tmp";
    EXPECT_TRUE(write_file_atomic(stale, "{\"state\":\"half-writ", 0600));
    return stale;
  }

  // One start that fails soon after it began.
  void failing_start(std::size_t expected_boots) {
    auto stale = plant_stale_temporary();
    start_once();
    EXPECT_FALSE(fs::exists(stale)) << "the start did not write its marker over the stale temporary";
    auto m = load_update_marker(marker_);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->state, "fresh");
    EXPECT_EQ(m->boots.size(), expected_boots);
  }

  // One start that ends soon after it began: the daemon is killed once it has
  // started, and "apply" fails, having no manifest in this setting.
  void start_once() {
    if (GetParam() == "run") {
      test::Daemon worker(command(), options());
      ASSERT_TRUE(worker.wait_for_err("worker starting", kStartLimitMs)) << worker.err();
      worker.signal(SIGKILL);
      ASSERT_TRUE(worker.wait(kStartLimitMs).has_value());
    } else {
      auto r = test::run_process(command(), options());
      EXPECT_EQ(r.exit_code, 1) << r.err;
    }
  }

  fs::path dir_, state_, exe_, marker_;
};

}  // namespace

TEST_P(CrashLoop, ThirdQuickStartRestoresThePreviousExecutableAndExits70) {
  failing_start(1);
  failing_start(2);

  plant_stale_temporary();
  auto r = test::run_process(command(), options());
  EXPECT_TRUE(test::ended_as(r.exit_code, r.err, {70, {"WARN", "rolled back a crash-looping self-update; restarting"}}));
  EXPECT_EQ(r.err.find("[worker]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("worker starting"), std::string::npos) << r.err;

  EXPECT_EQ(read_file(exe_).value(), kOldBytes);
  EXPECT_EQ(fs::status(exe_).permissions(), fs::perms(0755));
  EXPECT_FALSE(fs::exists(exe_.parent_path() / "gpu-zorvane-worker.bak"));
  auto m = load_update_marker(marker_);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->state, "rolled_back");
  EXPECT_TRUE(m->rolled_back);
  EXPECT_EQ(m->rollback_reason, "3 restarts within 120s of update to \"" + kVersion + "\"");
}

INSTANTIATE_TEST_SUITE_P(Starts, CrashLoop, ::testing::Values("run", "apply"),
                         [](const auto& info) { return info.param; });

// "apply" beside a running daemon: the daemon is the proof that the update starts,
// so the runs of "apply" count no start, however many there are within the window.
class ApplyBesideDaemon : public CrashLoop {};

TEST_P(ApplyBesideDaemon, CountsNoStartAndLeavesTheUpdateInPlace) {
  test::Daemon worker(command_for("run"), options());
  ASSERT_TRUE(worker.wait_for_err("worker starting", kStartLimitMs)) << worker.err();
  auto m = load_update_marker(marker_);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->boots.size(), 1u);
  const auto after_daemon = *m;

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto r = test::run_process(command_for("apply"), options());
    EXPECT_EQ(r.exit_code, 1) << r.err;  // no manifest in this setting
    EXPECT_EQ(r.err.find("rolled back"), std::string::npos) << r.err;
  }
  auto after = load_update_marker(marker_);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, after_daemon);
  EXPECT_EQ(after->state, "fresh");
  EXPECT_EQ(read_file(exe_).value(), read_file(test::worker_bin()).value());
  EXPECT_EQ(read_file(exe_.parent_path() / "gpu-zorvane-worker.bak").value(), kOldBytes);

  worker.signal(SIGKILL);
  ASSERT_TRUE(worker.wait(kStartLimitMs).has_value());
}

INSTANTIATE_TEST_SUITE_P(Daemon, ApplyBesideDaemon, ::testing::Values("run"),
                         [](const auto& info) { return info.param; });

// A swap killed between the fresh marker and its rename: the marker names a build
// that is not the one at the path. A start of the installed build counts nothing
// against it and puts nothing on probation; the marker says the update did not
// take, and the staged bytes go.
class MarkerOfABuildNotInstalled : public CrashLoop {};

TEST_P(MarkerOfABuildNotInstalled, CountsNoStartAndSaysTheUpdateDidNotTake) {
  const std::string other = "20991231235959-" + std::string(40, 'f');
  ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", other, epoch_now(), {}, false, std::nullopt}));
  const fs::path staging = exe_.parent_path() / "gpu-zorvane-worker.new";
  ASSERT_TRUE(write_file_atomic(staging, "the build the rename never installed", 0755));
  start_once();
  auto m = load_update_marker(marker_);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (UpdateMarker{"rolled_back", other, m->updated_at_ms, {}, true,
                              "update to \"" + other + "\" was not installed: build \"" + kVersion + "\" is running"}));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(read_file(exe_).value(), read_file(test::worker_bin()).value());
  EXPECT_EQ(read_file(exe_.parent_path() / "gpu-zorvane-worker.bak").value(), kOldBytes);
}

INSTANTIATE_TEST_SUITE_P(Starts, MarkerOfABuildNotInstalled, ::testing::Values("run", "apply"),
                         [](const auto& info) { return info.param; });

// The old generation and its replacement both ended (a service stop kills the
// whole unit) while an operator's abort was requested: nobody restored the build
// from before the update. The next start carries the abort out: the update marked
// rolled back as an operator abort, the record gone. The previous executable comes
// back (and exit code 70 lets it start) only while the path still holds the build
// the record names; a build installed there by hand since is left in place, named
// in a warning, and starts.
class AbortLeftByEndedGenerations : public CrashLoop {};

TEST_P(AbortLeftByEndedGenerations, TheNextStartRestoresOnlyTheBuildTheRecordNames) {
  const std::string started_build = sha256_file_hex(test::worker_bin()).value();
  struct Case {
    std::string name;
    std::string expected_artifact;  // the build the aborted handover installed
    bool restored;
  };
  const std::vector<Case> cases = {
      {"the aborted build is still installed", started_build, true},
      {"another build was installed by hand", std::string(64, 'b'), false},
  };
  const fs::path runtime = dir_ / "run";
  const fs::path backup = exe_.parent_path() / "gpu-zorvane-worker.bak";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(exe_);
    fs::copy_file(test::worker_bin(), exe_);
    fs::permissions(exe_, fs::perms(0755));
    ASSERT_TRUE(write_file_atomic(backup, kOldBytes, 0755));
    ASSERT_TRUE(write_update_marker(marker_, UpdateMarker{"fresh", kVersion, epoch_now(), {}, false, std::nullopt}));
    // The worker starts in a pid namespace of its own: these pids name nothing there.
    handover::HandoverRecord record;
    record.generation = "0123456789abcdef0123456789abcdef";
    record.token = std::string(64, 'a');
    record.expectedArtifactSha256 = c.expected_artifact;
    record.oldPid = 4'000'000;
    record.oldStartTicks = 12345;
    record.replacementPid = 4'000'001;
    record.replacementStartTicks = 12346;
    record.gatewayPort = 8302;
    record.oldGatewayPort = 8300;
    record.createdAtMs = static_cast<std::int64_t>(epoch_now());
    record.state = handover::HandoverState::AbortRequested;
    ASSERT_TRUE(handover::write_handover_record(handover::handover_record_path(runtime), record));
    ASSERT_TRUE(write_file_atomic(handover::handover_claim_path(runtime), "4000001\n", 0600));

    std::string err;
    if (c.restored) {
      auto r = test::run_process(command(), options());
      err = r.err;
      EXPECT_EQ(r.exit_code, 70) << r.err;
      EXPECT_EQ(r.err.find("worker starting"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(exe_).value(), kOldBytes);
      EXPECT_FALSE(fs::exists(backup));
    } else {
      test::Daemon worker(command(), options());
      ASSERT_TRUE(worker.wait_for_err("worker starting", kStartLimitMs)) << worker.err();
      err = worker.err();
      worker.signal(SIGKILL);
      ASSERT_TRUE(worker.wait(kStartLimitMs).has_value());
      EXPECT_EQ(test::lines_with_all(err, {" WARN ",
                                           "the installed worker executable is not the build the aborted handover "
                                           "installed; left in place",
                                           exe_.string()}),
                1u)
          << err;
      EXPECT_EQ(read_file(exe_).value(), read_file(test::worker_bin()).value());
      EXPECT_EQ(read_file(backup).value(), kOldBytes);
    }
    EXPECT_NE(err.find("old generation ended before the handover abort was finished"), std::string::npos) << err;
    // Either way the marker no longer counts the aborted update's starts: no later
    // crash-loop rollback can put the backup over what is installed.
    auto m = load_update_marker(marker_);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->state, "rolled_back");
    EXPECT_TRUE(m->rolled_back);
    EXPECT_EQ(m->rollback_reason, "worker handover was aborted by the operator");
    EXPECT_FALSE(fs::exists(handover::handover_record_path(runtime)));
    EXPECT_FALSE(fs::exists(handover::handover_claim_path(runtime)));
  }
}

INSTANTIATE_TEST_SUITE_P(Daemon, AbortLeftByEndedGenerations, ::testing::Values("run"),
                         [](const auto& info) { return info.param; });

// An update (or a hand install) renames another file over the executable while a
// start of it is under way: the start cannot hash the build it runs, and its error
// names the path that no longer holds it. The test holds the update marker's lock,
// so the start waits in its crash-loop count, before it hashes; the file is
// replaced once the process runs it, then the lock is let go.
class ExecutableReplacedUnderTheStart : public CrashLoop {};

TEST_P(ExecutableReplacedUnderTheStart, TheErrorNamesTheExecutable) {
  auto opened = open_nofollow(update_marker_lock_path(marker_), O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(opened) << opened.error().message();
  UniqueFd marker_lock = std::move(opened).value();
  ASSERT_EQ(::flock(marker_lock.get(), LOCK_EX), 0);

  test::Daemon worker(command(), options());
  // Some process of the wrapper has become the worker once its executable is exe_.
  auto runs_exe = [&] {
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::error_code ec;
      if (fs::read_symlink(e.path() / "exe", ec) == exe_ && !ec) return true;
    }
    return false;
  };
  ASSERT_TRUE(test::eventually(runs_exe, std::chrono::milliseconds(kStartLimitMs))) << worker.err();
  ASSERT_TRUE(write_file_atomic(exe_, "#!/bin/sh\necho 'a build installed meanwhile'\n", 0755));
  marker_lock.reset();  // the start goes on

  auto code = worker.wait(kStartLimitMs);
  ASSERT_TRUE(code.has_value()) << worker.err();
  EXPECT_EQ(*code, 1) << worker.err();
  EXPECT_NE(worker.err().find("cannot read the running executable \"" + exe_.string() +
                              "\": it was replaced or removed after this process started (No such file or directory)"),
            std::string::npos)
      << worker.err();
  EXPECT_EQ(worker.err().find("worker starting"), std::string::npos) << worker.err();
}

INSTANTIATE_TEST_SUITE_P(Daemon, ExecutableReplacedUnderTheStart, ::testing::Values("run"),
                         [](const auto& info) { return info.param; });
