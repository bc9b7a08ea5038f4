// How one measured run ends: the harness's event lines, the decision over what
// the run observed (engine end, cancellation, harness exit, result, PCIe errors),
// the categories of infrastructure failures with the operator texts of their
// error reports, the outcome of a failed engine launch, and the engine's recent
// logs with the classification they allow.
#pragma once

#include "benchmark/events.hpp"
#include "benchmark/run/harness_process.hpp"
#include "benchmark/run/side_tasks.hpp"
#include "host/pcie_aer.hpp"
#include "launch/recipe.hpp"
#include "module.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace gpuz::benchmark {

// The categories of infrastructure failures (also the kind of their error report).
inline constexpr std::uint8_t kBenchDockerCategory = 5;
inline constexpr std::uint8_t kBenchLaunchCategory = 6;
inline constexpr std::uint8_t kBenchArtifactCategory = 7;
inline constexpr std::uint8_t kBenchStagingCategory = 8;
inline constexpr std::uint8_t kBenchStorageCategory = 10;

inline constexpr std::string_view kBenchArtifactError = "BenchArtifactError";
inline constexpr std::string_view kBenchCorpusError = "BenchCorpusError";
inline constexpr std::string_view kBenchJobFileError = "BenchJobFileError";
inline constexpr std::string_view kBenchHarnessError = "BenchHarnessError";
inline constexpr std::string_view kBenchEngineLaunchError = "BenchEngineLaunchError";
inline constexpr std::string_view kBenchInfrastructureError = "BenchInfrastructureError";

inline constexpr std::string_view kBenchCancelled = "Benchmark cancelled";
inline constexpr std::size_t kBenchLogTailBytes = 4096;

// The operator text of a category's error report; category 7 carries the
// failure's own detail instead.
std::string bench_category_user_text(std::uint8_t category, std::string_view detail);

// Records the error report (the category as its kind, `kind_name` as its name,
// the category's operator text as its message) and gives the outcome failed /
// infrastructure with `detail` as its error. The operator text never reaches
// the completion.
BenchOutcome bench_failure_user_text(std::uint8_t category, std::string_view kind_name, std::string detail);
// A harness that could not be obtained, verified, staged or started.
BenchOutcome bench_artifact_error(std::string detail);
// Failed / cancelled "Benchmark cancelled"; no report.
BenchOutcome bench_cancelled_outcome();
// The outcome of a failed engine launch, classified by the engine's failure rules.
BenchOutcome bench_launch_error_outcome(const ModuleError& error, std::span<const launch::FailurePattern> patterns);
// A launch that answered without a container id or port.
BenchOutcome bench_engine_no_endpoint();

// The last 4096 bytes of `text`, from the first character start on; a shorter
// text whole.
std::string log_tail(std::string_view text);

// The longest phase a harness reports, in characters: the name of what it does
// now, sent to the controller at once and again every 30 s.
inline constexpr std::size_t kHarnessPhaseChars = 1024;
// A phase as the controller receives it: its first 1024 characters (`phase` is
// UTF-8).
std::string harness_phase_text(std::string_view phase);

// One harness event line.
struct HarnessPhase {
  std::string phase;
  std::optional<std::uint64_t> concurrency;  // only "point" events carry one
};
struct HarnessResult {
  Json result;
};
using HarnessEvent = std::variant<HarnessPhase, HarnessResult>;
// A phase is cut to `harness_phase_text`. Nothing for a line the run ignores:
// blank, not UTF-8, not a JSON object, no text `event`, another event, or a
// "phase" / "point" without a text `phase`.
std::optional<HarnessEvent> parse_harness_event_line(std::string_view line);

// What a run observed, while the harness ran and after it ended.
struct BenchRunObservations {
  std::optional<Json> result;             // the last "result" event
  std::optional<EngineExit> engine_exit;  // the watcher's report
  bool cancelled = false;
  std::optional<HarnessExit> harness_exit;  // none when the wait failed
  std::string stderr_tail;
  std::optional<AerSnapshot> aer_before;
  std::optional<AerSnapshot> aer_after;
};

// The run's outcome: the first rule that applies of engine end, cancellation,
// harness failure, missing result, disqualified, dominated and success (which
// completes the result's metrics with the environment warnings and the PCIe
// errors the run added). Harness failures record their error report.
BenchOutcome decide_bench_outcome(BenchRunObservations observed);

// The engine's recent output for a failed run: standard output and error, the
// last 200 lines, as their `log_tail`; nothing when Docker cannot be reached or
// the container said nothing.
awaitable<std::optional<std::string>> fetch_bench_engine_logs(const BenchDockerConnect& connect,
                                                              std::string container_id);

// Classifies a failed / recipe outcome without a class by the logs: an "oom"
// match turns it into oom (same error text), another match adds the class.
void classify_bench_outcome(BenchOutcome& outcome, const std::optional<std::string>& logs,
                            std::span<const launch::FailurePattern> patterns);

}  // namespace gpuz::benchmark
