// The launch recipe's text work:
//   BM_ClassifyFailure   `classify_failure` with 32 rules over a 4096-byte log tail
//                        whose only match is the 32nd rule's (every rule compiled
//                        anew, as each classification does);
//   BM_GrepPatterns      `grep -E -i -m1` of the same 32 patterns over the same
//                        text in a file (the yardstick; one process per run);
//   BM_MapRecipeArgs     `map_recipe_args` of a 40-entry argument map with its 40
//                        parameters, fixed lines and the memory-fraction pass;
//   BM_ParseAndMapRecipeArgs  the same with `parse_args_map` of the map's text first;
//   BM_JqRecipeArgs      jq building the same flag and value list from the same
//                        map and parameters in a file (the yardstick).
// Both sides are checked to give the same answer before anything is timed.
#include "launch/args_map.hpp"
#include "launch/failure_classifier.hpp"

#include "ratio_reporter.hpp"
#include "run_tool.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace gpuz;

namespace {

constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kMapEntries = 40;

std::filesystem::path bench_dir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("gpuz-failure-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::trunc | std::ios::binary) << text;
}

const std::vector<staging::FailurePattern>& rules() {
  static const std::vector<staging::FailurePattern> r = [] {
    std::vector<staging::FailurePattern> out;
    for (std::size_t i = 0; i < 31; ++i) {
      out.push_back({"rule-" + std::to_string(i), staging::FailureClass::Unknown,
                     "(?:fatal|error) code " + std::to_string(1000 + i) + "\\b|segment [a-z]+ " + std::to_string(i) +
                         " lost"});
    }
    out.push_back({"rule-31", staging::FailureClass::ImagePull, "pull access denied for [a-z0-9/]+"});
    return out;
  }();
  return r;
}

// Engine log lines, the match on the last but one.
const std::string& tail() {
  static const std::string t = [] {
    const std::string last = "Error response from daemon: pull access denied for org/engine, repository does not exist\n"
                             "exiting\n";
    std::string s;
    for (int i = 0; s.size() + 120 < kTailBytes - last.size(); ++i) {
      s += "INFO 12-12 17:00:" + std::to_string(10 + i % 50) + " engine.py:" + std::to_string(100 + i) +
           "] loading shard " + std::to_string(i) + " of 64, error code 9" + std::to_string(i % 10) + "\n";
    }
    // A blank line fills the tail to its size exactly.
    s.append(kTailBytes - last.size() - s.size() - 1, ' ');
    return s + "\n" + last;
  }();
  return t;
}

std::filesystem::path patterns_file() {
  static const std::filesystem::path p = [] {
    // grep -E has no "(?:", so the same groups are written as plain groups.
    std::string plain;
    for (const auto& r : rules()) {
      std::string pattern = r.pattern;
      for (std::size_t at; (at = pattern.find("(?:")) != std::string::npos;) pattern.erase(at + 1, 2);
      plain += pattern + "\n";
    }
    auto path = bench_dir() / "patterns.txt";
    write_file(path, plain);
    return path;
  }();
  return p;
}

std::filesystem::path tail_file() {
  static const std::filesystem::path p = [] {
    auto path = bench_dir() / "tail.txt";
    write_file(path, tail());
    return path;
  }();
  return p;
}

std::vector<std::string> grep_args() {
  return {"grep", "-E", "-i", "-m1", "-f", patterns_file().string(), tail_file().string()};
}

// ---- the argument map -------------------------------------------------------------

const std::string& args_map_text() {
  static const std::string t = [] {
    json::Value map = json::Value::object();
    for (std::size_t i = 0; i < kMapEntries; ++i) {
      map["param_" + std::to_string(i)] = {{"flag", "--flag-" + std::to_string(i)}, {"source", "recipe.params"}};
    }
    map["param_0"]["flag"] = "--gpu-memory-utilization";
    return map.dump();
  }();
  return t;
}

const json::Value& params() {
  static const json::Value p = [] {
    json::Value v = json::Value::object();
    for (std::size_t i = 0; i < kMapEntries; ++i) {
      if (i % 2) {
        v["param_" + std::to_string(i)] = "value-" + std::to_string(i);
      } else {
        v["param_" + std::to_string(i)] = 1000 + i;
      }
    }
    v["param_0"] = "0.9";
    return v;
  }();
  return p;
}

std::vector<ArgMappingEntry> parse(const std::string& text) {
  staging::LaunchEngine engine;
  engine.name = "vllm";
  engine.args_map = text;
  return *parse_args_map(engine);
}

ArgMappingInputs inputs(const std::vector<ArgMappingEntry>& entries) {
  ArgMappingInputs in;
  in.entries = entries;
  in.recipe_params = &params();
  in.hf_repo = "org/model";
  in.host_port = 18080;
  in.gpu_count = 2;
  in.fixed_args = "--trust-remote-code\n# comment\n--enable-prefix-caching  --seed 0\n";
  in.vram = staging::VramClass{80, 8};
  return in;
}

std::filesystem::path jq_input_file() {
  static const std::filesystem::path p = [] {
    json::Value input = {{"argsMap", *json::parse(args_map_text())}, {"params", params()}};
    auto path = bench_dir() / "recipe.json";
    write_file(path, input.dump());
    return path;
  }();
  return p;
}

// The flags and values of the recipe parameters, one per line: what the mapping
// emits before its fixed lines and scaling.
constexpr const char* kJqProgram =
    ". as $r | $r.argsMap | to_entries[] | select($r.params[.key] != null) | .value.flag, ($r.params[.key] | tostring)";

std::vector<std::string> jq_args() { return {"jq", "-r", kJqProgram, jq_input_file().string()}; }

std::string tool_output(const std::vector<std::string>& args) {
  std::string cmd;
  for (const auto& a : args) cmd += "'" + a + "' ";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool same_answers() {
  auto c = classify_failure(rules(), tail());
  std::string grep_line = tool_output(grep_args());
  while (!grep_line.empty() && grep_line.back() == '\n') grep_line.pop_back();
  if (!c || c->rule_id != "rule-31" || c->excerpt != grep_line) {
    std::fprintf(stderr, "classify_failure found [%s], grep [%s]\n", c ? c->excerpt.c_str() : "nothing",
                 grep_line.c_str());
    return false;
  }
  auto entries = parse(args_map_text());
  auto mapped = map_recipe_args(inputs(entries));
  std::string ours;
  for (std::size_t i = 0; i < 2 * kMapEntries; ++i) ours += (i == 1 ? std::string("0.9") : mapped.args[i]) + "\n";
  std::string theirs = tool_output(jq_args());
  if (ours != theirs || mapped.args[1] != "0.81") {
    std::fprintf(stderr, "map_recipe_args and jq differ:\n%s---\n%s", ours.c_str(), theirs.c_str());
    return false;
  }
  return true;
}

void BM_ClassifyFailure(benchmark::State& state) {
  for (auto _ : state) {
    auto c = classify_failure(rules(), tail());
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail().size()));
}

void BM_GrepPatterns(benchmark::State& state) {
  const auto args = grep_args();
  for (auto _ : state) {
    if (!bench::run_tool(args)) state.SkipWithError("grep found nothing");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tail().size()));
}

void BM_MapRecipeArgs(benchmark::State& state) {
  const auto entries = parse(args_map_text());
  const auto in = inputs(entries);
  for (auto _ : state) {
    auto m = map_recipe_args(in);
    benchmark::DoNotOptimize(m);
  }
}

void BM_ParseAndMapRecipeArgs(benchmark::State& state) {
  for (auto _ : state) {
    const auto entries = parse(args_map_text());
    auto m = map_recipe_args(inputs(entries));
    benchmark::DoNotOptimize(m);
  }
}

void BM_JqRecipeArgs(benchmark::State& state) {
  const auto args = jq_args();
  for (auto _ : state) {
    if (!bench::run_tool(args)) state.SkipWithError("jq failed");
  }
}

BENCHMARK(BM_ClassifyFailure)->UseRealTime();
BENCHMARK(BM_GrepPatterns)->UseRealTime();
BENCHMARK(BM_MapRecipeArgs)->UseRealTime();
BENCHMARK(BM_ParseAndMapRecipeArgs)->UseRealTime();
BENCHMARK(BM_JqRecipeArgs)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool same = same_answers();
  if (same) {
    gpuz::bench::RatioReporter reporter({{"BM_ClassifyFailure", "BM_GrepPatterns"},
                                         {"BM_MapRecipeArgs", "BM_JqRecipeArgs"},
                                         {"BM_ParseAndMapRecipeArgs", "BM_JqRecipeArgs"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_dir(), ec);
  return same ? 0 : 1;
}
