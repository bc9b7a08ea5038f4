// Inference-engine metrics: which engines are scraped and how, the Prometheus text
// reader, the sample each scrape gives and the latest sample of every engine. The
// GPU sampler runs one pass per cycle; the live GPU view reads the latest samples.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpuz {

// Which metric names an engine exposes; only these four combinations are scraped.
enum class EngineMetricsDialect : std::uint8_t { VllmV0_26 = 0, VllmV0_8 = 1, SglangV0_5 = 2, SglangV0_4 = 3 };

struct EngineMetricNames {
  std::string_view kv_cache;
  std::string_view running;
  std::string_view waiting;
};
EngineMetricNames engine_metric_names(EngineMetricsDialect d);

// The dialect of an engine name and image reference, or nothing when unknown.
std::optional<EngineMetricsDialect> engine_metrics_dialect(std::string_view engine, std::string_view image);

struct EngineMetricsTarget {
  std::string workload_id;
  std::string host;
  std::vector<std::uint32_t> gpu_ids;
  std::uint16_t port = 0;
  EngineMetricsDialect dialect = EngineMetricsDialect::VllmV0_26;
};

struct EngineSample {
  std::uint64_t ts = 0;
  std::string workload_id;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<double> kv_cache_pct;
  std::optional<std::uint64_t> num_running;
  std::optional<std::uint64_t> num_waiting;
};

// The process-wide target table, one target per workload id.
void register_engine_metrics_target(EngineMetricsTarget target);
void remove_engine_metrics_target(std::string_view workload_id);
// Replaces the whole table with `targets` (one per workload id, the last wins).
void replace_engine_metrics_targets(std::vector<EngineMetricsTarget> targets);
// A copy of every target, in workload id order.
std::vector<EngineMetricsTarget> engine_metrics_targets();

// The latest sample of every engine of the most recent pass, in workload id order.
std::vector<EngineSample> latest_engine_samples();

// {metric name, value} of one exposition line; nothing for comments, blank lines,
// malformed lines and values that are not finite.
std::optional<std::pair<std::string, double>> parse_prometheus_line(std::string_view line);
// The largest value over every series of the metric in the body, or nothing.
std::optional<double> extract_metric_value(std::string_view body, std::string_view name);
// x as a count when it is a whole number in 0 ..= 2^53 - 1.
std::optional<std::uint64_t> whole_count(std::optional<double> x);

inline constexpr std::size_t kEngineMetricsBodyLimit = 1'048'576;
inline constexpr std::size_t kEngineMetricsParallelScrapes = 8;

// Appends one body chunk; false (the buffer unchanged) when the body would pass
// the limit.
bool append_metrics_chunk(std::string& body, std::string_view chunk, std::size_t limit = kEngineMetricsBodyLimit);

// The sample of one scraped body: an error text when the body is not UTF-8, nothing
// when the engine reports none of its three metrics.
Result<std::optional<EngineSample>, std::string> engine_sample_from_body(const EngineMetricsTarget& target,
                                                                         std::uint64_t cycle_ms,
                                                                         std::string_view body);

// Fetches the "/metrics" body of one target, or gives the failure text ("HTTP 404
// Not Found", "response exceeded 1 MiB", a transport error ...).
using EngineMetricsFetch = std::function<awaitable<Result<std::string, std::string>>(const EngineMetricsTarget&)>;

inline constexpr std::chrono::milliseconds kEngineMetricsRequestLimit{1000};

// The scrape over plain HTTP: GET "http://{host}:{port}/metrics" within one second
// for the whole exchange, the body capped at 1 MiB, a status outside 2xx a failure.
EngineMetricsFetch engine_metrics_http_fetch(std::chrono::milliseconds limit = kEngineMetricsRequestLimit);

// One pass over every target, at most eight scrapes at a time within the calling
// task; replaces the latest-sample map with this pass's samples. Two passes never
// overlap. The order of the result carries no meaning.
awaitable<std::vector<EngineSample>> run_engine_metrics_pass(std::uint64_t cycle_ms, EngineMetricsFetch fetch);

// The "engineSamples" array.
nlohmann::ordered_json engine_samples_to_json(const std::vector<EngineSample>& samples);
void serialize_engine_samples(nlohmann::ordered_json& obj, const std::vector<EngineSample>& samples);

}  // namespace gpuz
