// The Prometheus reader of the engine-metrics scrape:
//   BM_ExtractMetricValue  the largest value of one metric over a 1 MiB exposition body
//                          (many series of several metrics, comments, labels with quotes);
//   BM_HandLoopMaximum     the yardstick: the plain loop anyone would write for this one
//                          metric over the same body in memory (each line's name
//                          compared, the labels skipped with their quotes and escapes
//                          honoured, the value read with strtod), nothing more.
// Both find the same maximum before anything is timed. Printed at the end: the ratio
// and our rate beside a plain memory read of the same body (the physical limit).
#include "monitor/engine_metrics.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

using namespace gpuz;

namespace {

constexpr const char* kMetric = "vllm:kv_cache_usage_perc";

const std::string& body() {
  static const std::string b = [] {
    std::string s;
    int i = 0;
    while (s.size() < kEngineMetricsBodyLimit - 200) {
      s += "# HELP vllm:num_requests_running Number of requests running\n";
      s += "vllm:num_requests_running{model_name=\"m" + std::to_string(i) + "\"} " + std::to_string(i % 17) + "\n";
      s += std::string(kMetric) + "{model_name=\"m" + std::to_string(i) + "\",note=\"a}\\\"b\"} 0." +
           std::to_string(i % 1000) + "\n";
      s += "vllm:request_latency_bucket{le=\"0.5\",model_name=\"m" + std::to_string(i) + "\"} 123 1712345678000\n";
      ++i;
    }
    return s;
  }();
  return b;
}

// The value after a sample's name: its labels skipped (quoted values may hold
// braces and escaped quotes), then the first field read as a number.
std::optional<double> hand_loop_maximum(std::string_view text, std::string_view metric) {
  std::optional<double> best;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.size() <= metric.size() || line.compare(0, metric.size(), metric) != 0) continue;
    std::size_t at = metric.size();
    if (line[at] == '{') {
      bool quoted = false;
      for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (quoted) {
          if (c == '\\') ++at;
          else if (c == '"') quoted = false;
        } else if (c == '"') {
          quoted = true;
        } else if (c == '}') {
          break;
        }
      }
      if (at >= line.size()) continue;
      ++at;
    } else if (line[at] != ' ') {
      continue;
    }
    while (at < line.size() && line[at] == ' ') ++at;
    char* end = nullptr;
    const double v = std::strtod(line.data() + at, &end);
    if (end == line.data() + at) continue;
    if (!best || v > *best) best = v;
  }
  return best;
}

void BM_ExtractMetricValue(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto v = extract_metric_value(b, kMetric);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// Both sides must find the same maximum, or the comparison means nothing.
bool same_maximum() {
  auto theirs = hand_loop_maximum(body(), kMetric);
  auto ours = extract_metric_value(body(), kMetric);
  if (!theirs || !ours || *theirs != *ours) {
    std::fprintf(stderr, "the hand loop found %f, extract_metric_value %f\n", theirs ? *theirs : -1.0,
                 ours ? *ours : -1.0);
    return false;
  }
  return true;
}

void BM_HandLoopMaximum(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto v = hand_loop_maximum(b, kMetric);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

// The memory read of the body: every byte summed, the floor of any parse of it.
void BM_MemoryRead(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (unsigned char c : b) sum += c;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

BENCHMARK(BM_ExtractMetricValue)->UseRealTime();
BENCHMARK(BM_HandLoopMaximum)->UseRealTime();
BENCHMARK(BM_MemoryRead)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!same_maximum()) return 1;
  gpuz::bench::RatioReporter reporter(
      {{"BM_ExtractMetricValue", "BM_HandLoopMaximum"}, {"BM_ExtractMetricValue", "BM_MemoryRead"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
