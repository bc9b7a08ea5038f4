// A recipe launch on the process runtime, command to reply, against a shell doing
// the launch by hand:
//   BM_LaunchRecipe  "cmd:launch_recipe" through `handle_launch_recipe` with the
//                    engine stand-in as the node's engine command: the model found
//                    present in the primary cache, the image check, a free port, the
//                    spawn, the state file, health polling until 2xx, the route and
//                    the "/v1/models" query; the engine is stopped after each
//                    iteration, outside the timed part;
//   BM_ShellLaunch   the yardstick: `sh -c` starting the same program on a port in the
//                    background and polling its health path with curl every 50 ms
//                    until it answers, then one curl of "/v1/models", then killing it.
// The worker's health pause is set to the shell's 50 ms so both poll alike. The
// ratio is printed at the end.
#include "base/runtime.hpp"
#include "module.hpp"
#include "cache/layout.hpp"
#include "launch/launch.hpp"
#include "workloads/process/supervision.hpp"
#include "launch/runtime.hpp"

#include "local_servers.hpp"
#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

const std::string kRev = "0123456789abcdef0123456789abcdef01234567";

struct Node {
  fs::path dir;
  std::shared_ptr<const ModuleContext> ctx;
  std::pair<OutboundSender, OutboundReceiver> queue = OutboundQueue::make(65536);
  Node() {
    char tmpl[] = "/tmp/gpuz-launch-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    const fs::path primary = dir / "primary";
    const fs::path repo = primary / "hub" / cache::hub_repo_dir_name("org/a");
    fs::create_directories(repo / "refs");
    fs::create_directories(repo / "snapshots" / kRev);
    std::ofstream(repo / "refs" / "main") << kRev;
    std::ofstream(repo / "snapshots" / kRev / "config.json") << "{}";
    std::ofstream(dir / "manifest.json")
        << Json{{"schemaVersion", 2}, {"image", ""}, {"dataRoot", "/data"},
                {"cacheDisks", Json::array({Json{{"hostPath", primary.string()}}})}}
               .dump();
    ModuleContext c;
    c.worker_id = "bench-node";
    c.config.paths.manifest_path = dir / "manifest.json";
    c.config.paths.runtime_dir = dir / "run";
    fs::create_directories(dir / "run");
    c.outbound = queue.first;
    c.reconnect = std::make_shared<Signal>();
    c.tasks = std::make_shared<TaskGroup>();
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    ::setenv("GPUZ_ENGINE_RUNTIME", "process", 1);
    ::setenv("GPUZ_ENGINE_IMAGE_DIGEST", "bench/engine:1", 1);
    ::setenv("GPUZ_PROCESS_ENGINE_COMMAND", GPUZ_FAKE_ENGINE, 1);
    launch::engine_health_timings().poll_pause = std::chrono::milliseconds(50);
  }
  ~Node() {
    block_on(ctx->tasks->close());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Json recipe() {
  return Json::parse(R"({"name":"recipe-bench","gpuIds":[],
    "engine":{"name":"vllm","dockerImage":"bench/engine:1",
              "argsMap":"{\"port\":{\"flag\":\"--port\",\"source\":\"runtime.port\"}}"},
    "model":{"hfRepo":"org/a","source":"hub","downloadable":false}})");
}

void BM_LaunchRecipe(benchmark::State& state) {
  Node node;
  for (auto _ : state) {
    ModuleResult r = Err{ModuleError::failed("not run")};
    const double secs = bench::seconds([&] { r = block_on(launch::handle_launch_recipe(recipe(), *node.ctx)); });
    if (!r) throw std::runtime_error(r.error().display());
    state.SetIterationTime(secs);
    block_on(workloads::stop_process_workload((*r)["workloadId"].get<std::string>(), false));
    while (node.queue.second.try_receive()) {
    }
  }
}
BENCHMARK(BM_LaunchRecipe)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_ShellLaunch(benchmark::State& state) {
  const std::string script = std::string(GPUZ_FAKE_ENGINE) +
                             " --port 8001 & pid=$!; "
                             "i=0; until curl -sf -o /dev/null http://127.0.0.1:8001/health; do "
                             "i=$((i+1)); [ $i -gt 200 ] && break; sleep 0.05; done; "
                             "curl -sf http://127.0.0.1:8001/v1/models; kill -9 $pid; wait $pid 2>/dev/null; true";
  for (auto _ : state) {
    bool ok = false;
    const double secs = bench::seconds([&] { ok = bench::run_tool({"sh", "-c", script}); });
    if (!ok) throw std::runtime_error("shell launch failed");
    state.SetIterationTime(secs);
  }
}
BENCHMARK(BM_ShellLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::RatioReporter reporter({{"BM_LaunchRecipe", "BM_ShellLaunch"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
