// The staging module as a session drives it: its command list, the dispatch of
// names and payloads, the inference pressure it sets on the process's gate, the
// cache status and inventory commands, and its availability line. Commands go
// through the real routing, so the texts are those the controller receives.
#include "modules/staging.hpp"

#include "base/fnv1a.hpp"
#include "workloads/container_census.hpp"
#include "cache/layout.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/events.hpp"
#include "traffic/gate.hpp"
#include "support/modules/module_harness.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace gpuz::modules::staging {
namespace {

namespace fs = std::filesystem;

// Parses payload text through the parser that keeps repeated keys. A text that fails to parse
// marks the test as failed but does not stop it; the caller then goes on with a default Json, so
// the printed text shows which payload was wrong.
Json parsed(const char* text) {
  auto v = json::parse_keeping_repeats(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : Json();
}

// Folds success and failure into one string, so a table row can state either a reply or an error
// in a single column and the comparison also catches a command that succeeds where it should fail.
std::string outcome_text(const CommandOutcome& o) { return o.success ? o.data.dump() : "error: " + o.error; }

// A node whose manifest names one cache disk in a temporary folder.
class StagingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache path is spliced into the JSON as it stands, without escaping, so the temporary
    // folder's path must hold no quote or backslash.
    test::write_text(dir_.path / "manifest.json",
                     R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                         cache_.string() + R"("}]})");
    // Creates the cache folder together with its hub subfolder, so a test starts from a cache that
    // exists but holds no repository.
    fs::create_directories(cache_ / "hub");
    harness_.use_manifest(dir_.path / "manifest.json");
  }
  void TearDown() override {
    // The gate is the process's: leave it as a new process finds it.
    traffic::inference_traffic_gate().set_pressure(false, 0);
    traffic::clear_inference_pressure_configured();
  }
  test::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // declaration. The harness is also built before SetUp runs and learns the manifest path there.
  fs::path cache_ = dir_.path / "cache";
  test::ModuleHarness harness_{std::make_shared<StagingModule>()};
};

TEST_F(StagingCommands, ListsOnlyTheCommandsItCarriesOutInTheirOrder) {
  StagingModule m;
  // Copied into a vector so that the comparison covers order and length as well as content; a
  // command added, dropped or moved in the module fails here until the list below follows.
  const std::vector<std::string_view> listed(m.commands().begin(), m.commands().end());
  EXPECT_EQ(listed, (std::vector<std::string_view>{
                        "cmd:stage_resources", "cmd:cancel_stage_resources", "cmd:list_stage_operations",
                        "cmd:update_stage_limits", "cmd:update_inference_pressure", "cmd:launch_recipe",
                        "cmd:refresh_cache_status", "cmd:describe_model_files", "cmd:probe_origin",
                        "cmd:scan_model_caches", "cmd:list_unowned_models", "cmd:delete_unowned_model",
                        "cmd:delete_cached_model", "cmd:delete_cached_model_files", "cmd:delete_origin_model",
                        "cmd:evict_stale", "cmd:seed_model_to_origin", "cmd:pull_inventory"}));
  // Known to the controller's table but not listed: the router's answer.
  for (const char* name : {"cmd:extend_stage_sources"}) {
    // The payload has the members operationId and sources, yet the answer is about the name alone:
    // a name the module does not list ends as "not implemented", with that name repeated in the
    // error.
    EXPECT_EQ(outcome_text(harness_.command(name, parsed(R"({"operationId":"op","sources":[]})"))),
              std::string("error: not implemented: ") + name);
  }
}

TEST_F(StagingCommands, HandleRefusesEveryNameThatIsNotExactlyOneOfItsOwn) {
  StagingModule m;
  for (const char* name : {"CMD:PULL_INVENTORY", "cmd:pull_inventory ", " cmd:pull_inventory", "cmd:pull",
                           "cmd:pull_inventory\n", "", "cmd:host_status"}) {
    // Calls the module directly instead of through the harness, since the router would answer for
    // unlisted names itself. The payload is one that cmd:pull_inventory accepts, so a match that
    // ignored case, trimmed blanks or took a prefix would succeed and be caught by the assertion
    // that follows.
    auto r = block_on(m.handle(name, parsed(R"({"kinds":["cache"]})"), harness_.context()));
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), ModuleError::Kind::Unavailable);
    // The refused name comes back unchanged at the end of the text, trailing blank or newline
    // included, and an empty name leaves the text ending in a blank.
    EXPECT_EQ(r.error().display(), std::string("capability unavailable: staging owns no command ") + name);
  }
}

TEST_F(StagingCommands, InferencePressureSetsTheGateAndAnswersWhatApplies) {
  // One payload, the reply it must give and the state the gate must hold afterwards. The last two
  // fields are read from the gate itself, so a right reply over a wrong setting still fails.
  struct Row {
    const char* payload;
    const char* reply;  // or "error: ..." with the gate unchanged
    bool active;
    std::uint64_t floor;
  };
  // A floor applies only with mode exactly "throttled" and a number above 0. A missing, null or
  // zero floor, an unknown mode or another letter case falls back to strict, which is answered
  // with a null floor and stored as floor 0. Inactive pressure still keeps its mode and floor, as
  // the 2048 row shows. A payload may also be an array holding active, mode and floor in that
  // order: [true,"throttled",512] sets a floor of 512.
  const std::vector<Row> rows = {
      {R"({"active":true})", R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", true, 0},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576})",
       R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576})", true, 1048576},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":0})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", true, 0},
      {R"({"active":true,"mode":"throttled"})", R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", true,
       0},
      {R"({"active":true,"mode":"throttled","floorBytesPerSecond":null})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", true, 0},
      {R"({"active":true,"mode":"measure","floorBytesPerSecond":4096})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", true, 0},
      {R"({"active":true,"mode":"Throttled","floorBytesPerSecond":4096})",
       R"({"active":true,"mode":"strict","floorBytesPerSecond":null})", true, 0},
      {R"({"active":false,"mode":"throttled","floorBytesPerSecond":2048})",
       R"({"active":false,"mode":"throttled","floorBytesPerSecond":2048})", false, 2048},
      {R"([true,"throttled",512])", R"({"active":true,"mode":"throttled","floorBytesPerSecond":512})", true, 512},
  };
  auto& gate = traffic::inference_traffic_gate();
  for (const auto& row : rows) {
    // Without this reset the flag set by the previous row would still be up, and the check that
    // this row's command marks the pressure as configured would prove nothing.
    traffic::clear_inference_pressure_configured();
    EXPECT_EQ(outcome_text(harness_.command("cmd:update_inference_pressure", parsed(row.payload))), row.reply)
        << row.payload;
    EXPECT_EQ(gate.pressure_active(), row.active) << row.payload;
    EXPECT_EQ(gate.floor(), row.floor) << row.payload;
    EXPECT_TRUE(gate.pressure_configured()) << row.payload;
  }
  // With no streams and the controller saying active, a floor limits and none pauses.
  harness_.command("cmd:update_inference_pressure", parsed(R"({"active":true,"mode":"throttled","floorBytesPerSecond":1048576})"));
  EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::limited(1048576));
  // Strict pressure also prepares the checks on refused payloads further down: it leaves the gate
  // active with floor 0, and that is the state they must not change.
  harness_.command("cmd:update_inference_pressure", parsed(R"({"active":true})"));
  // The gate is shared by the whole process, so a full pause is expected here only while it counts
  // no active stream.
  if (gate.active_streams() == 0) {
    EXPECT_EQ(traffic::current_transfer_allowance(), traffic::TransferAllowance::paused());
  }

  // A refused payload changes nothing, configured included.
  traffic::clear_inference_pressure_configured();
  // Three of these say active is false, so a handler that applied fields one by one before finding
  // the bad one would switch the pressure off and be noticed. A null mode is refused, although a
  // null floor was accepted in the rows above.
  const std::vector<std::pair<const char*, const char*>> refused = {
      {"null", "error: bad payload: invalid type: null, expected struct InferencePressure"},
      {R"({"mode":"strict"})", "error: bad payload: missing field `active`"},
      {R"({"active":false,"mode":null})", "error: bad payload: invalid type: null, expected a string"},
      {R"({"active":false,"floorBytesPerSecond":-1})",
       "error: bad payload: invalid value: integer `-1`, expected u64"},
      {R"({"active":false,"floorBytesPerSecond":1.5})",
       "error: bad payload: invalid type: floating point `1.5`, expected u64"},
  };
  for (const auto& [payload, error] : refused) {
    EXPECT_EQ(outcome_text(harness_.command("cmd:update_inference_pressure", parsed(payload))), error) << payload;
    // Active and floor 0 come from the last accepted command, and the configured flag was cleared
    // just before the loop, so each of the three would show a partly applied payload.
    EXPECT_TRUE(gate.pressure_active());
    EXPECT_EQ(gate.floor(), 0u);
    EXPECT_FALSE(gate.pressure_configured());
  }
}

TEST_F(StagingCommands, RefreshPublishesTheStatusThatPullInventoryCopies) {
  // Forty hexadecimal digits, the form of a full commit id, used both as the content of refs/main
  // and as the revision the file is added under.
  const std::string rev(40, 'a');
  // In the hub's cache layout the folder models--org--small stands for the repository org/small,
  // which is the name the inventory must report below.
  const fs::path repo = cache_ / "hub" / "models--org--small";
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "config.json", "{}");

  // The refresh takes no notice of its payload: null, an object, an array and a bare string must
  // give the same kind of result. Each round publishes anew and then pulls, so the copy is
  // compared with the refresh just made.
  for (const char* payload : {"null", "{}", "[1,2]", R"("anything")"}) {
    CommandOutcome refreshed = harness_.command("cmd:refresh_cache_status", parsed(payload));
    ASSERT_TRUE(refreshed.success) << refreshed.error;
    ASSERT_TRUE(refreshed.data.is_array());
    ASSERT_FALSE(refreshed.data.empty());
    EXPECT_EQ(refreshed.data[0]["path"], cache_.string());

    CommandOutcome pulled = harness_.command("cmd:pull_inventory", parsed(R"({"kinds":["cache","models"]})"));
    ASSERT_TRUE(pulled.success) << pulled.error;
    const Json& cache = pulled.data["cache"];
    EXPECT_EQ(cache["cacheStatus"], refreshed.data);
    // The snapshot is what the refresh published, so comparing the reply with it shows that
    // pull_inventory copies the stored digest and readiness.
    const cache::CacheStatusSnapshot slot = cache::snapshot_cache_status();
    EXPECT_EQ(cache["digest"], slot.digest);
    EXPECT_EQ(cache["cacheReady"], slot.ready);
    EXPECT_TRUE(cache["cacheReady"].is_object());
    // Rebuilds the text the digest is taken over: an object with status first and ready second.
    // The order matters because the digest is computed from the dumped bytes, so swapping the two
    // members would give another value.
    Json both = Json::object();
    both["status"] = refreshed.data;
    both["ready"] = slot.ready;
    EXPECT_EQ(slot.digest, fnv1a_standard_hex(both.dump()));
    EXPECT_EQ(cache["cacheCritical"], false);
    std::vector<std::string> keys;
    for (const auto& [k, v] : cache.items()) keys.push_back(k);
    // The expected order is not alphabetical, so the reply must keep its members in the order in
    // which they were put in.
    EXPECT_EQ(keys, (std::vector<std::string>{"cacheStatus", "cacheReady", "cacheCritical", "digest"}));

    // The inventory was rebuilt, and no models event was sent for it.
    const Json& models = pulled.data["models"];
    ASSERT_EQ(models["models"].size(), 1u) << models.dump();
    EXPECT_EQ(models["models"][0]["hfRepo"], "org/small");
    EXPECT_EQ(models["digest"], cache::snapshot_model_inventory().digest);
    EXPECT_EQ(models["truncated"], false);
    // The harness gathers events over the whole loop, so an event sent by an earlier round would
    // be found here too.
    for (const auto& e : harness_.events()) EXPECT_NE(e.type, cache::kModelsEvent);
  }
  // A status entry marked critical shows in the copy; nothing is recomputed.
  auto slot = cache::snapshot_cache_status();
  // Edits the snapshot by hand and publishes it again without a refresh. The flag in the reply
  // must then turn true, which shows that cacheCritical is derived from the published entries and
  // not from a fresh look at the disk.
  slot.status[0]["critical"] = true;
  cache::publish_cache_status(slot.status, slot.ready);
  CommandOutcome pulled = harness_.command("cmd:pull_inventory", parsed(R"({"kinds":["cache"]})"));
  ASSERT_TRUE(pulled.success);
  EXPECT_EQ(pulled.data["cache"]["cacheCritical"], true);
  // The republished status has a digest of its own, so the expected value is read from the new
  // snapshot and not from the one edited above.
  EXPECT_EQ(pulled.data["cache"]["digest"], cache::snapshot_cache_status().digest);
}

TEST_F(StagingCommands, PullInventoryKinds) {
  // The census is the process's: put back what was there (even "never published").
  struct RestoreCensus {
    // Taken when the object is created, which has to come before the test publishes its own
    // census.
    ContainerCensus before = snapshot_container_census();
    // Runs on every way out of the test, a failed assertion included. It clears the poison as well
    // as putting the value back, because a slot left poisoned would read as empty to whatever uses
    // it next in this process.
    ~RestoreCensus() {
      auto g = container_census_slot().lock();
      g.clear_poison();
      *g = before;
    }
  } restore;
  // Published with c2 first, while the expected reply has c1 first, so the order of publishing
  // must not show in the answer.
  publish_container_census({{"c2", "gpuz-two"}, {"c1", "gpuz-one"}});
  // Read back from the snapshot and not written out, so the test ties the reply to the published
  // digest without fixing its value.
  const std::string census_digest = snapshot_container_census().digest;
  const std::string containers =
      R"({"containers":[{"dockerContainerId":"c1","name":"gpuz-one"},{"dockerContainerId":"c2","name":"gpuz-two"}],"digest":")" +
      census_digest + R"("})";
  struct Row {
    const char* payload;
    std::string expect;  // the reply's member names in order, or "error: ..."
  };
  // Members come out in the order their kinds are first named, and a repeat adds nothing:
  // ["cache",1,"models",null,"cache"] gives cache,models. Elements that are not strings are
  // skipped, and if no string is left the array counts as empty. One unknown string refuses the
  // whole request even after a valid kind, and the empty string is such an unknown kind, so its
  // error ends after the colon.
  const std::vector<Row> rows = {
      {R"({"kinds":["models","containers","cache"]})", "models,containers,cache"},
      {R"({"kinds":["cache",1,"models",null,"cache"]})", "cache,models"},
      {R"({"kinds":["containers","containers"]})", "containers"},
      {R"({"kinds":["models","disks"]})", "error: bad payload: unknown inventory kind: disks"},
      {R"({"kinds":["Models"]})", "error: bad payload: unknown inventory kind: Models"},
      {R"({"kinds":[1,"cache","",2]})", "error: bad payload: unknown inventory kind: "},
      {R"({"kinds":[]})", "error: bad payload: kinds must be a non-empty array"},
      {R"({"kinds":[1,2,{"k":"models"}]})", "error: bad payload: kinds must be a non-empty array"},
      {R"({"kinds":"cache"})", "error: bad payload: kinds must be a non-empty array"},
      {R"({"kinds":null})", "error: bad payload: kinds must be a non-empty array"},
      {R"({})", "error: bad payload: kinds must be a non-empty array"},
      {R"(["cache"])", "error: bad payload: kinds must be a non-empty array"},
      {R"(null)", "error: bad payload: kinds must be a non-empty array"},
  };
  for (const auto& row : rows) {
    CommandOutcome o = harness_.command("cmd:pull_inventory", parsed(row.payload));
    std::string got;
    if (!o.success) {
      got = "error: " + o.error;
    } else {
      // Joins the member names with commas in the order the reply holds them, so one string checks
      // presence, order and the absence of extras.
      for (const auto& [k, v] : o.data.items()) got += (got.empty() ? "" : ",") + k;
      if (o.data.contains("containers")) {
        EXPECT_EQ(o.data["containers"].dump(), containers) << row.payload;
      }
    }
    EXPECT_EQ(got, row.expect) << row.payload;
  }

  // A census slot whose holder failed gives no pairs and no digest.
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the slot as
    // poisoned; the empty handler then lets the test carry on.
    auto g = container_census_slot().lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  CommandOutcome poisoned = harness_.command("cmd:pull_inventory", parsed(R"({"kinds":["containers"]})"));
  // Cleared before the assertions, so a failed one cannot leave the slot poisoned. The reply was
  // already taken while the poison was set.
  container_census_slot().lock().clear_poison();
  ASSERT_TRUE(poisoned.success) << poisoned.error;
  EXPECT_EQ(poisoned.data.dump(), R"({"containers":{"containers":[],"digest":""}})");
}

TEST_F(StagingCommands, StatusDetailFollowsThePrimaryCacheFolder) {
  StagingModule m;
  const auto& ctx = harness_.context();
  // The same module object is asked three times while the folder changes under it, so the detail
  // must be worked out from the disk at each call. Availability stays true throughout: a missing
  // cache changes the text, not whether the module can be used.
  ModuleStatus s = m.status(ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.name, "staging");
  EXPECT_EQ(s.detail, "cache ready: " + cache_.string());
  fs::remove_all(cache_);
  // A plain file at the cache path exists but cannot be listed as a folder, which must read as
  // "not readable" and not as "missing".
  test::write_text(cache_, "not a folder");
  s = m.status(ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "primary cache dir not readable: " + cache_.string());
  fs::remove(cache_);
  s = m.status(ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "primary cache dir missing: " + cache_.string());
}

// A repository id holding NUL (the file system would cut the folder's name there
// and reach "org/a") or another control character, or nothing but blanks, is a bad
// payload in every command that takes one, and nothing of the cache is touched.
TEST_F(StagingCommands, RepositoryIdsWithNulOrControlCharactersAreRefused) {
  const std::string rev(40, 'a');
  const fs::path repo = cache_ / "hub" / "models--org--a";
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "config.json", "{}");
  // A lock file beside the repository makes the tree richer, so a command that removed only the
  // lock would also be noticed.
  test::write_text(cache::repo_lock_path(repo), R"({"hfRepo":"org/a"})");
  // Lists the paths under the cache relative to it. Directory iteration has no fixed order, hence
  // the sort. File contents are not compared, only which paths exist.
  auto tree = [this] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(cache_); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().lexically_relative(cache_).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = tree();
  // The length is given because a string built from the literal alone would stop at the NUL and
  // become a plain "org/a". It counts 5 characters, the NUL and the 8 of "/../../x", 14 in total.
  const std::string nul("org/a\0/../../x", 14);
  // Varies the id alone and keeps the other fields fixed, so the stage rows differ in nothing but
  // the id.
  auto stage = [](const std::string& id) {
    return Json{{"model", {{"hfRepo", id}, {"source", "hub"}, {"downloadable", true}}},
                {"targetStorage", "primary"},
                {"operationId", "op-1"}};
  };
  struct Row {
    const char* command;
    Json payload;
    const char* problem;
  };
  // The last column is a piece of the error text that must name the kind of problem. The id
  // arrives as hfRepo in some commands and as repoId in others, and the cancel command carries it
  // beside a purge, so each way in needs its own check.
  const std::vector<Row> rows = {
      {"cmd:stage_resources", stage(nul), "NUL"},
      {"cmd:stage_resources", stage("org/a\x1b[2J"), "control characters"},
      {"cmd:stage_resources", stage("   "), "blank"},
      {"cmd:describe_model_files", Json{{"hfRepo", nul}, {"revision", rev}}, "NUL"},
      {"cmd:describe_model_files", Json{{"hfRepo", "org/a\n"}, {"revision", rev}}, "control characters"},
      {"cmd:seed_model_to_origin", Json{{"hfRepo", nul}}, "NUL"},
      {"cmd:seed_model_to_origin", Json{{"hfRepo", "org/a\x7f"}}, "control characters"},
      {"cmd:probe_origin", Json{{"hfRepo", "org/a\t"}}, "control characters"},
      {"cmd:delete_cached_model", Json{{"repoId", "org/a\x01"}}, "control characters"},
      {"cmd:delete_cached_model_files", Json{{"repoId", "org/a\x01"}, {"groupKey", "q4"}}, "control characters"},
      {"cmd:delete_origin_model", Json{{"repoId", "org/a\x01"}}, "control characters"},
      {"cmd:cancel_stage_resources",
       Json{{"operationId", "op-1"}, {"targetStorage", "primary"}, {"purge", true}, {"repoId", nul}}, "NUL"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.payload.dump());
    CommandOutcome o = harness_.command(row.command, row.payload);
    ASSERT_FALSE(o.success) << o.data.dump();
    EXPECT_TRUE(o.error.starts_with("bad payload: ")) << o.error;
    EXPECT_NE(o.error.find(row.problem), std::string::npos) << o.error;
    // Compared after each row and not once at the end, so the trace above names the command that
    // touched the cache.
    EXPECT_EQ(tree(), before);
  }
}

}  // namespace
}  // namespace gpuz::modules::staging
