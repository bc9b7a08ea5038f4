// A freshly installed executable that keeps failing right after it starts: the
// third start within the crash window puts the previous executable back and ends
// with exit code 70. Real starts of the built executable, with the state directory
// and the node lock in the test's own directories (a private mount namespace and a
// pid namespace in which the worker is pid 1).
#include "base/files.hpp"
#include "handover/record.hpp"
#include "node/build_info.hpp"
#include "selfupdate/marker.hpp"
#include "support/fixed_paths.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <csignal>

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
  EXPECT_EQ(r.exit_code, 70) << r.err;
  EXPECT_NE(r.err.find("rolled back a crash-looping self-update; restarting"), std::string::npos) << r.err;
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
// from before the update. The next start of the aborted build carries the abort
// out: the previous executable back, the update marked rolled back as an operator
// abort, the record gone, and exit code 70 so that the restored build starts.
class AbortLeftByEndedGenerations : public CrashLoop {};

TEST_P(AbortLeftByEndedGenerations, TheNextStartRestoresThePreviousBuildAndExits70) {
  // The worker starts in a pid namespace of its own: these pids name nothing there.
  handover::HandoverRecord record;
  record.generation = "0123456789abcdef0123456789abcdef";
  record.token = std::string(64, 'a');
  record.expectedArtifactSha256 = std::string(64, 'b');
  record.oldPid = 4'000'000;
  record.oldStartTicks = 12345;
  record.replacementPid = 4'000'001;
  record.replacementStartTicks = 12346;
  record.gatewayPort = 8302;
  record.oldGatewayPort = 8300;
  record.createdAtMs = static_cast<std::int64_t>(epoch_now());
  record.state = handover::HandoverState::AbortRequested;
  const fs::path runtime = dir_ / "run";
  ASSERT_TRUE(handover::write_handover_record(handover::handover_record_path(runtime), record));
  ASSERT_TRUE(write_file_atomic(handover::handover_claim_path(runtime), "4000001\n", 0600));

  auto r = test::run_process(command(), options());
  EXPECT_EQ(r.exit_code, 70) << r.err;
  EXPECT_NE(r.err.find("old generation ended before the handover abort was finished"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("worker starting"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(exe_).value(), kOldBytes);
  EXPECT_FALSE(fs::exists(exe_.parent_path() / "gpu-zorvane-worker.bak"));
  auto m = load_update_marker(marker_);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->state, "rolled_back");
  EXPECT_TRUE(m->rolled_back);
  EXPECT_EQ(m->rollback_reason, "worker handover was aborted by the operator");
  EXPECT_FALSE(fs::exists(handover::handover_record_path(runtime)));
  EXPECT_FALSE(fs::exists(handover::handover_claim_path(runtime)));
}

INSTANTIATE_TEST_SUITE_P(Daemon, AbortLeftByEndedGenerations, ::testing::Values("run"),
                         [](const auto& info) { return info.param; });
