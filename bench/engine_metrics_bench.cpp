// The Prometheus reader of the engine-metrics scrape:
//   BM_ExtractMetricValue  the largest value of one metric over a 1 MiB exposition body
//                          (many series of several metrics, comments, labels with quotes);
//   BM_AwkMaximum          awk computing the same maximum from the same body in a file
//                          (the yardstick; it includes starting awk, as a scrape includes
//                          nothing of the sort, so the ratio flatters neither side much).
// The ratio is printed at the end.
#include "monitor/engine_metrics.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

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

std::string body_file() {
  static const std::string path = [] {
    auto p = std::filesystem::temp_directory_path() / "gpuz-engine-metrics-bench.txt";
    std::ofstream(p, std::ios::trunc | std::ios::binary) << body();
    return p.string();
  }();
  return path;
}

void BM_ExtractMetricValue(benchmark::State& state) {
  const std::string& b = body();
  for (auto _ : state) {
    auto v = extract_metric_value(b, kMetric);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}

std::string awk_command() {
  return std::string("awk '$1 ~ /^") + "vllm:kv_cache_usage_perc" +
         "([{]|$)/ { v = $NF; if ($NF ~ /^[0-9]{13}$/) v = $(NF-1); if (!seen || v > m) { m = v; seen = 1 } } "
         "END { print m }' " + body_file();
}

// Both sides must find the same maximum, or the comparison means nothing.
bool same_maximum() {
  FILE* p = ::popen(awk_command().c_str(), "r");
  if (!p) return false;
  char out[64] = {};
  bool read = std::fgets(out, sizeof out, p) != nullptr;
  ::pclose(p);
  auto ours = extract_metric_value(body(), kMetric);
  if (!read || !ours || std::stod(out) != *ours) {
    std::fprintf(stderr, "awk found %s, extract_metric_value %f\n", read ? out : "nothing", ours ? *ours : -1.0);
    return false;
  }
  return true;
}

void BM_AwkMaximum(benchmark::State& state) {
  const std::string cmd = awk_command();
  for (auto _ : state) {
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("popen failed");
    char out[64] = {};
    benchmark::DoNotOptimize(std::fgets(out, sizeof out, p));
    ::pclose(p);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

BENCHMARK(BM_ExtractMetricValue)->UseRealTime();
BENCHMARK(BM_AwkMaximum)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!same_maximum()) return 1;
  gpuz::bench::RatioReporter reporter({{"BM_ExtractMetricValue", "BM_AwkMaximum"}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove(body_file(), ec);
  return 0;
}
