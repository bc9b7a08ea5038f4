/*
 * Checks how an engine's args_map text and a recipe's parameters become command-line arguments and
 * environment variables, and how memory fractions among them are scaled. A Recipe holds the JSON
 * text of a case; map_with has entries_of parse the map, adds a repository and a port, and hands
 * the lot to map_recipe_args, whose args and env are then compared. Parsing, value rendering and
 * fraction scaling are also tested directly, without that path.
 */
#include "launch/args_map.hpp"

#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace gpuz;
using json::Value;
using Env = std::vector<std::pair<std::string, std::string>>;
using Args = std::vector<std::string>;

namespace {

// Matched both where the warning is expected and where it must be absent. If the logged wording
// changed, the absence checks would still pass, and the rows that expect one warning would fail.
constexpr const char* kUnusedWarning = "recipe params without an args_map entry were not emitted";

// Uses EXPECT because a fatal ASSERT cannot stand in a function that returns a value. A map that
// fails to parse is reported and gives an empty vector, so the calling test goes on.
std::vector<ArgMappingEntry> entries_of(const std::string& args_map) {
  launch::LaunchEngine engine;
  engine.name = "vllm";
  engine.args_map = args_map;
  auto r = parse_args_map(engine);
  EXPECT_TRUE(r) << args_map;
  return r ? std::move(r).value() : std::vector<ArgMappingEntry>{};
}

// The tables fill this aggregate by position, as in {args_map, params, 1, "/models/m.gguf"}, so
// moving or inserting a field changes what those rows mean. The defaults yield no arguments.
struct Recipe {
  std::string args_map = "{}";
  std::string params = "{}";
  std::size_t gpu_count = 1;
  std::optional<std::string> local_file;
  std::optional<std::string> fixed_args;
  std::optional<launch::VramClass> vram;
};

// The inputs hold a pointer to params, so that local has to stay alive until map_recipe_args
// returns. The params text of a row must be valid JSON, since its parse result is dereferenced
// directly.
MappedEngineArgs map_with(const Recipe& r) {
  auto entries = entries_of(r.args_map);
  Value params = *json::parse(r.params);
  ArgMappingInputs in;
  in.entries = entries;
  in.recipe_params = &params;
  in.hf_repo = "org/model";
  in.local_file = r.local_file;
  in.host_port = 18080;
  in.gpu_count = r.gpu_count;
  in.fixed_args = r.fixed_args;
  in.vram = r.vram;
  return map_recipe_args(in);
}

}  // namespace

// One bad entry refuses the whole map: a missing flag, a source that is not a string or a repeated
// key gives the same error as absent or malformed text.
TEST(ParseArgsMap, AnythingButAnObjectOfMappingsIsMissingConfiguration) {
  const std::string missing = "Engine \"vllm\" is missing args_map configuration.";
  // An empty object is valid and has 0 entries, unlike an empty string. The last row mixes the
  // object and array forms and expects z a m, the order in the text, where sorting would give a m
  // z. Its unknown source, Other, passes parsing.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, missing},
      {"", missing},
      {"{", missing},
      {"[]", missing},
      {"\"{}\"", missing},
      {R"({"a":{"flag":"--a","source":"fixed"},"b":{"source":"fixed"}})", missing},
      {R"({"a":{"flag":"--a","source":{"fixed":1}}})", missing},
      {R"({"a":{"flag":"--a","source":"fixed"},"a":{"flag":"--b","source":"fixed"}})", missing},
      {"{}", "0 entries"},
      {R"({"z":{"flag":"--z","source":"fixed"},"a":["--a","gpu.count"],"m":{"flag":"--m","source":"Other"}})",
       "3 entries: z a m"},
  };
  for (const auto& [text, outcome] : cases) {
    launch::LaunchEngine engine;
    engine.name = "vllm";
    engine.args_map = text;
    auto r = parse_args_map(engine);
    std::string got = r ? std::string() : r.error();
    if (r) {
      got = std::to_string(r->size()) + " entries";
      if (!r->empty()) got += ":";
      for (const auto& e : *r) got += " " + e.key;
    }
    EXPECT_EQ(got, outcome) << text.value_or("(absent)");
  }
  launch::LaunchEngine unnamed;
  EXPECT_EQ(parse_args_map(unnamed).error(), "Engine \"\" is missing args_map configuration.");
}

// An entry with no value to give leaves out its flag as well, so no flag is left without its
// argument. Null counts as absent.
TEST(MapRecipeArgs, EachSourceGivesItsValueOrSkipsTheEntry) {
  struct Case {
    const char* what;
    Recipe recipe;
    Args args;
    // Compared in each row, so a row that lists arguments alone also proves that no environment
    // variable was set.
    Env env = {};
  };
  // The sources differ in where they look: recipe.params ignores the entry's value, fixed ignores
  // the parameter, and default tries the parameter first, so half beats auto but a null parameter
  // gives auto. gpu.count gives nothing for 0 or 1. As a flag, true is the bare flag and false is
  // the negative flag or nothing; behind env: both are written out as text and the negative flag
  // is not used.
  const std::vector<Case> cases = {
      {"repository and port", {R"({"m":{"flag":"--model","source":"model.hfRepo"},"p":{"flag":"--port","source":"runtime.port"}})"},
       {"--model", "org/model", "--port", "18080"}},
      {"no local file known", {R"({"f":{"flag":"--gguf","source":"model.localFile"}})"}, {}},
      {"local file", {R"({"f":{"flag":"--gguf","source":"model.localFile"}})", "{}", 1, "/models/m.gguf"},
       {"--gguf", "/models/m.gguf"}},
      {"one GPU", {R"({"g":{"flag":"--tp","source":"gpu.count"}})", "{}", 1}, {}},
      {"no GPU", {R"({"g":{"flag":"--tp","source":"gpu.count"}})", "{}", 0}, {}},
      {"two GPUs", {R"({"g":{"flag":"--tp","source":"gpu.count"}})", "{}", 2}, {"--tp", "2"}},
      {"parameter", {R"({"len":{"flag":"--max-model-len","source":"recipe.params"}})", R"({"len":8192})"},
       {"--max-model-len", "8192"}},
      {"parameter null", {R"({"len":{"flag":"--max-model-len","source":"recipe.params"}})", R"({"len":null})"}, {}},
      {"parameter absent", {R"({"len":{"flag":"--max-model-len","source":"recipe.params","value":4096}})"}, {}},
      {"parameter keys are case-sensitive", {R"({"len":{"flag":"--l","source":"recipe.params"}})", R"({"Len":1})"}, {}},
      {"fixed", {R"({"d":{"flag":"--dtype","source":"fixed","value":"bfloat16"}})"}, {"--dtype", "bfloat16"}},
      {"fixed without value", {R"({"d":{"flag":"--dtype","source":"fixed","value":null}})"}, {}},
      {"fixed ignores the parameter", {R"({"d":{"flag":"--dtype","source":"fixed"}})", R"({"d":"half"})"}, {}},
      {"default from the parameter", {R"({"d":{"flag":"--dtype","source":"default","value":"auto"}})", R"({"d":"half"})"},
       {"--dtype", "half"}},
      {"default when the parameter is null", {R"({"d":{"flag":"--dtype","source":"default","value":"auto"}})", R"({"d":null})"},
       {"--dtype", "auto"}},
      {"default with neither", {R"({"d":{"flag":"--dtype","source":"default"}})"}, {}},
      {"unrecognised source", {R"({"d":{"flag":"--dtype","source":"model.HfRepo","value":"x"}})", R"({"d":"half"})"}, {}},
      {"true", {R"({"e":{"flag":"--enforce-eager","source":"recipe.params","negative_flag":"--no-e"}})", R"({"e":true})"},
       {"--enforce-eager"}},
      {"false without negative flag", {R"({"e":{"flag":"--enforce-eager","source":"recipe.params"}})", R"({"e":false})"}, {}},
      {"false with negative flag", {R"({"e":{"flag":"--enforce-eager","source":"recipe.params","negative_flag":"--no-e"}})",
                                    R"({"e":false})"},
       {"--no-e"}},
      {"env true", {R"({"o":{"flag":"env:VLLM_USE_V1","source":"recipe.params"}})", R"({"o":true})"}, {}, {{"VLLM_USE_V1", "true"}}},
      {"env false", {R"({"o":{"flag":"env:X","source":"recipe.params","negative_flag":"--no"}})", R"({"o":false})"}, {},
       {{"X", "false"}}},
      {"env from the GPU count", {R"({"g":{"flag":"env:NGPU","source":"gpu.count"}})", "{}", 4}, {}, {{"NGPU", "4"}}},
      {"env prefix is case-sensitive", {R"({"o":{"flag":"ENV:X","source":"fixed","value":1}})"}, {"ENV:X", "1"}},
      {"entry order, not parameter order",
       {R"({"b":{"flag":"--b","source":"recipe.params"},"a":{"flag":"--a","source":"recipe.params"}})", R"({"a":1,"b":2})"},
       {"--b", "2", "--a", "1"}},
  };
  for (const auto& c : cases) {
    auto out = map_with(c.recipe);
    EXPECT_EQ(out.args, c.args) << c.what;
    EXPECT_EQ(out.env, c.env) << c.what;
  }
}

// Arrays are joined with commas through their nested levels, so two empty inner arrays give a lone
// comma. Numbers keep their form: 2.0 does not shrink to 2, and 18446744073709551615, the largest
// unsigned 64-bit value, is not rounded through a double.
TEST(MapRecipeArgs, ValuesRenderAsTheEngineExpectsThem) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"null", "null"},
      {"true", "true"},
      {"false", "false"},
      {"-3", "-3"},
      {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2.0"},
      {"0.1", "0.1"},
      {"1.5e300", "1.5e+300"},
      {R"("a b\"c")", "a b\"c"},
      {R"(["a",1,[true,null]])", "a,1,true,null"},
      {"[]", ""},
      {"[[],[]]", ","},
      {R"({"k":1})", "[object Object]"},
      {"{}", "[object Object]"},
      {R"([{"k":1},2.5])", "[object Object],2.5"},
  };
  for (const auto& [text, rendered] : cases) EXPECT_EQ(render_arg_value(*json::parse(text)), rendered) << text;
}

// Fixed text is split at runs of blanks and at line ends, carriage return included. A line whose
// first visible character is # is dropped, but a # further along is an ordinary argument, so the
// last line gives --a, b, c, # and d.
TEST(MapRecipeArgs, FixedLinesFollowTheMappedArguments) {
  Recipe r;
  r.args_map = R"({"m":{"flag":"--model","source":"model.hfRepo"}})";
  r.fixed_args = "  --trust-remote-code   --seed\n# --not this\n\n--a  b\t\tc # d\r\n";
  auto out = map_with(r);
  EXPECT_EQ(out.args, (Args{"--model", "org/model", "--trust-remote-code", "--seed", "--a", "b", "c", "#", "d"}));
  r.fixed_args = "";
  EXPECT_EQ(map_with(r).args, (Args{"--model", "org/model"}));
  r.fixed_args = "\n \n\t# only comments\n";
  EXPECT_EQ(map_with(r).args, (Args{"--model", "org/model"}));
}

TEST(MapRecipeArgs, MemoryFractionsAreScaledToTheUnreservedShare) {
  const launch::VramClass eighty{80, 8};  // factor 0.9
  struct Case {
    const char* what;
    std::string fixed;
    std::optional<launch::VramClass> vram;
    Args args;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The text is split at blanks before scaling, so "= 0.9" leaves an empty value after the equals
  // sign and a separate 0.9 that belongs to no flag. 1.0 still counts as a fraction, while 1.01
  // and 0 are left as they are. With 8 of 8 reserved the share would be 0, and the argument stays
  // unchanged.
  const std::vector<Case> cases = {
      {"equals form", "--gpu-memory-utilization=0.9", eighty, {"--gpu-memory-utilization=0.81"}},
      {"next argument", "--mem-fraction-static 0.85", eighty, {"--mem-fraction-static", "0.765"}},
      {"not a number", "--gpu-memory-utilization high", eighty, {"--gpu-memory-utilization", "high"}},
      {"above one", "--gpu-memory-utilization 1.5", eighty, {"--gpu-memory-utilization", "1.5"}},
      {"above one, equals form", "--mem-fraction-static=1.01", eighty, {"--mem-fraction-static=1.01"}},
      {"exactly one", "--gpu-memory-utilization 1.0", eighty, {"--gpu-memory-utilization", "0.9"}},
      {"zero", "--gpu-memory-utilization 0", eighty, {"--gpu-memory-utilization", "0"}},
      {"blank around", "--gpu-memory-utilization= 0.9", eighty, {"--gpu-memory-utilization=", "0.9"}},
      {"last argument", "--x 1 --gpu-memory-utilization", eighty, {"--x", "1", "--gpu-memory-utilization"}},
      {"both flags", "--gpu-memory-utilization 0.5 --mem-fraction-static=0.5", eighty,
       {"--gpu-memory-utilization", "0.45", "--mem-fraction-static=0.45"}},
      // The value after a flag is consumed even when it is not a number, so a flag
      // in that place is not read as a flag.
      {"flag as value", "--gpu-memory-utilization --mem-fraction-static 0.5", eighty,
       {"--gpu-memory-utilization", "--mem-fraction-static", "0.5"}},
      {"other flag", "--gpu-memory-utilization-x 0.9", eighty, {"--gpu-memory-utilization-x", "0.9"}},
      {"no memory class", "--gpu-memory-utilization 0.9", std::nullopt, {"--gpu-memory-utilization", "0.9"}},
      {"nothing reserved", "--gpu-memory-utilization 0.9", launch::VramClass{80, 0}, {"--gpu-memory-utilization", "0.9"}},
      {"reserved not below physical", "--gpu-memory-utilization 0.9", launch::VramClass{8, 8},
       {"--gpu-memory-utilization", "0.9"}},
      {"reserved infinite", "--gpu-memory-utilization 0.9", launch::VramClass{80, inf}, {"--gpu-memory-utilization", "0.9"}},
      {"physical not a number", "--gpu-memory-utilization 0.9", launch::VramClass{nan, 8},
       {"--gpu-memory-utilization", "0.9"}},
  };
  for (const auto& c : cases) {
    // The map stays {}, so the arguments of these rows come from the fixed text alone.
    Recipe r;
    r.fixed_args = c.fixed;
    r.vram = c.vram;
    EXPECT_EQ(map_with(r).args, c.args) << c.what;
  }
  // Mapped arguments are scaled too.
  Recipe mapped;
  // No parameter u is given, so the default source falls to its value 0.9, which comes out as
  // 0.81.
  mapped.args_map = R"({"u":{"flag":"--gpu-memory-utilization","source":"default","value":0.9}})";
  mapped.vram = eighty;
  EXPECT_EQ(map_with(mapped).args, (Args{"--gpu-memory-utilization", "0.81"}));
}

// The product is rounded to thousandths and trailing zeros are dropped, so 0.9 times 0.9 gives
// 0.81, not 0.810. No result means that the text as a whole was not a number above 0 and at most
// 1, which is distinct from the result "0" that 0.0004 rounds to.
TEST(MapRecipeArgs, ScaleMemoryFractionReadsWholeDecimalsOnly) {
  // 0.5 and 0.125 are exact in binary, so their product 0.0625 is a true tie and really tests the
  // rounding rule.
  const std::vector<std::tuple<std::string, double, std::optional<std::string>>> cases = {
      {"0.9", 0.95, "0.855"},
      {"0.9", 0.9, "0.81"},
      {"1", 1.0, "1"},
      {"0.0004", 1.0, "0"},
      {"0.5", 0.125, "0.063"},  // 62.5 thousandths: halves go away from zero
      {"5e-1", 0.5, "0.25"},
      {"1.01", 0.5, std::nullopt},
      {"0", 0.5, std::nullopt},
      {"-0.5", 0.5, std::nullopt},
      {"0.5 ", 0.5, std::nullopt},
      {" 0.5", 0.5, std::nullopt},
      {"0.5x", 0.5, std::nullopt},
      {"", 0.5, std::nullopt},
      {"nan", 0.5, std::nullopt},
      {"inf", 0.5, std::nullopt},
  };
  for (const auto& [text, factor, result] : cases) EXPECT_EQ(scale_memory_fraction(text, factor), result) << text;
}

// The warning lists keys, not values. Of z, a, n and m, the null n is passed over, while m counts
// as present although its array is empty.
TEST(MapRecipeArgs, ParametersWithoutAnEntryAreReportedByKey) {
  struct Case {
    const char* what;
    Recipe recipe;
    std::string logged;  // the params field, or "" for no warning
  };
  const std::vector<Case> cases = {
      {"one unmapped", {R"({"len":{"flag":"--l","source":"recipe.params"}})", R"({"len":1,"max_num_seqs":8})"},
       R"(params=["max_num_seqs"])"},
      {"in parameter order", {"{}", R"({"z":1,"a":"x","n":null,"m":[]})"}, R"(params=["z","a","m"])"},
      {"null is absent", {"{}", R"({"n":null})"}, ""},
      // An entry of the same key covers its parameter, whatever its source and
      // whether or not it emitted anything.
      {"covered by an unrecognised source", {R"({"d":{"flag":"--d","source":"nowhere"}})", R"({"d":"x"})"}, ""},
      {"covered by a fixed entry", {R"({"d":{"flag":"--d","source":"fixed"}})", R"({"d":"x"})"}, ""},
  };
  for (const auto& c : cases) {
    // A new capture per row, made before the mapping runs, keeps one row's warning out of the next
    // row's count.
    test::LogCapture logs;
    auto out = map_with(c.recipe);
    if (c.logged.empty()) {
      // Searches for the message alone, without level or keys, so the warning fails the row
      // whatever parameters it names.
      EXPECT_EQ(logs.count({kUnusedWarning}), 0u) << c.what << "\n" << logs.text();
    } else {
      EXPECT_EQ(logs.count({"WARN", kUnusedWarning, c.logged}), 1u) << c.what << "\n" << logs.text();
    }
  }
  // An unmapped parameter reaches the engine in no form.
  test::LogCapture logs;
  EXPECT_TRUE(map_with({"{}", R"({"max_num_seqs":8})"}).args.empty());
}
