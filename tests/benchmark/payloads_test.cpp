/*
 * Pins how benchmark commands are read from JSON: which payloads become a record, with which
 * defaults, and the exact words of each refusal. For the run payload, payload() assembles the
 * text, outcome() parses and reads it, and summary() flattens the record to one line. plain_with()
 * builds the expected line from the record of the smallest payload plus a patch. Since both sides
 * are compared as text, a new field has to be added to summary() and plain_with() alike. The two
 * cancel payloads are small enough to compare by their ids.
 */
#include "benchmark/payloads.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::benchmark;
using json::Node;
using json::Value;

namespace {

// These three hold only the keys their objects require, so a case that swaps one of them changes
// nothing else.
constexpr const char* kRun = R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat"})";
constexpr const char* kEngine = R"({"dockerImage":"vllm/vllm:1"})";
constexpr const char* kModel = R"({"hfRepo":"org/m"})";

// A payload with the four required keys; `members` (an object's text) go in or over
// them in the order given. Assembled as text so that a repeated key survives.
std::string payload(const std::string& members = "", const std::string& run = kRun,
                    const std::string& engine = kEngine, const std::string& model = kModel) {
  // The members go in last. With "recipeId":4 the text holds recipeId twice, 3 and then 4, which a
  // JSON object built in memory could not express.
  std::string text = std::string(R"({"runs":[)") + run + R"(],"recipeId":3,"engine":)" + engine +
                     R"(,"model":)" + model;
  // Without this check an empty argument would leave a comma before the closing brace, and the
  // text would no longer be JSON.
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// An optional that held a JSON null would print as null and not as "-", so the two states stay
// apart in the summary. For the same reason no case may use "-" as a real value.
Value opt(const std::optional<Value>& v) { return v ? *v : Value("-"); }
template <class T>
Value opt(const std::optional<T>& v) {
  return v ? Value(*v) : Value("-");
}

// Every field of the record in one line; "-" stands for an absent optional field.
std::string summary(const RunBenchmarkPayload& p) {
  // A run's corpus needs two levels: "-" when the run has none, and an object whose size may
  // itself be "-" when only the hash was given.
  Value runs = Value::array();
  for (const auto& r : p.runs) {
    Value corpus = "-";
    if (r.corpus) corpus = Value{{"sha256", r.corpus->sha256}, {"size", opt(r.corpus->size)}};
    runs.push_back(Value{{"b", r.benchmark_id}, {"r", r.result_id}, {"profile", r.load_profile},
                         {"pruning", opt(r.pruning)}, {"corpus", corpus}});
  }
  // Patterns appear by id alone and engine actions, further down, as a count. A mistake in reading
  // their other members does not show in this line.
  Value patterns = Value::array();
  for (const auto& f : p.engine.failure_patterns) patterns.push_back(f.id);
  Value engine{{"name", opt(p.engine.name)},          {"image", p.engine.docker_image},
               {"argsMap", opt(p.engine.args_map)},   {"processCommand", opt(p.engine.process_command)},
               {"healthCheck", opt(p.engine.health_check)}, {"patterns", patterns},
               {"source", opt(p.engine.source)}};
  // Keys stand in the same order as in plain_with(), because the two dumps are compared as
  // strings.
  Value out{{"runs", runs},
            {"recipeId", p.recipe_id},
            {"engine", engine},
            {"model", Value{{"hfRepo", p.model.hf_repo}, {"extra", p.model.extra}}},
            {"recipeParams", p.recipe_params},
            {"fixedArgs", opt(p.fixed_args)},
            {"maxParallelRequests", p.max_parallel_requests},
            {"gpuIds", opt(p.gpu_ids)},
            {"engineActions", p.engine_actions.size()},
            {"objective", opt(p.objective)},
            {"vram", opt(p.vram)},
            {"hfToken", opt(p.hf_token)}};
  return out.dump();
}

// The record's summary, or the refusal's text, for a payload as a command carries it.
std::string outcome(const std::string& text) {
  // This parser lets a repeated key through to the reader, whose refusal the duplicate cases
  // expect. The "not JSON" prefix tells a typing error in a case from a refusal by the reader.
  auto v = json::parse_keeping_repeats(text);
  if (!v) return "not JSON: " + v.error().message;
  auto r = read_run_benchmark_payload(Node(*v));
  return r ? summary(*r) : r.error().message;
}

// The summary of a payload that differs from the plain one only where `patch` says.
std::string plain_with(const std::string& patch_text) {
  // Spells out the defaults: empty recipeParams, 4 parallel requests, no engine actions and no
  // failure patterns. The result is dereferenced unchecked, so this text and each patch must be
  // valid JSON.
  Value s = *json::parse(R"({"runs":[{"b":7,"r":70,"profile":"chat","pruning":"-","corpus":"-"}],"recipeId":3,
    "engine":{"name":"-","image":"vllm/vllm:1","argsMap":"-","processCommand":"-","healthCheck":"-","patterns":[],
    "source":"-"},"model":{"hfRepo":"org/m","extra":{}},"recipeParams":{},"fixedArgs":"-","maxParallelRequests":4,
    "gpuIds":"-","engineActions":0,"objective":"-","vram":"-","hfToken":"-"})");
  // A merge patch goes into objects key by key but replaces arrays whole. So
  // {"engine":{"image":"i"}} changes one engine field, while a patch to runs has to repeat the
  // full run. A null in a patch would delete the key, which is one more reason to write absent
  // fields as "-".
  s.merge_patch(*json::parse(patch_text));
  return s.dump();
}

}  // namespace

// Runs each payload through the reader and compares the whole outcome. Objects may leave out
// optional keys and carry unknown ones, except that a repeated key is refused, even one the model
// merely passes along. Text is taken as it stands: the corpus hash " AB " keeps its blanks, so the
// reader does not check that it is a hash.
TEST(BenchmarkPayloadReader, ReadsEachPayloadToItsRecordOrItsRefusal) {
  struct Case {
    const char* name;
    std::string payload;
    // Either the full summary of the record or the bare message of the refusal. Messages are
    // matched word for word, so rewording one breaks its case.
    std::string expected;
  };
  // Stands where the array cases need a corpus hash; 64 characters is the length of a SHA-256 in
  // hex.
  const std::string kHash = std::string(64, 'a');
  // Null means absent for an optional field such as gpuIds, but is refused for a field with a
  // default, such as recipeParams or engineActions: those must be left out instead. Integers are
  // tested at both sides of their limits: 4294967295 fits a u32 and 4294967296 does not,
  // 9223372036854775807 fits an i64 and one more does not. A number written with a fraction is no
  // integer, not even 1.0. An array stands for an object by position, and there an optional
  // element has to be written as null.
  const std::vector<Case> cases = {
      {"every optional key absent: the defaults", payload(), plain_with("{}")},
      {"every key given",
       payload(R"("recipeParams":{"z":1,"a":[2]},"fixedArgs":"--x","maxParallelRequests":9,"gpuIds":[1,3],)"
               R"("engineActions":[{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["vllm"],)"
               R"("runtimes":["docker"]}],"objective":"throughput","vram":{"class":"80g"},"hfToken":"hf_x")",
               R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat","pruning":{"rung":2},)"
               R"("corpus":{"sha256":" AB ","size":12}})",
               R"({"name":"vllm","dockerImage":"vllm/vllm:1","argsMap":"{\"a\":1}","processCommand":"vllm serve",)"
               R"("healthCheck":"{\"path\":\"/h\"}","failurePatterns":[{"id":"p1","failure_class":"oom",)"
               R"("pattern":"out of memory"}],"source":{"registry":"r"}})"),
       plain_with(R"({"runs":[{"b":7,"r":70,"profile":"chat","pruning":{"rung":2},"corpus":{"sha256":" AB ","size":12}}],
         "engine":{"name":"vllm","argsMap":"{\"a\":1}","processCommand":"vllm serve","healthCheck":"{\"path\":\"/h\"}",
         "patterns":["p1"],"source":{"registry":"r"}},"recipeParams":{"z":1,"a":[2]},"fixedArgs":"--x",
         "maxParallelRequests":9,"gpuIds":[1,3],"engineActions":1,"objective":"throughput","vram":{"class":"80g"},
         "hfToken":"hf_x"})")},
      {"optional keys null read as absent",
       payload(R"("fixedArgs":null,"gpuIds":null,"objective":null,"vram":null,"hfToken":null)",
               R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat","pruning":null,"corpus":null})",
               R"({"dockerImage":"vllm/vllm:1","name":null,"source":null})"),
       plain_with("{}")},
      {"text as given: blanks and case kept, empty allowed",
       payload(R"("fixedArgs":"  --A ","objective":"")",
               R"({"benchmarkId":7,"resultId":70,"loadProfile":" Chat "})"),
       plain_with(R"({"runs":[{"b":7,"r":70,"profile":" Chat ","pruning":"-","corpus":"-"}],"fixedArgs":"  --A ","objective":""})")},
      {"unknown keys are skipped everywhere",
       payload(R"("later":1)", R"({"benchmarkId":7,"resultId":70,"loadProfile":"chat","x":true})",
               R"({"dockerImage":"vllm/vllm:1","imagePullPolicy":"always"})"),
       plain_with("{}")},
      {"model keeps its other keys in their order",
       payload("", kRun, kEngine, R"({"revision":"r1","hfRepo":"org/m","extra":[1,{"b":2}]})"),
       plain_with(R"({"model":{"extra":{"revision":"r1","extra":[1,{"b":2}]}}})")},
      {"maxParallelRequests 0", payload(R"("maxParallelRequests":0)"), plain_with(R"({"maxParallelRequests":0})")},
      {"maxParallelRequests 4294967295", payload(R"("maxParallelRequests":4294967295)"),
       plain_with(R"({"maxParallelRequests":4294967295})")},
      {"maxParallelRequests 4294967296", payload(R"("maxParallelRequests":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"maxParallelRequests 2.5", payload(R"("maxParallelRequests":2.5)"),
       "invalid type: floating point `2.5`, expected u32"},
      {"recipeParams null", payload(R"("recipeParams":null)"), "invalid type: null, expected a map"},
      {"maxParallelRequests null", payload(R"("maxParallelRequests":null)"), "invalid type: null, expected u32"},
      {"engineActions null", payload(R"("engineActions":null)"), "invalid type: null, expected a sequence"},
      {"failurePatterns null", payload("", kRun, R"({"dockerImage":"i","failurePatterns":null})"),
       "invalid type: null, expected a sequence"},
      {"corpus without sha256", payload("", R"({"benchmarkId":7,"resultId":70,"loadProfile":"c","corpus":{"size":1}})"),
       "missing field `sha256`"},
      {"corpus size negative",
       payload("", R"({"benchmarkId":7,"resultId":70,"loadProfile":"c","corpus":{"sha256":"a","size":-1}})"),
       "invalid value: integer `-1`, expected u64"},
      {"engine without dockerImage", payload("", kRun, R"({"name":"vllm"})"), "missing field `dockerImage`"},
      {"healthCheck an object", payload("", kRun, R"({"dockerImage":"i","healthCheck":{"path":"/h"}})"),
       "invalid type: map, expected a string"},
      {"engine as text", payload("", kRun, R"("vllm")"), "invalid type: string \"vllm\", expected struct EnginePayload"},
      {"model without hfRepo", payload("", kRun, kEngine, R"({"revision":"r"})"), "missing field `hfRepo`"},
      {"model as an array", payload("", kRun, kEngine, R"(["org/m"])"),
       "invalid type: sequence, expected struct ModelPayload"},
      {"model hfRepo a number", payload("", kRun, kEngine, R"({"hfRepo":5})"),
       "invalid type: integer `5`, expected a string"},
      {"model key repeated", payload("", kRun, kEngine, R"({"hfRepo":"a","rev":"1","rev":"2"})"),
       "duplicate field `rev`"},
      {"resultId 9223372036854775807",
       payload("", R"({"benchmarkId":-9223372036854775808,"resultId":9223372036854775807,"loadProfile":"c"})"),
       plain_with(R"({"runs":[{"b":-9223372036854775808,"r":9223372036854775807,"profile":"c","pruning":"-","corpus":"-"}]})")},
      {"resultId 9223372036854775808",
       payload("", R"({"benchmarkId":7,"resultId":9223372036854775808,"loadProfile":"c"})"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"benchmarkId 1.0", payload("", R"({"benchmarkId":1.0,"resultId":1,"loadProfile":"c"})"),
       "invalid type: floating point `1.0`, expected i64"},
      {"run as a full array", payload("", R"([7,70,"chat",null,[")" + kHash + R"(",null]])"),
       plain_with(R"({"runs":[{"b":7,"r":70,"profile":"chat","pruning":"-","corpus":{"sha256":")" + kHash +
                  R"(","size":"-"}}]})")},
      {"corpus as an array without its size", payload("", R"([7,70,"chat",null,[")" + kHash + R"("]])"),
       "invalid length 1, expected struct CorpusSpec with 2 elements"},
      {"run as a short array", payload("", R"([7,70,"chat",null])"),
       "invalid length 4, expected struct BenchRun with 5 elements"},
      {"run as a long array", payload("", R"([7,70,"chat",null,null,1])"),
       "invalid length 6, expected fewer elements in array"},
      {"corpus as a short array", payload("", R"([7,70,"chat",null,[]])"),
       "invalid length 0, expected struct CorpusSpec with 2 elements"},
      {"engine as an array without its source", payload("", kRun, R"([null,"i",null,null,null,[]])"),
       "invalid length 6, expected struct EnginePayload with 7 elements"},
      {"repeated key in the payload", payload(R"("recipeId":4)"), "duplicate field `recipeId`"},
      {"repeated key in a run", payload("", R"({"benchmarkId":7,"resultId":70,"resultId":71,"loadProfile":"c"})"),
       "duplicate field `resultId`"},
      {"no runs key", R"({"recipeId":3,"engine":{"dockerImage":"i"},"model":{"hfRepo":"m"}})", "missing field `runs`"},
      {"payload as text", R"("run")", "invalid type: string \"run\", expected struct RunBenchmarkPayload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the complete summary also catches a key that disturbs a field it has nothing to do
    // with.
    EXPECT_EQ(outcome(c.payload), c.expected);
  }
}

TEST(BenchmarkPayloadReader, ArrayFormOfTheWholePayloadTakesDefaultsOnlyForDefaultedFields) {
  // Required and optional fields must all be present in the array form; only the
  // fields with a default may be cut off at the end.
  const std::string head = R"([[[1,2,"p",null,null]],3,[null,"i",null,null,null,[],null],{"hfRepo":"m"})";
  // The text has four elements, yet the message says 5. The fifth, recipeParams, takes its
  // default; the reader then stops at fixedArgs, which has none, and reports that position counted
  // from zero.
  EXPECT_EQ(outcome(head + "]"), "invalid length 5, expected struct RunBenchmarkPayload with 12 elements");
  // Eight more elements make the full twelve. The nulls for fixedArgs and vram read as absent, so
  // the patch does not mention them.
  EXPECT_EQ(outcome(head + R"(,{},null,8,[5],[],"o",null,"t"])"),
            plain_with(R"({"runs":[{"b":1,"r":2,"profile":"p","pruning":"-","corpus":"-"}],"engine":{"image":"i"},"model":{"hfRepo":"m"},
              "maxParallelRequests":8,"gpuIds":[5],"objective":"o","hfToken":"t"})"));
  // One element beyond the twelve is refused, not ignored, unlike an unknown key in an object.
  EXPECT_EQ(outcome(head + R"(,{},null,8,[5],[],"o",null,"t",1])"),
            "invalid length 13, expected fewer elements in array");
}

// Both cancel readers accept an object or an array. A run is named by two ids, a session by the
// benchmark's id alone.
TEST(BenchmarkPayloadReader, CancelPayloads) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The parse result is used unchecked, so each row must be valid JSON; only the reader's own
  // refusals can be expected here.
  auto cancel = [](const std::string& text) -> std::string {
    auto v = json::parse_keeping_repeats(text);
    auto r = read_cancel_benchmark_payload(Node(*v));
    return r ? fmt::format("{}/{}", r->benchmark_id, r->result_id) : r.error().message;
  };
  auto session = [](const std::string& text) -> std::string {
    auto v = json::parse_keeping_repeats(text);
    auto r = read_cancel_benchmark_session_payload(Node(*v));
    return r ? std::to_string(r->benchmark_id) : r.error().message;
  };
  // The repeated benchmarkId has another key between its two places, so the check cannot be one
  // that compares neighbours only.
  for (const auto& c : std::vector<Case>{
           {R"({"benchmarkId":1,"resultId":2,"why":"x"})", "1/2"},
           {"[1,2]", "1/2"},
           {"[1]", "invalid length 1, expected struct CancelBenchmarkPayload with 2 elements"},
           {R"({"benchmarkId":1})", "missing field `resultId`"},
           {R"({"benchmarkId":1,"resultId":2,"benchmarkId":3})", "duplicate field `benchmarkId`"},
           {"null", "invalid type: null, expected struct CancelBenchmarkPayload"},
       }) {
    EXPECT_EQ(cancel(c.text), c.expected) << c.text;
  }
  // A resultId in the object is skipped as an unknown key, while a second element in the array is
  // refused. Negative ids pass, since ids are signed, but an id written as text does not.
  for (const auto& c : std::vector<Case>{
           {R"({"benchmarkId":-4,"resultId":2})", "-4"},
           {"[9]", "9"},
           {"[]", "invalid length 0, expected struct CancelBenchmarkSessionPayload with 1 element"},
           {"[1,2]", "invalid length 2, expected fewer elements in array"},
           {R"({"benchmarkId":"1"})", "invalid type: string \"1\", expected i64"},
       }) {
    // The payload's text is printed with a failure, since these rows have no name to trace.
    EXPECT_EQ(session(c.text), c.expected) << c.text;
  }
}
