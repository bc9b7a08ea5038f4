// The apps module of a connected daemon, seen from the test controller: an image
// pulled from the test registry, a companion application launched with its data
// folder and network, the preflight, then the uninstall: the network removed once
// the container is gone, and the data folder purged.
#include "base/files.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The worker's answers so far, by request id, and the types of its messages.
struct Seen {
  // The last answer for each request id.
  std::map<std::string, Json> responses;
  // One entry per text message in order of arrival, repeats included, so that messages of one type
  // can be counted.
  std::vector<std::string> types;
};
// Parses the whole event log anew on each call and returns a copy, so a result does not grow as
// more messages arrive.
Seen seen(const test::TestController& ctl) {
  Seen out;
  for (const auto& e : ctl.ws_events()) {
    if (e["event"] != "frame" || e["kind"] != "text") continue;
    auto msg = Json::parse(e["data"].get<std::string>());
    out.types.push_back(msg["type"]);
    if (msg["type"] == "worker:command_response") out.responses[msg["payload"]["requestId"].get<std::string>()] = msg["payload"];
  }
  return out;
}

TEST(AppsDaemon, InstallAndUninstallACompanionApplication) {
  GPUZ_REQUIRE_ENGINE(engine);
  GPUZ_REQUIRE_SERVICE(registry, "registry");
  const std::string root = test::make_temp_dir();
  const std::string tag = fmt::format("gpuz-apps-e2e-{}", ::getpid());
  // A fixed name, unlike the network and the image tag, which carry the process id. A container
  // left by an earlier run would collide with it, hence the removal before the test begins.
  const std::string name = "gpuz-app-acc";
  const std::string net = "gpuz-app-acc-net-" + std::to_string(::getpid());
  const std::string image = registry.get("REGISTRY_ADDR") + "/" + tag + ":1";
  std::unique_ptr<test::Daemon> daemon;
  // Cleans up on every way out, including the early return of a failed assertion. The daemon is
  // held by reference because it is started only later, and it must be declared before this
  // object. The container goes before its network, and the root folder goes last, once nothing
  // uses it.
  struct Cleanup {
    const test::TestEngine& engine;
    std::string name, net, image, root;
    std::unique_ptr<test::Daemon>& daemon;
    ~Cleanup() {
      daemon.reset();
      engine.docker({"rm", "-f", name});
      engine.docker({"network", "rm", net});
      engine.docker({"rmi", "-f", image});
      fs::remove_all(root);
    }
  } cleanup{engine, name, net, image, root, daemon};
  engine.docker({"rm", "-f", name});
  // Leaves the image in the registry but not under this name on the engine, so app_pull has to
  // fetch it.
  engine.docker_ok({"tag", engine.image, image});
  engine.docker_ok({"push", image});
  engine.docker_ok({"rmi", image});

  const std::string data = root + "/data";
  ASSERT_TRUE(write_file_atomic(root + "/manifest.json", Json{{"image", engine.image}, {"dataRoot", data}}.dump(), 0600));
  // Taken from the engine's namespace, where the daemon runs its preflight.
  const std::uint16_t port = test::free_port_in_netns(engine.netns);
  // The command "true" exits at once and the restart policy is "no", so the container soon stops.
  // It still exists, which is enough for the inspect and the removal below.
  const Json launch = {{"name", name},
                       {"image", image},
                       {"network", net},
                       {"networkAlias", "acc"},
                       {"dataSubdir", "apps/acc"},
                       {"containerDataPath", "/data"},
                       {"env", {{"MODE", "test"}}},
                       {"extraHosts", Json::array()},
                       {"restartPolicy", "no"},
                       {"command", Json::array({"true"})}};
  // A kernel version of 99999.0 lies above any real one, so the kernel check has to pass. The
  // minimum of one byte makes the disk and memory demands trivial.
  const Json preflight = {{"dataSubdir", "apps/acc"},
                          {"hostPort", port},
                          {"minFreeBytes", 1},
                          {"minMemoryBytes", 1},
                          {"proxyBaseUrl", fmt::format("http://127.0.0.1:{}", port)},
                          {"kernelIncompatibleFrom", "99999.0"},
                          {"kernelIncompatibleReason", "not yet"}};
  test::TestControllerOptions o;
  o.netns = engine.netns;
  // Launch and preflight run while the container exists, and network removal and purge after the
  // test has taken it away. The three-second pause is the window for that.
  o.config["ws_sessions"] = Json::array({Json::array({
      {{"expect_frames", 3}},
      test::command_step("cmd:app_pull", "pull", {{"image", image}}),
      {{"await_response", "pull"}, {"timeout_s", 120}},
      test::command_step("cmd:app_launch", "launch", launch),
      {{"await_response", "launch"}, {"timeout_s", 60}},
      test::command_step("cmd:app_preflight", "preflight", preflight),
      {{"await_response", "preflight"}, {"timeout_s", 30}},
      // The test removes the container meanwhile, as the controller's docker
      // commands would.
      {{"sleep_s", 3}},
      test::command_step("cmd:app_network_remove", "network", {{"network", net}}),
      {{"await_response", "network"}, {"timeout_s", 30}},
      test::command_step("cmd:app_purge_data", "purge", {{"dataSubdir", "apps/acc"}}),
      {{"await_response", "purge"}, {"timeout_s", 30}},
      {{"hold", true}},
  })});
  test::TestController ctl(o);
  test::enroll_and_run_daemon(ctl, root, "apps-e2e", {{"DOCKER_HOST", engine.docker_host}}, {"GPUZ_ENGINE_RUNTIME"},
                              daemon);
  // Bounded waits: first for the launch, to take the container away, then for the rest.
  auto wait_for = [&](const std::string& id, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (seen(ctl).responses.count(id)) return true;
      if (daemon->wait(0)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  ASSERT_TRUE(wait_for("launch", 240s)) << daemon->err() << ctl.log();
  // Copied out of the temporary that seen() returns, so it stays valid after this line.
  const Json launched = seen(ctl).responses["launch"];
  ASSERT_EQ(launched["success"], true) << launched.dump();
  const std::string id = launched["data"]["containerId"];
  // The id in the answer must belong to the container Docker knows by this name.
  EXPECT_EQ(engine.docker_ok({"container", "inspect", "-f", "{{.Id}}", name}), id);
  struct stat st{};
  ASSERT_EQ(::stat((data + "/apps/acc").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits: a folder mode of 040700 & 07777
  // gives 0700, access for the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Has to fall within the script's pause, because app_network_remove follows it.
  engine.docker_ok({"rm", "-f", name});
  // The purge is the last command, so its answer means that the script has run to the end.
  ASSERT_TRUE(wait_for("purge", 120s)) << daemon->err() << ctl.log();

  const Seen s = seen(ctl);
  auto r = s.responses;
  EXPECT_EQ(r["pull"]["data"], Json({{"ok", true}})) << r["pull"].dump();
  EXPECT_GE(std::count(s.types.begin(), s.types.end(), "worker:images_event"), 2)
      << "the pull reports the images beside the session's opening message";
  ASSERT_EQ(r["preflight"]["success"], true) << r["preflight"].dump();
  std::vector<std::string> ids;
  for (const auto& c : r["preflight"]["data"]["checks"]) ids.push_back(c["id"]);
  // Comparing the whole list fixes number and order of the checks, which gives the indexes below
  // their meaning: 0 is docker and 5 is kernel.
  EXPECT_EQ(ids, (std::vector<std::string>{"docker", "disk", "port", "memory", "proxy", "kernel"}));
  EXPECT_EQ(r["preflight"]["data"]["checks"][0]["verdict"], "pass");
  EXPECT_EQ(r["preflight"]["data"]["checks"][5]["verdict"], "pass");
  EXPECT_EQ(r["network"]["data"], Json({{"removed", true}})) << r["network"].dump();
  // Called without the _ok form because failure is the expected result: inspecting a network that
  // is gone exits non-zero.
  EXPECT_NE(engine.docker({"network", "inspect", net}).exit_code, 0);
  EXPECT_EQ(r["purge"]["data"], Json({{"ok", true}, {"removed", true}})) << r["purge"].dump();
  // Checked on disk as well, so the answer "removed" is not taken on its word.
  EXPECT_FALSE(fs::exists(data + "/apps/acc"));
}

}  // namespace
