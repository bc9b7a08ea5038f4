/*
 * Turns an engine's args_map text, the recipe's parameters and the node's own values into the
 * engine's arguments and environment. parse_args_map produces the entries; map_recipe_args then
 * resolves and emits each in turn, appends the fixed arguments and scales memory fractions last.
 * recipe_args_problem goes through the same resolve and emit helpers, so a change to them alters
 * both what is checked and what is launched. It sees the arguments as they are before scaling.
 */
#include "launch/args_map.hpp"

#include "base/log.hpp"
#include "base/text/quote.hpp"
#include "base/text/utf8.hpp"
#include "workloads/engine_inputs.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <unordered_set>

namespace gpuz {

namespace {

constexpr std::string_view kArgsMapLog = "gpu_zorvane_worker::args_map";
// A flag such as "env:NAME" sends the value to the environment variable NAME instead of the
// command line.
constexpr std::string_view kEnvPrefix = "env:";
constexpr std::string_view kScaledFlags[] = {"--gpu-memory-utilization", "--mem-fraction-static"};

using Kind = launch::ArgSource::Kind;

// A parameter set to null counts as absent, so a default mapping falls back to its own value.
const json::Value* find_param(const json::Value& params, const std::string& key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

// The value an entry maps, or none when the entry is skipped.
std::optional<json::Value> resolve_value(const ArgMappingEntry& e, const ArgMappingInputs& in,
                                         const json::Value& params) {
  const auto& own = e.mapping.value;
  // A mapped value of null is treated like a missing one, for fixed and default sources alike.
  bool own_usable = own && !own->is_null();
  switch (e.mapping.source.kind) {
    case Kind::ModelHfRepo: return json::Value(std::string(in.hf_repo));
    case Kind::ModelLocalFile:
      if (!in.local_file) return std::nullopt;
      return json::Value(*in.local_file);
    case Kind::RuntimePort: return json::Value(in.host_port);
    case Kind::GpuCount:
      // One GPU is what an engine assumes without being told.
      if (in.gpu_count < 2) return std::nullopt;
      return json::Value(static_cast<std::uint64_t>(in.gpu_count));
    case Kind::RecipeParams:
      if (const json::Value* p = find_param(params, e.key)) return *p;
      return std::nullopt;
    case Kind::Fixed:
      if (own_usable) return *own;
      return std::nullopt;
    case Kind::Default:
      // The recipe's parameter wins over the mapped value. With 8 in the map, a recipe giving 16
      // yields 16, and one giving null or nothing yields 8.
      if (const json::Value* p = find_param(params, e.key)) return *p;
      if (own_usable) return *own;
      return std::nullopt;
    case Kind::Unrecognised: return std::nullopt;
  }
  return std::nullopt;
}

// What one entry with its resolved value adds to the engine's arguments or
// environment.
void emit_entry(const ArgMappingEntry& e, const json::Value& value, MappedEngineArgs& out) {
  const std::string& flag = e.mapping.flag;
  // Tested before the booleans: a variable gets the text "true" or "false", whereas on the command
  // line a boolean decides whether a flag appears.
  if (flag.starts_with(kEnvPrefix)) {
    out.env.emplace_back(flag.substr(kEnvPrefix.size()), render_arg_value(value));
  } else if (value.is_boolean() && value.get<bool>()) {
    out.args.push_back(flag);
  } else if (value.is_boolean()) {
    // False adds the negative flag if the mapping has one, and otherwise nothing at all.
    if (e.mapping.negative_flag) out.args.push_back(*e.mapping.negative_flag);
  } else {
    // Flag and value go out as two separate arguments, so a value containing spaces stays in one
    // piece.
    out.args.push_back(flag);
    out.args.push_back(render_arg_value(value));
  }
}

// Splits line by line, so that a "#" at the start of a line drops that line only; a "#" further
// along stays part of the arguments. "--a 1", "# note" and "--b" on three lines give "--a", "1"
// and "--b".
void append_fixed_args(std::string_view text, std::vector<std::string>& args) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_unicode_space(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    for (auto& word : split_unicode_space(line)) args.push_back(std::move(word));
  }
}

bool is_scaled_flag(std::string_view s) {
  for (auto f : kScaledFlags)
    if (s == f) return true;
  return false;
}

// Handles both spellings, "--flag=0.9" in one argument and "--flag" followed by "0.9". A value
// that scale_memory_fraction turns down is left as it was.
void scale_memory_fractions(std::vector<std::string>& args, double factor) {
  std::size_t i = 0;
  while (i < args.size()) {
    std::string& a = args[i];
    std::size_t eq = a.find('=');
    if (eq != std::string::npos && eq > 0 && is_scaled_flag(std::string_view(a).substr(0, eq))) {
      if (auto scaled = scale_memory_fraction(std::string_view(a).substr(eq + 1), factor)) {
        a = a.substr(0, eq + 1) + *scaled;
      }
      i += 1;
    } else if (is_scaled_flag(a) && i + 1 < args.size()) {
      if (auto scaled = scale_memory_fraction(args[i + 1], factor)) args[i + 1] = *scaled;
      // Steps over the value as well, so that it is never taken for a flag itself.
      i += 2;
    } else {
      i += 1;
    }
  }
}

std::string shortest_decimal(double d) {
  // fmt's default form is the shortest text that reads back as the same double, such as "0.675",
  // but it turns to an exponent for very small or large values.
  std::string s = fmt::format("{}", d);
  if (s.find_first_of("eE") == std::string::npos) return s;
  // Never an exponent: a fixed form, trailing zeros dropped.
  s = fmt::format("{:.17f}", d);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

}  // namespace

// Whatever goes wrong, from a missing map to a single unreadable entry, gives the same message and
// no partial list.
Result<std::vector<ArgMappingEntry>, std::string> parse_args_map(const launch::LaunchEngine& engine) {
  const std::string failure = fmt::format("Engine \"{}\" is missing args_map configuration.", engine.name.value_or(""));
  if (!engine.args_map) return Err{failure};
  auto parsed = json::parse_keeping_repeats(*engine.args_map);
  if (!parsed) return Err{failure};
  json::Node root(*parsed);
  // A parameter mapped twice would say two things of one flag: refused like any
  // other unusable map.
  if (!json::read_object(root)) return Err{failure};
  std::vector<ArgMappingEntry> entries;
  // get_ref throws when the value is not an object, so read_object must have accepted it first.
  for (const auto& [key, value] : parsed->get_ref<const json::Value::object_t&>()) {
    auto mapping = launch::read_arg_mapping(root.child(value));
    if (!mapping) return Err{failure};
    entries.push_back(ArgMappingEntry{key, std::move(mapping).value()});
  }
  return entries;
}

std::string render_arg_value(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null: return "null";
    case json::Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::Value::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::Value::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    // The JSON text of a float keeps its fraction, so 1.0 comes out as "1.0".
    case json::Value::value_t::number_float: return v.dump();
    case json::Value::value_t::string: return v.get<std::string>();
    // Elements are joined by commas without brackets, and nested arrays flatten: [1, [2, 3]] gives
    // "1,2,3". An empty array gives an empty string.
    case json::Value::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        out += render_arg_value(e);
      }
      return out;
    }
    default: return "[object Object]";
  }
}

// None means the text is not a fraction to scale, "auto" or "90" for instance. "0.9" with a factor
// of 0.75 gives "0.675", rounded to three decimals.
std::optional<std::string> scale_memory_fraction(std::string_view text, double factor) {
  std::string_view digits = text;
  // A leading "+" reads as a decimal number does elsewhere; a second sign does not.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The whole text must be the number; "0.9x" stops early and is refused.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars also reads "nan", which would slip through both comparisons, so finiteness is
  // tested separately.
  if (!std::isfinite(v) || v <= 0 || v > 1) return std::nullopt;
  double scaled = std::round(v * factor * 1000.0) / 1000.0;
  return shortest_decimal(scaled);
}

// Entries without a value are skipped, and the rest keep the order of in.entries. The input is
// assumed to be checked already: nothing here refuses an argument.
MappedEngineArgs map_recipe_args(const ArgMappingInputs& in) {
  static const json::Value kNoParams = json::Value::object();
  const json::Value& params = in.recipe_params ? *in.recipe_params : kNoParams;
  MappedEngineArgs out;
  for (const auto& e : in.entries) {
    if (auto value = resolve_value(e, in, params)) emit_entry(e, *value, out);
  }

  if (params.is_object()) {
    std::unordered_set<std::string_view> mapped;
    for (const auto& e : in.entries) mapped.insert(e.key);
    std::vector<std::string> unused;
    for (const auto& [key, value] : params.items()) {
      // Left-over parameters are only logged and do not stop the mapping; null ones count as not
      // given.
      if (!value.is_null() && !mapped.contains(key)) unused.push_back(key);
    }
    if (!unused.empty()) {
      log::warn(kArgsMapLog, "recipe params without an args_map entry were not emitted", {{"params", std::move(unused)}});
    }
  }

  // Has to come before the scaling, so that a memory fraction written among the fixed arguments is
  // reduced too.
  if (in.fixed_args) append_fixed_args(*in.fixed_args, out.args);

  if (in.vram) {
    const double physical = in.vram->physical_per_gpu_gb;
    const double reserved = in.vram->reserved_per_gpu_gb;
    // These bounds keep the factor between 0 and 1. With 24 GB physical and 6 GB reserved it is 18
    // / 24 = 0.75; when any of them fails, the fractions stay as written.
    if (std::isfinite(reserved) && reserved > 0 && std::isfinite(physical) && physical > 0 && reserved < physical) {
      scale_memory_fractions(out.args, (physical - reserved) / physical);
    }
  }
  return out;
}

// Gives the first problem found, mapped entries before fixed arguments, or none when all pass. An
// entry that resolves to nothing cannot cause one.
std::optional<std::string> recipe_args_problem(const ArgMappingInputs& in) {
  static const json::Value kNoParams = json::Value::object();
  const json::Value& params = in.recipe_params ? *in.recipe_params : kNoParams;
  for (const auto& e : in.entries) {
    auto value = resolve_value(e, in, params);
    if (!value) continue;
    // Exactly what the mapping would emit for this entry, checked as it would reach the engine.
    MappedEngineArgs emitted;
    emit_entry(e, *value, emitted);
    const std::string what = fmt::format("recipe parameter {}", quoted_literal(e.key));
    for (const auto& arg : emitted.args) {
      if (auto problem = workloads::engine_argument_problem(what, arg)) return problem;
    }
    for (const auto& [name, text] : emitted.env) {
      if (auto problem = workloads::engine_variable_problem(what, name, text)) return problem;
    }
  }
  if (in.fixed_args) {
    // Split by the same helper as in the mapping, so comment lines are not checked and each word
    // is judged on its own.
    std::vector<std::string> words;
    append_fixed_args(*in.fixed_args, words);
    for (const auto& word : words) {
      if (auto problem = workloads::engine_argument_problem("fixedArgs", word)) return problem;
    }
  }
  return std::nullopt;
}

}  // namespace gpuz
