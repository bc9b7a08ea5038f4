/*
 * Checks the readers that turn launch payloads and the records inside them into typed values,
 * mostly with tables that pair a JSON text with "ok" or the exact refusal. A text is parsed with
 * its repeated keys kept, wrapped in a Node and given to one reader, whose result is reduced to a
 * single string for comparison. Where the values themselves matter, the payload is read whole and
 * its members are compared. Records may come as objects or as arrays by position, and both forms
 * are tested. The tests share constants but no changing state, so their order does not matter.
 */
#include "launch/recipe.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::launch;
using json::Node;
using json::Value;

namespace {

constexpr const char* kModel = R"({"hfRepo":"org/m","source":"hub","downloadable":true})";
constexpr const char* kEngine = R"({"dockerImage":"vllm/vllm:1"})";

// A payload with the four required members, the given members (a JSON object's
// text) put in or over them, in the order given, and the engine replaced when asked.
std::string payload(const std::string& members = "{}", const std::string& engine = kEngine) {
  // The engine and model are pasted in as text, so both must be valid JSON: the parse result is
  // used without a check.
  Value p = *json::parse(std::string(R"({"name":"w","gpuIds":[0],"engine":)") + engine + R"(,"model":)" + kModel + "}");
  const Value more = *json::parse(members);
  // Assigning by key replaces a member that is present and adds one that is not, so a case can
  // override gpuIds or bring in vram by the same route. The members pass through the plain parse,
  // which is why the case with a repeated key is written out by hand.
  for (const auto& [k, v] : more.items()) p[k] = v;
  return p.dump();
}

// Read as the payload of a command: parsed keeping repeated keys, without places.
template <class F>
std::string outcome(const std::string& text, F read) {
  // Keeping repeated keys lets the reader see both of them and refuse the text;
  // "recipeParams":{"a":1,"a":2} must end in "duplicate field `a`".
  auto v = json::parse_keeping_repeats(text);
  // The prefix keeps a slip in a test's own JSON apart from a refusal by the reader.
  if (!v) return "not JSON: " + v.error().message;
  auto r = read(Node(*v));
  return r ? std::string("ok") : r.error().message;
}

std::string recipe_outcome(const std::string& text) { return outcome(text, read_launch_recipe_payload); }

// Reads a payload that is expected to be good. The ASSERT macros cannot be used in a function that
// returns a value, so a refusal is recorded as a failure and an empty payload is returned, letting
// the caller's checks go on.
LaunchRecipePayload read_ok(const std::string& text) {
  auto v = json::parse_keeping_repeats(text);
  EXPECT_TRUE(v) << text;
  auto r = read_launch_recipe_payload(Node(*v));
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message);
  return r ? std::move(r).value() : LaunchRecipePayload{};
}

}  // namespace

TEST(LaunchRecipePayloadReader, TheFourRequiredMembersMakeACompletePayload) {
  auto p = read_ok(payload());
  EXPECT_EQ(p.name, "w");
  EXPECT_EQ(p.gpu_ids, (std::vector<std::int64_t>{0}));
  EXPECT_EQ(p.engine.docker_image, "vllm/vllm:1");
  // Members left out of the text come back as empty optionals or empty lists, so a caller can tell
  // an absent engine name from an empty one.
  EXPECT_FALSE(p.engine.name);
  EXPECT_FALSE(p.engine.args_map);
  EXPECT_TRUE(p.engine.failure_patterns.empty());
  EXPECT_FALSE(p.engine.source);
  // The default for the parameters is an empty object and not null, so code that walks over them
  // needs no special case.
  EXPECT_TRUE(p.recipe_params.is_object());
  EXPECT_TRUE(p.recipe_params.empty());
  EXPECT_FALSE(p.fixed_args);
  EXPECT_TRUE(p.engine_actions.empty());
  EXPECT_FALSE(p.vram);
  EXPECT_FALSE(p.hf_token);
  EXPECT_FALSE(p.source_plan);

  // Nullable members given null are none; parameters keep their payload order.
  auto q = read_ok(payload(R"({"fixedArgs":null,"vram":null,"hfToken":null,"sourcePlan":null,)"
                           R"("recipeParams":{"z":1,"a":null,"m":[1,2]},"gpuIds":[-1,9223372036854775807]})"));
  EXPECT_FALSE(q.fixed_args);
  EXPECT_FALSE(q.vram);
  // The keys are gathered by iterating, since comparing objects could hide their order: a sorted
  // container would give a, m, z here.
  std::vector<std::string> keys;
  for (auto it = q.recipe_params.begin(); it != q.recipe_params.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
  // The reader holds ids to the range of a signed 64-bit integer and no further: -1 and the
  // largest value, 9223372036854775807, both pass.
  EXPECT_EQ(q.gpu_ids, (std::vector<std::int64_t>{-1, 9223372036854775807}));

  // An engine with its members filled in. argsMap and healthCheck are strings that contain JSON;
  // this reader hands them on as text, and their contents have readers of their own, tested
  // further down.
  auto e = read_ok(payload(
      "{}", R"({"name":"vllm","dockerImage":"i","argsMap":"{}","processCommand":"vllm serve","healthCheck":"{}",)"
          R"("failurePatterns":[{"id":"a","failure_class":"oom","pattern":"x"}],)"
          R"("source":{"host":"10.0.0.2","port":8300,"grant":"g","servingNodeId":"n2"}})"));
  EXPECT_EQ(e.engine.name, "vllm");
  EXPECT_EQ(e.engine.args_map, "{}");
  EXPECT_EQ(e.engine.process_command, "vllm serve");
  ASSERT_EQ(e.engine.failure_patterns.size(), 1u);
  EXPECT_EQ(e.engine.failure_patterns[0].failure_class, FailureClass::Oom);
  EXPECT_TRUE(e.engine.source);
}

TEST(LaunchRecipePayloadReader, RefusalsCarryTheReadersTexts) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Members with a default are not thereby nullable: recipeParams, engineActions and
  // failurePatterns may be left out, yet null is refused. Numbers are judged by how they are
  // written, so 1.0 and 1e3 are floating point even though they are whole. 9223372036854775808 is
  // an integer one above the i64 maximum, hence an invalid value and not an invalid type. If
  // several required members are missing, the first in record order is named: {"gpuIds":[0]}
  // complains about name, not engine or model.
  const std::vector<Case> cases = {
      {payload(R"({"recipeParams":null})"), "invalid type: null, expected a map"},
      {payload(R"({"recipeParams":[1]})"), "invalid type: sequence, expected a map"},
      {R"({"name":"w","gpuIds":[0],"engine":{"dockerImage":"i"},"model":)" + std::string(kModel) +
           R"(,"recipeParams":{"a":1,"a":2}})",
       "duplicate field `a`"},
      {payload(R"({"engineActions":null})"), "invalid type: null, expected a sequence"},
      {payload("{}", R"({"dockerImage":"i","failurePatterns":null})"), "invalid type: null, expected a sequence"},
      {payload(R"({"gpuIds":[0,1.0]})"), "invalid type: floating point `1.0`, expected i64"},
      {payload(R"({"gpuIds":[1e3]})"), "invalid type: floating point `1000.0`, expected i64"},
      {payload(R"({"gpuIds":[9223372036854775808]})"), "invalid value: integer `9223372036854775808`, expected i64"},
      {payload(R"({"gpuIds":null})"), "invalid type: null, expected a sequence"},
      {payload("{}", R"({"name":"vllm","processCommand":"vllm serve"})"), "missing field `dockerImage`"},
      {payload("{}", R"({"dockerImage":"i","argsMap":{"p":{"flag":"--p","source":"fixed"}}})"),
       "invalid type: map, expected a string"},
      {payload("{}", R"({"dockerImage":"i","healthCheck":{"path":"/health"}})"), "invalid type: map, expected a string"},
      {payload(R"({"vram":{"physical_per_gpu_gb":80}})"), "missing field `reserved_per_gpu_gb`"},
      {payload(R"({"vram":{"physical_per_gpu_gb":"80","reserved_per_gpu_gb":8}})"),
       "invalid type: string \"80\", expected f64"},
      {payload(R"({"fixedArgs":7})"), "invalid type: integer `7`, expected a string"},
      {R"({"gpuIds":[0]})", "missing field `name`"},
      {R"({"name":"w","gpuIds":[0],"engine":{"dockerImage":"i"}})", "missing field `model`"},
      {R"("launch")", "invalid type: string \"launch\", expected struct LaunchRecipePayload"},
      // Members no record lists are skipped, whatever they hold.
      {payload(R"({"comment":{"x":[null]},"gpuz":1})", R"({"dockerImage":"i","comment":null})"), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(recipe_outcome(c.text), c.outcome) << c.text;
}

TEST(LaunchRecipePayloadReader, ArrayFormsTakeDefaultsOnlyAtTheirEnd) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The four required members by position: name, gpuIds, engine and model. The cases append the
  // optional ones or close the array straight away.
  const std::string head = std::string(R"(["w",[0,1],["e","img"],)") + kModel;
  // Positions cannot be skipped, so defaults apply to a missing tail alone. The payload has 10
  // positions: the 4 in head are enough, 3 are not, and head with 7 more makes 11, one too many.
  // The same rule holds inside: an engine of ["e"] stops before its required image, and a VRAM
  // record of [80] lacks its second number. The reported length is the count of elements found.
  const std::vector<Case> cases = {
      {head + "]", "ok"},
      {head + R"(,{"a":1},"--x",[],[80,8],"tok",null])", "ok"},
      {head + R"(,{"a":1},"--x",[],[80,8],"tok",null,1])", "invalid length 11, expected fewer elements in array"},
      {R"(["w",[0],["e","img"]])", "invalid length 3, expected struct LaunchRecipePayload with 10 elements"},
      {R"(["w",[0],["e"],)" + std::string(kModel) + "]", "invalid length 1, expected struct LaunchEngine with 7 elements"},
      {R"(["w",[0],[null,"img","{}",null,null,[["a","oom","x"]],null],)" + std::string(kModel) + "]", "ok"},
      {R"(["w",[0],[null,"img","{}",null,null,[["a","oom"]]],)" + std::string(kModel) + "]",
       "invalid length 2, expected struct FailurePattern with 3 elements"},
      {head + R"(,{},null,[],[80]])", "invalid length 1, expected struct VramClass with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(recipe_outcome(c.text), c.outcome) << c.text;

  // Eight of the ten positions are given, so the token and the source plan take their defaults.
  auto p = read_ok(head + R"(,{"a":1},"--x",[["cuda_device_order","pci_bus_id",["vllm"],["process"]]],[80,8]])");
  EXPECT_EQ(p.engine.name, "e");
  EXPECT_EQ(p.gpu_ids, (std::vector<std::int64_t>{0, 1}));
  EXPECT_EQ(p.fixed_args, "--x");
  ASSERT_EQ(p.engine_actions.size(), 1u);
  // In array form the action's tag comes first, followed by the value, the engine families and the
  // runtimes. std::get throws if the reader chose another kind of action.
  EXPECT_EQ(std::get<CudaDeviceOrderAction>(p.engine_actions[0]).runtimes,
            (std::vector<EngineRuntimeKind>{EngineRuntimeKind::Process}));
  ASSERT_TRUE(p.vram);
  // By position the physical size comes before the reserved one; swapping them would still read
  // without an error, so the numbers are checked.
  EXPECT_EQ(p.vram->physical_per_gpu_gb, 80.0);
  EXPECT_EQ(p.vram->reserved_per_gpu_gb, 8.0);
  EXPECT_FALSE(p.hf_token);
}

TEST(LaunchRecipeRecords, RuleRecordsInsideTheirTexts) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // The port must fit 16 bits, whose maximum is 65535, so 70000 is refused as a value. A null port
  // counts as absent and an extra key is passed over. In array form the port may be left off since
  // it is last, while the port source may not.
  const std::vector<Case> health = {
      {R"({"path":"/health","port_source":"runtime.port"})", "ok"},
      {R"({"path":"/health","port_source":"runtime.port","port":null,"extra":1})", "ok"},
      {R"({"path":"/health","port_source":"x","port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"path":"/health"})", "missing field `port_source`"},
      {R"(["/health"])", "invalid length 1, expected struct HealthCheckConfig with 3 elements"},
      {R"(["/health","fixed"])", "ok"},
  };
  for (const auto& c : health) EXPECT_EQ(outcome(c.text, read_health_check_config), c.outcome) << c.text;

  // A source is either a bare name or a map with one key whose value is null, so {"fixed":1} and
  // the empty map are refused, each with its own text. The value member takes nested JSON of mixed
  // types. In array form, flag and source are enough, and the two members after them fall back to
  // their defaults.
  const std::vector<Case> mapping = {
      {R"({"flag":"--tp","source":"gpu.count"})", "ok"},
      {R"({"flag":"--x","source":{"fixed":null},"value":[1,{"a":null}],"negative_flag":"--no-x"})", "ok"},
      {R"({"flag":"--x","source":{"fixed":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"flag":"--x","source":{}})", "invalid value: map, expected map with a single key"},
      {R"({"flag":"--x","source":true})", "invalid type: boolean `true`, expected string or map"},
      {R"({"source":"fixed"})", "missing field `flag`"},
      {R"({"flag":"--x","source":null})", "invalid type: null, expected string or map"},
      {R"(["--x"])", "invalid length 1, expected struct ArgMapping with 4 elements"},
      {R"(["--x","fixed"])", "ok"},
  };
  for (const auto& c : mapping) EXPECT_EQ(outcome(c.text, read_arg_mapping), c.outcome) << c.text;

  // A source outside the list is kept, with its name, as unrecognised.
  Value v = *json::parse(R"({"flag":"--m","source":"model.HfRepo","value":null})");
  auto m = read_arg_mapping(Node(v));
  ASSERT_TRUE(m);
  // Differs from the known "model.hfRepo" by one capital. The reader accepts it and keeps the
  // spelling, so a later step can still name the source it does not know.
  EXPECT_EQ(m->source.kind, ArgSource::Kind::Unrecognised);
  EXPECT_EQ(m->source.name, "model.HfRepo");
  // A null value reads the same as one left out.
  EXPECT_FALSE(m->value);
  // The full list of recognised names, with the empty string added to show that it is kept as
  // unrecognised and not refused.
  const std::vector<std::pair<std::string, ArgSource::Kind>> sources = {
      {"model.hfRepo", ArgSource::Kind::ModelHfRepo}, {"model.localFile", ArgSource::Kind::ModelLocalFile},
      {"runtime.port", ArgSource::Kind::RuntimePort}, {"gpu.count", ArgSource::Kind::GpuCount},
      {"recipe.params", ArgSource::Kind::RecipeParams}, {"fixed", ArgSource::Kind::Fixed},
      {"default", ArgSource::Kind::Default},          {"", ArgSource::Kind::Unrecognised},
  };
  for (const auto& [name, kind] : sources) {
    auto s = read_arg_source(Node(Value(name)));
    ASSERT_TRUE(s) << name;
    EXPECT_EQ(s->kind, kind) << name;
  }
}

TEST(LaunchRecipeRecords, FailureClassesByNameInBothForms) {
  // The tail shared by the refusals of an unknown name. It lists the names in order, so adding a
  // failure class means extending this text too.
  const std::string all =
      "expected one of `oom`, `engine_arg`, `unsupported_quant`, `model_load`, `image_pull`, `driver_mismatch`, "
      "`boot_timeout`, `preflight`, `runtime_timeout`, `no_progress`, `unknown`";
  struct Case {
    std::string failure_class;
    std::string outcome;
  };
  // A class may be written as a name or as a map from that name to null. Names are matched with
  // their letter case, and a map with two keys is refused even when both are known.
  const std::vector<Case> cases = {
      {R"("oom")", "oom"},
      {R"({"oom":null})", "oom"},
      {R"({"no_progress":null})", "no_progress"},
      {R"({"oom":1})", "invalid type: integer `1`, expected unit"},
      // Outside a policy action the unit value is null only.
      {R"({"oom":{}})", "invalid type: map, expected unit"},
      {R"({"oom":null,"engine_arg":null})", "invalid value: map, expected map with a single key"},
      {R"("OOM")", "unknown variant `OOM`, " + all},
      {R"({"Oom":null})", "unknown variant `Oom`, " + all},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    std::string text = R"({"id":"r1","pattern":"x","failure_class":)" + c.failure_class + "}";
    Value v = *json::parse_keeping_repeats(text);
    auto r = read_failure_pattern(Node(v));
    // On success the class is turned back into its name, so a row also proves that the right class
    // was chosen and not just that something was accepted.
    EXPECT_EQ(r ? std::string(failure_class_name(r->failure_class)) : r.error().message, c.outcome) << text;
  }
  // Every name reads back as the class of its position.
  for (int i = 0; i <= static_cast<int>(FailureClass::Unknown); ++i) {
    // The loop counts from 0 up to Unknown, which relies on the enumerators being consecutive with
    // Unknown last; a class placed after it would go untested.
    auto c = static_cast<FailureClass>(i);
    auto r = read_failure_class(Node(Value(std::string(failure_class_name(c)))));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c);
  }
  // The reader takes any id and pattern text: validation judges them.
  EXPECT_EQ(outcome(R"({"id":"","failure_class":"oom","pattern":""})", read_failure_pattern), "ok");
  // A missing pattern is still refused, unlike the empty one above: presence is the reader's
  // concern, content is not.
  EXPECT_EQ(outcome(R"({"id":"a","failure_class":"oom"})", read_failure_pattern), "missing field `pattern`");
}

TEST(LaunchRecipeRecords, CudaDeviceOrderActionRefusesKeysItDoesNotList) {
  struct Case {
    std::string text;
    std::string outcome;
  };
  // Unlike the payload records, this action refuses keys it does not list. The type may stand
  // anywhere in the object, as the second row shows, and is judged first: with "value":"bad" and
  // "type":5 the complaint is about the type. Here a unit value may be null or an empty map, but
  // not 1. In array form the tag is not counted, so ["cuda_device_order","pci_bus_id"] has length
  // 1 of the 3 expected.
  const std::vector<Case> cases = {
      {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["docker"]})", "ok"},
      {R"({"value":{"pci_bus_id":{}},"engine_families":[],"runtimes":[{"process":null},{"docker":{}}],"type":"cuda_device_order"})",
       "ok"},
      {R"(["cuda_device_order","pci_bus_id",["vllm"],["docker"]])", "ok"},
      {R"({"type":"cuda_device_order","value":"PCI_BUS_ID","engine_families":["vllm"],"runtimes":["docker"]})",
       "unknown variant `PCI_BUS_ID`, expected `pci_bus_id`"},
      {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["k8s"]})",
       "unknown variant `k8s`, expected `docker` or `process`"},
      {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":[{"docker":1}]})",
       "invalid type: integer `1`, expected unit"},
      {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],"runtimes":["docker"],"comment":"x"})",
       "unknown field `comment`, expected one of `value`, `engine_families`, `runtimes`"},
      // The tag is resolved before any other key is looked at.
      {R"({"comment":"x","value":"pci_bus_id","engine_families":[],"runtimes":[]})", "missing field `type`"},
      {R"({"value":"bad","type":5})", "invalid type: integer `5`, expected variant identifier"},
      {R"({"value":"bad","type":"Cuda_device_order"})", "unknown variant `Cuda_device_order`, expected `cuda_device_order`"},
      {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"]})", "missing field `runtimes`"},
      {R"({"type":"cuda_device_order","value":"pci_bus_id","engine_families":null,"runtimes":[]})",
       "invalid type: null, expected a sequence"},
      {R"(["cuda_device_order","pci_bus_id"])",
       "invalid length 1, expected struct variant EnginePolicyAction::CudaDeviceOrder with 3 elements"},
      {R"([])", "missing field `type`"},
      {R"("cuda_device_order")", "invalid type: string \"cuda_device_order\", expected internally tagged enum EnginePolicyAction"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, read_engine_policy_action), c.outcome) << c.text;
}

TEST(LaunchRecipeRecords, EngineFieldsAreRecognisedExactly) {
  // The numbers are the places the members take in an engine's array form, from name at 0 to
  // source at 6. 7, one past the last, stands for a key that is not recognised; a different
  // capital, an underscore spelling or a trailing space is enough to land there.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"name", 0},           {"dockerImage", 1}, {"argsMap", 2},          {"processCommand", 3},
      {"healthCheck", 4},    {"failurePatterns", 5}, {"source", 6},       {"Name", 7},
      {"dockerimage", 7},    {"args_map", 7},    {"", 7},                 {"source ", 7},
  };
  for (const auto& [key, index] : cases) EXPECT_EQ(visit_engine_field(key), index) << key;
}
