// "cmd:run_benchmark" seen from the test controller: the engine launched once as
// a recipe launch does, the signed stand-in harness measuring each run against
// the fake engine's streamed completions, the events the controller receives and
// the engine taken away at the end. On a Docker node the engine is a container of
// the test image; on a process node a host process.
#include "node/build_info.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/e2e_daemon.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/release_fixtures.hpp"
#include "support/test_controller.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>
#include <unistd.h>

using namespace gpuz;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kBeRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kBeImage = "gpuz-test/vllm:v0.8.5";
const char* kBeArgsMap =
    R"({"model":{"flag":"--model","source":"model.hfRepo"},"port":{"flag":"--port","source":"runtime.port"}})";

void be_write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void be_cache_model(const fs::path& cache) {
  const fs::path repo = cache / "hub" / "models--org--a";
  be_write(repo / "refs" / "main", kBeRev);
  be_write(repo / "blobs" / "b1", "{}");
  fs::create_directories(repo / "snapshots" / kBeRev);
  fs::create_symlink("../../blobs/b1", repo / "snapshots" / kBeRev / "config.json");
}

// The stand-in harness, signed with the key the test build embeds, for a build
// newer than any daemon of this tree (the daemon may have been linked after the
// test program, with a later build id).
fs::path be_signed_harness(const fs::path& root) {
  const fs::path harness = root / "bench" / "harness.sh";
  fs::create_directories(harness.parent_path());
  fs::copy_file(fs::path(GPUZ_SOURCE_DIR) / "tests/fakes/bench/harness.sh", harness);
  test::MinisignKey::of_build_tree().sign(harness, "gpu-zorvane-bench",
                                          "20991231235959" + std::string(build::kBuildId).substr(14));
  fs::create_directories(root / "bench-exec");
  return harness;
}

Json be_payload(const std::string& image, std::int64_t benchmark_id, const std::vector<std::string>& profiles) {
  Json runs = Json::array();
  std::int64_t result = benchmark_id * 10;
  for (const auto& p : profiles) runs.push_back(Json{{"benchmarkId", benchmark_id}, {"resultId", ++result}, {"loadProfile", p}});
  return Json{{"runs", runs},
              {"recipeId", 3},
              {"engine", Json{{"name", "vllm"}, {"dockerImage", image}, {"argsMap", kBeArgsMap}}},
              {"model", Json{{"hfRepo", "org/a"}, {"source", "hub"}, {"downloadable", false}}},
              {"gpuIds", Json::array()}};
}

std::vector<Json> be_payloads(const test::TestController& ctl, const std::string& type) {
  std::vector<Json> out;
  for (const auto& f : test::frames_of_type(test::received_frames(ctl, 0), type)) out.push_back(f.msg["payload"]);
  return out;
}

bool be_cleaned_up(const test::TestController& ctl) {
  auto progress = be_payloads(ctl, "worker:benchmark_progress");
  return !progress.empty() && progress.back()["phase"] == "cleanup";
}

std::vector<std::string> be_keys(const Json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

const std::vector<std::string> kBeSuccessKeys = {"nodeId", "benchmarkId", "resultId", "durationSeconds", "status",
                                                 "metrics", "ttftMs", "tokensPerSecSingle", "loadProfile",
                                                 "envWarnings"};

}  // namespace

TEST(BenchDaemon, DockerNodeMeasuresRunsAgainstOneEngineContainerAndRemovesIt) {
  GPUZ_REQUIRE_ENGINE(engine);
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  be_cache_model(cache);
  const fs::path harness = be_signed_harness(root);
  engine.docker_ok({"tag", engine.image, kBeImage});
  struct Leftovers {
    const test::TestEngine& engine;
    ~Leftovers() {
      engine.remove_containers("bench-infer-3-");
    }
  } leftovers{engine};

  Json script = Json::array({{{"expect_frames", 3}, {"timeout_s", 60}}});
  script.push_back(test::command_step("cmd:run_benchmark", "run", be_payload(kBeImage, 61, {"ok", "fail", "ok"})));
  script.push_back(Json{{"await_response", "run"}, {"timeout_s", 60}});
  script.push_back(Json{{"hold", true}});
  test::TestControllerOptions o;
  o.netns = engine.netns;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  const std::string health_port = std::to_string(test::free_port_in_netns(engine.netns));
  test::enroll_and_run_daemon(ctl, root, "bench-e2e",
                              {{"DOCKER_HOST", engine.docker_host},
                               {"BACKEND_DOCKER_NETWORK", "host"},
                               {"GPUZ_WORKER_HEALTH_PORT", health_port},
                               {"GPUZ_BENCH_BIN", harness.string()},
                               {"GPUZ_BENCH_EXEC_DIR", root + "/bench-exec"},
                               {"GPUZ_BENCH_CORPUS_DIR", root + "/corpus"},
                               {"GPUZ_BENCH_PCIE_PROBE", "0"}},
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH", "GPUZ_ENGINE_RUNTIME",
                               "GPUZ_ENGINE_BIND_IP"},
                              daemon);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(test::wait_until([&] { return be_cleaned_up(ctl) || daemon->wait(0); }, 600s))
      << daemon->err() << ctl.log();
  const auto responses = test::command_responses(test::received_frames(ctl, 0));
  EXPECT_EQ(responses.at("run")["data"], (Json{{"started", true}}));

  const auto progress = be_payloads(ctl, "worker:benchmark_progress");
  EXPECT_EQ(progress.front()["phase"], "launching");
  EXPECT_EQ(be_keys(progress.front()).size(), 5u) << progress.front().dump();
  std::vector<std::string> phases;
  for (const auto& p : progress) phases.push_back(p["phase"].get<std::string>());
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "settling"), 2) << Json(phases).dump();
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "warmup"), 2) << Json(phases).dump();
  const std::string container = progress.back()["engine"]["dockerContainerId"].get<std::string>();

  const auto done = be_payloads(ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u) << ctl.log();
  EXPECT_EQ(done[0]["resultId"], 611);
  EXPECT_EQ(be_keys(done[0]), kBeSuccessKeys) << done[0].dump();
  EXPECT_GT(done[0]["ttftMs"].get<double>(), 0.0);
  EXPECT_EQ(done[1]["resultId"], 612);
  EXPECT_EQ(done[1]["status"], "failed");
  EXPECT_EQ(done[1]["failureKind"], "infrastructure");
  EXPECT_EQ(done[2]["resultId"], 613);
  EXPECT_EQ(be_keys(done[2]), kBeSuccessKeys) << done[2].dump();
  // The first run was charged the engine's start, the last one not.
  EXPECT_GT(done[0]["durationSeconds"].get<double>(), done[2]["durationSeconds"].get<double>());

  // The engine container is gone.
  ASSERT_TRUE(test::wait_until([&] { return engine.docker({"inspect", container}).exit_code != 0; }, 60s)) << container;

  daemon.reset();
  fs::remove_all(root);
}

TEST(BenchDaemon, ProcessNodeMeasuresRunsAgainstAnEngineProcessAndStopsIt) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  be_cache_model(cache);
  const fs::path harness = be_signed_harness(root);
  const std::string digest = kBeImage + "@sha256:bench";

  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  script.push_back(test::command_step("cmd:run_benchmark", "run", be_payload(digest, 62, {"ok", "ok"})));
  script.push_back(Json{{"await_response", "run"}, {"timeout_s", 60}});
  script.push_back(Json{{"hold", true}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  std::map<std::string, std::string> env;
  env["DOCKER_HOST"] = "unix://" + root + "/no-engine.sock";
  env["GPUZ_ENGINE_RUNTIME"] = "process";
  env["GPUZ_ENGINE_IMAGE_DIGEST"] = digest;
  env["GPUZ_PROCESS_ENGINE_COMMAND"] = test::fake_engine_bin() + " --token-delay-ms 20";
  env["GPUZ_WORKER_HEALTH_PORT"] = "9102";
  env["GPUZ_BENCH_BIN"] = harness.string();
  env["GPUZ_BENCH_EXEC_DIR"] = root + "/bench-exec";
  env["GPUZ_BENCH_CORPUS_DIR"] = root + "/corpus";
  env["GPUZ_BENCH_PCIE_PROBE"] = "0";
  test::enroll_and_run_daemon(ctl, root, "bench-proc-e2e", env,
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH"}, daemon);
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(test::wait_until([&] { return be_cleaned_up(ctl) || daemon->wait(0); }, 300s))
      << daemon->err() << ctl.log();

  const auto progress = be_payloads(ctl, "worker:benchmark_progress");
  const std::string id = progress.back()["engine"]["dockerContainerId"].get<std::string>();
  ASSERT_TRUE(id.starts_with("process-")) << id;
  const int pid = std::stoi(id.substr(8));

  // Every run measured: the engine process was seen running after the first.
  const auto done = be_payloads(ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u) << ctl.log();
  for (const auto& d : done) {
    EXPECT_EQ(d["status"], "success") << d.dump();
    EXPECT_EQ(be_keys(d), kBeSuccessKeys) << d.dump();
  }
  // The clean-up stopped the engine process.
  EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, 60s)) << "engine " << pid << " still runs";

  daemon.reset();
  ::kill(-pid, SIGKILL);
  fs::remove_all(root);
}
