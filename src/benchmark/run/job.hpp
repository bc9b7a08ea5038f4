// The job file of one measured run: what the benchmark harness is to measure,
// handed to it by path ("--job"). One compact JSON object; optional keys only
// when known.
#pragma once

#include "base/result.hpp"
#include "benchmark/payloads.hpp"
#include "module/envelope.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::benchmark {

// The host facts a session copies into every job file.
struct BenchHardwareFacts {
  std::optional<std::uint32_t> locked_clock_mhz;
  std::uint32_t cpu_physical_cores = 0;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
};

// A run that survived staging: its record and its prompt-corpus directory (none
// when the run names no corpus).
struct BenchStagedRun {
  BenchRun run;
  std::optional<std::filesystem::path> corpus_dir;
};

// The engine a session launched for its runs.
struct BenchEngineEndpoint {
  std::string host;
  std::uint16_t api_port = 0;
  std::string container_id;
};

// The job object, keys in the harness's order.
Json bench_job_json(const RunBenchmarkPayload& payload, const BenchHardwareFacts& facts,
                    const BenchEngineEndpoint& engine, const BenchStagedRun& run);

// "{runtime_dir}/bench-job-{resultId}-{millis}.json"; the directory is not created.
std::filesystem::path bench_job_path(const std::filesystem::path& runtime_dir, std::int64_t result_id,
                                     std::uint64_t millis);

// Writes the job compactly to `path` (created or truncated): the path, or
// "cannot write job file: {reason}". Blocks.
Result<std::filesystem::path, std::string> write_bench_job_file(const std::filesystem::path& path, const Json& job);

}  // namespace gpuz::benchmark
