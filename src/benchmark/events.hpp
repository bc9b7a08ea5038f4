// What a benchmark session tells the controller: "worker:benchmark_complete" once
// per run (the outcome, its duration and the session's GPU facts) and
// "worker:benchmark_progress" with the phase of the run being measured, repeated by
// a small task while the session lasts.
#pragma once

#include "base/poison.hpp"
#include "benchmark/payloads.hpp"
#include "gpu/gpu_records.hpp"
#include "launch/recipe.hpp"
#include "module.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace gpuz::benchmark {

// Why a run failed, when the engine's failure patterns named it.
struct FailureClassification {
  launch::FailureClass failure_class = launch::FailureClass::Unknown;
  std::optional<std::string> rule_id;
  std::string evidence_line;
};

enum class FailureKind { Recipe, Infrastructure, Cancelled };

// The end of one run. Columns and metrics are the harness's values as given (null
// when its result held none).
struct BenchOutcome {
  struct Success {
    json::Value columns;
    json::Value metrics;
    std::vector<std::string> env_warnings;
  };
  struct Disqualified {
    json::Value columns;
    json::Value metrics;
    std::optional<std::string> reason;
  };
  struct Dominated {
    json::Value columns;
    json::Value metrics;
  };
  struct Failed {
    FailureKind kind = FailureKind::Infrastructure;
    std::optional<FailureClassification> classification;
    std::string error;
  };
  struct Oom {
    std::optional<FailureClassification> classification;
    std::string error;
  };
  std::variant<Success, Disqualified, Dominated, Failed, Oom> value;
};

// The run's duration in seconds with at most two decimals: whole milliseconds,
// then hundredths rounded half away from zero.
double duration_seconds(std::chrono::nanoseconds elapsed);

// The harness's result columns under the completion's keys: only the known columns
// present in `columns` (an object), a value of the wrong JSON type as null.
void copy_result_columns(const json::Value& columns, Json& out);

// The payload of "worker:benchmark_complete" for a measured or failed run. `log_text`
// is the engine's recent output, given for failed and oom runs.
Json benchmark_complete_json(const std::string& node_id, const BenchRun& run, std::chrono::nanoseconds elapsed,
                             const std::optional<gpu::GpuClockPowerFacts>& facts, const BenchOutcome& outcome,
                             const std::optional<std::string>& log_text);

// The completion of a run never measured because the engine session ended first.
Json benchmark_not_run_json(const std::string& node_id, const BenchRun& run, std::string_view end_reason);

// Builds the completion and sends it as a must-deliver event: waits up to 2 s for
// queue room, else the session reconnects. Returns once the send is settled.
awaitable<void> benchmark_complete_payload(const ModuleContext& ctx, const BenchRun& run,
                                           std::chrono::nanoseconds elapsed,
                                           std::optional<gpu::GpuClockPowerFacts> facts, BenchOutcome outcome,
                                           std::optional<std::string> log_text);
awaitable<void> send_benchmark_not_run(const ModuleContext& ctx, const BenchRun& run, std::string end_reason);

// The engine of a session once it runs.
struct BenchEngineInfo {
  std::string docker_container_id;
  std::uint16_t api_port = 0;
};

Json benchmark_progress_json(const std::string& node_id, std::int64_t benchmark_id, std::int64_t result_id,
                             const std::string& phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine);

// Offers one "worker:benchmark_progress" without waiting (a full queue drops it with
// a warning), so a caller may hold the progress lock while it reports.
void emit_benchmark_progress(const ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             const std::string& phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine);

// Where a session stands, shared by its pipeline and its progress task.
struct BenchProgressState {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string phase;
  std::optional<std::uint64_t> concurrency;
  std::optional<BenchEngineInfo> engine;
  std::shared_ptr<const ModuleContext> ctx;
  // The pacing of the harness's own phases (see the pipeline): when the last event
  // left, whether a newer state waits to be sent, and whether a harness runs.
  std::chrono::steady_clock::time_point last_sent{};
  bool pending = false;
  bool harness_live = false;
};
using SharedBenchProgress = std::shared_ptr<PoisonMutex<BenchProgressState>>;

inline constexpr std::chrono::seconds kBenchProgressPeriod{30};

// Repeats the session's progress every `period` until aborted: the first report
// leaves one period after the start. A state whose lock is poisoned (a holder
// failed mid-update) is not reported.
awaitable<void> bench_progress_task(SharedBenchProgress state,
                                    std::chrono::steady_clock::duration period = kBenchProgressPeriod);

}  // namespace gpuz::benchmark
