// An enrolled daemon beside what can happen to its identity folder while it runs:
// - a flock held on the folder itself (by a descriptor another account opened
//   while the folder was still open to it, or by anyone else): the writers lock a
//   file of their own inside the folder, so the node still registers and writes
//   the data gateway's key;
// - descriptors running short exactly when the link reads the identity again at a
//   reconnection (the daemon's own descriptor limit lowered below every descriptor
//   it holds): an error of the moment, said and retried; the daemon goes on and
//   registers again once descriptors are free.
#include "base/files.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace gpuz;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sanitized start, a connection and a reconnection on a loaded machine: only a
// hang takes longer.
constexpr auto kFolderStepLimit = 180s;

class IdentityFolderWhileRunning : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  bool registered_on(const test::TestController& ctl, int session) {
    return test::wait_until(
        [&] {
          return !test::frames_of_type(test::received_frames(ctl, session), "worker:register").empty() ||
                 daemon_->wait(0);
        },
        kFolderStepLimit);
  }

  // The worker process itself (the daemon runs under `unshare` in its own group).
  int worker_pid() const {
    const fs::path exe = fs::canonical(test::worker_bin());
    for (int pid : test::process_group_members(daemon_->pid())) {
      std::error_code ec;
      if (fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec) == exe) return pid;
    }
    return -1;
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(IdentityFolderWhileRunning, AFlockOnTheFolderItselfHoldsUpNoWriter) {
  test::TestControllerOptions o;
  o.config["ws_sessions"] = OJson::array({OJson::array({{{"hold", true}}})});
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "folder-flock-node");
  ASSERT_FALSE(HasFatalFailure());
  const fs::path dir = fs::path(root_) / "identity";
  ASSERT_FALSE(fs::exists(dir / "data_gateway_key.pem"));

  // Held for the whole run, from a descriptor of the folder opened before the
  // daemon starts.
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  ASSERT_EQ(::flock(folder.get(), LOCK_EX | LOCK_NB), 0);

  test::run_enrolled_daemon(ctl, root_, "folder-flock-node", {}, {}, daemon_);
  ASSERT_TRUE(daemon_);
  ASSERT_TRUE(registered_on(ctl, 0)) << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
  const auto registers = test::frames_of_type(test::received_frames(ctl, 0), "worker:register");
  ASSERT_EQ(registers.size(), 1u) << daemon_->err() << ctl.log();
  // The registration asked for the gateway's certificate with the key it kept.
  EXPECT_TRUE(registers[0].msg["payload"].contains("dataGatewayCsr")) << registers[0].msg.dump();
  EXPECT_EQ(test::mode_of(dir / "data_gateway_key.pem"), 0600u);
  EXPECT_EQ(test::mode_of(dir), 0700u);
  test::stop_daemon(*daemon_);
}

TEST_F(IdentityFolderWhileRunning, DescriptorsShortAtAReconnectionAreRetriedAndTheDaemonLives) {
  const std::string gate = root_ + "/descriptors-short";
  test::TestControllerOptions o;
  o.config["ws_sessions"] = OJson::array(
      {OJson::array({{{"expect_frames", 1}}, {{"await_file", gate}, {"timeout_s", kFolderStepLimit.count()}}, {{"close", 1000}}}),
       OJson::array({{{"hold", true}}})});
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "descriptors-node");
  ASSERT_FALSE(HasFatalFailure());
  test::run_enrolled_daemon(ctl, root_, "descriptors-node", {}, {}, daemon_);
  ASSERT_TRUE(daemon_);
  ASSERT_TRUE(registered_on(ctl, 0)) << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();

  // Below every descriptor the worker holds: each open fails with EMFILE, the
  // descriptors it has stay good.
  const int pid = worker_pid();
  ASSERT_GT(pid, 0) << "no worker process in the daemon's group";
  struct rlimit before {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &before), 0);
  struct rlimit starved = before;
  starved.rlim_cur = 3;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &starved, nullptr), 0);
  std::ofstream(gate) << "close\n";

  const bool said = daemon_->wait_for_err("the node identity could not be read for now",
                                          static_cast<int>(std::chrono::milliseconds(kFolderStepLimit).count()));
  // Descriptors free again, whatever happened.
  (void)::prlimit(pid, RLIMIT_NOFILE, &before, nullptr);
  ASSERT_TRUE(said) << daemon_->err();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
  const std::string err = daemon_->err();
  EXPECT_GE(test::lines_with_all(err, {"WARN", "the node identity could not be read for now",
                                       "path=" + root_ + "/identity", "Too many open files"}),
            1u)
      << err;
  EXPECT_EQ(test::lines_with_all(err, {"the node identity cannot be read"}), 0u) << err;

  // The next attempt reads it and registers again.
  ASSERT_TRUE(registered_on(ctl, 1)) << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0)) << daemon_->err();
  test::stop_daemon(*daemon_);
}

}  // namespace
