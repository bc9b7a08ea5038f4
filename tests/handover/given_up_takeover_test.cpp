// A replacement whose old generation gave the handover up and keeps the node: the
// node lock never comes free, so the replacement must not wait for it for ever as
// a second worker. The driver (tests/support/handover_driver) plays that old
// generation, holding the node lock at its fixed path inside the test's own mount
// namespace.
#include "handover/record.hpp"
#include "support/fixed_paths.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/notify_listener.hpp"
#include "support/process/process.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

class HandoverGivenUp : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::make_temp_dir();
    for (const char* d : {"state", "lock", "bin"}) fs::create_directories(dir_ / d);
    runtime_ = dir_ / "run" / "gpu-zorvane";
    copy_ = dir_ / "bin" / "gpu-zorvane-worker";
    fs::copy_file(test::worker_bin(), copy_);
    fs::permissions(copy_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The old generation in `mode`, its replacement started as a service manager
  // starts it, the main-process hand-off going to `notify`.
  std::unique_ptr<test::Daemon> start(const std::string& mode, const std::string& notify) const {
    test::ProcessOptions o;
    o.own_netns = false;
    o.env = {{"GPUZ_RUNTIME_DIR", runtime_.string()},
             {"NOTIFY_SOCKET", notify},
             {"NODE_ID", "replacement"},
             {"INVOCATION_ID", "0123456789abcdef"}};
    o.unset = {"GPUZ_DATA_PORT", "GPUZ_HANDOVER_DATA_PORT"};
    const std::string driver = gpuz::test::binary_dir() + "/tests/support/handover_driver/handover_driver";
    return std::make_unique<test::Daemon>(
        test::with_fixed_paths({(dir_ / "state").string(), (dir_ / "lock").string(), false},
                               {driver, "old-generation", copy_.string(), mode}),
        o);
  }

  fs::path dir_, runtime_, copy_;
};

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// The old generation removed the record (as after its bounded hand-off attempts
// failed), or the record is another generation's: the replacement ends as a failed
// takeover, status 70, having sent systemd nothing, while the old generation still
// holds the node lock.
TEST_F(HandoverGivenUp, TheReplacementEndsInsteadOfWaitingForTheNodeLock) {
  struct Case {
    const char* mode;
    const char* reason;
    bool record_left;
  };
  const std::vector<Case> cases = {
      {"give_up", "the old generation gave the handover up and removed its record", false},
      {"keep_foreign", "handover record was replaced by another generation", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(runtime_);
    test::NotifyListener systemd((dir_ / fmt::format("notify-{}.sock", c.mode)).string(), "close");
    auto driver = start(c.mode, systemd.address());
    // Long before this the replacement has ended; a replacement that waits for
    // the lock never would.
    auto code = driver->wait(180'000);
    if (!code) driver->signal(SIGKILL);  // the driver and the replacement beside it
    ASSERT_TRUE(code) << "the replacement still waits for the node lock\n" << driver->out() << driver->err();
    // The driver ends with the replacement's status; the replacement's standard error is its.
    EXPECT_TRUE(test::ended_as(
        code, driver->err(),
        {70, {"ERROR", "old generation keeps the node; replacement ends as a failed takeover", c.reason}}))
        << driver->out();
    EXPECT_TRUE(has_line(driver->out(), "replacement exited 70")) << driver->out();
    EXPECT_TRUE(has_line(driver->out(), "lock held")) << driver->out();
    EXPECT_EQ(fs::exists(handover::handover_record_path(runtime_)), c.record_left);
    for (const auto& g : systemd.datagrams()) {
      EXPECT_NE(g["data"].get<std::string>().rfind("MAINPID=", 0), 0u) << g.dump();
    }
  }
}
