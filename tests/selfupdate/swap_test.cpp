#include "base/files.hpp"
#include "selfupdate/swap.hpp"
#include "support/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::modules;
namespace fs = std::filesystem;

namespace {

class ExecutableSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    exe_ = dir_ / "gpu-zorvane-worker";
    ASSERT_TRUE(write_file_atomic(exe_, "old executable", 0750));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string content(const fs::path& p) { return read_file(p).value(); }

  fs::path dir_;
  fs::path exe_;
};

}  // namespace

TEST(ExecutablePaths, ExtensionIsReplacedOrAdded) {
  EXPECT_EQ(staging_path_for("/usr/local/bin/gpu-zorvane-worker"), "/usr/local/bin/gpu-zorvane-worker.new");
  EXPECT_EQ(backup_path_for("/usr/local/bin/gpu-zorvane-worker"), "/usr/local/bin/gpu-zorvane-worker.bak");
  EXPECT_EQ(backup_path_for("/opt/worker.bin"), "/opt/worker.bak");
  EXPECT_EQ(backup_path_for("/opt/.worker"), "/opt/.worker.bak");
  EXPECT_EQ(backup_path_for("worker"), "worker.bak");
}

TEST_F(ExecutableSwap, InstallsNewBytesKeepsTheOldAsBackupAndRestoresThem) {
  ASSERT_TRUE(swap_worker_binary(exe_, "new executable v1"));
  EXPECT_EQ(content(exe_), "new executable v1");
  EXPECT_EQ(test::mode_of(exe_), 0755u);
  EXPECT_EQ(content(dir_ / "gpu-zorvane-worker.bak"), "old executable");
  EXPECT_EQ(test::mode_of(dir_ / "gpu-zorvane-worker.bak"), 0750u);
  EXPECT_FALSE(fs::exists(dir_ / "gpu-zorvane-worker.new"));

  // A second swap keeps only the executable from right before it.
  ASSERT_TRUE(swap_worker_binary(exe_, "new executable v2"));
  EXPECT_EQ(content(exe_), "new executable v2");
  EXPECT_EQ(content(dir_ / "gpu-zorvane-worker.bak"), "new executable v1");

  ASSERT_TRUE(restore_rollback_backup(exe_));
  EXPECT_EQ(content(exe_), "new executable v1");
  EXPECT_EQ(test::mode_of(exe_), 0755u);
  EXPECT_FALSE(fs::exists(dir_ / "gpu-zorvane-worker.bak"));

  auto again = restore_rollback_backup(exe_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "rollback backup " + (dir_ / "gpu-zorvane-worker.bak").string() + " is missing");
  EXPECT_EQ(content(exe_), "new executable v1");
}

TEST_F(ExecutableSwap, FailedBackupLeavesEverythingAsItWas) {
  // The "executable" is a directory: the backup copy cannot be made.
  fs::path exe = dir_ / "worker";
  fs::create_directory(exe);
  ASSERT_TRUE(write_file_atomic(dir_ / "worker.bak", "earlier backup"));
  auto r = swap_worker_binary(exe, "new bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot create rollback backup " + (dir_ / "worker.bak").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_TRUE(fs::is_directory(exe));
  EXPECT_FALSE(fs::exists(dir_ / "worker.new"));
  EXPECT_EQ(content(dir_ / "worker.bak"), "earlier backup");
}

TEST_F(ExecutableSwap, DoesNotWriteThroughALinkLeftAtTheStagingName) {
  fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  fs::create_symlink(victim, dir_ / "gpu-zorvane-worker.new");
  auto r = swap_worker_binary(exe_, "new bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot stage new binary: ", 0), 0u) << r.error();
  EXPECT_EQ(content(victim), "precious");
  EXPECT_EQ(content(exe_), "old executable");
}

TEST_F(ExecutableSwap, BackupReplacesWhateverStandsAtItsNameAndNeverRewritesAnEarlierOne) {
  const fs::path backup = dir_ / "gpu-zorvane-worker.bak";
  // A link planted at the backup name: its target keeps its bytes and its mode.
  fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  fs::create_symlink(victim, backup);
  ASSERT_TRUE(swap_worker_binary(exe_, "new executable v1"));
  EXPECT_EQ(content(victim), "precious");
  EXPECT_EQ(test::mode_of(victim), 0644u);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(backup)));
  EXPECT_EQ(content(backup), "old executable");
  EXPECT_EQ(test::mode_of(backup), 0750u);

  // The earlier backup is replaced by a rename, never rewritten in place: whoever
  // holds it (as a swap cut short would leave it) still finds it whole.
  UniqueFd earlier(::open(backup.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(earlier);
  ASSERT_TRUE(swap_worker_binary(exe_, "new executable v2"));
  EXPECT_EQ(read_fd(earlier.get()).value(), "old executable");
  EXPECT_EQ(content(backup), "new executable v1");

  // No temporary is left beside them.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"gpu-zorvane-worker", "gpu-zorvane-worker.bak", "victim"}));
}

TEST_F(ExecutableSwap, RestoreNeverMovesALinkOverTheExecutable) {
  fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  fs::create_symlink(victim, dir_ / "gpu-zorvane-worker.bak");
  auto r = restore_rollback_backup(exe_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "rollback backup " + (dir_ / "gpu-zorvane-worker.bak").string() + " is not a regular file");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(exe_)));
  EXPECT_EQ(content(exe_), "old executable");
}

// A swap killed at any point (the service manager stopping the worker mid-update,
// say) leaves a whole executable and a whole backup behind, never a torn one that
// the crash-loop guard could put back later.
TEST_F(ExecutableSwap, AKillAtAnyPointLeavesWholeFiles) {
  const std::string a(4 << 20, 'a'), b(4 << 20, 'b');
  ASSERT_TRUE(write_file_atomic(exe_, a, 0755));
  ASSERT_TRUE(swap_worker_binary(exe_, b));
  const fs::path backup = dir_ / "gpu-zorvane-worker.bak";
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < 1000; ++k) (void)swap_worker_binary(exe_, k % 2 ? b : a);
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10 + 17 * i));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (const auto& p : {exe_, backup}) {
      auto bytes = read_file(p);
      ASSERT_TRUE(bytes) << p;
      EXPECT_TRUE(*bytes == a || *bytes == b) << p << " holds " << bytes->size() << " bytes";
    }
  }
}
