// What a benchmark run takes from outside: the controller's run, cancel and
// session-cancel payloads (with the engine's failure rules, compiled and matched
// against an engine log), and the event lines the harness writes. Input: payload,
// engine log, harness output, NUL separated. A payload read holds what it says in
// every field: a run's benchmark and result ids decide which run a cancel ends.
#include "base/json_record.hpp"
#include "base/text/utf8.hpp"
#include "benchmark/payloads.hpp"
#include "benchmark/run/outcome.hpp"
#include "launch/failure_classifier.hpp"

#include "../fuzz_input.hpp"
#include "../json_oracle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <re2/re2.h>

namespace bm = gpuz::benchmark;
namespace json = gpuz::json;

namespace {

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xc0) != 0x80;
  return n;
}

namespace oracle = gpuz::fuzz;
namespace launch = gpuz::launch;
using oracle::or_null;
using oracle::Tree;

// A value passed on as given, with a repeated key folded as the input's tree folds it.
Tree raw(const std::optional<json::Value>& v) { return v ? oracle::last_wins(*v) : Tree(nullptr); }

// The records under the keys of the payload, read straight from their fields.
Tree seen(const bm::BenchRun& r) {
  Tree corpus = nullptr;
  if (r.corpus) corpus = Tree{{"sha256", r.corpus->sha256}, {"size", or_null(r.corpus->size)}};
  return Tree{{"benchmarkId", r.benchmark_id},
              {"resultId", r.result_id},
              {"loadProfile", r.load_profile},
              {"pruning", raw(r.pruning)},
              {"corpus", corpus}};
}

Tree seen(const launch::FailurePattern& p) {
  return Tree{{"id", p.id},
              {"failure_class", std::string(launch::failure_class_name(p.failure_class))},
              {"pattern", p.pattern}};
}

Tree seen(const launch::EnginePolicyAction& a) {
  const auto& order = std::get<launch::CudaDeviceOrderAction>(a);
  Tree runtimes = Tree::array();
  for (auto r : order.runtimes) runtimes.push_back(std::string(launch::engine_runtime_kind_name(r)));
  return Tree{{"type", "cuda_device_order"},
              {"value", "pci_bus_id"},
              {"engine_families", order.engine_families},
              {"runtimes", runtimes}};
}

template <class T>
Tree seen_list(const std::vector<T>& list) {
  Tree out = Tree::array();
  for (const auto& e : list) out.push_back(seen(e));
  return out;
}

Tree seen(const bm::EnginePayload& e) {
  return Tree{{"name", or_null(e.name)},
              {"dockerImage", e.docker_image},
              {"argsMap", or_null(e.args_map)},
              {"processCommand", or_null(e.process_command)},
              {"healthCheck", or_null(e.health_check)},
              {"failurePatterns", seen_list(e.failure_patterns)},
              {"source", raw(e.source)}};
}

Tree seen(const bm::RunBenchmarkPayload& p) {
  Tree model = oracle::last_wins(p.model.extra);
  model["hfRepo"] = p.model.hf_repo;
  return Tree{{"runs", seen_list(p.runs)},
              {"recipeId", p.recipe_id},
              {"engine", seen(p.engine)},
              {"model", model},
              {"recipeParams", oracle::last_wins(p.recipe_params)},
              {"fixedArgs", or_null(p.fixed_args)},
              {"maxParallelRequests", p.max_parallel_requests},
              {"gpuIds", or_null(p.gpu_ids)},
              {"engineActions", seen_list(p.engine_actions)},
              {"objective", or_null(p.objective)},
              {"vram", raw(p.vram)},
              {"hfToken", or_null(p.hf_token)}};
}

// A name of a union of names, given as itself or as the one key of an object.
Tree unit_name(const Tree& v) { return v.is_object() && v.size() == 1 ? Tree(v.begin().key()) : v; }

const oracle::Shape& run_shape() {
  using oracle::defaulted_member;
  using oracle::optional_member;
  static const auto shape = [] {
    const auto unit = oracle::value_shape(unit_name);
    const auto corpus = oracle::record_shape({"sha256", optional_member("size")});
    const auto run = oracle::record_shape({"benchmarkId", "resultId", "loadProfile", optional_member("pruning"),
                                           optional_member("corpus", corpus.or_null())});
    const auto pattern = oracle::record_shape({"id", {"failure_class", unit}, "pattern"});
    const auto action = oracle::variants_shape(
        "type", {{"cuda_device_order",
                  oracle::record_shape({{"value", unit}, "engine_families", {"runtimes", oracle::list_shape(unit)}})}});
    const auto engine = oracle::record_shape(
        {optional_member("name"), "dockerImage", optional_member("argsMap"), optional_member("processCommand"),
         optional_member("healthCheck"),
         defaulted_member("failurePatterns", Tree::array(), oracle::list_shape(pattern)), optional_member("source")});
    return oracle::record_shape({{"runs", oracle::list_shape(run)},
                                 "recipeId",
                                 {"engine", engine},
                                 {"model", oracle::map_shape()},
                                 defaulted_member("recipeParams", Tree::object(), oracle::map_shape()),
                                 optional_member("fixedArgs"),
                                 defaulted_member("maxParallelRequests", bm::kDefaultMaxParallelRequests),
                                 optional_member("gpuIds"),
                                 defaulted_member("engineActions", Tree::array(), oracle::list_shape(action)),
                                 optional_member("objective"),
                                 optional_member("vram"),
                                 optional_member("hfToken")});
  }();
  return shape;
}

// Whether a payload reader takes a text.
template <class Read>
auto reads(Read read) {
  return [read](std::string_view t) {
    auto d = json::parse_document(t);
    return d && read(d->node());
  };
}

// Where `pattern` first matches in `text` as the engine's failure rules match
// (case ignored), or none: RE2 asked directly.
std::optional<std::size_t> first_match(const std::string& pattern, std::string_view text) {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  options.set_max_mem(gpuz::kFailurePatternCompiledLimit);
  const RE2 re(pattern, options);
  if (!re.ok()) return std::nullopt;
  re2::StringPiece match;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &match, 1))
    return std::nullopt;
  return match.data() ? static_cast<std::size_t>(match.data() - text.data()) : 0;
}

// What an engine's failure with this log must be classified as, by rules that all
// passed their checks: the first rule in order whose pattern matches names the
// class and itself; else a word of running out of memory ("oom", "out of memory",
// "out of gpu memory", any case, as whole words) is an out-of-memory failure of no
// rule; else nothing. With the place of the match that decided.
struct Expected {
  gpuz::launch::FailureClass failure_class;
  std::optional<std::string> rule_id;
  std::size_t at;
};

std::optional<Expected> expected_class(const std::vector<gpuz::launch::FailurePattern>& rules, std::string_view log) {
  for (const auto& rule : rules) {
    if (auto at = first_match(rule.pattern, log)) return Expected{rule.failure_class, rule.id, *at};
  }
  if (auto at = first_match(R"(\b(?:oom|out of (?:gpu )?memory)\b)", log))
    return Expected{gpuz::launch::FailureClass::Oom, std::nullopt, *at};
  return std::nullopt;
}

// A phase cut to its first 1024 characters, counted by the bytes that start one.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (++chars > count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

// Whether a value holds a number past a double's range (nlohmann reads it as
// infinite, the harness reader as null).
bool past_double(const Tree& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_array() || v.is_object()) {
    for (const auto& e : v)
      if (past_double(e)) return true;
  }
  return false;
}

// An event line held against its text as nlohmann reads it: an object whose
// "event" (the last, where given twice) is "result" is the result, whole; "phase"
// and "point" are a phase when "phase" is a text (cut to 1024 characters), a point
// with its "concurrency" when that is a whole number of 0 or more; anything else
// is passed over. Judged where the line is a JSON text once blank space is off
// its ends and a visible character stands at each end; a deeper nesting than
// the reader's 128 and figures past a double are left to the checks above.
void check_event_line(std::string_view line, const std::optional<bm::HarnessEvent>& event) {
  const auto json_blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::string_view core = line;
  while (!core.empty() && json_blank(core.front())) core.remove_prefix(1);
  while (!core.empty() && json_blank(core.back())) core.remove_suffix(1);
  const auto visible = [](char c) { return c > 0x20 && c < 0x7f; };
  if (core.empty()) {
    GPUZ_FUZZ_CHECK(!event);
    return;
  }
  if (!visible(core.front()) || !visible(core.back())) return;
  std::size_t depth = 0, deepest = 0;
  for (char c : core) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  if (deepest > 100) return;
  const auto tree = oracle::input_tree(core);
  if (tree && past_double(*tree)) return;
  std::optional<bm::HarnessEvent> expected;
  if (tree && tree->is_object()) {
    const auto member = [&](const char* key) -> const Tree* {
      const auto it = tree->find(key);
      return it == tree->end() ? nullptr : &*it;
    };
    const Tree* name = member("event");
    const Tree* phase = member("phase");
    if (name && name->is_string()) {
      const auto& n = name->get_ref<const std::string&>();
      if (n == "result") {
        expected = bm::HarnessResult{*tree};
      } else if ((n == "phase" || n == "point") && phase && phase->is_string()) {
        bm::HarnessPhase p{first_characters(phase->get_ref<const std::string&>(), 1024), std::nullopt};
        const Tree* concurrency = member("concurrency");
        if (n == "point" && concurrency && concurrency->is_number_unsigned())
          p.concurrency = concurrency->get<std::uint64_t>();
        expected = p;
      }
    }
  }
  GPUZ_FUZZ_CHECK(event.has_value() == expected.has_value());
  if (!event) return;
  GPUZ_FUZZ_CHECK(event->index() == expected->index());
  if (const auto* result = std::get_if<bm::HarnessResult>(&*event)) {
    GPUZ_FUZZ_CHECK(result->result == std::get<bm::HarnessResult>(*expected).result);
  } else {
    const auto& got = std::get<bm::HarnessPhase>(*event);
    const auto& want = std::get<bm::HarnessPhase>(*expected);
    GPUZ_FUZZ_CHECK(got.phase == want.phase && got.concurrency == want.concurrency);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 3);
  if (auto doc = json::parse_document(parts[0])) {
    const auto input = oracle::input_tree(parts[0]);
    GPUZ_FUZZ_CHECK(input.has_value());
    if (auto cancel = bm::read_cancel_benchmark_payload(doc->node())) {
      static const auto shape = oracle::record_shape({"benchmarkId", "resultId"});
      oracle::check_read(*input, Tree{{"benchmarkId", cancel->benchmark_id}, {"resultId", cancel->result_id}}, shape);
      oracle::check_required_refused(*input, shape, reads(bm::read_cancel_benchmark_payload));
    }
    if (auto cancel = bm::read_cancel_benchmark_session_payload(doc->node())) {
      static const auto shape = oracle::record_shape({"benchmarkId"});
      oracle::check_read(*input, Tree{{"benchmarkId", cancel->benchmark_id}}, shape);
      oracle::check_required_refused(*input, shape, reads(bm::read_cancel_benchmark_session_payload));
    }
    if (auto run = bm::read_run_benchmark_payload(doc->node())) {
      oracle::check_read(*input, seen(*run), run_shape());
      oracle::check_required_refused(*input, run_shape(), reads(bm::read_run_benchmark_payload));
      const auto& rules = run->engine.failure_patterns;
      if (!gpuz::validate_failure_patterns(rules)) {
        // An engine's failure is classified by the rules the controller sent: the
        // excerpt is one line of the log, whole characters, at most 300 of them.
        const std::string_view log = parts[1];
        const auto c = gpuz::classify_failure(rules, log);
        // The rule that decides is the one the rules' order gives, and the excerpt
        // comes from the line where it matched.
        const auto expected = expected_class(rules, log);
        GPUZ_FUZZ_CHECK(c.has_value() == expected.has_value());
        if (c) {
          GPUZ_FUZZ_CHECK(c->failure_class == expected->failure_class && c->rule_id == expected->rule_id);
          GPUZ_FUZZ_CHECK(c->excerpt == gpuz::failure_excerpt(log, expected->at));
          if (gpuz::is_valid_utf8(log) && !gpuz::is_valid_utf8(c->excerpt)) std::abort();
          if (code_points(c->excerpt) > gpuz::kFailureExcerptChars) std::abort();
          if (c->excerpt.find('\n') != std::string::npos) std::abort();
        }
      }
    }
  }
  std::string_view lines = parts[2];
  for (int i = 0; i < 10000 && !lines.empty(); ++i) {
    const auto end = lines.find('\n');
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 1);
    auto event = bm::parse_harness_event_line(line);
    check_event_line(line, event);
    if (!event) continue;
    // A line that is read is UTF-8, and its result is written out again as is.
    if (!gpuz::is_valid_utf8(line)) std::abort();
    if (auto* result = std::get_if<bm::HarnessResult>(&*event))
      if (!json::dump_compact(result->result)) std::abort();
  }
  return 0;
}
