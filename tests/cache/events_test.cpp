// Models events: the differences between two inventory snapshots as the controller
// receives them, a real hub rescanned into events, a full queue, and the cache
// status slot's digest.
#include "cache/events.hpp"

#include "base/fnv1a.hpp"
#include "support/standins/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/modules/module_fixture.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace gpuz::cache {
namespace {

namespace fs = std::filesystem;

// The revision is a JSON value and not a string so that a row can pass null. The two sizes agree:
// 1.5 * 1024^3 = 1610612736.
json::Value entry(const std::string& repo, json::Value revision, std::string disk = "primary") {
  json::Value e = json::Value::object();
  e["hfRepo"] = repo;
  e["revision"] = std::move(revision);
  e["sizeGb"] = 1.5;
  e["sizeBytes"] = 1610612736;
  e["disk"] = disk;
  return e;
}

// Takes the entry by value, so the entries shared between rows stay as they are. An existing key
// is replaced, a new one is added.
json::Value with(json::Value e, const char* key, json::Value v) {
  e[key] = std::move(v);
  return e;
}

// The second field is the same in every snapshot, so a difference has to be found from the entries
// and the truncated flag.
ModelInventorySnapshot snap(std::vector<json::Value> entries, bool truncated = false) {
  return ModelInventorySnapshot{std::move(entries), "fp", truncated};
}

TEST(ModelsEvents, DifferencesBetweenSnapshots) {
  const auto a = entry("org/a", "r1");
  const auto b = entry("org/b", nullptr, "extra");
  struct Row {
    const char* what;
    ModelInventorySnapshot before, after;
    const char* reason;
    std::string expect;  // "" : nothing is sent
  };
  // Entries are matched by key, not by content. The sizes are outside the key, so a new size sends
  // nothing; quants are inside it, so going from Q4,Q8 to Q4 removes the old key and adds the new
  // one. Added entries are sent whole, removed ones only as repository, revision and disk, and an
  // empty list is left out. The reason "external" turns into "removed" when nothing was added.
  const std::vector<Row> rows = {
      {"the first event reports every model as added", snap({}), snap({a, b}), "external",
       R"({"nodeId":"n1","added":[)" + a.dump() + "," + b.dump() + R"(],"reason":"external","truncated":false})"},
      {"nothing changed", snap({a, b}), snap({b, a}), "external", ""},
      {"only the size changed", snap({a}), snap({with(a, "sizeBytes", 7)}), "external", ""},
      {"a quants change is a removal and an addition", snap({with(a, "quants", json::Value{"Q4", "Q8"})}),
       snap({with(a, "quants", json::Value{"Q4"})}), "external",
       R"({"nodeId":"n1","added":[)" + with(a, "quants", json::Value{"Q4"}).dump() +
           R"(],"removed":[{"hfRepo":"org/a","revision":"r1","disk":"primary"}],"reason":"external","truncated":false})"},
      {"a private metadata change too", snap({a}), snap({with(a, "privateMetadata", nullptr)}), "imported",
       R"({"nodeId":"n1","added":[)" + with(a, "privateMetadata", nullptr).dump() +
           R"(],"removed":[{"hfRepo":"org/a","revision":"r1","disk":"primary"}],"reason":"imported","truncated":false})"},
      {"only the truncated flag: an outside change becomes removed", snap({a}), snap({a}, true), "external",
       R"({"nodeId":"n1","reason":"removed","truncated":true})"},
      {"outside removals only are sent as removed; null revision left out", snap({a, b}), snap({a}), "external",
       R"({"nodeId":"n1","removed":[{"hfRepo":"org/b","disk":"extra"}],"reason":"removed","truncated":false})"},
      {"other reasons stay", snap({a, b}), snap({a}), "evicted",
       R"({"nodeId":"n1","removed":[{"hfRepo":"org/b","disk":"extra"}],"reason":"evicted","truncated":false})"},
      {"two entries with one key count once, the later wins", snap({}),
       snap({with(a, "sizeGb", 1), with(a, "sizeGb", 2)}), "external",
       R"({"nodeId":"n1","added":[)" + with(a, "sizeGb", 2).dump() + R"(],"reason":"external","truncated":false})"},
      {"an entry without a string hfRepo takes no part", snap({}), snap({with(a, "hfRepo", 5)}), "external", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto p = models_event_payload("n1", row.before, row.after, row.reason);
    if (row.expect.empty()) {
      // The message is evaluated only when the check fails, which is when p holds a payload, so
      // reading through it is fine.
      EXPECT_FALSE(p) << p->dump();
      continue;
    }
    ASSERT_TRUE(p);
    // Added and removed come in no particular order: compare them sorted.
    for (const char* k : {"added", "removed"}) {
      // The expected texts must list their entries in this order too, as the first row does with
      // org/a before org/b.
      if (p->contains(k)) std::sort((*p)[k].begin(), (*p)[k].end(), [](const Json& x, const Json& y) {
        return x.dump() < y.dump();
      });
    }
    EXPECT_EQ(p->dump(), row.expect);
  }
}

TEST(ModelsEvents, EntryKeysJoinTheirPartsWithNul) {
  using namespace std::string_literals;
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one. Empty parts
  // keep their separator, so the key has four NULs however many parts are filled.
  EXPECT_EQ(model_entry_key(entry("o/m", "r")), "o/m\0r\0primary\0\0"s);
  json::Value bare = json::Value::object();
  bare["hfRepo"] = "o/m";
  bare["quants"] = json::Value::array({"Q4", 3, "Q8"});
  bare["privateMetadata"] = json::Value{{"b", 1}, {"a", 2}};
  // The missing revision is an empty part, the missing disk counts as "primary", the number among
  // the quants is skipped, and the metadata keeps its key order, b before a.
  EXPECT_EQ(model_entry_key(bare), "o/m\0\0primary\0Q4,Q8\0{\"b\":1,\"a\":2}"s);
  EXPECT_FALSE(model_entry_key(json::Value{{"hfRepo", nullptr}}));
}

// Gives each test a hub of its own, reached through a manifest whose single disk is the temporary
// cache directory. The inventory is shared by the process and outlives the fixture, so a test has
// to refresh it before it changes the hub.
class HubEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = dir_.path / "cache";
    fs::create_directories(cache_ / "hub");
    test::write_text(dir_.path / "manifest.json",
                     R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" +
                         cache_.string() + R"("}]})");
  }
  // Works on a copy and changes only the manifest path. The copy still sends to the fixture's
  // queue, which is why f.rx() sees the events.
  std::shared_ptr<const ModuleContext> context(test::ContextFixture& f) {
    ModuleContext c = *f.ctx;
    c.config.paths.manifest_path = dir_.path / "manifest.json";
    return std::make_shared<const ModuleContext>(std::move(c));
  }
  // The directory name gives the repository id: "models--org--one" is reported as "org/one".
  void add_repo(const std::string& dir_name) {
    const fs::path repo = cache_ / "hub" / dir_name;
    test::write_text(repo / "refs" / "main", std::string(40, 'a'));
    test::add_linked_file(repo, std::string(40, 'a'), "config.json", "{}");
  }
  test::TempDir dir_;
  fs::path cache_;
};

TEST_F(HubEvents, ARescanSendsWhatChangedOnce) {
  test::ContextFixture f;
  auto ctx = context(f);
  // Whatever an earlier test left in the process-wide inventory is the base.
  block_on(refresh_model_inventory(cache::primary_cache_dir_for_manifest(ctx->config.paths.manifest_path)));
  // Added only after the refresh above, so that this model is the whole difference the event
  // reports.
  add_repo("models--org--one");
  block_on(emit_models_event("external", *ctx));
  auto m = f.rx().try_receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "worker:models_event");
  // The event answers no request, so it carries no request id.
  EXPECT_FALSE(m->request_id);
  const auto& p = m->payload;
  EXPECT_EQ(p["nodeId"], "node-under-test");
  ASSERT_EQ(p["added"].size(), 1u);
  EXPECT_EQ(p["added"][0]["hfRepo"], "org/one");
  EXPECT_EQ(p["reason"], "external");
  // Nothing changed: nothing sent.
  block_on(emit_models_event("external", *ctx));
  EXPECT_FALSE(f.rx().try_receive());
  // A model that refresh added is not reported by the next event.
  add_repo("models--org--two");
  // The refresh moves the base forward without sending anything, so the event after it finds no
  // difference.
  block_on(refresh_model_inventory(cache::primary_cache_dir_for_manifest(ctx->config.paths.manifest_path)));
  block_on(emit_models_event("external", *ctx));
  EXPECT_FALSE(f.rx().try_receive());
  fs::remove_all(cache_ / "hub" / "models--org--one");
  block_on(emit_models_event("external", *ctx));
  m = f.rx().try_receive();
  ASSERT_TRUE(m);
  // org/two is still in the hub and is not mentioned. As nothing was added, the reason given as
  // "external" arrives as "removed".
  EXPECT_EQ(m->payload.dump(),
            R"({"nodeId":"node-under-test","removed":[{"hfRepo":"org/one","revision":")" + std::string(40, 'a') +
                R"(","disk":"primary"}],"reason":"removed","truncated":false})");
}

TEST_F(HubEvents, AFullQueueDropsTheEventWithAWarning) {
  // Room for a single message, which the filler below takes up.
  test::ContextFixture f(1);
  auto ctx = context(f);
  // Without this, models left from the temporary hub of an earlier test would count as removed.
  block_on(refresh_model_inventory(cache::primary_cache_dir_for_manifest(ctx->config.paths.manifest_path)));
  WsMessage filler = make_event("filler", nullptr);
  // try_send returns an error value when it fails, so a false result means the filler is in the
  // queue.
  ASSERT_FALSE(ctx->outbound.try_send(filler));
  add_repo("models--org--three");
  test::LogCapture logs;
  block_on(emit_models_event("external", *ctx));
  EXPECT_EQ(logs.count({"outbound WS channel full \xe2\x80\x94 dropping event", "worker:models_event"}), 1u)
      << logs.text();
  // The new inventory stays: the dropped difference is not sent again.
  f.rx().try_receive();
  // With the filler taken out there is room again, so an empty queue now shows that nothing was
  // sent, not that another event was dropped.
  block_on(emit_models_event("external", *ctx));
  EXPECT_FALSE(f.rx().try_receive());
}

TEST(CacheStatusSlot, PublishesWithTheStandardFnvDigestOfTheCompactText) {
  json::Value ready = {{"local_ok", true}, {"local_reason", nullptr}};
  std::vector<json::Value> status = {json::Value{{"id", 0}, {"path", "/c"}}};
  publish_cache_status(status, ready);
  auto s = snapshot_cache_status();
  EXPECT_EQ(s.status, status);
  EXPECT_EQ(s.ready, ready);
  // The digest covers one compact object with status before ready, each keeping the key order it
  // was published with.
  const std::string text = R"({"status":[{"id":0,"path":"/c"}],"ready":{"local_ok":true,"local_reason":null}})";
  EXPECT_EQ(s.digest, fnv1a_standard_hex(text));
  // The two helpers give different digests for the same text, so one cannot stand in for the
  // other.
  EXPECT_NE(s.digest, fnv1a_hex(text));
  // Published values of FNV-1a 64.
  EXPECT_EQ(fnv1a_standard_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a_standard_hex("a"), "af63dc4c8601ec8c");
  // Key order is part of the text.
  publish_cache_status(status, json::Value{{"local_reason", nullptr}, {"local_ok", true}});
  // s was taken before the second publish and still holds the first digest. The values are equal
  // and only the order of the two ready keys differs.
  EXPECT_NE(snapshot_cache_status().digest, s.digest);
}

}  // namespace
}  // namespace gpuz::cache
