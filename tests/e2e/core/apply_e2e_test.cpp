// "gpu-zorvane-worker apply" from outside against the test run's Docker engine:
// the built executable, run in the engine's network namespace (where
// host-network containers listen), applies the test application image of a
// manifest file and prints one JSON line, or exits 1 with the failure.
#include "base/files.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>


using namespace gpuz;
namespace fs = std::filesystem;

namespace {

// Gives each test its own folder, a container name and a port. The methods build a manifest, apply
// it with the real executable and read back the state of the containers.
class ApplyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GPUZ_REQUIRE_ENGINE(e);
    engine = e;
    // The process id keeps test processes that share one engine from taking each other's
    // containers.
    name = fmt::format("gpuz-apply-e2e-{}", ::getpid());
    // The port must be free where the host-network containers listen, which is the engine's
    // namespace and not the test's own.
    port = test::free_port_in_netns(engine.netns);
    data = dir.path / "data";
    fs::create_directories(data);
  }
  void TearDown() override {
    // The socket is still empty when SetUp stopped before it had an engine; there is then nothing
    // to remove.
    if (engine.socket.empty()) return;
    engine.remove_containers(name);
  }

  // The mode decides two things: which variable carries the port, and whether there is a proxy
  // section, which a worker manifest leaves out.
  nlohmann::ordered_json manifest(const std::string& mode) const {
    nlohmann::ordered_json m = {{"image", engine.app_image}, {"containerName", name},   {"mode", mode},
                                {"networkMode", "host"},     {"gpus", "none"},          {"restartPolicy", "no"},
                                {"dataRoot", data.string()}, {"env", nlohmann::json::object()}};
    m["env"]["GPUZ_DATA_ROOT"] = data.string();
    m["env"][mode == "worker" ? "GPUZ_WORKER_HEALTH_PORT" : "GPUZ_PORT"] = std::to_string(port);
    if (mode != "worker") {
      m["proxy"] = {{"containerName", name + "-proxy"}, {"listenPort", 18998}, {"drainTimeoutSecs", 5}};
    }
    return m;
  }

  test::ProcessResult apply(const nlohmann::ordered_json& m) {
    const fs::path path = dir.path / "manifest.json";
    // EXPECT, since ASSERT cannot be used in a function that returns a value. A failed write is
    // recorded and the run still goes on.
    EXPECT_TRUE(write_file_atomic(path, m.dump(), 0600));
    std::vector<std::string> args = engine.netns_prefix();
    args.push_back(test::worker_bin());
    args.push_back("apply");
    test::ProcessOptions o;
    o.own_netns = false;
    o.timeout_seconds = 240;
    o.env = {{"GPUZ_MANIFEST_PATH", path.string()},
             {"GPUZ_RUNTIME_DIR", (dir.path / "run").string()},
             {"DOCKER_HOST", engine.docker_host},
             {"GPUZ_LOG", "info"}};
    // Keeps the caller's own Docker settings out of the run, so that DOCKER_HOST above names the
    // engine.
    o.unset = {"DOCKER_CONTEXT", "DOCKER_API_VERSION"};
    return test::run_process(args, o);
  }

  std::string state(const std::string& n) const {
    auto r = engine.docker({"inspect", "-f", "{{.State.Status}}", n});
    // A failing inspect is taken to mean there is no such container, whatever made it fail.
    if (r.exit_code != 0) return "absent";
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  test::TempDir dir;
  test::TestEngine engine;
  std::string name;
  std::uint16_t port = 0;
  fs::path data;
};

TEST_F(ApplyE2e, WorkerManifestAppliesThenAnExitingReleaseIsRolledBack) {
  auto ok = apply(manifest("worker"));
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  // One newline in all, and it is the last character: the output is exactly one line.
  ASSERT_EQ(std::count(ok.out.begin(), ok.out.end(), '\n'), 1) << ok.out;
  ASSERT_EQ(ok.out.back(), '\n');
  auto line = nlohmann::ordered_json::parse(ok.out);
  // Compares the whole text, so the order of the keys counts too; ordered_json keeps it as
  // printed. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(line.dump(), fmt::format(R"({{"ok":true,"note":"HTTP 200 on 127.0.0.1:{}/health","container":)"
                                     R"({{"exists":true,"running":true,"status":"running","health":null,"image":"{}"}},)"
                                     R"("database":null,"proxy":null}})",
                                     port, engine.app_image));
  EXPECT_EQ(state(name), "running");

  // A release whose program exits at once (the plain test image runs "/bin/sh"
  // with nothing on its input): exit 1, the failed one kept stopped, the previous back.
  auto exiting = manifest("worker");
  // Name and port stay the same, so this release takes the place of the container started above.
  exiting["image"] = engine.image;
  auto failed = apply(exiting);
  EXPECT_EQ(failed.exit_code, 1) << failed.err;
  // A failed apply prints no JSON, so a reader of standard output cannot mistake it for a result.
  EXPECT_TRUE(failed.out.empty()) << failed.out;
  EXPECT_NE(failed.err.find("[worker] config: new container failed health check: container exited (status: exited)\n"
                            "the failed container is kept, stopped, as " +
                            name + "-failed"),
            std::string::npos)
      << failed.err;
  // Checks the engine itself and not just the message: both containers exist side by side after
  // the rollback.
  EXPECT_EQ(state(name + "-failed"), "exited");
  EXPECT_EQ(state(name), "running") << "the previous container is put back and started";
}

TEST_F(ApplyE2e, ControllerManifestBringsUpTheProxyThenFindsItUpToDate) {
  auto first = apply(manifest("controller"));
  ASSERT_EQ(first.exit_code, 0) << first.err;
  auto line = nlohmann::ordered_json::parse(first.out);
  EXPECT_EQ(line["note"], fmt::format("HTTP 200 on 127.0.0.1:{}/health", port));
  EXPECT_EQ(line["proxy"].dump(), R"({"container":")" + name + R"(-proxy","handover":false,"draining":null})");
  EXPECT_EQ(state(name + "-proxy"), "running");

  // The same manifest again: the proxy is left as it is, and its entry carries a note in place of
  // the "draining" key.
  auto second = apply(manifest("controller"));
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(second.out)["proxy"].dump(),
            R"({"container":")" + name + R"(-proxy","handover":false,"note":"up to date"})");
}

}  // namespace
