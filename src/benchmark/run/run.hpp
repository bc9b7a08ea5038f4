// One measured run of a benchmark session: the job file, the verified harness
// started in its own process group, its event lines read while the error-stream
// collector and the engine watcher run beside it, the session's cancellation,
// and the outcome with the engine's logs when the run failed. The session's
// pipeline calls it once per run with a progress callback.
#pragma once

#include "benchmark/engine.hpp"
#include "benchmark/harness.hpp"
#include "benchmark/run/job.hpp"
#include "benchmark/run/outcome.hpp"
#include "benchmark/run/side_tasks.hpp"
#include "benchmark/session.hpp"
#include "gpu/gpu_backend.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::benchmark {

// A "phase" or "point" event of the harness, handed on at once.
using BenchProgressFn = std::function<void(const std::string& phase, std::optional<std::uint64_t> concurrency)>;

// What every run of a session shares.
struct BenchRunEnvironment {
  std::filesystem::path runtime_dir;  // where job files go; it must exist
  HarnessRequest harness;             // how the verified harness is obtained for each run
  gpu::SharedGpuBackend gpu;          // for the PCIe error totals; none: no PCIe check
  std::shared_ptr<BenchSessionControl> control;
  BenchDockerConnect docker = local_bench_docker();
  Clock::duration engine_watch_period = kBenchEngineWatchPeriod;
  // How the engine is watched and its output read; none: as a container through
  // `docker`.
  std::shared_ptr<const BenchEngineAccess> engine;
};

struct BenchRunReport {
  BenchOutcome outcome;
  std::optional<std::string> error_logs;  // the engine's recent output, for failed and oom runs
};

// Measures `run` against the session's engine. Never fails: every problem is an
// outcome. The job file and the staged harness are gone when it returns (or is
// aborted), and so is every process the harness started.
awaitable<BenchRunReport> run_measured_bench(const BenchRunEnvironment& env, const RunBenchmarkPayload& payload,
                                             const BenchHardwareFacts& facts, const BenchEngineEndpoint& engine,
                                             const BenchStagedRun& run, BenchProgressFn progress);

// At the start of a worker that takes over from no running generation, before
// any session: removes what runs of earlier processes left when they ended
// without their clean-up (killed, crashed): job files ("bench-job-*.json") of
// `runtime_dir`, and verified harness copies in `stage_dirs` that no live
// process owns (a copy's name holds the staging process and time: a process
// under that id that started no later is its owner). Each removal is logged; the
// paths removed. Blocks.
std::vector<std::filesystem::path> remove_leftover_bench_run_files(const std::filesystem::path& runtime_dir,
                                                                   const std::vector<std::filesystem::path>& stage_dirs);

}  // namespace gpuz::benchmark
