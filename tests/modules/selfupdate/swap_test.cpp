/*
 * Checks on real files in a temporary folder how an executable is exchanged for new bytes and
 * brought back. A swap leaves the replaced file at the .bak name and nothing at the .new name; a
 * restore uses that backup up, so a second restore has nothing to work with. The fixture's
 * executable has mode 0750, unlike the 0755 that a swap gives new bytes, so the modes show which
 * file ended up where.
 */
#include "base/files.hpp"
#include "modules/selfupdate/swap.hpp"
#include "support/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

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

// Only the last extension is exchanged: worker.bin gives worker.bak. A leading dot starts no
// extension, so .worker gives .worker.bak.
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

  // The first restore took the backup away, so this one must fail without touching the executable.
  auto again = restore_rollback_backup(exe_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "rollback backup " + (dir_ / "gpu-zorvane-worker.bak").string() + " is missing");
  EXPECT_EQ(content(exe_), "new executable v1");
}

TEST_F(ExecutableSwap, FailedBackupLeavesEverythingAsItWas) {
  // The "executable" is a directory: the backup copy cannot be made.
  fs::path exe = dir_ / "worker";
  fs::create_directory(exe);
  // An earlier backup is put there to show that a failed swap does not cost the node its last way
  // back.
  ASSERT_TRUE(write_file_atomic(dir_ / "worker.bak", "earlier backup"));
  auto r = swap_worker_binary(exe, "new bytes");
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(r.error().rfind("cannot create rollback backup " + (dir_ / "worker.bak").string() + ": ", 0), 0u)
      << r.error();
  EXPECT_TRUE(fs::is_directory(exe));
  EXPECT_FALSE(fs::exists(dir_ / "worker.new"));
  EXPECT_EQ(content(dir_ / "worker.bak"), "earlier backup");
}

TEST_F(ExecutableSwap, DoesNotWriteThroughALinkLeftAtTheStagingName) {
  fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  // Opening the staging name for plain writing would follow this link and overwrite victim. The
  // swap has to fail at staging, before the executable is replaced.
  fs::create_symlink(victim, dir_ / "gpu-zorvane-worker.new");
  auto r = swap_worker_binary(exe_, "new bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("cannot stage new binary: ", 0), 0u) << r.error();
  EXPECT_EQ(content(victim), "precious");
  EXPECT_EQ(content(exe_), "old executable");
}
