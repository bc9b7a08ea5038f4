// From a launch recipe to an engine command line: the engine's argument map says
// which recipe parameter or runtime fact becomes which flag; the recipe adds fixed
// argument lines; the GPU memory class scales the engines' memory-fraction flags so
// that the reserved part of every GPU stays free. The recipe launch maps once per
// host-port attempt, since the host port is one of the values mapped.
#pragma once

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "launch/recipe.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpuz {

// One member of the argument map: the recipe parameter name it is keyed by, and
// its mapping. The map's entries keep the member order of its JSON text.
struct ArgMappingEntry {
  std::string key;
  launch::ArgMapping mapping;
};

// The engine's `argsMap` text read into entries. An absent map, a text that is not
// a JSON object, a member that is no `ArgMapping`, or a parameter mapped twice
// fails with "Engine \"{name}\" is missing args_map configuration." (the name
// empty when the engine has none). {} gives no entries.
Result<std::vector<ArgMappingEntry>, std::string> parse_args_map(const launch::LaunchEngine& engine);

// What one mapping run reads.
struct ArgMappingInputs {
  std::span<const ArgMappingEntry> entries;
  const json::Value* recipe_params = nullptr;  // a JSON object; none counts as {}
  std::string_view hf_repo;
  std::optional<std::string> local_file;  // the model's local file, when known
  std::uint16_t host_port = 0;
  std::size_t gpu_count = 0;
  std::optional<std::string> fixed_args;
  std::optional<launch::VramClass> vram;
};

struct MappedEngineArgs {
  std::vector<std::string> args;                            // one engine argument each, no quoting
  std::vector<std::pair<std::string, std::string>> env;     // from "env:" mappings, in entry order
};

// Mapped arguments in entry order, then the fixed argument words, then the memory
// fractions scaled in place. Never fails: a value that cannot be mapped skips its
// entry. Recipe parameters that no entry names are logged ("recipe params without
// an args_map entry were not emitted", field `params`) and reach the engine in no
// form.
MappedEngineArgs map_recipe_args(const ArgMappingInputs& in);

// Why the arguments and variables the mapping of `in` emits could not reach the
// engine as named, naming the recipe parameter (or "fixedArgs"): an argument or a
// variable holding a NUL, a variable name that is empty or holds "=". Nothing when
// every one can. The launch asks this before it stages or starts anything, and
// refuses the recipe with the answer.
std::optional<std::string> recipe_args_problem(const ArgMappingInputs& in);

// A value as one engine argument: null "null", booleans "true"/"false", integers
// in decimal, floats as the JSON writer writes them (2.0 gives "2.0"), strings as
// they are, arrays as their elements' texts joined by ",", objects "[object Object]".
std::string render_arg_value(const json::Value& v);

// A memory fraction in (0, 1] scaled by `factor`, rounded half away from zero to
// thousandths, in its shortest form without exponent ("0.855", "1", "0"); none
// when the text is not wholly such a number.
std::optional<std::string> scale_memory_fraction(std::string_view text, double factor);

}  // namespace gpuz
