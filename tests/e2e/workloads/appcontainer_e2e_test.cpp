// The appcontainer module of a connected daemon, seen from the test controller:
// a manifest patch with the local models folder that follows it, a release image
// prefetched from the test registry once, an apply of the test application, and
// a process-runtime node that refuses all four commands.
#include "base/files.hpp"
#include "node/local_state.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixture for both tests. The members hold what TearDown has to undo, so a test records its engine
// and images here as soon as it has them; TearDown then also covers a test that stopped at a
// failed assertion.
class AppContainerDaemon : public ::testing::Test {
 protected:
  void SetUp() override { root = test::make_temp_dir(); }
  void TearDown() override {
    // Stopped before anything else, so the daemon cannot act on containers or files while they are
    // being removed.
    daemon.reset();
    // Only the test that uses Docker assigns the engine. In the process-runtime test the socket
    // stays empty and the Docker cleanup is skipped.
    if (!engine.socket.empty()) {
      engine.remove_containers(name);
      for (const auto& image : images) engine.docker({"rmi", "-f", image});
    }
    fs::remove_all(root);
  }

  // The answers of the worker so far, by request id.
  std::map<std::string, Json> responses(const test::TestController& ctl) const {
    std::map<std::string, Json> out;
    for (const auto& e : ctl.ws_events()) {
      // Other events and non-text frames are skipped before parsing, as Json::parse throws on
      // anything that is not JSON.
      if (e["event"] != "frame" || e["kind"] != "text") continue;
      auto msg = Json::parse(e["data"].get<std::string>());
      if (msg["type"] == "worker:command_response") out[msg["payload"]["requestId"].get<std::string>()] = msg["payload"];
    }
    return out;
  }
  // Counts distinct request ids, so n is the number of commands expected to be answered. False
  // means that the limit passed or the daemon exited first.
  bool wait_responses(const test::TestController& ctl, std::size_t n, std::chrono::seconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (responses(ctl).size() >= n) return true;
      // Checked after the answers are counted, so those that arrived before an exit still count.
      // The first operand covers a daemon that was never started.
      if (daemon && daemon->wait(0)) return false;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string root;
  // Serves as container name and as image repository; the process id keeps parallel runs apart.
  std::string name = fmt::format("gpuz-appc-e2e-{}", ::getpid());
  test::TestEngine engine;
  std::vector<std::string> images;
  std::unique_ptr<test::Daemon> daemon;
};

TEST_F(AppContainerDaemon, PatchPrefetchAndApplyThroughTheController) {
  GPUZ_REQUIRE_ENGINE(e);
  engine = e;
  GPUZ_REQUIRE_SERVICE(registry, "registry");
  const std::string release = registry.get("REGISTRY_ADDR") + "/" + name + ":1";
  // Tagging, pushing and removing the tag leaves the image in the registry but not under this name
  // on the engine. Without the removal, the first prefetch would have nothing to pull. The
  // application image keeps its own tag and stays usable for the apply.
  engine.docker_ok({"tag", engine.app_image, release});
  engine.docker_ok({"push", release});
  engine.docker_ok({"rmi", release});
  // The prefetch brings the tag back, so TearDown has to remove it again.
  images.push_back(release);

  // The container uses the host network, so its health port has to be free in the engine's
  // namespace rather than in the test's own.
  const std::uint16_t port = test::free_port_in_netns(engine.netns);
  const std::string data = root + "/data";
  const std::string disk = root + "/disk";
  fs::create_directories(disk);
  // Leaves out cacheDisks and env on purpose: the patch command supplies them, so the later checks
  // can tell the patched manifest from this one.
  Json manifest = {{"image", engine.app_image}, {"containerName", name}, {"mode", "worker"},
                   {"networkMode", "host"},     {"gpus", "none"},      {"restartPolicy", "no"},
                   {"dataRoot", data}};
  ASSERT_TRUE(write_file_atomic(root + "/manifest.json", manifest.dump(), 0600));

  const Json patch = {{"cacheDisks", Json::array({{{"hostPath", disk}}})},
                      {"env", {{"GPUZ_WORKER_HEALTH_PORT", std::to_string(port)}, {"GPUZ_DATA_ROOT", data}}}};
  test::TestControllerOptions o;
  o.netns = engine.netns;
  // The order carries meaning. The patch comes before the apply because the health port is set
  // only there, and the second prefetch waits for the first so that it finds the image present.
  o.config["ws_sessions"] = Json::array({Json::array({
      {{"expect_frames", 3}},
      test::command_step("cmd:host_manifest", "patch", {{"patch", patch}}),
      {{"await_response", "patch"}, {"timeout_s", 60}},
      test::command_step("cmd:host_prefetch", "fetch-1", {{"image", release}}),
      {{"await_response", "fetch-1"}, {"timeout_s", 120}},
      test::command_step("cmd:host_prefetch", "fetch-2", {{"image", release}}),
      {{"await_response", "fetch-2"}, {"timeout_s", 60}},
      test::command_step("cmd:host_apply", "apply", Json::object()),
      {{"await_response", "apply"}, {"timeout_s", 180}},
      {{"hold", true}},
  })});
  test::TestController ctl(o);
  test::enroll_and_run_daemon(ctl, root, "appcontainer-e2e",
                              {{"DOCKER_HOST", engine.docker_host},
                               {"BACKEND_DOCKER_NETWORK", "host"},
                               {"HF_HOME", root + "/hf-home"},
                               {"GPUZ_CACHE_HOST_PATH", root + "/cache-host"}},
                              {"GPUZ_ENGINE_RUNTIME"}, daemon);
  // Four answers: the patch, two prefetches and the apply.
  ASSERT_TRUE(wait_responses(ctl, 4, 300s)) << daemon->err() << ctl.log();
  auto r = responses(ctl);

  ASSERT_EQ(r["patch"]["success"], true) << r["patch"].dump();
  EXPECT_EQ(r["patch"]["data"]["ok"], true);
  EXPECT_EQ(r["patch"]["data"]["manifest"]["cacheDisks"][0]["hostPath"], disk);
  // Read from disk, not from an answer: the patch must also have moved the local models folder in
  // the worker's saved state to the new cache disk.
  auto state = load_worker_state(worker_state_path(root + "/manifest.json"));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->localModelsPath, disk) << "the state file follows the patched manifest";

  // The full payload is compared as text, so an added field or a changed key order fails too.
  EXPECT_EQ(r["fetch-1"].dump(), Json({{"requestId", "fetch-1"},
                                       {"success", true},
                                       {"data", {{"ok", true}, {"image", release}, {"pulled", true}}}})
                                     .dump());
  // The same request again succeeds without pulling, since the image is now on the engine.
  EXPECT_EQ(r["fetch-2"]["data"]["pulled"], false) << r["fetch-2"].dump();

  ASSERT_EQ(r["apply"]["success"], true) << r["apply"].dump();
  EXPECT_EQ(r["apply"]["data"]["note"], fmt::format("HTTP 200 on 127.0.0.1:{}/health", port));
  EXPECT_EQ(r["apply"]["data"]["container"]["running"], true);
  // Asks Docker directly, independent of what the worker reports about its container.
  EXPECT_EQ(engine.docker_ok({"inspect", "-f", "{{.State.Status}}", name}), "running");
}

TEST_F(AppContainerDaemon, ProcessRuntimeNodeRefusesEveryCommand) {
  const std::vector<std::string> commands = {"cmd:host_apply", "cmd:host_update", "cmd:host_prefetch",
                                             "cmd:host_manifest"};
  Json script = Json::array({{{"expect_frames", 2}}});
  for (const auto& c : commands) {
    // The command name doubles as the request id, which lets the checks below look answers up by
    // command. One payload with both an image and a patch serves all four commands.
    script.push_back(test::command_step(c, c, {{"image", "app:2"}, {"patch", Json::object()}}));
    script.push_back({{"await_response", c}, {"timeout_s", 30}});
  }
  script.push_back({{"hold", true}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  ASSERT_TRUE(write_file_atomic(root + "/manifest.json",
                                Json({{"image", "app:1"}, {"gpus", "none"}, {"dataRoot", root + "/data"}}).dump(), 0600));
  // The Docker address names a socket in the fresh root folder that the test never creates, so no
  // real engine can answer by accident.
  test::enroll_and_run_daemon(ctl, root, "appcontainer-process",
                              {{"GPUZ_ENGINE_RUNTIME", "process"},
                               {"DOCKER_HOST", "unix://" + root + "/no-engine.sock"},
                               {"HF_HOME", root + "/hf-home"}},
                              {}, daemon);
  ASSERT_TRUE(wait_responses(ctl, commands.size(), 90s)) << daemon->err() << ctl.log();
  auto r = responses(ctl);
  for (const auto& c : commands) {
    SCOPED_TRACE(c);
    EXPECT_EQ(r[c]["success"], false);
    EXPECT_EQ(r[c]["error"],
              "capability unavailable: appcontainer \u2014 host application controls unavailable in process runtime");
  }
  // The manifest names this data folder and the test does not create it, so its absence shows that
  // no refused command began to work.
  EXPECT_FALSE(fs::exists(root + "/data")) << "nothing was applied";
}

}  // namespace
