// The last lines of a container that printed 2 MiB, from the run's own Docker
// engine (scripts/services/dockerd, started here and stopped at the end):
//   BM_DockerLogsCommand  "cmd:docker_logs" with tail 10000: the log request, the
//                         frames read and joined, the capped and decoded answer;
//   BM_DockerCliLogs      `docker logs --tail 10000` of the same container with its
//                         output to /dev/null (the yardstick; one process per run).
// Both read the same 2048 lines of 1024 bytes from the same engine.
#include "modules/docker.hpp"
#include "modules/docker/logs.hpp"

#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace gpuz;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDockerCli = "/usr/bin/docker";
const std::string kContainer = "logs-bench-" + std::to_string(::getpid());
constexpr std::size_t kOutputBytes = 2048 * 1024;

std::map<std::string, std::string> g_engine;  // the service's settings

// Runs a command line with its output discarded; true when it succeeded.
bool run(std::vector<std::string> args) { return gpuz::bench::run_tool(std::move(args)); }

std::vector<std::string> docker(std::vector<std::string> args) {
  std::vector<std::string> full = {kDockerCli, "-H", g_engine["DOCKER_HOST"]};
  full.insert(full.end(), args.begin(), args.end());
  return full;
}

void BM_DockerLogsCommand(benchmark::State& state) {
  auto client = open_docker_client(g_engine["DOCKERD_SOCKET"]);
  if (!client) {
    state.SkipWithError(client.error().c_str());
    return;
  }
  auto st = std::make_shared<workloads::DockerModuleState>();
  st->client = *client;
  modules::DockerModule module(st);
  Json payload = Json::object();
  payload["containerId"] = kContainer;
  payload["tail"] = 10000;
  block_on([](benchmark::State& s, const modules::DockerModule& m, const Json& p) -> awaitable<void> {
    (void)co_await m.state().client->ping();
    for (auto _ : s) {
      auto r = co_await modules::docker::docker_logs_command(m, p);
      if (!r || r->get_ref<const std::string&>().size() != kOutputBytes) {
        s.SkipWithError(r ? "short answer" : r.error().display().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
  }(state, module, payload));
}

void BM_DockerCliLogs(benchmark::State& state) {
  for (auto _ : state) {
    if (!run(docker({"logs", "--tail", "10000", kContainer}))) {
      state.SkipWithError("docker logs failed");
      break;
    }
  }
}

BENCHMARK(BM_DockerLogsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DockerCliLogs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path state = fs::temp_directory_path() / ("gpuz-logs-bench-svc-" + std::to_string(::getpid()));
  fs::create_directories(state);
  const std::string script = std::string(GPUZ_SOURCE_DIR) + "/scripts/services/dockerd";
  ::setenv("GPUZ_TEST_BUILD_DIR", GPUZ_BUILD_DIR, 0);
  int status = 1;
  if (run({script, "start", state.string()})) {
    std::ifstream in(state / "env");
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) g_engine[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // 2048 lines of 1023 bytes and a newline: exactly 2 MiB, all within the tail.
    const std::string line(1023, 'x');
    if (run(docker({"run", "--network", "host", "--name", kContainer, g_engine["DOCKERD_TEST_IMAGE"], "sh", "-c",
                    "yes \"$0\" | head -n 2048", line}))) {
      gpuz::bench::RatioReporter reporter({{"BM_DockerLogsCommand", "BM_DockerCliLogs"}});
      benchmark::RunSpecifiedBenchmarks(&reporter);
      status = 0;
    } else {
      std::fprintf(stderr, "docker_logs_bench: the container could not run\n");
    }
    run(docker({"rm", "-f", kContainer}));
  } else {
    std::fprintf(stderr, "docker_logs_bench: the engine did not start (see %s)\n", state.c_str());
  }
  std::ifstream pids(state / "pids");
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGTERM);
  ::sleep(1);
  run({script, "stop", state.string()});
  if (status == 0) fs::remove_all(state);
  benchmark::Shutdown();
  return status;
}
