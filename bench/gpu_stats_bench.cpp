// One statistics snapshot of 8 GPUs (`gpu_stats`), measured three ways on the
// stand-in library:
//   BM_LibraryCallsOnly   the same library calls made directly, nothing else (the floor);
//   BM_GpuStatsSnapshot   the backend's snapshot, called on a plain thread;
//   BM_GpuStatsAsync      the snapshot as a coroutine gets it (blocking-pool hop).
// At the end the backend's cost is printed as a ratio of the floor.
#include "base/runtime.hpp"
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_api.hpp"
#include "gpu/nvml_backend.hpp"
#include "gpu/nvml_library.hpp"

#include "fake_gpus.hpp"
#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

using namespace gpuz;
using namespace gpuz::gpu;

namespace {

constexpr unsigned kGpus = 8;

NvmlGpuBackend& backend() {
  static auto* b = new NvmlGpuBackend(NvmlLibraryFiles{GPUZ_FAKE_NVML_LIBRARY, {GPUZ_FAKE_NVML_LIBRARY}});
  return *b;
}

void BM_LibraryCallsOnly(benchmark::State& state) {
  static auto lib = [] {
    auto opened = NvmlLibrary::open(GPUZ_FAKE_NVML_LIBRARY);
    if (!opened || !nvml_call(opened.value()->fns().nvmlInit_v2).ok()) std::abort();
    return std::move(opened).value();
  }();
  const auto& f = lib->fns();
  for (auto _ : state) {
    unsigned count = 0;
    nvml_call(f.nvmlDeviceGetCount_v2, &count);
    for (unsigned i = 0; i < count; ++i) {
      nvml::Device dev = nullptr;
      nvml::MemoryV2 mem{};
      mem.version = nvml::kMemoryV2Version;
      nvml::Utilization util{};
      unsigned temp = 0, draw = 0, limit = 0, clock = 0;
      char name[nvml::kNameBufferSize];
      nvml_call(f.nvmlDeviceGetHandleByIndex_v2, i, &dev);
      nvml_call(f.nvmlDeviceGetMemoryInfo_v2, dev, &mem);
      nvml_call(f.nvmlDeviceGetUtilizationRates, dev, &util);
      nvml_call(f.nvmlDeviceGetTemperature, dev, nvml::kTemperatureGpu, &temp);
      nvml_call(f.nvmlDeviceGetPowerUsage, dev, &draw);
      nvml_call(f.nvmlDeviceGetEnforcedPowerLimit, dev, &limit);
      nvml_call(f.nvmlDeviceGetClockInfo, dev, nvml::kClockSm, &clock);
      nvml_call(f.nvmlDeviceGetName, dev, name, nvml::kNameBufferSize);
      benchmark::DoNotOptimize(mem);
      benchmark::DoNotOptimize(name);
    }
  }
}

void BM_GpuStatsSnapshot(benchmark::State& state) {
  auto& b = backend();
  for (auto _ : state) {
    auto stats = b.gpu_stats();
    if (!stats || stats->size() != kGpus) {
      state.SkipWithError("the snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(stats);
  }
}

void BM_GpuStatsAsync(benchmark::State& state) {
  static auto shared = SharedGpuBackend(&backend(), [](GpuBackend*) {});
  AsyncGpuBackend gpu(shared);
  // block_on needs a default-constructible result: hand back the GPU count.
  auto snapshot = [&gpu]() -> awaitable<std::size_t> {
    auto stats = co_await gpu.gpu_stats();
    co_return stats ? stats->size() : 0;
  };
  for (auto _ : state) {
    std::size_t gpus = block_on(snapshot());
    if (gpus != kGpus) {
      state.SkipWithError("the snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(gpus);
  }
}

BENCHMARK(BM_LibraryCallsOnly);
BENCHMARK(BM_GpuStatsSnapshot);
BENCHMARK(BM_GpuStatsAsync);

// Keeps each benchmark's time per iteration so the ratio can be printed.

}  // namespace

int main(int argc, char** argv) {
  gpuz::bench::install_fake_gpus(kGpus);
  benchmark::Initialize(&argc, argv);
  if (backend().init_error()) {
    std::fprintf(stderr, "%s\n", backend().init_error()->c_str());
    return 1;
  }
  gpuz::bench::RatioReporter reporter(
      {{"BM_GpuStatsSnapshot", "BM_LibraryCallsOnly"}, {"BM_GpuStatsAsync", "BM_LibraryCallsOnly"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
