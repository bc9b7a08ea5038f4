// The LAN registry switch of a connected daemon, seen from the test controller:
// over an engine that keeps its images in containerd (the stand-in Engine API of
// tests/fakes/engine_api beside the test run's containerd) the registration
// announces the containerd image store and the switch turns on after a fresh image
// inventory; over the test run's own engine, which keeps its images itself, the
// switch is refused with the reason.
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/process.hpp"
#include "support/process/services.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace gpuz;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Frame = test::ControllerFrame;

class RegistryDaemon : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    engine_api_.reset();
    fs::remove_all(root_);
  }

  // The opening messages, then the switch turned on.
  static JsonV enabling_session() {
    return JsonV::array({{{"expect_frames", 3}},
                         test::command_step("cmd:registry_config", "on", {{"enabled", true}}),
                         {{"await_response", "on"}},
                         {{"hold", true}}});
  }

  void start(const test::TestController& ctl, const std::string& docker_host, const std::string& containerd_socket) {
    test::enroll_and_run_daemon(ctl, root_, "registry-e2e",
                                {{"DOCKER_HOST", docker_host}, {"GPUZ_CONTAINERD_SOCKET", containerd_socket}},
                                {"GPUZ_ENGINE_RUNTIME"}, daemon_);
  }

  std::optional<JsonV> response(const test::TestController& ctl, const std::string& id) {
    std::optional<JsonV> found;
    ok_ = test::wait_until(
        [&] {
          auto responses = test::command_responses(test::received_frames(ctl));
          auto it = responses.find(id);
          if (it == responses.end()) return daemon_->wait(0).has_value();
          found = JsonV::parse(it->second.dump());
          return true;
        },
        180s);
    return found;
  }

  std::string root_;
  bool ok_ = false;
  std::unique_ptr<test::Daemon> engine_api_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(RegistryDaemon, AnEngineOnContainerdAnnouncesTheImageStoreAndTurnsTheRegistryOn) {
  GPUZ_REQUIRE_SERVICE(containerd, "containerd");
  const std::string engine_socket = root_ + "/engine-api.sock";
  test::ProcessOptions quiet;
  quiet.own_netns = false;
  engine_api_ = std::make_unique<test::Daemon>(
      std::vector<std::string>{"python3", gpuz::test::source_dir() + "/tests/fakes/engine_api/engine_api.py",
                               engine_socket},
      quiet);
  // A python stand-in on a loaded machine may take a minute to start.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(engine_socket) || engine_api_->wait(0); }, 120s))
      << engine_api_->err();
  ASSERT_TRUE(fs::exists(engine_socket)) << engine_api_->err();

  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({enabling_session()});
  test::TestController ctl(o);
  start(ctl, "unix://" + engine_socket, containerd.get("CONTAINERD_SOCKET"));

  auto on = response(ctl, "on");
  ASSERT_TRUE(on.has_value()) << "daemon exit " << daemon_->wait(0).value_or(-1) << "\n" << daemon_->err() << ctl.log();
  EXPECT_EQ(on->dump(), R"({"data":{"detail":"containerd namespace moby is readable","enabled":true,"ready":true},)"
                        R"("requestId":"on","success":true})");
  auto frames = test::received_frames(ctl, 0);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0].msg["type"], "worker:register");
  EXPECT_EQ(frames[0].msg["payload"]["capabilities"]["containerdImageStore"], true) << frames[0].msg.dump();
  // The switch reports the image inventory anew before it answers.
  std::vector<std::string> after_opening;
  for (std::size_t i = 3; i < frames.size(); ++i) after_opening.push_back(frames[i].msg["type"]);
  auto images = std::find(after_opening.begin(), after_opening.end(), "worker:images_event");
  auto answer = std::find(after_opening.begin(), after_opening.end(), "worker:command_response");
  EXPECT_NE(images, after_opening.end());
  EXPECT_LT(images, answer);
}

TEST_F(RegistryDaemon, AnEngineWithItsOwnImageStoreKeepsTheRegistryOff) {
  GPUZ_REQUIRE_ENGINE(engine);
  GPUZ_REQUIRE_SERVICE(containerd, "containerd");
  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["ws_sessions"] = JsonV::array({enabling_session()});
  test::TestController ctl(o);
  start(ctl, engine.docker_host, containerd.get("CONTAINERD_SOCKET"));

  auto on = response(ctl, "on");
  ASSERT_TRUE(on.has_value()) << "daemon exit " << daemon_->wait(0).value_or(-1) << "\n" << daemon_->err() << ctl.log();
  EXPECT_EQ((*on)["success"], false);
  EXPECT_EQ((*on)["error"], "Docker is not using the containerd image store");
  auto frames = test::received_frames(ctl, 0);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].msg["type"], "worker:register");
  EXPECT_FALSE(frames[0].msg["payload"]["capabilities"].contains("containerdImageStore"));
}

}  // namespace
