// One GPU sampler cycle of the monitor on a node with 8 GPUs (the stand-in NVML
// library) and 8 inference engines (the engine stand-in, one process each, serving
// "/metrics" on loopback):
//   BM_SamplerCycle    `run_sampler_cycle`: the library's state, statistics and
//                      throttle readings of the 8 GPUs with their events, the engine
//                      pass scraping the 8 bodies (at most 8 in flight) and, on every
//                      twelfth cycle, the timeline with its health samples; the state
//                      carries over from one iteration to the next, so the timeline's
//                      cost is spread as in the running daemon;
//   BM_RawScrapes      the yardstick: the same eight "/metrics" bodies fetched by a
//                      GET written by hand, each on a fresh loopback connection as a
//                      scrape makes, one after another, the answers read whole and
//                      nothing parsed: the sockets' round trips, without the GPU
//                      readings, the parsing or the events of the cycle.
// The ratios are printed at the end.
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "monitor/engine_metrics.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_backend.hpp"
#include "gpu/nvml_library.hpp"
#include "modules/monitor/tasks.hpp"
#include "module/outbound.hpp"

#include "engine_stand_in.hpp"
#include "fake_gpus.hpp"
#include "ratio_reporter.hpp"
#include "raw_http.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace gpuz;

namespace {

constexpr unsigned kGpus = 8;
constexpr unsigned kEngines = 8;

// A vLLM exposition of the usual size (about 25 KiB): gauges, counters and the
// latency histograms an engine serves, with this engine's KV-cache use.
std::string engine_body(unsigned n) {
  std::string s;
  s += "# HELP vllm:num_requests_running Number of requests currently running on GPU.\n"
       "# TYPE vllm:num_requests_running gauge\n";
  s += "vllm:num_requests_running{model_name=\"bench-model\"} " + std::to_string(3 + n) + ".0\n";
  s += "# HELP vllm:num_requests_waiting Number of requests waiting to be processed.\n"
       "# TYPE vllm:num_requests_waiting gauge\n";
  s += "vllm:num_requests_waiting{model_name=\"bench-model\"} " + std::to_string(n % 3) + ".0\n";
  s += "# HELP vllm:kv_cache_usage_perc KV-cache usage. 1 means 100 percent usage.\n"
       "# TYPE vllm:kv_cache_usage_perc gauge\n";
  s += "vllm:kv_cache_usage_perc{model_name=\"bench-model\"} 0." + std::to_string(10 + n) + "\n";
  for (const char* h : {"vllm:time_to_first_token_seconds", "vllm:time_per_output_token_seconds",
                        "vllm:e2e_request_latency_seconds", "vllm:request_queue_time_seconds",
                        "vllm:request_prefill_time_seconds", "vllm:request_decode_time_seconds"}) {
    s += std::string("# HELP ") + h + " Histogram.\n# TYPE " + h + " histogram\n";
    for (const char* le : {"0.001", "0.005", "0.01", "0.02", "0.04", "0.06", "0.08", "0.1", "0.25", "0.5", "0.75",
                           "1.0", "2.5", "5.0", "7.5", "10.0", "20.0", "40.0", "80.0", "+Inf"}) {
      s += std::string(h) + "_bucket{le=\"" + le + "\",model_name=\"bench-model\"} 1234.0\n";
    }
    s += std::string(h) + "_count{model_name=\"bench-model\"} 1234.0\n";
    s += std::string(h) + "_sum{model_name=\"bench-model\"} 456.789\n";
  }
  for (const char* c : {"vllm:prompt_tokens_total", "vllm:generation_tokens_total", "vllm:num_preemptions_total"}) {
    s += std::string("# TYPE ") + c + " counter\n" + c + "{model_name=\"bench-model\"} 987654.0\n";
  }
  return s;
}

// One engine stand-in process on 127.0.0.1 with its own metrics file.
using EngineProcess = bench::EngineStandIn;

EngineProcess start_engine(const std::string& metrics_path) {
  return bench::start_engine_stand_in({"--metrics", metrics_path});
}

struct Node {
  std::filesystem::path gpu_dir;
  std::filesystem::path engine_dir;
  std::vector<EngineProcess> engines;
  std::shared_ptr<const gpu::AsyncGpuBackend> gpus;
  std::optional<OutboundReceiver> writer;  // the session writer's end
  modules::monitor::MonitorLink link;
  modules::monitor::SamplerState state;
  EngineMetricsFetch fetch = engine_metrics_http_fetch();

  Node() {
    gpu_dir = bench::install_fake_gpus(kGpus);
    engine_dir = std::filesystem::temp_directory_path() / ("gpuz-bench-engines-" + std::to_string(::getpid()));
    std::filesystem::create_directories(engine_dir);
    for (unsigned i = 0; i < kEngines; ++i) {
      auto path = engine_dir / ("metrics-" + std::to_string(i) + ".txt");
      std::ofstream(path, std::ios::trunc | std::ios::binary) << engine_body(i);
      engines.push_back(start_engine(path.string()));
      register_engine_metrics_target(
          {"workload-" + std::to_string(i), "127.0.0.1", {i}, engines.back().port, EngineMetricsDialect::VllmV0_26});
    }
    auto backend = std::make_shared<gpu::NvmlGpuBackend>(
        gpu::NvmlLibraryFiles{GPUZ_FAKE_NVML_LIBRARY, {GPUZ_FAKE_NVML_LIBRARY}});
    if (backend->init_error()) throw std::runtime_error(*backend->init_error());
    gpus = std::make_shared<const gpu::AsyncGpuBackend>(backend);
    auto [out, in] = OutboundQueue::make();
    writer.emplace(std::move(in));
    link = {"bench-node", gpus, std::move(out)};
  }

  ~Node() {
    for (const auto& e : engines) {
      ::kill(e.pid, SIGTERM);
      ::waitpid(e.pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(engine_dir, ec);
    std::filesystem::remove_all(gpu_dir, ec);
  }

};

Node& node() {
  static Node* n = new Node();
  return *n;
}

void BM_SamplerCycle(benchmark::State& state) {
  auto& n = node();
  for (auto _ : state) {
    block_on(modules::monitor::run_sampler_cycle(n.state, n.link, n.fetch));
    // The session's writer takes what the cycle sent, so the queue never fills.
    while (n.writer->try_receive()) {
    }
  }
  // Every engine must have answered: a failed scrape would flatter the cycle.
  auto samples = latest_engine_samples();
  if (samples.size() != kEngines) state.SkipWithError("not every engine was scraped");
}

void BM_RawScrapes(benchmark::State& state) {
  auto& n = node();
  for (auto _ : state) {
    for (const auto& e : n.engines) {
      const int fd = bench::connect_loopback(e.port);
      const long got = fd < 0 ? -1 : bench::raw_get(fd, "127.0.0.1", "/metrics", false);
      if (fd >= 0) ::close(fd);
      if (got <= 0) {
        state.SkipWithError("a raw scrape failed");
        return;
      }
    }
  }
}

BENCHMARK(BM_SamplerCycle)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawScrapes)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  log::init_logging("warn", nullptr);
  try {
    node();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  gpuz::bench::RatioReporter reporter({{"BM_SamplerCycle", "BM_RawScrapes", 0.5}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  delete &node();
  return 0;
}
