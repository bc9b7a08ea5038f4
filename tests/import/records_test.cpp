/*
 * Checks how import requests and replies are read from JSON and written back, down to key order,
 * null handling and the wording of errors. The builders in the unnamed namespace make one valid
 * reply for a hub cache, one for raw weights, and a valid import payload that embeds the hub
 * reply. Most tests take such a value, change one thing and compare the exact text that comes out.
 * Unit positions, sizes and ids in the builders are therefore shared expectations: changing them
 * alters several tests at once.
 */
#include "import/records.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace gpuz;
using namespace gpuz::import;
using json::Value;

namespace {

// The ids have 64 characters and the revision 40. Each is filled with its own letter, so a swapped
// or misplaced value shows up in a comparison.
const std::string kId1(64, 'a');
const std::string kId2(64, 'b');
const std::string kRev(40, 'c');

// The order is link, move, copy. Only move is refused, so a single value covers both written
// forms: a null reason beside true and a text reason beside false.
ProbeModes modes_with_reason() {
  return {ModeAvailability::yes(), ModeAvailability::no("at least one repository cannot be moved safely"),
          ModeAvailability::yes()};
}

// A hub reply with one unit of each repository kind.
ProbeModelFolderResponse hub_reply() {
  ProbeModelFolderResponse r;
  r.kind = ModelFolderKind::HubCache;
  r.canonicalPath = "/data/hf";
  r.repoCount = 1;
  r.totalBytes = 30;
  r.sourceOwnership = SourceOwnership::External;
  // The size of 30 is the sum of the two units below, 12 and 18, and the id list follows their
  // order. The bare false becomes rootFullyListed in the written text.
  r.repositories.push_back({"org/name", kRev, 30, "hub/models--org--name", {kId1, kId2}, false, modes_with_reason()});
  ProbeImportUnit q;
  q.kind = UnitKind::GgufQuant;
  q.id = kId1;
  q.label = "Q4_K_M";
  q.size_bytes = 12;
  q.modes = modes_with_reason();
  q.hf_repo = "org/name";
  q.revision = kRev;
  q.group_key = "model-q4_k_m.gguf";
  // The weights and the shared files add up to the unit's size: 10 + 2 = 12.
  q.weight_bytes = 10;
  q.shared_bytes = 2;
  q.shard_count = 2;
  ProbeImportUnit whole;
  whole.kind = UnitKind::Repository;
  whole.id = kId2;
  whole.label = "org/name";
  whole.size_bytes = 18;
  whole.modes = modes_with_reason();
  whole.hf_repo = "org/name";
  whole.revision = kRev;
  // The quant unit must stay first. Later tests erase shard_count from units[0], and a unit of
  // kind repository is written without that key.
  r.units = {q, whole};
  r.modes = modes_with_reason();
  return r;
}

// The raw counterpart leaves the repository list and the unit's repository fields at their
// defaults but sets suggestedSlug, which the hub reply leaves absent. Together the two replies
// cover both states of that field.
ProbeModelFolderResponse raw_reply() {
  ProbeModelFolderResponse r;
  r.kind = ModelFolderKind::RawWeights;
  r.canonicalPath = "/data/My Model";
  r.repoCount = 1;
  r.totalBytes = 5;
  r.sourceOwnership = SourceOwnership::Referenced;
  r.suggestedSlug = "my-model";
  ProbeImportUnit u;
  u.kind = UnitKind::RawWeights;
  u.id = kId1;
  u.label = "my-model";
  u.size_bytes = 5;
  u.modes = modes_with_reason();
  r.units = {u};
  r.modes = modes_with_reason();
  return r;
}

// This payload must be accepted as it stands, because the refusal tests change one thing in it and
// blame the error on that change. The slug and expectedRootSha256 are left out since both are
// optional.
Value import_payload_json() {
  Value p = Value::object();
  p["operationId"] = "op-1";
  p["path"] = "/data/hf";
  p["mode"] = "copy";
  p["expected"] = to_json(hub_reply());
  p["selectedUnitIds"] = Value::array({kId1});
  return p;
}

// Joins the keys in iteration order, so one string comparison checks both which keys exist and how
// they are ordered.
std::string key_list(const Value& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

// Success is turned into the text "(accepted)", so accepted and refused payloads can be compared
// the same way, and a payload accepted by mistake shows up as a readable mismatch.
std::string import_error(const Value& v) {
  auto r = read_import_payload(v);
  return r ? std::string("(accepted)") : r.error();
}

}  // namespace

TEST(ImportRecords, ProbeRepliesRoundTripFieldByField) {
  for (const auto& reply : {hub_reply(), raw_reply()}) {
    Value written = to_json(reply);
    auto back = read_probe_response(json::Node(written));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, reply);
    // Writing the value that was read must give the same text again, which also covers key order
    // and null handling that the struct comparison cannot see.
    EXPECT_EQ(to_json(*back).dump(), written.dump());
  }
}

TEST(ImportRecords, WritingListsEveryFieldInOrderWithNullForAbsentTexts) {
  Value hub = to_json(hub_reply());
  // The reply and its repositories use camel case keys while units use snake case, and the text
  // pins both. The modes are spelled out once, in the repository; the other places reuse to_json
  // so that the long text is not repeated. The repository unit ends after revision, with no quant
  // keys.
  EXPECT_EQ(hub.dump(),
            R"({"kind":"hub_cache","canonicalPath":"/data/hf","repoCount":1,"totalBytes":30,"sourceOwnership":"external",)"
            R"("suggestedSlug":null,"repositories":[{"hfRepo":"org/name","revision":")" + kRev +
                R"(","sizeBytes":30,"sourceRelativePath":"hub/models--org--name","unitIds":[")" + kId1 + R"(",")" +
                kId2 +
                R"("],"rootFullyListed":false,"modes":{"link":{"available":true,"reason":null},)"
                R"("move":{"available":false,"reason":"at least one repository cannot be moved safely"},)"
                R"("copy":{"available":true,"reason":null}}}],"units":[{"kind":"gguf_quant","id":")" +
                kId1 + R"(","label":"Q4_K_M","size_bytes":12,"modes":)" + to_json(modes_with_reason()).dump() +
                R"(,"hf_repo":"org/name","revision":")" + kRev +
                R"(","group_key":"model-q4_k_m.gguf","weight_bytes":10,"shared_bytes":2,"shard_count":2},)"
                R"({"kind":"repository","id":")" +
                kId2 + R"(","label":"org/name","size_bytes":18,"modes":)" + to_json(modes_with_reason()).dump() +
                R"(,"hf_repo":"org/name","revision":")" + kRev + R"("}],"modes":)" +
                to_json(modes_with_reason()).dump() + "}");
  // A raw unit leaves the repository keys out entirely, unlike suggestedSlug above, which is
  // written as null when absent.
  Value raw = to_json(raw_reply())["units"][0];
  EXPECT_EQ(key_list(raw), "kind,id,label,size_bytes,modes");
}

TEST(ImportRecords, ReplyRepliesOfTheCommandsKeepTheirOrder) {
  // An empty list is still written, as [], rather than dropped.
  EXPECT_EQ(to_json(DeleteModelFolderUnitsReply{{kId1}, {}}).dump(),
            R"({"deletedUnitIds":[")" + kId1 + R"("],"alreadyAbsentUnitIds":[]})");
  EXPECT_EQ(to_json(CancelModelImportReply{"op", true}).dump(), R"({"operationId":"op","stopped":true})");
  ModelImportResult result{"op", ImportStatus::Partial, {{"gpuz/x", kRev, 7, ImportOutcome::AlreadyPresent}},
                           {{"org/y", "copy failed"}}, "line"};
  EXPECT_EQ(to_json(result).dump(),
            R"({"operationId":"op","status":"partial","published":[{"hfRepo":"gpuz/x","revision":")" + kRev +
                R"(","sizeBytes":7,"outcome":"already_present"}],"failed":[{"hfRepo":"org/y","reason":"copy failed"}],)"
                R"("summary":"line"})");
}

// A unit names its kind anywhere in the object, extra keys are skipped, and the
// raw variant ignores repository keys it does not have.
TEST(ImportRecords, UnitsReadTheirKindAnywhereAndSkipUnknownKeys) {
  // The kind is added after hf_repo on purpose: the reader meets the stray repository name before
  // it can know that the unit is raw, and must still end with an empty hf_repo.
  Value unit = Value::object();
  unit["id"] = kId1;
  unit["hf_repo"] = "org/stray";
  unit["label"] = "x";
  unit["size_bytes"] = 3;
  unit["modes"] = to_json(modes_with_reason());
  unit["kind"] = "raw_weights";
  unit["future"] = Value::array();
  auto u = read_probe_import_unit(json::Node(unit));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->kind, UnitKind::RawWeights);
  EXPECT_EQ(u->hf_repo, "");
  EXPECT_EQ(u->size_bytes, 3u);
}

TEST(ImportRecords, PayloadsRefuseUnknownKeysWhileTheEchoedReplySkipsThem) {
  Value top = import_payload_json();
  top["extra"] = 1;
  EXPECT_EQ(import_error(top),
            "unknown field `extra`, expected one of `operationId`, `path`, `mode`, `slug`, `expectedRootSha256`, "
            "`expected`, `selectedUnitIds`");
  // The extra key is planted at three depths, in the reply, in a repository and in a single mode,
  // to show that the tolerance reaches all of them and not just the outer object.
  Value inner = import_payload_json();
  inner["expected"]["extra"] = 1;
  inner["expected"]["repositories"][0]["extra"] = 1;
  inner["expected"]["modes"]["link"]["extra"] = 1;
  EXPECT_EQ(import_error(inner), "(accepted)");

  // With a single known field the message says "expected" and the name, without the "one of" used
  // for longer lists.
  auto probe = read_probe_payload(Value{{"path", "/x"}, {"other", 1}});
  ASSERT_FALSE(probe);
  EXPECT_EQ(probe.error(), "unknown field `other`, expected `path`");
  auto cancel = read_cancel_payload(Value{{"operationId", "a"}, {"x", 1}});
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error(), "unknown field `x`, expected `operationId`");
  Value del = Value::object();
  del["path"] = "/data/hf";
  del["expected"] = to_json(hub_reply());
  del["selectedUnitIds"] = Value::array({kId1});
  EXPECT_TRUE(read_delete_payload(del));
  // The same object was accepted one line earlier, so the refusal comes from mode alone: an import
  // knows that key, a deletion does not.
  del["mode"] = "copy";
  auto refused = read_delete_payload(del);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "unknown field `mode`, expected one of `path`, `expected`, `selectedUnitIds`");
}

TEST(ImportRecords, NullIsAbsentForOptionalTexts) {
  Value p = import_payload_json();
  p["slug"] = nullptr;
  p["expectedRootSha256"] = nullptr;
  auto read = read_import_payload(p);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->slug);
  EXPECT_FALSE(read->expectedRootSha256);
  Value absent = import_payload_json();
  auto read_absent = read_import_payload(absent);
  ASSERT_TRUE(read_absent);
  // Comparing whole payloads shows that an explicit null and a missing key give the same result,
  // with no side effect on other fields.
  EXPECT_EQ(*read_absent, *read);
}

// Each refusal names the record and the fault as the record layer words it.
TEST(ImportRecords, RefusesMalformedPayloads) {
  struct Row {
    const char* what;
    // Takes the value by reference so that a row can replace the whole payload, as the one that
    // sets it to 5 does, and not just edit a key.
    std::function<void(Value&)> change;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"mode in another case", [](Value& p) { p["mode"] = "Copy"; },
       "unknown variant `Copy`, expected one of `link`, `move`, `copy`"},
      {"unknown folder kind", [](Value& p) { p["expected"]["kind"] = "hub"; },
       "unknown variant `hub`, expected one of `hub_cache`, `hub_repository`, `raw_weights`"},
      {"missing id", [](Value& p) { p.erase("operationId"); }, "missing field `operationId`"},
      {"missing inside the reply", [](Value& p) { p["expected"].erase("modes"); }, "missing field `modes`"},
      {"wrong type", [](Value& p) { p["selectedUnitIds"] = "x"; },
       "invalid type: string \"x\", expected a sequence"},
      {"negative size", [](Value& p) { p["expected"]["totalBytes"] = -1; },
       "invalid value: integer `-1`, expected u64"},
      {"a unit without kind", [](Value& p) { p["expected"]["units"][0].erase("kind"); }, "missing field `kind`"},
      {"a quant unit without its group", [](Value& p) { p["expected"]["units"][0].erase("shard_count"); },
       "missing field `shard_count`"},
      {"not an object", [](Value& p) { p = 5; }, "invalid type: integer `5`, expected struct ImportModelFolderPayload"},
      {"reply not an object", [](Value& p) { p["expected"] = true; },
       "invalid type: boolean `true`, expected struct ProbeModelFolderResponse"},
  };
  for (const auto& row : rows) {
    // The payload is built anew for each row; a shared one would carry the damage of earlier rows
    // into later ones.
    Value p = import_payload_json();
    row.change(p);
    EXPECT_EQ(import_error(p), row.error) << row.what;
  }
}

TEST(ImportRecords, RefusesARepeatedField) {
  // The text is parsed in the mode that keeps both copies of path, since the reader can only
  // report a repeat that is still present in the value.
  auto parsed = json::parse_keeping_repeats(R"({"path":"/a","path":"/b"})");
  ASSERT_TRUE(parsed);
  auto r = read_probe_payload(*parsed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "duplicate field `path`");
}

TEST(ImportRecords, EqualityComparesListsInOrder) {
  ProbeModelFolderResponse a = hub_reply();
  ProbeModelFolderResponse b = a;
  EXPECT_EQ(a, b);
  // Both lists hold the same two units, so only their order differs, and that is enough to make
  // the replies unequal.
  std::swap(b.units[0], b.units[1]);
  EXPECT_NE(a, b);
  // Starting again from a isolates each difference; otherwise the swap above would keep the
  // replies unequal whatever the next line did.
  b = a;
  b.units[1].modes.copy.reason = "x";
  EXPECT_NE(a, b);
  b = a;
  b.repositories[0].unitIds = {kId2, kId1};
  EXPECT_NE(a, b);
  EXPECT_TRUE(find_import_unit(a.units, kId2));
  // Both units share the same hf_repo but have different labels, so the label proves that the
  // lookup matched by id.
  EXPECT_EQ(find_import_unit(a.units, kId2)->label, "org/name");
  EXPECT_FALSE(find_import_unit(a.units, std::string(64, 'f')));
}
