// A benchmark session end to end against the engine stand-in, compared with the
// harness run by hand:
//   ours      the pipeline with six "ok" runs of the signed stand-in harness: one
//             launch answered at once with a pre-started engine stand-in (16 streamed
//             tokens, 20 ms apart), the settling pause between runs, each run's job
//             file, harness verification and staging, event parsing, the engine
//             watch and the completion. The figure is the "durationSeconds" the
//             controller receives for the later runs (positions 1 to 5, whose clock
//             starts after the pause), their median;
//   standard  `sh harness.sh --job F` of the job file the session wrote for its last
//             run (captured by a first session whose harness copies its job file
//             away), against the same engine, five times, the median.
// The aim is absolute: a later run at most 0.2 s above the shell. As a ratio (the
// shell's time over ours) that is at least shell / (shell + 0.2), computed from the
// measured shell time; both figures and their difference are printed too.
// Docker is not reachable for the session, so the engine is never inspected and the
// clean-up finds nothing to stop (the stand-in is no container); every run must
// still succeed with its measured time to first token.
#include "base/runtime.hpp"
#include "benchmark/pipeline.hpp"
#include "module.hpp"

#include "ratio.hpp"
#include "engine_stand_in.hpp"
#include "run_tool.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace gpuz;
using namespace gpuz::benchmark;
using namespace std::chrono_literals;

namespace {

const std::string kBuild = "20260315120000-0123456789abcdef0123456789abcdef01234567";
constexpr int kRuns = 6;
constexpr int kShellRuns = 5;
constexpr double kAimSeconds = 0.2;
constexpr std::int64_t kFirstBenchmarkId = 41;

struct Engine {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Engine() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

void start_engine(Engine& e, const fs::path& metrics) {
  auto started = bench::start_engine_stand_in({"--metrics", metrics.string(), "--token-delay-ms", "20"});
  e.pid = started.pid;
  e.port = started.port;
}

struct Node {
  fs::path dir;
  fs::path harness;
  fs::path capture_harness;
  fs::path captured;
  std::string public_key;
  Engine engine;
  std::pair<OutboundSender, OutboundReceiver> queue = OutboundQueue::make(65536);
  std::shared_ptr<const ModuleContext> ctx;

  Node() {
    char tmpl[] = "/tmp/gpuz-bench-session-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    for (const char* d : {"stage", "run", "bin", "captured"}) fs::create_directories(dir / d);
    harness = dir / "bin" / "harness.sh";
    fs::copy_file(fs::path(GPUZ_SOURCE_DIR) / "tests/fakes/bench/harness.sh", harness);
    captured = dir / "captured";
    capture_harness = dir / "bin" / "capture.sh";
    std::ofstream(capture_harness) << fmt::format("#!/bin/sh\ncp \"$2\" '{}/'\nexec sh '{}' \"$@\"\n",
                                                  captured.string(), harness.string());
    const std::string pub = (dir / "key.pub").string(), sec = (dir / "key.sec").string();
    if (!bench::run_tool({"minisign", "-G", "-W", "-p", pub, "-s", sec})) throw std::runtime_error("minisign -G failed");
    for (const auto& h : {harness, capture_harness}) {
      if (!bench::run_tool({"minisign", "-S", "-s", sec, "-m", h.string(), "-t", "gpu-zorvane-bench@" + kBuild}))
        throw std::runtime_error("minisign -S failed");
    }
    std::ifstream in(pub);
    std::string line;
    std::getline(in, line);
    std::getline(in, public_key);

    start_engine(engine, dir / "no-metrics");

    ModuleContext c;
    c.worker_id = "bench-node";
    c.config.paths.runtime_dir = dir / "run";
    c.outbound = queue.first;
    c.reconnect = std::make_shared<Signal>();
    c.tasks = std::make_shared<TaskGroup>();
    ctx = std::make_shared<const ModuleContext>(std::move(c));
  }
  ~Node() {
    block_on(ctx->tasks->close());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  BenchPipelineOptions options(const fs::path& bin, Clock::duration settle) const {
    BenchPipelineOptions o;
    HarnessRequest h;
    h.signing_key = public_key;
    h.own_build = kBuild;
    h.sources.bin = bin;
    h.sources.install_dir = dir / "no-install";
    h.sources.stage_dirs = {dir / "stage"};
    o.harness = h;
    o.pcie_probe = false;
    o.process_runtime = false;
    o.settle_pause = settle;
    o.docker = []() -> Result<std::shared_ptr<const DockerClient>, std::string> {
      return Err{std::string("Docker is not reachable")};
    };
    const Json answer{{"dockerContainerId", "bench-engine"}, {"apiPort", engine.port}, {"engineHost", ""}};
    o.launch = [answer](Json, const ModuleContext&, launch::EngineCreated) -> awaitable<ModuleResult> { co_return Json(answer); };
    return o;
  }

  BenchSessionInputs inputs() const {
    BenchSessionInputs in;
    in.ctx = ctx;
    in.control = std::make_shared<BenchSessionControl>();
    in.payload.recipe_id = 7;
    in.payload.engine.docker_image = "engine:1";
    in.payload.model.hf_repo = "org/model";
    in.payload.gpu_ids = std::vector<std::int64_t>{};
    for (int i = 0; i < kRuns; ++i) {
      BenchRun r;
      r.benchmark_id = kFirstBenchmarkId + i;
      r.result_id = (kFirstBenchmarkId + i) * 10;
      r.load_profile = "ok";
      in.payload.runs.push_back(r);
    }
    return in;
  }

  // The session's completions, in order; every run must have succeeded against
  // the engine.
  std::vector<Json> session(const fs::path& bin, Clock::duration settle) {
    block_on(run_benchmark_pipeline(inputs(), options(bin, settle)));
    std::vector<Json> done;
    while (auto m = queue.second.try_receive()) {
      if (m->type == "worker:benchmark_complete") done.push_back(m->payload);
    }
    if (done.size() != static_cast<std::size_t>(kRuns)) {
      throw std::runtime_error(fmt::format("{} completions for {} runs", done.size(), kRuns));
    }
    for (const auto& d : done) {
      if (d.value("status", "") != "success" || !d.contains("ttftMs")) {
        throw std::runtime_error("a run was not measured: " + d.dump());
      }
    }
    return done;
  }

  // The job file the capturing session wrote for `result_id`.
  fs::path captured_job(std::int64_t result_id) const {
    const std::string prefix = fmt::format("bench-job-{}-", result_id);
    for (const auto& e : fs::directory_iterator(captured)) {
      if (e.path().filename().string().starts_with(prefix)) return e.path();
    }
    throw std::runtime_error("no job file was captured for result " + std::to_string(result_id));
  }
};

}  // namespace

int main() {
  try {
    Node node;
    // The capturing session only records job files; its pauses are cut short.
    (void)node.session(node.capture_harness, 0s);
    const fs::path job = node.captured_job((kFirstBenchmarkId + kRuns - 1) * 10);

    const auto done = node.session(node.harness, kBenchSettlePause);
    std::vector<double> later;
    for (int i = 1; i < kRuns; ++i) later.push_back(done[i]["durationSeconds"].get<double>());
    const double ours = bench::median(later);

    std::vector<double> shell;
    for (int i = 0; i < kShellRuns; ++i) {
      bool ok = false;
      const auto start = std::chrono::steady_clock::now();
      ok = bench::run_tool({"sh", node.harness.string(), "--job", job.string()});
      shell.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!ok) throw std::runtime_error("the harness failed by hand");
    }
    const double standard = bench::median(shell);

    std::printf("first run durationSeconds (launch included): %.2f s\n", done[0]["durationSeconds"].get<double>());
    std::printf("later runs durationSeconds:");
    for (double d : later) std::printf(" %.2f", d);
    std::printf(" (median %.3f s)\n", ours);
    std::printf("sh harness.sh --job F:");
    for (double s : shell) std::printf(" %.3f", s);
    std::printf(" (median %.3f s)\n", standard);
    std::printf("difference %+.3f s (aim <= %.1f s%s)\n", ours - standard, kAimSeconds,
                ours - standard <= kAimSeconds ? "" : ", MISSED");
    bench::print_ratio("later run durationSeconds", "sh harness.sh --job F", ours, standard,
                       standard / (standard + kAimSeconds));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_session_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
