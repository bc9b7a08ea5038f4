// "cmd:run_benchmark" seen from the test controller: the engine launched once as
// a recipe launch does, the signed stand-in harness measuring each run against
// the fake engine's streamed completions, the events the controller receives and
// the engine taken away at the end. On a Docker node the engine is a container of
// the test image; on a process node a host process.
#include "node/build_info.hpp"
#include "support/docker/docker_engine.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/log_capture.hpp"
#include "support/scoped.hpp"
#include "support/standins/file_peer.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/controller/release_fixtures.hpp"
#include "support/controller/test_controller.hpp"
#include "support/build_paths.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
  fs::copy_file(fs::path(gpuz::test::source_dir()) / "tests/fakes/bench/harness.sh", harness);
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

// The benchmark events the controller received, for failure messages.
std::string be_events(const test::TestController& ctl) {
  std::string out;
  for (const auto& f : test::received_frames(ctl, 0)) {
    const std::string type = f.msg["type"].get<std::string>();
    if (type.starts_with("worker:benchmark") || type == "worker:command_response") out += f.msg.dump() + "\n";
  }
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

// Every completion the controller expects: one for each run sent.
bool be_all_complete(const test::TestController& ctl, std::size_t runs) {
  return be_payloads(ctl, "worker:benchmark_complete").size() >= runs;
}

std::vector<std::string> be_phases(const test::TestController& ctl) {
  std::vector<std::string> phases;
  for (const auto& p : be_payloads(ctl, "worker:benchmark_progress")) phases.push_back(p["phase"].get<std::string>());
  return phases;
}

// The position of the first frame of `type` for which `pick` holds, in the order
// the controller received them; -1 when there is none.
int be_frame_index(const test::TestController& ctl, const std::string& type, const std::function<bool(const Json&)>& pick) {
  const auto frames = test::received_frames(ctl, 0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].msg["type"] == type && pick(frames[i].msg["payload"])) return static_cast<int>(i);
  }
  return -1;
}

// Whether the harness of run `result` has reached its measured phase.
bool be_measuring(const test::TestController& ctl, std::int64_t result) {
  for (const auto& p : be_payloads(ctl, "worker:benchmark_progress"))
    if (p["resultId"] == result && p["phase"] == "single") return true;
  return false;
}

// A process whose command line names a harness copy staged in `exec_dir`.
std::vector<int> be_harness_processes(const fs::path& exec_dir) {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    const int pid = std::stoi(name);
    if (test::process_file(pid, "cmdline").find(exec_dir.string() + "/") != std::string::npos) found.push_back(pid);
  }
  return found;
}

// The entries of `dir` whose name starts with `prefix`.
std::vector<fs::path> be_entries(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path());
  }
  return out;
}

// A Docker node of the test engine: the cached model, the signed stand-in
// harness, the engine image tagged as the recipe names it, and the fake engine
// as the recipe's command (the test image starts a shell otherwise). Containers
// of the recipe are removed however the test ends.
struct BeDockerNode {
  const test::TestEngine& engine;
  std::string root = test::make_temp_dir();
  fs::path harness;
  std::unique_ptr<test::TestController> ctl;
  std::unique_ptr<test::Daemon> daemon;
  std::vector<std::int64_t> benchmark_ids;

  explicit BeDockerNode(const test::TestEngine& e) : engine(e) {
    const fs::path cache = fs::path(root) / "cache";
    test::write_node_manifest(root, test::node_manifest(root, cache.string()));
    be_cache_model(cache);
    harness = be_signed_harness(root);
    engine.docker_ok({"tag", engine.image, kBeImage});
  }
  ~BeDockerNode() {
    daemon.reset();
    // Only this test's engines: other tests share the engine.
    for (auto id : benchmark_ids) engine.remove_containers(fmt::format("bench-infer-3-{}", id));
    fs::remove_all(root);
  }

  // The payload of `profiles` with an engine that makes each token wait `token_delay_ms`.
  Json payload(std::int64_t benchmark_id, const std::vector<std::string>& profiles, int token_delay_ms = 0) {
    benchmark_ids.push_back(benchmark_id);
    Json p = be_payload(kBeImage, benchmark_id, profiles);
    std::string command = engine.fake_engine;
    if (token_delay_ms > 0) command += " --token-delay-ms " + std::to_string(token_delay_ms);
    p["engine"]["processCommand"] = command;
    return p;
  }

  // Starts the node with the controller's script for its first session, and
  // `later` for the sessions of a node started again.
  void start(Json script, std::map<std::string, std::string> env = {}, std::vector<Json> later = {}) {
    test::TestControllerOptions o;
    o.netns = engine.netns;
    Json sessions = Json::array({std::move(script)});
    for (const auto& s : later) sessions.insert(sessions.end(), s);
    o.config["ws_sessions"] = std::move(sessions);
    ctl = std::make_unique<test::TestController>(o);
    env["DOCKER_HOST"] = engine.docker_host;
    env["BACKEND_DOCKER_NETWORK"] = "host";
    env["GPUZ_WORKER_HEALTH_PORT"] = std::to_string(test::free_port_in_netns(engine.netns));
    env["GPUZ_BENCH_BIN"] = harness.string();
    env["GPUZ_BENCH_EXEC_DIR"] = root + "/bench-exec";
    env["GPUZ_BENCH_CORPUS_DIR"] = root + "/corpus";
    env["GPUZ_BENCH_PCIE_PROBE"] = "0";
    daemon_env = env;
    test::EnginePortLock launching(engine);
    test::enroll_and_run_daemon(*ctl, root, "bench-e2e", env, kUnset, daemon);
    // The lock goes once the engine is past its launch (it listens, or the launch
    // failed), the launch stalls for good, or the node ended.
    test::wait_until([&] { return !daemon || daemon->wait(0) || past_launch() || launch_stalls(); }, 180s);
  }

  // The node started again after its daemon ended, as after a restart.
  void restart() { test::run_enrolled_daemon(*ctl, root, "bench-e2e", daemon_env, kUnset, daemon); }

  // Containers, running or not, whose name starts with "bench-infer-3-{benchmark}-".
  std::string launched(std::int64_t benchmark_id) const {
    auto r = engine.docker({"ps", "-aq", "--filter", fmt::format("name=^/bench-infer-3-{}-", benchmark_id)});
    return r.exit_code == 0 ? r.out : "(docker ps failed) " + r.err;
  }

  inline static const std::vector<std::string> kUnset = {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH",
                                                         "GPUZ_ENGINE_RUNTIME", "GPUZ_ENGINE_BIND_IP"};
  std::map<std::string, std::string> daemon_env;
  // Set for a launch that never ends by itself: the start waits only until the
  // launch waits for its engine.
  std::function<bool()> launch_stalls = [] { return false; };

  bool past_launch() const {
    if (!be_payloads(*ctl, "worker:benchmark_complete").empty()) return true;
    for (const auto& p : be_payloads(*ctl, "worker:benchmark_progress"))
      if (p["phase"] != "launching") return true;
    return false;
  }

  // Waits for a completion of every run and then for the clean-up; false when
  // the daemon ended first or either did not come.
  ::testing::AssertionResult finished(std::size_t runs) const {
    if (!test::wait_until([&] { return be_all_complete(*ctl, runs) || daemon->wait(0); }, 300s) ||
        !be_all_complete(*ctl, runs))
      return ::testing::AssertionFailure() << "not every run completed\n" << daemon->err() << be_events(*ctl);
    if (!test::wait_until([&] { return be_cleaned_up(*ctl) || daemon->wait(0); }, 90s) || !be_cleaned_up(*ctl))
      return ::testing::AssertionFailure() << "no clean-up after the runs\n" << daemon->err() << be_events(*ctl);
    return ::testing::AssertionSuccess();
  }

  // Waits until run `result` is measured; false when the daemon ended first, when
  // every one of the `runs` completed without it (a launch that failed, say) or
  // when it did not come, with the events that say which.
  ::testing::AssertionResult measuring(std::int64_t result, std::size_t runs) const {
    test::wait_until([&] { return be_measuring(*ctl, result) || be_all_complete(*ctl, runs) || daemon->wait(0); },
                     180s);
    if (be_measuring(*ctl, result)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "run " << result << " was not measured\n"
                                         << daemon->err() << be_events(*ctl) << ctl->log();
  }

  // The engine container of the session, as the progress names it.
  std::string container() const {
    for (const auto& p : be_payloads(*ctl, "worker:benchmark_progress"))
      if (p.contains("engine")) return p["engine"]["dockerContainerId"].get<std::string>();
    return {};
  }

  bool container_gone(const std::string& id) const {
    return test::wait_until([&] { return engine.docker({"inspect", id}).exit_code != 0; }, 60s);
  }
};

Json be_run_script(const Json& payload) {
  Json script = Json::array({{{"expect_frames", 3}, {"timeout_s", 60}}});
  script.push_back(test::command_step("cmd:run_benchmark", "run", payload));
  script.push_back(Json{{"await_response", "run"}, {"timeout_s", 60}});
  return script;
}

}  // namespace

TEST(BenchDaemon, DockerNodeMeasuresRunsAgainstOneEngineContainerAndRemovesIt) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  Json script = be_run_script(node.payload(61, {"ok", "fail", "ok"}));
  script.push_back(Json{{"hold", true}});
  node.start(script);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.finished(3));
  const auto& ctl = *node.ctl;
  const auto responses = test::command_responses(test::received_frames(ctl, 0));
  EXPECT_EQ(responses.at("run")["data"], (Json{{"started", true}}));

  const auto progress = be_payloads(ctl, "worker:benchmark_progress");
  EXPECT_EQ(progress.front()["phase"], "launching");
  EXPECT_EQ(be_keys(progress.front()).size(), 5u) << progress.front().dump();
  // Each measured run goes through the harness's phases; the pause before the
  // second and third runs is reported under the run before them.
  std::vector<std::string> run_phases;
  for (const auto& p : progress) {
    const std::string phase = p["phase"].get<std::string>();
    if (phase == "settling" || phase == "warmup" || phase == "cleanup")
      run_phases.push_back(std::to_string(p["resultId"].get<std::int64_t>()) + " " + phase);
  }
  EXPECT_EQ(run_phases, (std::vector<std::string>{"611 warmup", "611 settling", "612 settling", "613 warmup",
                                                  "613 cleanup"}))
      << Json(be_phases(ctl)).dump();
  EXPECT_EQ(progress.back()["phase"], "cleanup");
  const std::string container = node.container();
  ASSERT_FALSE(container.empty()) << ctl.log();

  const auto done = be_payloads(ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u) << ctl.log();
  EXPECT_EQ(done[0]["resultId"], 611);
  EXPECT_EQ(be_keys(done[0]), kBeSuccessKeys) << done[0].dump();
  EXPECT_EQ(done[1]["resultId"], 612);
  EXPECT_EQ(done[1]["status"], "failed");
  EXPECT_EQ(done[1]["failureKind"], "infrastructure");
  EXPECT_EQ(done[2]["resultId"], 613);
  EXPECT_EQ(be_keys(done[2]), kBeSuccessKeys) << done[2].dump();
  // The harness timed a streamed completion of the engine container.
  for (const auto* d : {&done[0], &done[2]}) {
    EXPECT_GT((*d)["ttftMs"].get<double>(), 0.0) << d->dump();
    EXPECT_GT((*d)["tokensPerSecSingle"].get<double>(), 0.0) << d->dump();
  }
  // The first run was charged the engine's start, the last one not.
  EXPECT_GT(done[0]["durationSeconds"].get<double>(), done[2]["durationSeconds"].get<double>());

  EXPECT_TRUE(node.container_gone(container)) << container;
}

// The engine container killed while the first of three runs is measured: that
// run fails with the container's exit, the other two are not run.
TEST(BenchDaemon, DockerEngineKilledDuringARunEndsTheSession) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  // Slow tokens keep the first measurement going while the container is killed.
  Json script = be_run_script(node.payload(63, {"ok", "ok", "ok"}, 400));
  script.push_back(Json{{"hold", true}});
  node.start(script);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.measuring(631, 3));
  const std::string container = node.container();
  ASSERT_FALSE(container.empty());
  engine.docker_ok({"kill", container});
  ASSERT_TRUE(node.finished(3));

  const auto done = be_payloads(*node.ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(done[0]["resultId"], 631);
  EXPECT_EQ(done[0]["status"], "failed") << done[0].dump();
  EXPECT_EQ(done[0]["error"], "Inference container exited during benchmark (exit code 137)") << done[0].dump();
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(done[i]["resultId"], 631 + static_cast<std::int64_t>(i));
    EXPECT_EQ(done[i]["notRun"], true) << done[i].dump();
    EXPECT_EQ(done[i]["error"], "engine session ended before this profile ran: the engine container is gone")
        << done[i].dump();
  }
  EXPECT_TRUE(be_harness_processes(fs::path(node.root) / "bench-exec").empty());
  EXPECT_TRUE(node.container_gone(container)) << container;
}

// SIGTERM while a run is measured: the daemon cancels the session, reports both
// runs and removes the engine container before it ends with status 0.
TEST(BenchDaemon, DockerDaemonStoppedMidRunRemovesItsEngineBeforeItEnds) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  Json script = be_run_script(node.payload(68, {"ok", "ok"}, 400));
  script.push_back(Json{{"hold", true}});
  node.start(script);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.measuring(681, 2));
  const std::string container = node.container();
  ASSERT_FALSE(container.empty());

  node.daemon->signal(SIGTERM);
  const auto rc = node.daemon->wait(120'000);
  ASSERT_TRUE(rc.has_value()) << node.daemon->err();
  EXPECT_EQ(*rc, 0) << node.daemon->err();
  // Looked at as the daemon has ended, not waited for.
  EXPECT_NE(engine.docker({"inspect", container}).exit_code, 0) << "the engine container outlived the daemon";
  EXPECT_EQ(node.launched(68), "");
  EXPECT_TRUE(be_harness_processes(fs::path(node.root) / "bench-exec").empty());
  EXPECT_NE(node.daemon->err().find("stopping benchmark sessions before the worker ends"), std::string::npos)
      << node.daemon->err();
  EXPECT_EQ(node.daemon->err().find("benchmark run not reported"), std::string::npos) << node.daemon->err();
  ASSERT_TRUE(test::wait_until([&] { return be_all_complete(*node.ctl, 2); }, 60s)) << be_events(*node.ctl);
  const auto done = be_payloads(*node.ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["resultId"], 681);
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled") << done[0].dump();
  EXPECT_EQ(done[1]["resultId"], 682);
  EXPECT_EQ(done[1]["error"], "engine session ended before this profile ran: the worker is shutting down")
      << done[1].dump();
}

// SIGTERM while the launch waits for an engine that never becomes healthy: the
// launch is given up and its container removed, not only stopped.
TEST(BenchDaemon, DockerDaemonStoppedDuringTheLaunchRemovesTheLaunchedContainer) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  Json payload = node.payload(69, {"ok"});
  payload["engine"]["processCommand"] = engine.fake_engine + " --health-script 503";
  Json script = be_run_script(payload);
  script.push_back(Json{{"hold", true}});
  node.launch_stalls = [&] {
    return node.daemon && node.daemon->err().find("waiting for the engine's health path") != std::string::npos;
  };
  node.start(script);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(test::wait_until([&] { return !node.launched(69).empty() || node.daemon->wait(0); }, 180s))
      << node.daemon->err();
  ASSERT_TRUE(test::wait_until([&] { return node.launch_stalls() || node.daemon->wait(0); }, 180s));
  ASSERT_TRUE(be_payloads(*node.ctl, "worker:benchmark_complete").empty()) << be_events(*node.ctl);

  node.daemon->signal(SIGTERM);
  const auto rc = node.daemon->wait(120'000);
  ASSERT_TRUE(rc.has_value()) << node.daemon->err();
  EXPECT_EQ(*rc, 0) << node.daemon->err();
  EXPECT_EQ(node.launched(69), "") << node.daemon->err();
  ASSERT_TRUE(test::wait_until([&] { return be_all_complete(*node.ctl, 1); }, 60s)) << be_events(*node.ctl);
  EXPECT_EQ(be_payloads(*node.ctl, "worker:benchmark_complete")[0]["error"], "Benchmark cancelled");
}

// A daemon killed while a run is measured cannot take its engine away; the next
// start of the node removes it, says so, and leaves no bench engine behind.
TEST(BenchDaemon, DockerNextStartRemovesTheEngineAKilledDaemonLeft) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  Json script = be_run_script(node.payload(70, {"ok"}, 400));
  script.push_back(Json{{"hold", true}});
  node.start(script, {}, {Json::array({Json{{"hold", true}}})});
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.measuring(701, 1));
  const std::string container = node.container();
  ASSERT_FALSE(container.empty());
  node.daemon->signal(SIGKILL);
  ASSERT_TRUE(node.daemon->wait(60'000).has_value());
  ASSERT_EQ(engine.docker_ok({"inspect", "-f", "{{.State.Running}}", container}), "true");
  // Another node on the same Docker engine runs a launch of the same recipe and
  // benchmark: named like this node's engine, but not in its ledger.
  const std::string twin = engine.docker_ok({"create", "--name", "bench-infer-3-70-1", engine.image});

  node.restart();
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.daemon->wait_for_err("removed a benchmark engine left by an earlier worker", 180'000))
      << node.daemon->err();
  EXPECT_NE(engine.docker({"inspect", container}).exit_code, 0);
  EXPECT_EQ(engine.docker({"inspect", "bench-infer-3-70-1"}).exit_code, 0) << "another node's engine was removed";
  EXPECT_EQ(node.launched(70), twin.substr(0, 12) + "\n");
  EXPECT_FALSE(node.daemon->wait(0).has_value()) << node.daemon->err();
}

// A daemon killed while its engine loads (the launch waits on the engine's health
// path, as it waits for a real engine loading its weights): the next start
// removes that engine by the id noted as Docker created it, and leaves alone a
// container of another node named like it.
TEST(BenchDaemon, DockerNextStartRemovesTheEngineOfADaemonKilledWhileItLoaded) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  const std::int64_t benchmark = 91;
  Json payload = node.payload(benchmark, {"ok"});
  payload["engine"]["processCommand"] = engine.fake_engine + " --health-script 503";
  Json script = be_run_script(payload);
  script.push_back(Json{{"hold", true}});
  node.launch_stalls = [&] {
    return node.daemon && node.daemon->err().find("waiting for the engine's health path") != std::string::npos;
  };
  node.start(script, {}, {Json::array({Json{{"hold", true}}})});
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(test::wait_until([&] { return node.launch_stalls() || node.daemon->wait(0); }, 180s));
  ASSERT_FALSE(node.daemon->wait(0).has_value()) << node.daemon->err();
  std::string container = node.launched(benchmark);
  ASSERT_TRUE(container.ends_with("\n") && container.find('\n') + 1 == container.size()) << container;
  container.pop_back();
  ASSERT_TRUE(be_payloads(*node.ctl, "worker:benchmark_complete").empty()) << be_events(*node.ctl);

  node.daemon->signal(SIGKILL);
  ASSERT_TRUE(node.daemon->wait(60'000).has_value());
  ASSERT_EQ(engine.docker_ok({"inspect", "-f", "{{.State.Running}}", container}), "true");
  // Another node on the same Docker engine runs a launch of the same recipe and
  // benchmark: named like this node's engine, but not in its ledger.
  const std::string twin =
      engine.docker_ok({"create", "--name", fmt::format("bench-infer-3-{}-1", benchmark), engine.image});

  node.restart();
  ASSERT_TRUE(node.daemon);
  const auto swept = [&] {
    const std::string err = node.daemon->err();
    return err.find("removed a benchmark engine left by an earlier worker") != std::string::npos ||
           err.find("benchmark engine left in place") != std::string::npos || node.daemon->wait(0);
  };
  ASSERT_TRUE(test::wait_until(swept, 180s)) << node.daemon->err();
  const std::string err = node.daemon->err();
  EXPECT_EQ(test::lines_with_all(err, {"removed a benchmark engine left by an earlier worker", container}), 1u) << err;
  EXPECT_EQ(err.find("benchmark engine left in place"), std::string::npos) << err;
  EXPECT_NE(engine.docker({"inspect", container}).exit_code, 0) << "the engine outlived the start";
  EXPECT_EQ(engine.docker({"inspect", twin}).exit_code, 0) << "another node's engine was removed";
  EXPECT_EQ(node.launched(benchmark), twin.substr(0, 12) + "\n");
  // The ledger's line went with the engine.
  const fs::path ledger = fs::path(node.root) / "run" / "bench-engines";
  EXPECT_TRUE(test::wait_until([&] { return !fs::exists(fs::symlink_status(ledger)); }, 60s))
      << test::slurp(ledger);
  EXPECT_FALSE(node.daemon->wait(0).has_value()) << node.daemon->err();
}

// A daemon killed while its harness warms up cannot kill the harness's group:
// the harness and what it started end all the same, at once, and the next start
// removes the run's job file and harness copy. A copy whose staging process still
// runs stays; one whose stamp is older than the process now under its id goes.
// Also for a harness that signalled its own group before, or sent it the stop of
// job control (the group's guard got that signal too). The worker's orphans go to
// this test process, in the worker's session, as they go to an init that shares
// it (a container's): the harness's group is not orphaned then, and the kernel
// wakes no stopped member of it.
struct BeKilledCase {
  const char* name;
  std::int64_t benchmark;
  const char* profile;
};

std::ostream& operator<<(std::ostream& os, const BeKilledCase& c) { return os << c.name; }

class BenchDaemonKilled : public ::testing::TestWithParam<BeKilledCase> {};

TEST_P(BenchDaemonKilled, HarnessEndsWithADaemonKilledAtItsWarmupAndTheNextStartRemovesItsFiles) {
  GPUZ_REQUIRE_ENGINE(engine);
  const BeKilledCase& c = GetParam();
  BeDockerNode node(engine);
  Json script = be_run_script(node.payload(c.benchmark, {c.profile}));
  script.push_back(Json{{"hold", true}});
  node.start(script, {}, {Json::array({Json{{"hold", true}}})});
  ASSERT_TRUE(node.daemon);
  const fs::path exec_dir = fs::path(node.root) / "bench-exec";
  const fs::path run_dir = fs::path(node.root) / "run";
  auto warming_up = [&] {
    for (const auto& p : be_payloads(*node.ctl, "worker:benchmark_progress"))
      if (p["resultId"] == c.benchmark * 10 + 1 && p["phase"] == "warmup") return true;
    return false;
  };
  ASSERT_TRUE(test::wait_until([&] { return warming_up() || be_all_complete(*node.ctl, 1) || node.daemon->wait(0); },
                               180s));
  ASSERT_TRUE(warming_up()) << node.daemon->err() << be_events(*node.ctl);
  // The harness heads its group: its sleep is in there too.
  int group = 0;
  for (const int pid : be_harness_processes(exec_dir)) {
    const auto members = test::process_group_members(pid);
    if (std::find(members.begin(), members.end(), pid) != members.end() && members.size() >= 2) group = pid;
  }
  ASSERT_GT(group, 0) << "no harness group with its sleep under " << exec_dir;
  const auto jobs = be_entries(run_dir, "bench-job-");
  const auto copies = be_entries(exec_dir, "gpu-zorvane-bench.verified.");
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(copies.size(), 1u);

  struct AdoptsOrphans {
    AdoptsOrphans() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~AdoptsOrphans() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  } adopts;
  const std::vector<int> members = test::process_group_members(group);
  node.daemon->signal(SIGKILL);
  ASSERT_TRUE(node.daemon->wait(60'000).has_value());
  EXPECT_TRUE(test::wait_until([&] { return test::process_group_members(group).empty(); }, 60s))
      << "the harness's group outlived its worker: " << ::testing::PrintToString(test::process_group_members(group));
  for (const int pid : test::process_group_members(group)) ::kill(pid, SIGKILL);
  for (const int pid : members) (void)::waitpid(pid, nullptr, 0);
  for (const auto& p : {jobs[0], copies[0]}) ASSERT_TRUE(fs::exists(p)) << p;
  // Copies staged by this test process: it still runs since long before the
  // first's stamp, but started long after the second's.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const fs::path owned = exec_dir / fmt::format("gpu-zorvane-bench.verified.{}-{}-0", now_ms, ::getpid());
  const fs::path orphaned = exec_dir / fmt::format("gpu-zorvane-bench.verified.1000-{}-0", ::getpid());
  be_write(owned, "#!/bin/sh\n");
  be_write(orphaned, "#!/bin/sh\n");

  node.restart();
  ASSERT_TRUE(node.daemon);
  // The files go before the engine sweep starts.
  ASSERT_TRUE(node.daemon->wait_for_err("removed a benchmark engine left by an earlier worker", 180'000))
      << node.daemon->err();
  const std::string err = node.daemon->err();
  for (const auto& p : {jobs[0], copies[0], orphaned}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p << " was left";
    EXPECT_EQ(test::lines_with_all(err, {"removed a file an earlier worker's benchmark run left", p.string()}), 1u)
        << err;
  }
  EXPECT_TRUE(fs::exists(owned)) << "the copy of a live process was removed";
  EXPECT_FALSE(node.daemon->wait(0).has_value()) << node.daemon->err();
}

const BeKilledCase kBeKilledCases[] = {
    {"Stalled", 72, "stalled"},
    {"AfterTheHarnessSignalledItsOwnGroup", 77, "groupterm"},
    {"AfterTheHarnessStoppedItsOwnGroup", 78, "grouptstp"},
};

INSTANTIATE_TEST_SUITE_P(Docker, BenchDaemonKilled, ::testing::ValuesIn(kBeKilledCases),
                         [](const ::testing::TestParamInfo<BeKilledCase>& i) { return std::string(i.param.name); });

// "cmd:cancel_benchmark_session" while the first of two runs is measured: the
// measured run is cancelled, the other not run, and the answer comes after both.
TEST(BenchDaemon, DockerSessionCancelAnswersOnceEveryRunIsReported) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  const fs::path go = fs::path(node.root) / "cancel-now";
  Json script = be_run_script(node.payload(64, {"ok", "ok"}, 400));
  script.push_back(Json{{"await_file", go.string()}, {"timeout_s", 240}});
  script.push_back(test::command_step("cmd:cancel_benchmark_session", "cancel", Json{{"benchmarkId", 64}}));
  script.push_back(Json{{"await_response", "cancel"}, {"timeout_s", 120}});
  script.push_back(Json{{"hold", true}});
  node.start(script);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.measuring(641, 2));
  std::ofstream(go) << "go";
  ASSERT_TRUE(node.finished(2));
  auto responses = [&] { return test::command_responses(test::received_frames(*node.ctl, 0)); };
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("cancel"); }, 60s)) << node.ctl->log();
  EXPECT_EQ(responses()["cancel"]["data"], (Json{{"cancelled", true}})) << responses()["cancel"].dump();

  const auto done = be_payloads(*node.ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0]["resultId"], 641);
  EXPECT_EQ(done[0]["status"], "failed") << done[0].dump();
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled") << done[0].dump();
  EXPECT_EQ(done[1]["resultId"], 642);
  EXPECT_EQ(done[1]["notRun"], true) << done[1].dump();
  EXPECT_EQ(done[1]["error"], "engine session ended before this profile ran: the controller connection was lost")
      << done[1].dump();
  const int reply = be_frame_index(*node.ctl, "worker:command_response",
                                   [](const Json& p) { return p["requestId"] == "cancel"; });
  const int last_done = be_frame_index(*node.ctl, "worker:benchmark_complete",
                                       [](const Json& p) { return p["resultId"] == 642; });
  EXPECT_GT(reply, last_done) << node.ctl->log();
  EXPECT_TRUE(be_harness_processes(fs::path(node.root) / "bench-exec").empty());
  EXPECT_TRUE(node.container_gone(node.container()));
}

// The end of the node while its benchmark engine, one that ignores SIGTERM, still
// runs: signalled while a run is measured and then again (SIGTERM twice, or
// Ctrl-C twice) while it stops, or signalled once while the clean-up waits out
// the engine's long stop grace. The daemon ends with status 0, the engine gone
// as it ends, every run reported to the controller or named in the log.
struct BeStopCase {
  const char* name;
  // Each case its own: the cases run at once on one Docker engine, and the
  // engine's containers are found by the benchmark in their name.
  std::int64_t benchmark;
  bool in_cleanup;          // signalled once the clean-up began; else while the first run is measured
  std::vector<int> signals;  // the first, then the rest once the stop is under way
};

std::ostream& operator<<(std::ostream& os, const BeStopCase& c) { return os << c.name; }

class BenchDaemonStop : public ::testing::TestWithParam<BeStopCase> {};

TEST_P(BenchDaemonStop, TheEngineGoesAndEveryRunIsAccountedFor) {
  const BeStopCase& c = GetParam();
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  const std::int64_t benchmark = c.benchmark;
  Json payload = c.in_cleanup ? node.payload(benchmark, {"ok"}) : node.payload(benchmark, {"ok", "ok"}, 400);
  payload["engine"]["processCommand"] = payload["engine"]["processCommand"].get<std::string>() + " --ignore-sigterm 1";
  const std::size_t runs = payload["runs"].size();
  Json script = be_run_script(payload);
  script.push_back(Json{{"hold", true}});
  node.start(script);
  ASSERT_TRUE(node.daemon);
  if (c.in_cleanup) {
    ASSERT_TRUE(test::wait_until([&] { return be_cleaned_up(*node.ctl) || node.daemon->wait(0); }, 300s))
        << node.daemon->err() << be_events(*node.ctl);
  } else {
    ASSERT_TRUE(node.measuring(benchmark * 10 + 1, runs));
  }
  ASSERT_FALSE(node.daemon->wait(0).has_value()) << node.daemon->err();
  const std::string container = node.container();
  ASSERT_FALSE(container.empty());

  node.daemon->signal(c.signals.front());
  if (c.signals.size() > 1) {
    ASSERT_TRUE(node.daemon->wait_for_err("stopping benchmark sessions before the worker ends", 120'000))
        << node.daemon->err();
    for (std::size_t i = 1; i < c.signals.size(); ++i) node.daemon->signal(c.signals[i]);
  }
  const auto rc = node.daemon->wait(120'000);
  ASSERT_TRUE(rc.has_value()) << node.daemon->err();
  const std::string err = node.daemon->err();
  EXPECT_EQ(*rc, 0) << err;
  // Looked at as the daemon has ended, not waited for.
  EXPECT_NE(engine.docker({"inspect", container}).exit_code, 0) << "the engine container outlived the daemon\n" << err;
  EXPECT_EQ(node.launched(benchmark), "") << err;
  EXPECT_EQ(err.find("benchmark engine not taken away"), std::string::npos) << err;
  EXPECT_EQ(err.find("tasks still running at exit"), std::string::npos) << err;
  if (c.signals.size() > 1) {
    EXPECT_NE(err.find("stop signal received again"), std::string::npos) << err;
  }
  test::wait_until([&] { return be_all_complete(*node.ctl, runs); }, 30s);
  const auto done = be_payloads(*node.ctl, "worker:benchmark_complete");
  for (std::int64_t result = benchmark * 10 + 1; result <= benchmark * 10 + static_cast<std::int64_t>(runs); ++result) {
    const bool reported =
        std::any_of(done.begin(), done.end(), [&](const Json& d) { return d["resultId"] == result; });
    const bool named = test::lines_with_all(err, {"benchmark run not reported before the worker ended",
                                                  "resultId=" + std::to_string(result)}) > 0;
    EXPECT_TRUE(reported || named) << result << "\n" << err << be_events(*node.ctl);
  }
  EXPECT_TRUE(be_harness_processes(fs::path(node.root) / "bench-exec").empty());
}

const BeStopCase kBeStopCases[] = {
    {"SigtermAgainWhileItStops", 71, false, {SIGTERM, SIGTERM}},
    {"CtrlCTwice", 76, false, {SIGINT, SIGINT}},
    // A hang-up (the terminal of a daemon started by hand closed, or `kill -HUP`)
    // is the same stop, not the end of the process by the signal's default action.
    {"HangUp", 81, false, {SIGHUP}},
    {"SigtermWhileTheCleanupWaitsOutTheEnginesGrace", 72, true, {SIGTERM}},
};

INSTANTIATE_TEST_SUITE_P(Docker, BenchDaemonStop, ::testing::ValuesIn(kBeStopCases),
                         [](const ::testing::TestParamInfo<BeStopCase>& i) { return std::string(i.param.name); });

// Something other than the node's ledger of engines at its path (a FIFO, or a
// link to a ledger naming another node's container): the start says it cannot
// read it and goes on at once, a session measures and cleans up as always, and
// nothing the link names is touched.
enum class BeLedgerPlant { Fifo, Link };

class BenchDaemonLedger : public ::testing::TestWithParam<BeLedgerPlant> {};

TEST_P(BenchDaemonLedger, AnUnreadableLedgerIsSaidAndSessionsStillRun) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  const std::int64_t benchmark = GetParam() == BeLedgerPlant::Fifo ? 73 : 74;
  const fs::path run_dir = fs::path(node.root) / "run";
  const fs::path ledger = run_dir / "bench-engines";
  const fs::path elsewhere = fs::path(node.root) / "elsewhere";
  fs::create_directories(run_dir);
  std::string foreign;
  if (GetParam() == BeLedgerPlant::Fifo) {
    ASSERT_EQ(::mkfifo(ledger.c_str(), 0600), 0);
  } else {
    foreign = engine.docker_ok({"create", "--name", fmt::format("bench-infer-3-{}-1", benchmark), engine.image});
    be_write(elsewhere, fmt::format("bench-infer-3-{} {}\n", benchmark, foreign));
    fs::create_symlink(elsewhere, ledger);
  }
  Json script = be_run_script(node.payload(benchmark, {"ok"}));
  script.push_back(Json{{"hold", true}});
  node.start(script);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(node.finished(1));
  const std::string err = node.daemon->err();
  // Said by the start's sweep, and again as the session's launch replaces it.
  EXPECT_GE(test::lines_with_all(err, {"cannot read the record of this node's benchmark engines", ledger.string()}), 1u)
      << err;
  EXPECT_EQ(be_payloads(*node.ctl, "worker:benchmark_complete")[0]["status"], "success") << be_events(*node.ctl);
  EXPECT_TRUE(node.container_gone(node.container()));
  if (!foreign.empty()) {
    EXPECT_EQ(engine.docker({"inspect", foreign}).exit_code, 0) << "a container the link named was removed\n" << err;
    EXPECT_EQ(test::slurp(elsewhere), fmt::format("bench-infer-3-{} {}\n", benchmark, foreign));
  }
  // The session's own ledger took the place of what stood there, and went with
  // its clean-up.
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(fs::symlink_status(ledger)); }, 60s)) << err;
}

INSTANTIATE_TEST_SUITE_P(Docker, BenchDaemonLedger, ::testing::Values(BeLedgerPlant::Fifo, BeLedgerPlant::Link),
                         [](const ::testing::TestParamInfo<BeLedgerPlant>& i) {
                           return std::string(i.param == BeLedgerPlant::Fifo ? "Fifo" : "LinkToAnotherNodesLedger");
                         });

// GPU 0 through the stand-in management library: the test engine has no GPU
// driver and refuses the container, so each run fails before it is measured, with
// the GPU's telemetry.
TEST(BenchDaemon, DockerLaunchRefusedOnAGpuFailsEveryRun) {
  GPUZ_REQUIRE_ENGINE(engine);
  BeDockerNode node(engine);
  test::FakeNvml nvml;
  nvml.write_gpus({test::fake_gpu_json(0)});
  Json payload = node.payload(65, {"ok", "ok"});
  payload["gpuIds"] = Json::array({0});
  Json script = be_run_script(payload);
  script.push_back(Json{{"hold", true}});
  std::map<std::string, std::string> env = nvml.env();
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
  node.start(script, env);
  ASSERT_TRUE(node.daemon);
  ASSERT_TRUE(test::wait_until([&] { return be_all_complete(*node.ctl, 2) || node.daemon->wait(0); }, 300s))
      << node.daemon->err() << node.ctl->log();

  const auto done = be_payloads(*node.ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 2u);
  for (const auto& d : done) {
    EXPECT_EQ(d["status"], "failed") << d.dump();
    EXPECT_EQ(d["failureKind"], "infrastructure") << d.dump();
    EXPECT_TRUE(d["error"].get<std::string>().starts_with("start_container: ")) << d.dump();
    EXPECT_TRUE(d.contains("gpuTelemetry")) << d.dump();
  }
  EXPECT_EQ(be_phases(*node.ctl), std::vector<std::string>{"launching"});
  EXPECT_TRUE(be_harness_processes(fs::path(node.root) / "bench-exec").empty());
}

// Two sessions in turn on a process node, each run with a prompt corpus the
// controller serves over HTTPS: the first session downloads it, the second finds
// it locally; every run is measured against an engine process that is stopped at
// the end of its session.
TEST(BenchDaemon, ProcessNodeMeasuresRunsAgainstAnEngineProcessAndStopsIt) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  be_cache_model(cache);
  const fs::path harness = be_signed_harness(root);
  const std::string digest = kBeImage + "@sha256:bench";
  const std::string corpus_text = "{\"prompt\":\"hello\"}\n{\"prompt\":\"world\"}\n";
  be_write(fs::path(root) / "releases" / "corpus" / "ok.jsonl", corpus_text);
  const std::string corpus_sha = test::sha256sum_of((fs::path(root) / "releases" / "corpus" / "ok.jsonl").string());
  auto with_corpus = [&](Json payload) {
    for (auto& run : payload["runs"]) run["corpus"] = Json{{"sha256", corpus_sha}, {"size", corpus_text.size()}};
    return payload;
  };
  const fs::path second = fs::path(root) / "second-session";

  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  script.push_back(test::command_step("cmd:run_benchmark", "run", with_corpus(be_payload(digest, 62, {"ok", "ok"}))));
  script.push_back(Json{{"await_response", "run"}, {"timeout_s", 60}});
  script.push_back(Json{{"await_file", second.string()}, {"timeout_s", 240}});
  script.push_back(test::command_step("cmd:run_benchmark", "again", with_corpus(be_payload(digest, 66, {"ok"}))));
  script.push_back(Json{{"await_response", "again"}, {"timeout_s", 60}});
  script.push_back(Json{{"hold", true}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  o.config["releases"] = (fs::path(root) / "releases").string();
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
  // The controller's release endpoint, where corpora come from.
  env["GPUZ_CONTROLLER_RELEASE_URL"] = "https://127.0.0.1:" + std::to_string(ctl.port()) + "/api/releases";
  test::enroll_and_run_daemon(ctl, root, "bench-proc-e2e", env,
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH"}, daemon);
  ASSERT_TRUE(daemon);
  std::vector<int> engines;
  auto engine_of = [&](std::int64_t benchmark_id) {
    for (const auto& p : be_payloads(ctl, "worker:benchmark_progress"))
      if (p["benchmarkId"] == benchmark_id && p.contains("engine"))
        return p["engine"]["dockerContainerId"].get<std::string>();
    return std::string();
  };
  for (const auto& [benchmark_id, runs] : {std::pair<std::int64_t, std::size_t>{62, 2}, {66, 3}}) {
    ASSERT_TRUE(test::wait_until([&] { return be_all_complete(ctl, runs) || daemon->wait(0); }, 300s))
        << daemon->err() << be_events(ctl);
    ASSERT_TRUE(test::wait_until([&] { return be_cleaned_up(ctl) || daemon->wait(0); }, 90s)) << be_events(ctl);
    const std::string id = engine_of(benchmark_id);
    ASSERT_TRUE(id.starts_with("process-")) << id << ctl.log();
    engines.push_back(std::stoi(id.substr(8)));
    std::ofstream(second) << "go";
  }

  // Every run measured: the engine process was seen running after the first.
  const auto done = be_payloads(ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 3u) << ctl.log();
  for (const auto& d : done) {
    EXPECT_EQ(d["status"], "success") << d.dump();
    EXPECT_EQ(be_keys(d), kBeSuccessKeys) << d.dump();
  }
  // The corpus came over once and stays as it was sent.
  std::size_t downloads = 0;
  for (const auto& r : ctl.requests()) downloads += r["path"] == "/api/releases/corpus/ok.jsonl";
  EXPECT_EQ(downloads, 1u);
  std::ifstream kept(fs::path(root) / "corpus" / corpus_sha.substr(0, 16) / "ok.jsonl", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), corpus_text);
  // The clean-up stopped each engine process.
  for (const int pid : engines)
    EXPECT_TRUE(test::wait_until([&] { return ::kill(pid, 0) != 0; }, 60s)) << "engine " << pid << " still runs";

  daemon.reset();
  for (const int pid : engines) ::kill(-pid, SIGKILL);
  fs::remove_all(root);
}

// A harness that closes its output and keeps running is still cancelled:
// "cmd:cancel_benchmark_session" kills it and its group at once, the run is
// reported cancelled and the answer follows.
TEST(BenchDaemon, ProcessNodeCancelReachesAHarnessThatClosedItsOutput) {
  const std::string root = test::make_temp_dir();
  const fs::path cache = fs::path(root) / "cache";
  test::write_node_manifest(root, test::node_manifest(root, cache.string()));
  be_cache_model(cache);
  const fs::path harness = be_signed_harness(root);
  const std::string digest = kBeImage + "@sha256:bench";
  const fs::path go = fs::path(root) / "cancel-now";

  Json script = Json::array({{{"expect_frames", 2}, {"timeout_s", 60}}});
  script.push_back(test::command_step("cmd:run_benchmark", "run", be_payload(digest, 67, {"closed"})));
  script.push_back(Json{{"await_response", "run"}, {"timeout_s", 60}});
  script.push_back(Json{{"await_file", go.string()}, {"timeout_s", 240}});
  script.push_back(test::command_step("cmd:cancel_benchmark_session", "cancel", Json{{"benchmarkId", 67}}));
  script.push_back(Json{{"await_response", "cancel"}, {"timeout_s", 120}});
  script.push_back(Json{{"hold", true}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = Json::array({script});
  test::TestController ctl(o);
  std::unique_ptr<test::Daemon> daemon;
  std::map<std::string, std::string> env;
  env["DOCKER_HOST"] = "unix://" + root + "/no-engine.sock";
  env["GPUZ_ENGINE_RUNTIME"] = "process";
  env["GPUZ_ENGINE_IMAGE_DIGEST"] = digest;
  env["GPUZ_PROCESS_ENGINE_COMMAND"] = test::fake_engine_bin();
  env["GPUZ_WORKER_HEALTH_PORT"] = "9103";
  env["GPUZ_BENCH_BIN"] = harness.string();
  env["GPUZ_BENCH_EXEC_DIR"] = root + "/bench-exec";
  env["GPUZ_BENCH_CORPUS_DIR"] = root + "/corpus";
  env["GPUZ_BENCH_PCIE_PROBE"] = "0";
  test::enroll_and_run_daemon(ctl, root, "bench-closed-e2e", env,
                              {"GPUZ_CACHE_HOST_PATH", "HF_HOME", "GPUZ_MODELS_SHARED_PATH"}, daemon);
  ASSERT_TRUE(daemon);

  // The harness reports its pid, then closes its output.
  int harness_pid = 0;
  auto reported_pid = [&] {
    for (const auto& p : be_payloads(ctl, "worker:benchmark_progress")) {
      const std::string phase = p["phase"].get<std::string>();
      if (phase.starts_with("pid ")) harness_pid = std::stoi(phase.substr(4));
    }
    return harness_pid > 0;
  };
  ASSERT_TRUE(test::wait_until([&] { return reported_pid() || be_all_complete(ctl, 1) || daemon->wait(0); }, 300s));
  ASSERT_GT(harness_pid, 0) << daemon->err() << be_events(ctl);
  const std::string fd1 = fmt::format("/proc/{}/fd/1", harness_pid);
  ASSERT_TRUE(test::wait_until([&] { return !fs::exists(fs::symlink_status(fd1)); }, 60s)) << "output still open";

  const auto asked = std::chrono::steady_clock::now();
  std::ofstream(go) << "go";
  auto responses = [&] { return test::command_responses(test::received_frames(ctl, 0)); };
  ASSERT_TRUE(test::wait_until([&] { return responses().contains("cancel") || daemon->wait(0); }, 60s))
      << daemon->err() << be_events(ctl);
  // The controller looks for the file every 0.1 s; the harness itself would
  // sleep 30 s.
  const auto answered = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(answered, 10s) << std::chrono::duration<double>(answered).count() << " s";
  EXPECT_EQ(responses()["cancel"]["data"], (Json{{"cancelled", true}})) << responses()["cancel"].dump();

  const auto done = be_payloads(ctl, "worker:benchmark_complete");
  ASSERT_EQ(done.size(), 1u) << be_events(ctl);
  EXPECT_EQ(done[0]["error"], "Benchmark cancelled") << done[0].dump();
  EXPECT_TRUE(test::wait_until([&] { return be_harness_processes(fs::path(root) / "bench-exec").empty(); }, 120s));
  EXPECT_TRUE(test::wait_until([&] { return ::kill(harness_pid, 0) != 0; }, 120s)) << "the harness still runs";

  daemon.reset();
  fs::remove_all(root);
}
