#include "base/files.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/swap.hpp"
#include "support/process/mount_ns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::selfupdate;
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

// A swap killed while it copies the backup leaves its temporary beside the
// executable (as large as the executable): the next swap must not leave it there,
// nor the numbered ones earlier builds made.
TEST_F(ExecutableSwap, TemporariesOfKilledBackupCopiesAreGoneAfterTheNextSwap) {
  const std::string big(4 << 20, 'x');
  ASSERT_TRUE(write_file_atomic(exe_, big, 0755));
  const fs::path backup = dir_ / "gpu-zorvane-worker.bak";
  ASSERT_EQ(backup_temporary_path_for(backup), dir_ / ".gpu-zorvane-worker.bak.tmp");
  // Left by earlier builds: one numbered temporary per killed swap.
  for (const char* name : {".gpu-zorvane-worker.bak.tmp.4242.0", ".gpu-zorvane-worker.bak.tmp.4243.7"}) {
    ASSERT_TRUE(write_file_atomic(dir_ / name, big.substr(0, 1000), 0755));
  }
  // A link at the temporary's name is removed, not written through.
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(write_file_atomic(victim, "precious", 0644));
  fs::create_symlink(victim, dir_ / ".gpu-zorvane-worker.bak.tmp");

  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const auto name = e.path().filename().string();
      if (name.rfind(".gpu-zorvane-worker.bak.tmp", 0) == 0) names.push_back(name);
    }
    return names;
  };
  ASSERT_TRUE(swap_worker_binary(exe_, "new executable"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(content(victim), "precious");
  EXPECT_EQ(content(backup), big);

  // Swaps killed at any point leave at most the one temporary, whatever the count.
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int k = 0; k < 1000; ++k) (void)swap_worker_binary(exe_, k % 2 ? big : std::string("small"));
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 13 * i));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_LE(temporaries().size(), 1u);
  }
  ASSERT_TRUE(swap_worker_binary(exe_, "last"));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

namespace {

// The bytes of each build the probation tests install, by version.
std::string build_bytes(const std::string& version) { return version + std::string(2 << 20, version.back()); }

}  // namespace

// The crash-loop guard only watches an executable whose marker says "fresh": a
// swap killed anywhere, its rename included, must never leave a new build at the
// path under a marker that calls another build stable.
TEST_F(ExecutableSwap, AKillAtAnyPointNeverLeavesANewBuildWithoutAFreshMarker) {
  const fs::path marker = update_marker_path(dir_ / "state");
  const std::vector<std::string> versions = {"build-a", "build-b"};
  ASSERT_TRUE(write_file_atomic(exe_, build_bytes(versions[0]), 0755));
  ASSERT_TRUE(write_update_marker(marker, UpdateMarker{"stable", versions[0], 1, {}, false, std::nullopt}));
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each install, then its probation passed: the marker turns stable.
      for (std::uint64_t k = 0; k < 1000; ++k) {
        const std::string& v = versions[(k + 1) % 2];
        const UpdateMarker fresh{"fresh", v, k + 2, {}, false, std::nullopt};
        if (!install_under_probation(exe_, build_bytes(v), marker, fresh)) ::_exit(1);
        UpdateMarker stable = fresh;
        stable.state = "stable";
        if (!write_update_marker(marker, stable)) ::_exit(1);
      }
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * i));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the installs failed or ended before the kill";
    auto m = load_update_marker(marker);
    ASSERT_TRUE(m) << m.error();
    const std::string running = content(exe_);
    if (m->state != "fresh") {
      EXPECT_EQ(running, build_bytes(m->version))
          << "the executable is not the build its " << m->state << " marker names, and no probation watches it";
    }
    EXPECT_TRUE(running == build_bytes(versions[0]) || running == build_bytes(versions[1]));
  }
}

// A swap that fails puts the marker back as it was, or leaves none where there was none.
TEST_F(ExecutableSwap, AFailedInstallLeavesTheMarkerAsItWas) {
  const fs::path marker = update_marker_path(dir_ / "state");
  const UpdateMarker fresh{"fresh", "build-b", 7, {}, false, std::nullopt};
  // The staging name is a directory: nothing can be staged.
  fs::create_directory(dir_ / "gpu-zorvane-worker.new");
  ASSERT_FALSE(install_under_probation(exe_, "new", marker, fresh));
  EXPECT_FALSE(fs::exists(marker));
  const UpdateMarker stable{"stable", "build-a", 3, {}, false, std::nullopt};
  ASSERT_TRUE(write_update_marker(marker, stable));
  ASSERT_FALSE(install_under_probation(exe_, "new", marker, fresh));
  EXPECT_EQ(load_update_marker(marker).value(), stable);
  EXPECT_EQ(content(exe_), "old executable");

  fs::remove(dir_ / "gpu-zorvane-worker.new");
  ASSERT_TRUE(install_under_probation(exe_, "new", marker, fresh));
  EXPECT_EQ(load_update_marker(marker).value(), fresh);
  EXPECT_EQ(content(exe_), "new");
}

// The executable's folder on a small filesystem that the new build does not fit
// (on the usual layout: the root filesystem, with the journal, the state and the
// model cache): the swap fails as a full disk and leaves no part of the new build
// behind, so the filesystem has exactly the room it had. An install as restart
// and handover modes run it keeps the marker as it was too, and a staging file
// that an earlier failed swap left goes with the failure as well.
TEST_F(ExecutableSwap, AFullDiskWhileStagingLeavesNoPartOfTheNewBuild) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  const fs::path marker = update_marker_path(dir_ / "state");
  const UpdateMarker stable{"stable", "build-a", 3, {}, false, std::nullopt};
  std::string failures = test::in_private_mounts([&]() -> std::string {
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) return "mount failed";
    std::string out;
    auto check = [&out](bool ok, const std::string& what) {
      if (!ok) out += what + "\n";
    };
    const fs::path exe = small / "gpu-zorvane-worker";
    const fs::path staging = small / "gpu-zorvane-worker.new";
    const std::string old_bytes(256 << 10, 'a');
    const std::string new_bytes(2 << 20, 'b');
    if (!write_file_atomic(exe, old_bytes, 0755)) return "cannot write the executable";
    auto free_bytes = [&small]() -> std::uint64_t {
      struct statvfs v {};
      if (::statvfs(small.c_str(), &v) != 0) return 0;
      return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize;
    };
    const std::uint64_t room = free_bytes();
    struct Case {
      const char* name;
      bool with_marker;      // as an install of restart or handover mode
      bool earlier_leftover;  // a staging file a failed swap of an earlier build left
    };
    for (const Case& c : {Case{"swap", false, false}, Case{"install under probation", true, false},
                          Case{"leftover of an earlier swap", true, true}}) {
      const std::string at = std::string(c.name) + ": ";
      if (c.with_marker && !write_update_marker(marker, stable)) return out + at + "cannot write the marker";
      if (c.earlier_leftover && !write_file_atomic(staging, std::string(600 << 10, 'c'), 0600)) {
        return out + at + "cannot plant the leftover";
      }
      auto r = c.with_marker ? install_under_probation(exe, new_bytes, marker,
                                                       UpdateMarker{"fresh", "build-b", 7, {}, false, std::nullopt})
                             : swap_worker_binary(exe, new_bytes);
      check(!r, at + "the swap succeeded");
      if (!r) check(r.error() == "cannot stage new binary: No space left on device", at + r.error());
      check(!fs::exists(staging), at + "the partly written staging file stayed");
      check(free_bytes() == room, at + "the filesystem has " + std::to_string(free_bytes()) + " bytes free, not " +
                                      std::to_string(room));
      auto still = read_file(exe);
      check(still && *still == old_bytes, at + "the executable changed");
      check(!fs::exists(small / "gpu-zorvane-worker.bak"), at + "a backup was made");
      if (c.with_marker) {
        auto m = load_update_marker(marker);
        check(m && *m == stable, at + "the marker changed");
      }
    }
    return out;
  });
  EXPECT_EQ(failures, "");
}
