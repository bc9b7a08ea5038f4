// The staging command payloads as their readers take them: each row one payload
// text and the exact refusal the controller would see after "bad payload: ", or
// the values read.
#include "fetch/payloads.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gpuz::fetch {
namespace {

// One payload and its outcome. The refusal is compared in full, so a change to any word of a
// reader's message fails the row.
struct Row {
  const char* payload;
  std::string expect;  // "ok", or the reader's refusal
};

// Parses text that the test expects to be valid JSON. A parse failure is recorded without ending
// the test, and a default value is returned so that the caller can go on.
json::Value parsed(const char* text) {
  auto v = json::parse_keeping_repeats(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// Runs one reader over all rows. It is a template because the readers return different result
// types; only ok() and error().message are used here, so the values read are checked separately in
// each test. A mismatch prints the payload and does not stop the remaining rows.
template <class F>
void check_rows(F read, const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    const json::Value v = parsed(row.payload);
    auto r = read(json::Node(v));
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().message, row.expect) << row.payload;
  }
}

// The target may be a bare string or a map with exactly one key whose value is null. The key is
// matched before its value is looked at: {"Shared":null} fails on the name, while {"primary":1}
// passes the name and fails on the 1. Matching is case-sensitive, and an empty map and a map with
// two keys get the same refusal.
TEST(StagePayloads, StorageTargetInEveryJsonType) {
  check_rows(read_storage_target,
             {
                 {R"("primary")", "ok"},
                 {R"("shared")", "ok"},
                 {R"({"primary":null})", "ok"},
                 {R"({"shared":null})", "ok"},
                 {R"("Primary")", "unknown variant `Primary`, expected `primary` or `shared`"},
                 {R"("cache")", "unknown variant `cache`, expected `primary` or `shared`"},
                 {R"("")", "unknown variant ``, expected `primary` or `shared`"},
                 {R"({"Shared":null})", "unknown variant `Shared`, expected `primary` or `shared`"},
                 {R"({})", "invalid value: map, expected map with a single key"},
                 {R"({"primary":null,"shared":null})", "invalid value: map, expected map with a single key"},
                 {R"({"primary":1})", "invalid type: integer `1`, expected unit"},
                 {R"({"shared":"x"})", "invalid type: string \"x\", expected unit"},
                 {R"({"primary":{}})", "invalid type: map, expected unit"},
                 {R"(null)", "invalid type: null, expected string or map"},
                 {R"(true)", "invalid type: boolean `true`, expected string or map"},
                 {R"(3)", "invalid type: integer `3`, expected string or map"},
                 {R"(-3)", "invalid type: integer `-3`, expected string or map"},
                 {R"(0.5)", "invalid type: floating point `0.5`, expected string or map"},
                 {R"(["primary"])", "invalid type: sequence, expected string or map"},
             });
  const json::Value shared = parsed(R"({"shared":null})");
  // Dereferenced without an ok() check, since the rows above already cover both of these payloads
  // as accepted.
  EXPECT_EQ(*read_storage_target(json::Node(shared)), StorageTarget::Shared);
  const json::Value primary = parsed(R"("primary")");
  EXPECT_EQ(*read_storage_target(json::Node(primary)), StorageTarget::Primary);
  // The display name is capitalised and is not a valid payload: the reader refuses "Primary"
  // above. The two spellings cannot be swapped.
  EXPECT_EQ(storage_target_name(StorageTarget::Primary), "Primary");
  EXPECT_EQ(storage_target_name(StorageTarget::Shared), "Shared");
}

// A count names the size type, a u64 its own width; null is none only where the
// field is nullable.
TEST(StagePayloads, CountsAndU64ValuesRefuseWhatIsNoUnsignedInteger) {
  // Each message has a {} where the expected type goes. A negative integer is an invalid value,
  // but anything written with a point or exponent is an invalid type, even when it is whole, as
  // 1.0 and 1e3 are. 18446744073709551616 is 2^64, one more than a u64 can hold, so it is reported
  // as a floating point number and not as an integer out of range.
  const std::vector<std::pair<const char*, const char*>> values = {
      {"-1", "invalid value: integer `-1`, expected {}"},
      {"1.5", "invalid type: floating point `1.5`, expected {}"},
      {"1e3", "invalid type: floating point `1000.0`, expected {}"},
      {"1.0", "invalid type: floating point `1.0`, expected {}"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected {}"},
      {"true", "invalid type: boolean `true`, expected {}"},
      {"\"5\"", "invalid type: string \"5\", expected {}"},
  };
  for (const auto& [value, message] : values) {
    // Fills the type name into a copy of the message, so one entry serves both usize and u64. The
    // message must contain {}: without it find returns npos and replace throws.
    auto expect = [message = std::string(message)](std::string_view type) {
      std::string e = message;
      e.replace(e.find("{}"), 2, type);
      return e;
    };
    // The same bad value is placed in four payloads: the count, the rate by key, the rate by
    // position, and the pressure floor. The other members are valid in each, so the refusal can
    // come only from the value under test. In the array the rate is second and the count third,
    // the reverse of the order used in the objects.
    const std::string limits = std::string(R"({"operationId":"op","maxConnections":)") + value + "}";
    const std::string rate = std::string(R"({"operationId":"op","maxConnections":1,"maxBytesPerSecond":)") + value + "}";
    const std::string array_rate = std::string(R"(["op",)") + value + ",1]";
    const std::string floor = std::string(R"({"active":true,"floorBytesPerSecond":)") + value + "}";
    // The rows hold bare pointers into these strings, which live until the end of the loop body
    // and so outlast both calls.
    check_rows(read_stage_operation_limits, {{limits.c_str(), expect("usize")},
                                             {rate.c_str(), expect("u64")},
                                             {array_rate.c_str(), expect("u64")}});
    check_rows(read_inference_pressure, {{floor.c_str(), expect("u64")}});
  }
  // The largest values pass; null is none for the nullable u64 fields and refused for the count.
  check_rows(read_stage_operation_limits,
             {
                 {R"({"operationId":"op","maxConnections":18446744073709551615,"maxBytesPerSecond":null})", "ok"},
                 {R"({"operationId":"op","maxConnections":null})", "invalid type: null, expected usize"},
             });
  // The count is 2^64 - 1, which must survive without passing through a double, where it would
  // round to 2^64. A rate of 0 must come back as a present zero, distinct from no rate at all.
  const json::Value big = parsed(R"({"operationId":"op","maxConnections":18446744073709551615,"maxBytesPerSecond":0})");
  auto limits = read_stage_operation_limits(json::Node(big));
  ASSERT_TRUE(limits.ok());
  EXPECT_EQ(limits->max_connections, 18446744073709551615ull);
  EXPECT_EQ(limits->max_bytes_per_second, std::optional<std::uint64_t>(0));
}

// In an object the rate may simply be left out, as the first row shows, but the count and the
// operation id are required. A bad value is reported ahead of a missing key: {"maxConnections":-2}
// also lacks operationId, yet the refusal is about -2. An array that is too short reports how many
// elements it had, and one that is too long gets a different message.
TEST(StagePayloads, StageOperationLimits) {
  check_rows(read_stage_operation_limits,
             {
                 {R"({"operationId":"op","maxConnections":0})", "ok"},
                 {R"({"operationId":"op","maxBytesPerSecond":5})", "missing field `maxConnections`"},
                 {R"({"maxConnections":2})", "missing field `operationId`"},
                 {R"({"maxConnections":-2})", "invalid value: integer `-2`, expected usize"},
                 {R"(["op",null,3])", "ok"},
                 // The rate may be null but has no default: the array must hold it.
                 {R"(["op"])", "invalid length 1, expected struct StageOperationLimits with 3 elements"},
                 {R"(["op",5])", "invalid length 2, expected struct StageOperationLimits with 3 elements"},
                 {R"([])", "invalid length 0, expected struct StageOperationLimits with 3 elements"},
                 {R"(["op",5,3,1])", "invalid length 4, expected fewer elements in array"},
                 {R"(null)", "invalid type: null, expected struct StageOperationLimits"},
                 {R"("op")", "invalid type: string \"op\", expected struct StageOperationLimits"},
             });
  // A count of 0 is kept as it is; the reader sets no lower limit of one.
  const json::Value v = parsed(R"({"operationId":"op","maxConnections":0})");
  auto r = read_stage_operation_limits(json::Node(v));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->operation_id, "op");
  EXPECT_FALSE(r->max_bytes_per_second);
  EXPECT_EQ(r->max_connections, 0u);
}

// Only operationId and targetStorage are required. The other two differ on null: repoId accepts it
// as none, while purge may be absent but must be a boolean when given. By position the same two
// may be left off the end, so ["op","shared"] passes, although the refusal of ["op"] still speaks
// of 4 elements.
TEST(StagePayloads, StageControlCommand) {
  check_rows(read_stage_control_command,
             {
                 {R"({"operationId":"op","targetStorage":"shared","repoId":null})", "ok"},
                 {R"({"operationId":"op","targetStorage":"primary","purge":null})",
                  "invalid type: null, expected a boolean"},
                 {R"({"operationId":"op","targetStorage":null})", "invalid type: null, expected string or map"},
                 {R"({"operationId":"op","targetStorage":"Primary"})",
                  "unknown variant `Primary`, expected `primary` or `shared`"},
                 {R"({"purge":true})", "missing field `operationId`"},
                 {R"({"operationId":"op"})", "missing field `targetStorage`"},
                 // Values are read in object order before missing keys are sought.
                 {R"({"repoId":5})", "invalid type: integer `5`, expected a string"},
                 {R"(["op","shared"])", "ok"},
                 {R"(["op"])", "invalid length 1, expected struct StageControlCommand with 4 elements"},
                 {R"(["op","shared",true,"org/m",1])", "invalid length 5, expected fewer elements in array"},
             });
  // Keys are out of field order, the target is in its map form, and hfRepo is a key this payload
  // does not have; it is skipped without disturbing the rest.
  const json::Value v = parsed(R"({"hfRepo":"x","operationId":"op","targetStorage":{"shared":null},"purge":true,"repoId":"org/m"})");
  auto r = read_stage_control_command(json::Node(v));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->operation_id, "op");
  EXPECT_EQ(r->target_storage, StorageTarget::Shared);
  EXPECT_TRUE(r->purge);
  EXPECT_EQ(r->repo_id, std::optional<std::string>("org/m"));
  // With the last two elements left off, purge must default to false and the repository id to
  // none.
  const json::Value short_form = parsed(R"(["op","primary"])");
  auto s = read_stage_control_command(json::Node(short_form));
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->purge);
  EXPECT_FALSE(s->repo_id);
}

// Only active is required. An absent mode has a default, but an explicit null does not select it
// and is refused. The unknown operationId is skipped whatever its type, here the number 7. Unlike
// the rate in the operation limits, the nullable floor may be missing from an array too, so [true]
// is complete.
TEST(StagePayloads, InferencePressure) {
  check_rows(read_inference_pressure,
             {
                 {R"({"active":true})", "ok"},
                 {R"({"active":false,"mode":"measure","floorBytesPerSecond":null,"operationId":7})", "ok"},
                 {R"({})", "missing field `active`"},
                 {R"({"mode":"strict"})", "missing field `active`"},
                 {R"({"active":null})", "invalid type: null, expected a boolean"},
                 {R"({"active":"true"})", "invalid type: string \"true\", expected a boolean"},
                 {R"({"active":true,"mode":null})", "invalid type: null, expected a string"},
                 {R"({"active":true,"mode":3})", "invalid type: integer `3`, expected a string"},
                 {R"([true])", "ok"},
                 {R"([])", "invalid length 0, expected struct InferencePressure with 3 elements"},
                 {R"([true,"strict",null,1])", "invalid length 4, expected fewer elements in array"},
                 {R"(null)", "invalid type: null, expected struct InferencePressure"},
                 {R"(true)", "invalid type: boolean `true`, expected struct InferencePressure"},
             });
  // Pins the defaults behind the accepted short form: mode becomes "strict" and there is no floor.
  const json::Value absent = parsed(R"({"active":true})");
  auto a = read_inference_pressure(json::Node(absent));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->mode, "strict");
  EXPECT_FALSE(a->floor_bytes_per_second);
  // By position the order is active, mode, floor.
  const json::Value given = parsed(R"([false,"throttled",1048576])");
  auto g = read_inference_pressure(json::Node(given));
  ASSERT_TRUE(g.ok());
  EXPECT_FALSE(g->active);
  EXPECT_EQ(g->mode, "throttled");
  EXPECT_EQ(g->floor_bytes_per_second, std::optional<std::uint64_t>(1048576));
}

// This reader is strict about keys where the others skip them, so adding a key to this payload on
// the sending side makes the whole payload fail here. An array has no keys to refuse; there only
// its length and the element types matter.
TEST(StagePayloads, DescribeModelFilesRefusesKeysItDoesNotKnow) {
  check_rows(read_describe_model_files_payload,
             {
                 {R"({"hfRepo":"org/m","revision":"r"})", "ok"},
                 {R"({"hfRepo":"org/m","revision":"r","operationId":"op"})",
                  "unknown field `operationId`, expected `hfRepo` or `revision`"},
                 // Refused where it is met, before the missing key is sought.
                 {R"({"extra":1})", "unknown field `extra`, expected `hfRepo` or `revision`"},
                 {R"({"hfRepo":"org/m"})", "missing field `revision`"},
                 {R"({"hfRepo":"org/m","revision":null})", "invalid type: null, expected a string"},
                 {R"(["org/m","r"])", "ok"},
                 {R"(["org/m"])", "invalid length 1, expected struct DescribeModelFilesPayload with 2 elements"},
                 {R"(5)", "invalid type: integer `5`, expected struct DescribeModelFilesPayload"},
             });
  // The same extra key is skipped by the other stage payloads.
  check_rows(read_stage_operation_limits, {{R"({"operationId":"op","maxConnections":1,"hfRepo":1})", "ok"}});
  // Both members are strings, so only reading the values back shows that the first element is the
  // repository and the second the revision.
  const json::Value v = parsed(R"(["org/m","abc"])");
  auto r = read_describe_model_files_payload(json::Node(v));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->hf_repo, "org/m");
  EXPECT_EQ(r->revision, "abc");
}

// A null source counts as none, but one that is given must be complete. Its errors surface
// unchanged, with no mention of the outer member: a source without a port yields just "missing
// field `port`", even though servingNodeId is missing as well. The port must fit 16 bits, at most
// 65535, so 70000 and -1 are both invalid values and not invalid types.
TEST(StagePayloads, StageEngineWithItsLanRegistrySource) {
  check_rows(read_stage_engine,
             {
                 {R"({"dockerImage":"img:1"})", "ok"},
                 {R"({"dockerImage":"img:1","source":null})", "ok"},
                 {R"({"source":null})", "missing field `dockerImage`"},
                 {R"({"dockerImage":null})", "invalid type: null, expected a string"},
                 {R"({"dockerImage":"i","source":{"host":"h","port":70000,"grant":"g","servingNodeId":"n"}})",
                  "invalid value: integer `70000`, expected u16"},
                 {R"({"dockerImage":"i","source":{"host":"h","port":-1,"grant":"g","servingNodeId":"n"}})",
                  "invalid value: integer `-1`, expected u16"},
                 {R"({"dockerImage":"i","source":{"host":"h","grant":"g"}})", "missing field `port`"},
                 {R"({"dockerImage":"i","source":["h",5000,"g"]})",
                  "invalid length 3, expected struct LanRegistrySource with 4 elements"},
                 {R"({"dockerImage":"i","source":"h:5000"})",
                  "invalid type: string \"h:5000\", expected struct LanRegistrySource"},
                 {R"(["i"])", "ok"},
                 {R"([])", "invalid length 0, expected struct StageEngine with 2 elements"},
             });
  // The members of the source are in mixed order with one unknown key among them, which shows that
  // the nested reader matches by name and skips extras as well.
  const json::Value v = parsed(
      R"({"dockerImage":"img:1","source":{"servingNodeId":"n2","grant":"g","port":5000,"host":"10.0.0.2","extra":1}})");
  auto r = read_stage_engine(json::Node(v));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->docker_image, "img:1");
  ASSERT_TRUE(r->source);
  EXPECT_EQ(r->source->host, "10.0.0.2");
  EXPECT_EQ(r->source->port, 5000);
  EXPECT_EQ(r->source->grant, "g");
  EXPECT_EQ(r->source->serving_node_id, "n2");
}

// The smallest model these tests use that is accepted. Rows that need an incomplete model spell it
// out instead, leaving out downloadable.
constexpr const char* kModel = R"({"hfRepo":"org/m","source":"hub","downloadable":true})";

// Puts the model first and appends the given text as it is, so a non-empty argument must begin
// with its own comma. stage("") gives an object holding the model alone.
std::string stage(const std::string& members) { return std::string("{\"model\":") + kModel + members + "}"; }

TEST(StagePayloads, StageResourcesPayload) {
  // The least that passes with this model: a target and an operation id. The later check of
  // defaults parses the same text.
  const std::string complete = stage(R"(,"targetStorage":"primary","operationId":"op")");
  // Each text is paired by index with the outcome in the list below, so a new case must go in at
  // the same place in both. Several texts break two rules to fix which is reported: an incomplete
  // model is refused before the missing targetStorage is noticed, and with both targetStorage and
  // operationId absent, targetStorage is named. The sourcePlan text gives its upstream source a
  // "source" member in place of "url", and the error comes up from that depth unchanged.
  const std::vector<std::string> texts = {
      complete,
      stage(R"(,"targetStorage":"shared","operationId":"op","engine":null,"hfToken":null,"sourcePlan":null,"maxBytesPerSecond":null,"maxConnections":null)"),
      R"({"model":{"hfRepo":"org/m","source":"hub"},"targetStorage":"primary","operationId":"op"})",
      R"({"operationId":"op","model":{"hfRepo":"org/m","source":"hub"}})",
      stage(""),
      stage(R"(,"targetStorage":"shared")"),
      R"({"targetStorage":"shared","operationId":"op"})",
      stage(R"(,"targetStorage":"primary","operationId":"op","directDownload":null)"),
      stage(R"(,"targetStorage":"primary","operationId":"op","maxConnections":-1)"),
      stage(R"(,"targetStorage":"primary","operationId":"op","maxBytesPerSecond":1e3)"),
      stage(R"(,"targetStorage":"cache","operationId":"op")"),
      stage(R"(,"targetStorage":"primary","operationId":"op","engine":{"source":null})"),
      stage(R"(,"targetStorage":"primary","operationId":"op","sourcePlan":{"files":[{"relPath":"a","sizeBytes":1,"integrity":{"algorithm":"sha256","digest":"x"},"sources":[{"kind":"upstream","source":"https://hub/a"}]}]})"),
      std::string("[") + kModel + "]",
      std::string("[") + kModel + R"(,null,null,null,true,"shared","op",null,null])",
      std::string("[") + kModel + R"(,null,null,null,true,"shared","op",null,null,1])",
  };
  // The array holding only the model has length 1 but is refused with length 5. The four elements
  // after the model have defaults, so reading passes over them and stops at index 5,
  // targetStorage, the first that must be present. The number is therefore where reading stopped,
  // not how many elements were sent. The accepted array shows the full nine in order, and a tenth
  // is refused.
  const std::vector<std::string> expect = {
      "ok",
      "ok",
      "missing field `downloadable`",
      "missing field `downloadable`",
      "missing field `targetStorage`",
      "missing field `operationId`",
      "missing field `model`",
      "invalid type: null, expected a boolean",
      "invalid value: integer `-1`, expected usize",
      "invalid type: floating point `1000.0`, expected u64",
      "unknown variant `cache`, expected `primary` or `shared`",
      "missing field `dockerImage`",
      "missing field `url`",
      "invalid length 5, expected struct StageResourcesPayload with 9 elements",
      "ok",
      "invalid length 10, expected fewer elements in array",
  };
  // Fatal, because the loop indexes both lists by the length of the first and would read past the
  // end of a shorter second list.
  ASSERT_EQ(texts.size(), expect.size());
  for (std::size_t i = 0; i < texts.size(); ++i) check_rows(read_stage_resources_payload, {{texts[i].c_str(), expect[i]}});

  // Every optional member left out must come back empty, and directDownload false; the rows above
  // show only that such a payload is accepted.
  const json::Value minimal = parsed(complete.c_str());
  auto r = read_stage_resources_payload(json::Node(minimal));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->model.hf_repo, "org/m");
  EXPECT_FALSE(r->engine);
  EXPECT_FALSE(r->hf_token);
  EXPECT_FALSE(r->source_plan);
  EXPECT_FALSE(r->direct_download);
  EXPECT_EQ(r->target_storage, StorageTarget::Primary);
  EXPECT_EQ(r->operation_id, "op");
  EXPECT_FALSE(r->max_bytes_per_second);
  EXPECT_FALSE(r->max_connections);

  // Gives every member a value that differs from its default, so a member that was read but not
  // stored would be caught. The plan has an empty file list, which must still count as a plan that
  // is present.
  const json::Value full = parsed(stage(R"(,"engine":{"dockerImage":"img:1"},"hfToken":"t","directDownload":true,"targetStorage":{"shared":null},"operationId":"op2","maxBytesPerSecond":100,"maxConnections":4,"sourcePlan":{"files":[]})").c_str());
  auto f = read_stage_resources_payload(json::Node(full));
  ASSERT_TRUE(f.ok()) << f.error().message;
  ASSERT_TRUE(f->engine);
  EXPECT_EQ(f->engine->docker_image, "img:1");
  EXPECT_EQ(f->hf_token, std::optional<std::string>("t"));
  ASSERT_TRUE(f->source_plan);
  EXPECT_TRUE(f->source_plan->files.empty());
  EXPECT_TRUE(f->direct_download);
  EXPECT_EQ(f->target_storage, StorageTarget::Shared);
  EXPECT_EQ(f->max_bytes_per_second, std::optional<std::uint64_t>(100));
  EXPECT_EQ(f->max_connections, std::optional<std::uint64_t>(4));
}

// The list of sources is required and may be empty, but null does not stand for an empty list. The
// kind is matched case-sensitively, so "Peer" is refused with the three accepted spellings. The
// members depend on the kind: the accepted row gives a baseUrl for an origin and a url for an
// upstream.
TEST(StagePayloads, ExtendStageSources) {
  check_rows(read_extend_stage_sources_payload,
             {
                 {R"({"operationId":"op","sources":[{"kind":"origin","baseUrl":"x"},{"kind":"upstream","url":"https://hub/a"}]})",
                  "ok"},
                 {R"({"operationId":"op","sources":[]})", "ok"},
                 {R"({"operationId":"op"})", "missing field `sources`"},
                 {R"({"sources":[]})", "missing field `operationId`"},
                 {R"({"operationId":"op","sources":null})", "invalid type: null, expected a sequence"},
                 {R"({"operationId":"op","sources":[{"kind":"Peer"}]})",
                  "unknown variant `Peer`, expected one of `origin`, `peer`, `upstream`"},
                 {R"(["op"])", "invalid length 1, expected struct ExtendStageSourcesPayload with 2 elements"},
                 {R"(null)", "invalid type: null, expected struct ExtendStageSourcesPayload"},
             });
  // The sources come before the operation id here, so the nested list is read first and the outer
  // member after it.
  const json::Value v =
      parsed(R"({"sources":[{"kind":"peer","baseUrl":"http://10.0.0.2:8080","grant":"g"}],"operationId":"op"})");
  auto r = read_extend_stage_sources_payload(json::Node(v));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->operation_id, "op");
  ASSERT_EQ(r->sources.size(), 1u);
  EXPECT_EQ(r->sources[0].kind, ModelSourceRef::Kind::Peer);
  EXPECT_EQ(r->sources[0].base_url, "http://10.0.0.2:8080");
}

// An entry counts only if it is an object whose critical member is the boolean true. The string
// "true", a missing member and an array holding the word "critical" are all passed over without an
// error, which leaves ids 1 and 4, in their input order.
TEST(StagePayloads, CriticalCacheEntriesAreThoseMarkedTrue) {
  const std::vector<json::Value> status = {
      parsed(R"({"id":0,"critical":false})"), parsed(R"({"id":1,"critical":true})"),
      parsed(R"({"id":2,"critical":"true"})"), parsed(R"({"id":3})"),
      parsed(R"({"id":4,"critical":true})"), parsed(R"(["critical",true])"),
  };
  auto critical = critical_cache_entries(status);
  ASSERT_EQ(critical.size(), 2u);
  // The results are dereferenced to reach the entries, and status stays in scope while that
  // happens.
  EXPECT_EQ((*critical[0])["id"], 1);
  EXPECT_EQ((*critical[1])["id"], 4);
  EXPECT_TRUE(critical_cache_entries({}).empty());
}

}  // namespace
}  // namespace gpuz::fetch
