// The payloads of the benchmark commands: "cmd:run_benchmark" with its runs, their
// prompt-corpus references, the engine and the model, and the two cancel commands.
//
// Read through the record layer with its refusal texts. Required keys must be
// present; optional keys may be absent or null; a key with a default takes it only
// when absent (null is the wrong type there). Every record but the model may also
// arrive as an array of its field values in table order. Unknown keys are skipped,
// except in the model, which keeps every key beside `hfRepo` for the launch.
#pragma once

#include "base/json_record.hpp"
#include "launch/recipe.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::benchmark {

// The expected prompt corpus of a run.
struct CorpusSpec {
  std::string sha256;  // as sent; its form is checked when the corpus is staged
  std::optional<std::uint64_t> size;
};

struct BenchRun {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string load_profile;  // also names the corpus file
  std::optional<json::Value> pruning;
  std::optional<CorpusSpec> corpus;
};

// The engine as the benchmark receives it: the launch engine's keys in the same
// order, but its argument map and health check stay text and its source any JSON.
struct EnginePayload {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;
  std::vector<launch::FailurePattern> failure_patterns;
  std::optional<json::Value> source;
};

// The model: its repository and every other key of the object, in its order.
struct ModelPayload {
  std::string hf_repo;
  json::Value extra = json::Value::object();
};

inline constexpr std::uint32_t kDefaultMaxParallelRequests = 4;

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipe_id = 0;
  EnginePayload engine;
  ModelPayload model;
  json::Value recipe_params = json::Value::object();  // members in payload order
  std::optional<std::string> fixed_args;
  std::uint32_t max_parallel_requests = kDefaultMaxParallelRequests;
  std::optional<std::vector<std::int64_t>> gpu_ids;
  std::vector<launch::EnginePolicyAction> engine_actions;
  std::optional<std::string> objective;
  std::optional<json::Value> vram;
  std::optional<std::string> hf_token;
};

struct CancelBenchmarkPayload {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
};

struct CancelBenchmarkSessionPayload {
  std::int64_t benchmark_id = 0;
};

json::ReadResult<CorpusSpec> read_corpus_spec(const json::Node& n);
json::ReadResult<BenchRun> read_bench_run(const json::Node& n);
json::ReadResult<EnginePayload> read_engine_payload(const json::Node& n);
json::ReadResult<ModelPayload> read_model_payload(const json::Node& n);
json::ReadResult<RunBenchmarkPayload> read_run_benchmark_payload(const json::Node& n);
json::ReadResult<CancelBenchmarkPayload> read_cancel_benchmark_payload(const json::Node& n);
json::ReadResult<CancelBenchmarkSessionPayload> read_cancel_benchmark_session_payload(const json::Node& n);

}  // namespace gpuz::benchmark
