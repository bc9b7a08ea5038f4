/*
 * Turns the state and the end of a benchmark run into JSON and hands it to the module's event
 * sending. The builders that return Json work from their arguments alone; the functions taking a
 * module context add the worker's id and send the result. Measured, failed and never-run
 * completions start from the same ids and leave under one event name, so their fields tell them
 * apart. Progress comes from a timer loop that copies the shared state under its lock and reports
 * from the copy once the lock is released.
 */
#include "benchmark/events.hpp"

#include "module/envelope.hpp"
#include "module/events.hpp"

#include <array>
#include <cmath>
#include <string_view>
#include <utility>

namespace gpuz::benchmark {

namespace {

// One row maps a key of the harness's result to the completion's key. Both are views, so they must
// refer to storage that outlives the table, as string literals do.
struct ResultColumn {
  std::string_view column;
  std::string_view key;
  bool text = false;  // a JSON text rather than a number
};

// Marks the text rows of the table; a row that leaves the third value out expects a number.
constexpr bool kText = true;

// In the order the completion lists them.
constexpr std::array<ResultColumn, 24> kResultColumns = {{
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion", kText},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric", kText},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
}};

std::string_view failure_kind_name(FailureKind k) {
  switch (k) {
    case FailureKind::Recipe: return "recipe";
    case FailureKind::Infrastructure: return "infrastructure";
    case FailureKind::Cancelled: return "cancelled";
  }
  return "infrastructure";
}

Json completion_head(const std::string& node_id, const BenchRun& run) {
  Json j = Json::object();
  j["nodeId"] = node_id;
  j["benchmarkId"] = run.benchmark_id;
  j["resultId"] = run.result_id;
  return j;
}

// The metrics go in whole under one key, while the columns are spread over the top level of `j`
// beside the ids.
void measured_tail(Json& j, const json::Value& metrics, const json::Value& columns, const BenchRun& run) {
  j["metrics"] = metrics;
  copy_result_columns(columns, j);
  j["loadProfile"] = run.load_profile;
}

// The rule id is left out when there is none, but the evidence line is written even when empty.
// The failure class is the caller's to set, since an oom run uses a fixed one.
void pattern_tail(Json& j, const FailureClassification& c) {
  if (c.rule_id) j["failurePatternId"] = *c.rule_id;
  j["failureEvidenceLine"] = c.evidence_line;
}

}  // namespace

double duration_seconds(std::chrono::nanoseconds elapsed) {
  // The cast drops the fraction of a millisecond before any rounding: 12346.9 ms becomes 12346,
  // then 1234.6 hundredths, rounded to 1235, which gives 12.35. A run of 4.9 ms gives 0.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return std::round(static_cast<double>(millis) / 1000.0 * 100.0) / 100.0;
}

void copy_result_columns(const json::Value& columns, Json& out) {
  if (!columns.is_object()) return;
  for (const auto& c : kResultColumns) {
    auto it = columns.find(c.column);
    // An absent column leaves its key out, whereas one of the wrong type is written as null: a
    // `slo_version` of 3 gives a null `sloVersion`.
    if (it == columns.end()) continue;
    const bool fits = c.text ? it->is_string() : it->is_number();
    out[c.key] = fits ? *it : Json(nullptr);
  }
}

Json benchmark_complete_json(const std::string& node_id, const BenchRun& run, std::chrono::nanoseconds elapsed,
                             const std::optional<gpu::GpuClockPowerFacts>& facts, const BenchOutcome& outcome,
                             const std::optional<std::string>& log_text) {
  Json j = completion_head(node_id, run);
  // A float even when integral, so the controller always reads one type.
  j["durationSeconds"] = duration_seconds(elapsed);
  if (facts) j["gpuTelemetry"] = gpu::gpu_clock_power_facts_to_json(*facts);
  // The lambda is instantiated once for each alternative, and `if constexpr` drops the other
  // branches, so a branch may read members only its own type has. The final else stands for Oom;
  // an alternative added to the variant needs its own branch or it would land there.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, BenchOutcome::Success>) {
          j["status"] = "success";
          measured_tail(j, o.metrics, o.columns, run);
          j["envWarnings"] = o.env_warnings;
        } else if constexpr (std::is_same_v<T, BenchOutcome::Disqualified>) {
          j["status"] = "disqualified";
          j["failureKind"] = "recipe";
          measured_tail(j, o.metrics, o.columns, run);
          if (o.reason) j["error"] = *o.reason;
        } else if constexpr (std::is_same_v<T, BenchOutcome::Dominated>) {
          j["status"] = "dominated";
          measured_tail(j, o.metrics, o.columns, run);
        } else if constexpr (std::is_same_v<T, BenchOutcome::Failed>) {
          j["status"] = "failed";
          j["failureKind"] = failure_kind_name(o.kind);
          // The failure kind is present on every failed run, the failure class only when a pattern
          // classified it.
          if (o.classification) {
            j["failureClass"] = launch::failure_class_name(o.classification->failure_class);
            pattern_tail(j, *o.classification);
          }
          j["error"] = o.error;
          if (log_text) j["errorLogs"] = *log_text;
        } else {
          j["status"] = "oom";
          // Fixed here: the class inside the classification is not read for an oom run, only its
          // rule id and evidence line.
          j["failureClass"] = "oom";
          j["failureKind"] = "recipe";
          j["error"] = o.error;
          if (o.classification) pattern_tail(j, *o.classification);
          if (log_text) j["errorLogs"] = *log_text;
        }
      },
      outcome.value);
  return j;
}

Json benchmark_not_run_json(const std::string& node_id, const BenchRun& run, std::string_view end_reason) {
  Json j = completion_head(node_id, run);
  j["status"] = "failed";
  j["failureKind"] = "infrastructure";
  // Tells this completion from that of a run that started and failed for an infrastructure reason,
  // which has the same status and kind.
  j["notRun"] = true;
  j["durationSeconds"] = 0.0;
  j["error"] = fmt::format("engine session ended before this profile ran: {}", end_reason);
  return j;
}

// `ctx` and `run` are held by reference, so the caller must keep both alive until the awaited send
// is over.
awaitable<void> benchmark_complete_payload(const ModuleContext& ctx, const BenchRun& run,
                                           std::chrono::nanoseconds elapsed,
                                           std::optional<gpu::GpuClockPowerFacts> facts, BenchOutcome outcome,
                                           std::optional<std::string> log_text) {
  Json payload = benchmark_complete_json(ctx.worker_id, run, elapsed, facts, outcome, log_text);
  co_await send_terminal_event(ctx, "worker:benchmark_complete", std::move(payload));
}

awaitable<void> send_benchmark_not_run(const ModuleContext& ctx, const BenchRun& run, std::string end_reason) {
  Json payload = benchmark_not_run_json(ctx.worker_id, run, end_reason);
  co_await send_terminal_event(ctx, "worker:benchmark_complete", std::move(payload));
}

Json benchmark_progress_json(const std::string& node_id, std::int64_t benchmark_id, std::int64_t result_id,
                             const std::string& phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine) {
  Json j = Json::object();
  j["nodeId"] = node_id;
  j["benchmarkId"] = benchmark_id;
  j["resultId"] = result_id;
  j["phase"] = phase;
  j["concurrency"] = json::optional_value(concurrency);
  // The engine key appears only once an engine is known, while the concurrency key is written
  // every time.
  if (engine) {
    Json e = Json::object();
    e["dockerContainerId"] = engine->docker_container_id;
    e["apiPort"] = engine->api_port;
    j["engine"] = std::move(e);
  }
  return j;
}

void emit_benchmark_progress(const ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             const std::string& phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineInfo>& engine) {
  ctx.outbound.offer(make_event("worker:benchmark_progress", benchmark_progress_json(ctx.worker_id, benchmark_id,
                                                                                     result_id, phase, concurrency,
                                                                                     engine)));
}

awaitable<void> bench_progress_task(SharedBenchProgress state, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Ticks keep to the grid of the first one, however long a report takes.
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    // The loop has no exit of its own: a cancelled wait throws here and so ends the task.
    co_await timer.async_wait(use_awaitable);
    // Counted from the last deadline, not from now. With a period of 30 s, a tick due at 30 but
    // handled at 95 is followed at once by those of 60 and 90, then by the one of 120.
    next += period;
    std::optional<BenchProgressState> copy;
    {
      auto guard = state->lock();
      // With a poisoned lock the copy stays empty, so this tick reports nothing and the loop goes
      // on to the next.
      if (!guard.poisoned()) copy = *guard;
    }
    // Nothing is reported until the state has a context. The copy shares ownership of it, so the
    // context outlives the call even if the session replaces its own meanwhile.
    if (copy && copy->ctx) {
      emit_benchmark_progress(*copy->ctx, copy->benchmark_id, copy->result_id, copy->phase, copy->concurrency,
                              copy->engine);
    }
  }
}

}  // namespace gpuz::benchmark
