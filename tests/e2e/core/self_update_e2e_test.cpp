// The worker replaces itself with a signed release, driven from outside: a copy of
// the built executable runs as an enrolled node in the test controller's network
// namespace, with its state directory and node lock in the test's own folders (a
// private mount namespace). The release is a copy of the same executable whose
// build id carries a later stamp, signed with the key pair this build tree made
// for its tests and served by the test controller over HTTPS. Nothing plays the
// service manager: the test starts the new executable itself.
#include "base/files.hpp"
#include "node/build_info.hpp"
#include "selfupdate/marker.hpp"
#include "support/log_capture.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/notify_listener.hpp"
#include "support/process/process.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>

using namespace gpuz;
using ::testing::HasSubstr;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class SelfUpdateFromOutside : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    for (const char* d : {"bin", "state", "releases"}) fs::create_directories(fs::path(root_) / d);
    exe_ = fs::path(root_) / "bin" / "gpu-zorvane-worker";
    auto stripped = test::install_stripped_worker(exe_);
    ASSERT_EQ(stripped.exit_code, 0) << "objcopy --strip-all: " << stripped.err;
    fs::permissions(exe_, fs::perms(0755));
    old_bytes_ = test::slurp(exe_);
    new_id_ = "20991231235959" + std::string(build::kBuildId).substr(14);
    new_bytes_ = test::restamped_build(old_bytes_, "20991231235959");
    const fs::path release = fs::path(root_) / "releases" / "gpu-zorvane-worker";
    ASSERT_TRUE(write_file_atomic(release, new_bytes_, 0644));
    test::MinisignKey::of_build_tree().sign(release, "gpu-zorvane-worker", new_id_);
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  fs::path state_dir() const { return fs::path(root_) / "state"; }
  fs::path backup() const { return exe_.parent_path() / "gpu-zorvane-worker.bak"; }

  test::TestControllerOptions controller(JsonV sessions) const {
    test::TestControllerOptions o;
    o.config["releases"] = (fs::path(root_) / "releases").string();
    o.config["ws_sessions"] = std::move(sessions);
    return o;
  }

  // The copied executable as the node's daemon, its state directory seen at
  // "/var/lib/gpu-zorvane" (read-only when asked), a node lock of its own, the
  // data gateway off (an update then restarts the worker).
  void run(const test::TestController& ctl, bool read_only_state = false,
           std::map<std::string, std::string> env = {}) {
    static const char* const kScript =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 tmpfs /var/lib\n"
        "mkdir -p /var/lib/gpu-zorvane\n"
        "mount --bind \"$1\" /var/lib/gpu-zorvane\n"
        "if [ \"$2\" = ro ]; then mount -o remount,bind,ro /var/lib/gpu-zorvane; fi\n"
        "mount -t tmpfs tmpfs /run/lock\n"
        "shift 2\n"
        "exec \"$@\"\n";
    std::vector<std::string> args = ctl.netns_prefix();
    for (const auto& a : {std::string("unshare"), std::string("-m"), std::string("sh"), std::string("-c"),
                          std::string(kScript), std::string("sh"), state_dir().string(),
                          std::string(read_only_state ? "ro" : "rw"), exe_.string(), std::string("run")})
      args.push_back(a);
    test::ProcessOptions opts = test::node_options(root_, "self-update-node");
    opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_WORKER_HEALTH_PORT", "DISCOVERY_ENABLED",
                  "NOTIFY_SOCKET", "INVOCATION_ID", "GPUZ_CONTROLLER_RELEASE_URL", "GPUZ_ENGINE_RUNTIME"};
    opts.env["GPUZ_DATA_GATEWAY"] = "off";
    for (auto& [k, v] : env) opts.env[k] = v;
    daemon_ = std::make_unique<test::Daemon>(args, opts);
  }

  // The response frame of `id` with the time the controller received it.
  std::optional<test::ControllerFrame> response(const test::TestController& ctl, const std::string& id) const {
    for (const auto& f : test::received_frames(ctl))
      if (f.msg["type"] == "worker:command_response" && f.msg["payload"]["requestId"] == id) return f;
    return std::nullopt;
  }

  // Waits for the daemon to end by itself and reports how long after `since` (epoch
  // seconds) it was seen gone: the figure of the restart, not a condition.
  int wait_for_exit(double since) {
    auto rc = daemon_->wait(30'000);
    const double gone = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::cout << "[ figure ] worker gone " << static_cast<int>((gone - since) * 1000) << " ms after its reply\n";
    EXPECT_TRUE(rc.has_value()) << "the worker did not end after its restart reply\n" << daemon_->err();
    return rc.value_or(-1);
  }

  void expect_installed() {
    EXPECT_TRUE(test::slurp(exe_) == new_bytes_) << "the executable is not the release";
    EXPECT_EQ(test::mode_of(exe_), 0755u);
    EXPECT_TRUE(test::slurp(backup()) == old_bytes_) << "the backup is not the previous executable";
    auto m = gpuz::selfupdate::load_update_marker(gpuz::selfupdate::update_marker_path(state_dir()));
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->state, "fresh");
    EXPECT_EQ(m->version, new_id_);
  }

  // Restarted as the service manager would, the node registers as the new build
  // and its selfupdate module awaits confirmation.
  void expect_restarts_as_new_build(const test::TestController& ctl, int session) {
    run(ctl);
    auto responses = test::wait_for_responses(ctl, session, 1, std::chrono::seconds(60), daemon_.get());
    ASSERT_EQ(responses.count("hs"), 1u) << daemon_->err() << ctl.log();
    const auto frames = test::frames_of_type(test::received_frames(ctl, session), "worker:register");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0].msg["payload"]["version"], new_id_);
    EXPECT_EQ(responses["hs"]["data"]["version"], new_id_);
    bool seen = false;
    for (const auto& m : responses["hs"]["data"]["modules"]) {
      if (m["name"] != "selfupdate") continue;
      seen = true;
      EXPECT_EQ(m["detail"], "signing key present; update pending confirmation");
    }
    EXPECT_TRUE(seen);
    test::stop_daemon(*daemon_);
  }

  static JsonV opening_then(std::vector<JsonV> steps) {
    JsonV script = JsonV::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
    for (auto& s : steps) script.push_back(std::move(s));
    script.push_back({{"hold", true}});
    return script;
  }
  static JsonV host_status_session() {
    return opening_then({test::command_step("cmd:host_status", "hs", nullptr),
                         {{"await_response", "hs"}, {"timeout_s", 60}}});
  }

  std::string root_;
  fs::path exe_;
  std::string old_bytes_, new_bytes_, new_id_;
  std::unique_ptr<test::Daemon> daemon_;
};

}  // namespace

TEST_F(SelfUpdateFromOutside, ACommandInstallsTheReleaseAndTheWorkerComesBackAsIt) {
  const std::string url = "https://127.0.0.1:{port}/api/releases/gpu-zorvane-worker";
  test::TestController ctl(controller(JsonV::array({
      opening_then({test::command_step("cmd:handover_status", "status", JsonV::object()),
                    {{"await_response", "status"}, {"timeout_s", 60}},
                    test::command_step("cmd:worker_self_update", "update", {{"url", url}, {"version", new_id_}}),
                    {{"await_response", "update"}, {"timeout_s", 120}}}),
      host_status_session(),
  })));
  test::enroll_node(ctl, root_, "self-update-node");
  run(ctl);
  auto responses = test::wait_for_responses(ctl, 0, 2, std::chrono::seconds(180), daemon_.get());
  ASSERT_EQ(responses.count("update"), 1u) << daemon_->err() << ctl.log();
  EXPECT_EQ(responses["status"]["data"].dump(),
            R"({"handover":null,"systemdHandover":{"required":false,"ready":true,"detail":"worker is not supervised by systemd; MainPID transfer is not required"},"localActiveStreams":0,"ownsKernelLock":true})");
  EXPECT_EQ(responses["update"]["data"].dump(),
            nlohmann::ordered_json({{"ok", true}, {"handover", false}, {"restart", true}, {"version", new_id_}}).dump())
      << responses["update"].dump();
  EXPECT_EQ(wait_for_exit(response(ctl, "update")->t), 0) << daemon_->err();
  expect_installed();
  expect_restarts_as_new_build(ctl, 1);
}

TEST_F(SelfUpdateFromOutside, HostUpdateOnANodeWithoutApplicationUpdatesTheWorker) {
  test::TestController ctl(controller(JsonV::array({
      opening_then({test::command_step("cmd:host_update", "update", JsonV::object()),
                    {{"await_response", "update"}, {"timeout_s", 120}}}),
      host_status_session(),
  })));
  test::enroll_node(ctl, root_, "self-update-node");
  // No source in the payload: the release base the operator set.
  run(ctl, false, {{"GPUZ_CONTROLLER_RELEASE_URL", "https://127.0.0.1:" + std::to_string(ctl.port()) + "/api/releases/"}});
  auto responses = test::wait_for_responses(ctl, 0, 1, std::chrono::seconds(180), daemon_.get());
  ASSERT_EQ(responses.count("update"), 1u) << daemon_->err() << ctl.log();
  EXPECT_EQ(responses["update"]["data"].dump(),
            nlohmann::ordered_json({{"ok", true}, {"handover", false}, {"restart", true}, {"version", new_id_}}).dump())
      << responses["update"].dump();
  EXPECT_EQ(wait_for_exit(response(ctl, "update")->t), 0) << daemon_->err();
  expect_installed();
  expect_restarts_as_new_build(ctl, 1);
}

TEST_F(SelfUpdateFromOutside, AReadOnlyStateDirectoryLeavesTheOldExecutable) {
  const std::string url = "https://127.0.0.1:{port}/api/releases/gpu-zorvane-worker";
  test::TestController ctl(controller(JsonV::array({
      opening_then({test::command_step("cmd:worker_self_update", "update", {{"url", url}, {"version", new_id_}}),
                    {{"await_response", "update"}, {"timeout_s", 120}}}),
  })));
  test::enroll_node(ctl, root_, "self-update-node");
  run(ctl, true);
  auto responses = test::wait_for_responses(ctl, 0, 1, std::chrono::seconds(180), daemon_.get());
  ASSERT_EQ(responses.count("update"), 1u) << daemon_->err() << ctl.log();
  EXPECT_EQ(responses["update"]["success"], false);
  EXPECT_EQ(responses["update"]["error"],
            "cannot persist update probation marker: lock update marker "
            "/var/lib/gpu-zorvane/workerd-update.json.lock: Read-only file system");
  EXPECT_TRUE(test::slurp(exe_) == old_bytes_) << "the previous executable is not back";
  EXPECT_EQ(test::mode_of(exe_), 0755u);
  EXPECT_FALSE(fs::exists(backup()));
  EXPECT_FALSE(daemon_->wait(0).has_value()) << "the worker ended after a failed update";
  test::stop_daemon(*daemon_);
}

// A handover (the data gateway on) whose replacement cannot use the node's key:
// "key.pem" was overwritten after the old generation connected. The replacement
// never says it is ready; it ends naming the file, and the old generation, its
// session kept, gives the handover up: the previous executable back, the record
// gone, the node still its own and still answering the controller.
TEST_F(SelfUpdateFromOutside, AReplacementThatCannotUseTheKeyLeavesTheNodeToTheOldGeneration) {
  const std::string url = "https://127.0.0.1:{port}/api/releases/gpu-zorvane-worker";
  const fs::path update_now = fs::path(root_) / "update-now";
  const fs::path ask_again = fs::path(root_) / "ask-again";
  test::TestControllerOptions o = controller(JsonV::array({
      opening_then({{{"await_file", update_now.string()}, {"timeout_s", 300}},
                    test::command_step("cmd:worker_self_update", "update", {{"url", url}, {"version", new_id_}}),
                    {{"await_response", "update"}, {"timeout_s", 180}},
                    {{"await_file", ask_again.string()}, {"timeout_s", 300}},
                    test::command_step("cmd:host_status", "hs", nullptr),
                    {{"await_response", "hs"}, {"timeout_s", 60}}}),
      // A second session would be the replacement reaching the controller, or the old
      // generation connecting again: neither may happen.
      JsonV::array({{{"hold", true}}}),
  }));
  // The data gateway's credentials, so that both generations' gateways serve.
  o.config["register_acks"] = JsonV::array({JsonV{{"dataToken", "data-token-unusable-key"}}});
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "self-update-node");
  ASSERT_FALSE(HasFatalFailure());
  run(ctl, false, {{"GPUZ_DATA_GATEWAY", "on"}});
  const fs::path identity = fs::path(root_) / "identity";
  ASSERT_TRUE(test::wait_until(
      [&] {
        return (fs::exists(identity / "data_token") && fs::exists(identity / "data_gateway_cert.pem")) ||
               daemon_->wait(0);
      },
      std::chrono::seconds(180)))
      << daemon_->err() << ctl.log();
  ASSERT_FALSE(daemon_->wait(0).has_value()) << daemon_->err();

  ASSERT_TRUE(write_file_atomic(identity / "key.pem", "garbage\n", 0600));
  std::ofstream(update_now) << "now\n";
  auto responses = test::wait_for_responses(ctl, 0, 1, std::chrono::seconds(180), daemon_.get());
  ASSERT_EQ(responses.count("update"), 1u) << daemon_->err() << ctl.log();
  ASSERT_EQ(responses["update"]["success"], true) << responses["update"].dump() << daemon_->err();
  ASSERT_EQ(responses["update"]["data"]["handover"], true) << responses["update"].dump();

  // Every state the record shows until it goes (the old generation gave the
  // handover up and removed it last), or until the replacement says it is ready.
  const fs::path record_path = fs::path(root_) / "run" / "worker-handover.json";
  std::set<std::string> states;
  const bool settled = test::wait_until(
      [&] {
        std::string text;
        try {
          text = test::slurp(record_path);
          if (!text.empty()) states.insert(nlohmann::json::parse(text).value("state", ""));
        } catch (const std::exception&) {
        }
        return (text.empty() && !fs::exists(record_path)) || states.contains("replacement_ready") ||
               daemon_->wait(0);
      },
      std::chrono::seconds(300));
  const std::string err = daemon_->err();
  EXPECT_FALSE(states.contains("replacement_ready")) << "the replacement said it was ready\n" << err;
  ASSERT_TRUE(settled) << "the handover was neither given up nor taken\n" << err;
  ASSERT_FALSE(daemon_->wait(0).has_value()) << err;
  EXPECT_FALSE(fs::exists(record_path)) << test::slurp(record_path);
  EXPECT_THAT(err, HasSubstr("[worker] identity store: key.pem: no private key"));
  EXPECT_EQ(test::lines_with_all(err, {"ERROR", "replacement failed; abandoning worker handover",
                                       "replacement worker exited before proxy quorum"}),
            1u)
      << err;
  EXPECT_TRUE(test::slurp(exe_) == old_bytes_) << "the previous executable is not back";

  // The old generation serves on, on its first session.
  std::ofstream(ask_again) << "now\n";
  responses = test::wait_for_responses(ctl, 0, 2, std::chrono::seconds(120), daemon_.get());
  ASSERT_EQ(responses.count("hs"), 1u) << daemon_->err() << ctl.log();
  EXPECT_EQ(responses["hs"]["success"], true) << responses["hs"].dump();
  EXPECT_TRUE(test::received_frames(ctl, 1).empty()) << ctl.log();
  test::stop_daemon(*daemon_);
}

TEST_F(SelfUpdateFromOutside, AProtocolMismatchWithAReleaseHealsByUpdating) {
  const fs::path notify = fs::path(root_) / "notify.sock";
  test::NotifyListener listener(notify.string(), "close");
  JsonV rejected = {{"type", "controller:register_rejected"},
                    {"payload",
                     {{"type", "protocol_mismatch"}, {"expectedRevision", "99"}, {"receivedRevision", "1"},
                      {"releaseBase", "https://127.0.0.1:{port}/api/releases/"}, {"buildId", new_id_}}}};
  test::TestController ctl(controller(JsonV::array({opening_then({{{"send", rejected}}}), host_status_session()})));
  test::enroll_node(ctl, root_, "self-update-node");
  run(ctl, false, {{"NOTIFY_SOCKET", notify.string()}});
  ASSERT_TRUE(daemon_->wait_for_err("worker protocol mismatch \u2014 self-updating to the controller's worker build",
                                    120'000))
      << daemon_->err() << ctl.log();
  auto rc = daemon_->wait(120'000);
  ASSERT_TRUE(rc.has_value()) << daemon_->err();
  EXPECT_EQ(*rc, 0) << daemon_->err();
  bool status_seen = false;
  for (const auto& d : listener.datagrams())
    status_seen |= d["data"] == "STATUS=Protocol mismatch: self-updating to worker build " + new_id_;
  EXPECT_TRUE(status_seen);
  expect_installed();
  expect_restarts_as_new_build(ctl, 1);
}

TEST_F(SelfUpdateFromOutside, AFailedSelfHealBacksOffAndSaysRebuild) {
  const fs::path notify = fs::path(root_) / "notify.sock";
  test::NotifyListener listener(notify.string(), "close");
  // The release served is not the build the controller names.
  const std::string wanted = "20991231235958" + std::string(build::kBuildId).substr(14);
  JsonV rejected = {{"type", "controller:register_rejected"},
                    {"payload",
                     {{"type", "protocol_mismatch"}, {"expectedRevision", "99"}, {"receivedRevision", "1"},
                      {"releaseBase", "https://127.0.0.1:{port}/api/releases"}, {"buildId", wanted}}}};
  test::TestController ctl(controller(JsonV::array({opening_then({{{"send", rejected}}})})));
  test::enroll_node(ctl, root_, "self-update-node");
  run(ctl, false, {{"NOTIFY_SOCKET", notify.string()}});
  ASSERT_TRUE(daemon_->wait_for_err("backing off 15 minutes", 120'000)) << daemon_->err() << ctl.log();
  EXPECT_THAT(daemon_->err(), HasSubstr("protocol self-heal failed"));
  EXPECT_THAT(daemon_->err(), HasSubstr("signed worker build " + new_id_ + " is not the requested " + wanted));
  auto lines = listener.wait_for(2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2]["data"], "STATUS=Protocol mismatch: self-updating to worker build " + wanted);
  EXPECT_EQ(lines.back()["data"], "STATUS=Protocol mismatch: controller 99, worker 1; rebuild worker");
  // The back-off holds: no second session while the test watches.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  int sessions = 0;
  for (const auto& e : ctl.ws_events()) sessions = std::max(sessions, e["session"].get<int>() + 1);
  EXPECT_EQ(sessions, 1);
  EXPECT_TRUE(test::slurp(exe_) == old_bytes_);
  EXPECT_FALSE(fs::exists(backup()));
  test::stop_daemon(*daemon_);
}
