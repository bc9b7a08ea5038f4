// The launch recipe's text work:
//   BM_ClassifyFailure   `classify_failure` with 32 rules over a 4096-byte log tail
//                        whose only match is the 32nd rule's (every rule compiled
//                        anew, as each classification does);
//   BM_StdRegexPatterns  the yardstick: the same 32 patterns compiled case-blind by
//                        the standard library's regex each run, tried in order over
//                        the same text in memory, the first match's line taken;
//   BM_MapRecipeArgs     `map_recipe_args` of a 40-entry argument map with its 40
//                        parameters, fixed lines and the memory-fraction pass;
//   BM_ParseAndMapRecipeArgs  the same with `parse_args_map` of the map's text first;
//   BM_HandRecipeArgs    the yardstick: a plain loop over the parsed map building the
//                        same flag and value list from the same parameters;
//   BM_ParseAndHandRecipeArgs  the same with nlohmann's parse of the map's text first.
// Both sides are checked to give the same answer before anything is timed.
#include "launch/args_map.hpp"
#include "launch/failure_classifier.hpp"

#include "ratio_reporter.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

using namespace gpuz;

namespace {

constexpr std::size_t kTailBytes = 4096;
constexpr std::size_t kMapEntries = 40;

const std::vector<launch::FailurePattern>& rules() {
  static const std::vector<launch::FailurePattern> r = [] {
    std::vector<launch::FailurePattern> out;
    for (std::size_t i = 0; i < 31; ++i) {
      out.push_back({"rule-" + std::to_string(i), launch::FailureClass::Unknown,
                     "(?:fatal|error) code " + std::to_string(1000 + i) + "\\b|segment [a-z]+ " + std::to_string(i) +
                         " lost"});
    }
    out.push_back({"rule-31", launch::FailureClass::ImagePull, "pull access denied for [a-z0-9/]+"});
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

// The first match of the rules in order, as the line it stands on; empty when none.
std::string std_regex_first_match(const std::string& text) {
  for (const auto& r : rules()) {
    const std::regex re(r.pattern, std::regex::ECMAScript | std::regex::icase);
    std::smatch m;
    if (!std::regex_search(text, m, re)) continue;
    const std::size_t at = static_cast<std::size_t>(m.position(0));
    const std::size_t from = at == 0 ? 0 : text.rfind('\n', at - 1) + 1;
    const std::size_t to = std::min(text.find('\n', at), text.size());
    return text.substr(from, to - from);
  }
  return {};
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
  launch::LaunchEngine engine;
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
  in.vram = launch::VramClass{80, 8};
  return in;
}

// The flags and values of the recipe parameters in the map's order, each value as
// text (a string as it is, anything else as JSON): what the mapping emits before
// its fixed lines and scaling.
std::vector<std::string> hand_recipe_args(const json::Value& map, const json::Value& values) {
  std::vector<std::string> out;
  for (const auto& item : map.items()) {
    auto v = values.find(item.key());
    if (v == values.end() || v->is_null()) continue;
    out.push_back(item.value().at("flag").get<std::string>());
    out.push_back(v->is_string() ? v->get<std::string>() : v->dump());
  }
  return out;
}

bool same_answers() {
  auto c = classify_failure(rules(), tail());
  const std::string theirs_line = std_regex_first_match(tail());
  if (!c || c->rule_id != "rule-31" || c->excerpt != theirs_line) {
    std::fprintf(stderr, "classify_failure found [%s], std::regex [%s]\n", c ? c->excerpt.c_str() : "nothing",
                 theirs_line.c_str());
    return false;
  }
  auto entries = parse(args_map_text());
  auto mapped = map_recipe_args(inputs(entries));
  auto theirs = hand_recipe_args(json::Value::parse(args_map_text()), params());
  bool same = theirs.size() == 2 * kMapEntries && mapped.args[1] == "0.81";
  for (std::size_t i = 0; same && i < theirs.size(); ++i) {
    same = (i == 1 ? std::string("0.9") : mapped.args[i]) == theirs[i];
  }
  if (!same) {
    std::fprintf(stderr, "map_recipe_args and the hand loop differ\n");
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

void BM_StdRegexPatterns(benchmark::State& state) {
  const std::string text = tail();
  for (auto _ : state) {
    auto line = std_regex_first_match(text);
    if (line.empty()) state.SkipWithError("std::regex found nothing");
    benchmark::DoNotOptimize(line);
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

void BM_HandRecipeArgs(benchmark::State& state) {
  const json::Value map = json::Value::parse(args_map_text());
  for (auto _ : state) {
    auto args = hand_recipe_args(map, params());
    benchmark::DoNotOptimize(args);
  }
}

void BM_ParseAndHandRecipeArgs(benchmark::State& state) {
  for (auto _ : state) {
    auto args = hand_recipe_args(json::Value::parse(args_map_text()), params());
    benchmark::DoNotOptimize(args);
  }
}

BENCHMARK(BM_ClassifyFailure)->UseRealTime();
BENCHMARK(BM_StdRegexPatterns)->UseRealTime();
BENCHMARK(BM_MapRecipeArgs)->UseRealTime();
BENCHMARK(BM_ParseAndMapRecipeArgs)->UseRealTime();
BENCHMARK(BM_HandRecipeArgs)->UseRealTime();
BENCHMARK(BM_ParseAndHandRecipeArgs)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bool same = same_answers();
  if (same) {
    gpuz::bench::RatioReporter reporter({{"BM_ClassifyFailure", "BM_StdRegexPatterns"},
                                         {"BM_MapRecipeArgs", "BM_HandRecipeArgs"},
                                         {"BM_ParseAndMapRecipeArgs", "BM_ParseAndHandRecipeArgs"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  benchmark::Shutdown();
  return same ? 0 : 1;
}
