/*
 * Checks how the models on a node are found, labelled, limited in number and fingerprinted. The
 * helpers build real hub trees in temporary directories, point a CacheLayout at them and run
 * build_cache_inventory, whose result is read afterwards from a state shared by the process, under
 * its lock. Listings of a shared origin are cached for the process too, so the tests with an NFS
 * origin and the test of that cache clear it first. Labels, fingerprints and cache lookups are
 * driven by tables, with the time passed in where age matters.
 */
#include "cache/inventory.hpp"

#include "base/fnv1a.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/layout.hpp"
#include "cache/private_metadata.hpp"
#include "support/log_capture.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::cache;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kInventoryRev = "0123456789abcdef0123456789abcdef01234567";
const std::string kOld = "89abcdef0123456789abcdef0123456789abcdef";

// Builds a repository whose refs/main names the given revision. The snapshot directory is made
// even for an empty file map, so such a repository is still listed. A second call with another
// revision moves refs/main and leaves the older snapshot in place.
void make_repo(const fs::path& root, const std::string& id, const std::map<std::string, std::string>& files,
               const std::string& revision = kInventoryRev) {
  fs::path repo = hub_dir(root) / hub_repo_dir_name(id);
  test::write_text(repo / "refs" / "main", revision);
  fs::create_directories(repo / "snapshots" / revision);
  for (const auto& [rel, content] : files) test::add_linked_file(repo, revision, rel, content);
}

CacheLayout layout_at(const fs::path& primary) {
  CacheLayout l;
  l.primary.hostPath = primary.string();
  return l;
}

// Builds the inventory and returns a copy of the shared state taken under its lock, so a later
// scan does not change a result that a test still holds.
ModelInventoryState scan(const CacheLayout& l) {
  block_on(build_cache_inventory(l));
  auto st = lock_inventory_state();
  return *st;
}

// Reduces each entry to "repository@disk", for example "org/llm@primary", so one comparison covers
// the set, the order and the disk.
std::vector<std::string> repos_of(const ModelInventoryState& st) {
  std::vector<std::string> out;
  for (const auto& e : st.entries) out.push_back(e["hfRepo"].get<std::string>() + "@" + e["disk"].get<std::string>());
  return out;
}

}  // namespace

// The multiplier 0x1000000001b3 has one more zero digit than the published 0x100000001b3.
// Switching to the published one would change the digest of each non-empty text, and with it the
// inventory fingerprints.
TEST(Fnv1aHex, UsesTheSystemsOwnMultiplier) {
  struct Row {
    std::string text;
    std::string hex;
  };
  // Computed by hand from the definition: basis, then per byte xor and multiply.
  std::uint64_t a = (0xcbf29ce484222325ull ^ 'a') * 0x1000000001b3ull;
  for (const auto& row : std::vector<Row>{{"", "cbf29ce484222325"}, {"a", fmt::format("{:016x}", a)}}) {
    EXPECT_EQ(fnv1a_hex(row.text), row.hex) << row.text;
  }
  // The published FNV prime would give another digest.
  EXPECT_NE(fnv1a_hex("a"), fmt::format("{:016x}", (0xcbf29ce484222325ull ^ 'a') * 0x100000001b3ull));
  // A digest below 2^60 keeps its leading zeros: search a short text that gives one.
  bool found = false;
  // A value below 2^60 has 0 as its first of 16 hex digits. With evenly spread digests about one
  // text in 16 qualifies, so the search should end long before its bound.
  for (int i = 0; i < 200000 && !found; ++i) {
    auto t = std::to_string(i);
    if (fnv1a(t) < (1ull << 60)) {
      EXPECT_EQ(fnv1a_hex(t).size(), 16u);
      EXPECT_EQ(fnv1a_hex(t)[0], '0');
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// The label is the last quantisation tag in the file name, in the case it is written in.
// Directories, the extension and a shard suffix such as "-00001-of-00002" do not enter it. Without
// a tag the rest of the name serves as the label, as with "weights.gguf".
TEST(ModelInventory, QuantisationLabels) {
  struct Row {
    const char* path;
    const char* label;
  };
  for (const auto& row : std::vector<Row>{
           {"Llama-3-8B-Instruct-Q4_K_M.gguf", "Q4_K_M"},
           {"model.BF16-00001-of-00002.gguf", "BF16"},
           {"weights.gguf", "weights"},
           {"sub/dir/x-iq2_xxs.GGUF", "iq2_xxs"},
           {"m-f16-Q8_0.gguf", "Q8_0"},      // the last match counts
           {"mxfp4.gguf", "mxfp4"},
           {"weights.Gguf", "weights.Gguf"},  // only two spellings of the extension are removed
           {"q4ish.gguf", "q4ish"},          // no separator after the tag
       }) {
    EXPECT_EQ(quant_label(row.path), row.label) << row.path;
  }
}

TEST(ModelInventory, QuantGroupsFollowTheCurrentSnapshotFirst) {
  test::TempDir dir;
  // The contents matter only by length: the two shards weigh 30 and 20 bytes. Neither the mmproj
  // file nor config.json may form a group; otherwise the F16 group below would not come from the
  // older snapshot alone.
  make_repo(dir.path, "org/m", {{"Model-Q4_K_M-00001-of-00002.gguf", std::string(30, 'a')},
                                {"Model-Q4_K_M-00002-of-00002.gguf", std::string(20, 'b')},
                                {"model-Q8_0.gguf", std::string(100, 'c')},
                                {"mmproj-f16.gguf", "p"},
                                {"config.json", "{}"}});
  fs::path repo = hub_dir(dir.path) / "models--org--m";
  // An older snapshot: its Q8_0 key is owned by the current one, its F16 is its own.
  test::add_linked_file(repo, kOld, "model-Q8_0.gguf", std::string(5, 'z'));
  test::add_linked_file(repo, kOld, "model-F16.gguf", std::string(10, 'y'));
  auto groups = group_gguf_quants(repo);
  // The groups come in order of weight: 10, 50 and 100 bytes. Had the older snapshot's 5-byte Q8_0
  // been taken, it would stand first.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].label, "F16");
  EXPECT_EQ(groups[0].revision, kOld);
  EXPECT_EQ(groups[0].weightBytes, 10u);
  // The key is the file name in lower case without its shard part, which is what joins both shards
  // in one group. The label keeps its capitals.
  EXPECT_EQ(groups[1].groupKey, "model-q4_k_m.gguf");
  EXPECT_EQ(groups[1].label, "Q4_K_M");
  EXPECT_EQ(groups[1].files, (std::vector<std::string>{"Model-Q4_K_M-00001-of-00002.gguf",
                                                       "Model-Q4_K_M-00002-of-00002.gguf"}));
  EXPECT_EQ(groups[1].weightBytes, 50u);
  EXPECT_EQ(groups[2].label, "Q8_0");
  EXPECT_EQ(groups[2].revision, kInventoryRev);
  EXPECT_EQ(groups[2].weightBytes, 100u);

  // 33 quantisations keep the 32 lightest; equal weights are ordered by label.
  test::TempDir many;
  std::map<std::string, std::string> files;
  // Integer division gives neighbours the same weight: i = 0 and 1 have 100 bytes, 2 and 3 have
  // 99, down to 84 for i = 32. That creates the ties on which the order by label is tested.
  for (int i = 0; i < 33; ++i) files[fmt::format("m-Q{}_{}.gguf", i % 10, i)] = std::string(100 - i / 2, 'x');
  make_repo(many.path, "org/many", files);
  auto kept = group_gguf_quants(hub_dir(many.path) / "models--org--many");
  ASSERT_EQ(kept.size(), 32u);
  for (std::size_t i = 1; i < kept.size(); ++i) {
    ASSERT_TRUE(kept[i - 1].weightBytes < kept[i].weightBytes ||
                (kept[i - 1].weightBytes == kept[i].weightBytes && kept[i - 1].label < kept[i].label));
  }
  // Of the two heaviest (100 bytes) the one with the smaller label stays.
  EXPECT_EQ(kept.back().weightBytes, 100u);
  // The files for i = 0 and 1 have the labels Q0_0 and Q1_1 and both weigh 100 bytes, so Q1_1 is
  // the one cut.
  EXPECT_EQ(kept.back().label, "Q0_0");
}

TEST(ModelInventory, EntriesOfLocalRootsAndTheirShape) {
  test::TempDir primary, extra;
  make_repo(primary.path, "org/llm", {{"m-Q4_0.gguf", "1234"}, {"config.json", "{}"}});
  make_repo(primary.path, "org/plain", {{"w.bin", "x"}});
  make_repo(extra.path, "org/ro", {{"w.bin", "y"}});
  // Not listed: no snapshot of the current revision, a staging copy, a private
  // model without metadata.
  test::write_text(hub_dir(primary.path) / "models--org--nosnap" / "refs" / "main", kInventoryRev);
  // Both staging copies have a valid ref and snapshot, so their directory names alone must keep
  // them out of the list.
  make_repo(primary.path, "org/plain.staging-tmp-" + kInventoryRev, {{"w.bin", "x"}});
  make_repo(primary.path, "org/plain.staging-tmp", {{"w.bin", "x"}});
  make_repo(primary.path, "gpuz/secret", {{"w.bin", "x"}});
  auto l = layout_at(primary.path);
  l.referenced = {extra.path.string()};
  auto st = scan(l);
  EXPECT_EQ(repos_of(st), (std::vector<std::string>{"org/llm@primary", "org/plain@primary", "org/ro@extra"}));
  EXPECT_FALSE(st.truncated);
  const auto& llm = st.entries[0];
  std::vector<std::string> keys;
  // The expected keys are not in alphabetical order, so this comparison also fixes the order in
  // which an entry's keys are written.
  for (auto it = llm.begin(); it != llm.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk", "quants",
                                            "quantSelections"}));
  // The list holds the file name in its own case, not the lower-case group key.
  EXPECT_EQ(llm["quants"], json::Value::parse(R"(["m-Q4_0.gguf"])"));
  EXPECT_EQ(llm["quantSelections"][0]["label"], "Q4_0");
  EXPECT_EQ(llm["revision"], kInventoryRev);
  // A repository without GGUF files has no such key at all, rather than an empty list.
  EXPECT_FALSE(st.entries[1].contains("quants"));

  // The fingerprint: unchanged node, same digest; sizes do not enter it; a revision does.
  auto again = scan(l);
  EXPECT_EQ(again.fingerprint, st.fingerprint);
  test::add_linked_file(hub_dir(primary.path) / "models--org--plain", kInventoryRev, "more.bin", "more bytes");
  // The added file makes the repository larger but leaves its revision, disk and quants as they
  // were.
  EXPECT_EQ(scan(l).fingerprint, st.fingerprint);
  // Points refs/main at the other revision, so the entry's revision changes although the files are
  // the same.
  make_repo(primary.path, "org/plain", {{"w.bin", "x"}}, kOld);
  EXPECT_NE(scan(l).fingerprint, st.fingerprint);
}

// An entry becomes one line of repository, revision, disk, quants and metadata joined by "@", and
// the lines are joined by a newline without one at the end. A null revision and absent fields
// leave their places empty, as in "c/d@@shared@@".
TEST(ModelInventory, FingerprintLines) {
  auto e = [](const char* text) { return json::Value::parse(text); };
  auto base = std::vector<json::Value>{e(R"({"hfRepo":"a/b","revision":"r","disk":"primary","sizeBytes":1})"),
                                       e(R"({"hfRepo":"c/d","revision":null,"disk":"shared"})")};
  const std::string fp = inventory_fingerprint(base);
  EXPECT_EQ(fp, fnv1a_hex("a/b@r@primary@@\nc/d@@shared@@"));
  auto reordered = std::vector<json::Value>{base[1], base[0]};
  // The order of the entries does not count, so a scan that finds the same models in another order
  // gives no false change.
  EXPECT_EQ(inventory_fingerprint(reordered), fp);
  struct Row {
    const char* what;
    std::string entry;
  };
  // Each row replaces the first entry with one that differs from it in the named field, so a field
  // missing from the digest shows up under its own name.
  for (const auto& row : std::vector<Row>{
           {"repository", R"({"hfRepo":"a/x","revision":"r","disk":"primary"})"},
           {"revision", R"({"hfRepo":"a/b","revision":"s","disk":"primary"})"},
           {"disk", R"({"hfRepo":"a/b","revision":"r","disk":"extra"})"},
           {"quants", R"({"hfRepo":"a/b","revision":"r","disk":"primary","quants":["q"]})"},
           {"metadata", R"({"hfRepo":"a/b","revision":"r","disk":"primary","privateMetadata":{"k":1}})"},
       }) {
    auto changed = base;
    changed[0] = e(row.entry.c_str());
    EXPECT_NE(inventory_fingerprint(changed), fp) << row.what;
  }
  auto sized = base;
  sized[0]["sizeBytes"] = 99;
  EXPECT_EQ(inventory_fingerprint(sized), fp);
  // A missing disk counts as primary.
  auto no_disk = base;
  no_disk[0].erase("disk");
  EXPECT_EQ(inventory_fingerprint(no_disk), fp);
}

// The limit is 512 entries, and local ones take their places first. With 500 local and 20 shared,
// 12 places are left and 8 shared entries are cut. With 500 and 12 the list is exactly full, which
// does not count as truncated.
TEST(ModelInventory, LimitAcrossLocalAndSharedEntries) {
  struct Row {
    int local;
    int shared;
    std::size_t entries;
    std::size_t shared_entries;
    bool truncated;
  };
  for (const auto& row : std::vector<Row>{{600, 5, 512, 0, true}, {500, 20, 512, 12, true}, {500, 12, 512, 12, false},
                                          {3, 2, 5, 2, false}}) {
    SCOPED_TRACE(fmt::format("{} local, {} shared", row.local, row.shared));
    test::TempDir primary, origin;
    for (int i = 0; i < row.local; ++i) make_repo(primary.path, fmt::format("org/l{:03}", i), {});
    for (int i = 0; i < row.shared; ++i) make_repo(origin.path, fmt::format("org/s{:03}", i), {{"w", "1"}});
    auto l = layout_at(primary.path);
    l.shared_origin = SharedOrigin{SharedOriginPath{origin.path.string()}};
    auto st = scan(l);
    EXPECT_EQ(st.entries.size(), row.entries);
    EXPECT_EQ(st.truncated, row.truncated);
    std::size_t shared = 0;
    for (const auto& e : st.entries) shared += e["disk"] == "shared" ? 1 : 0;
    EXPECT_EQ(shared, row.shared_entries);
    // Shared entries follow the local ones, so the last entry is a shared one whenever there are
    // some; the 600 local row has none to look at.
    if (shared > 0) {
      const auto& last = st.entries.back();
      EXPECT_FALSE(last.contains("quants"));
      EXPECT_EQ(last["revision"], kInventoryRev);
    }
  }
}

TEST(ModelInventory, SharedOriginSwitchedOffOrFailing) {
  test::TempDir primary, origin;
  make_repo(primary.path, "org/local", {});
  make_repo(origin.path, "org/shared", {{"w", "1"}});
  auto l = layout_at(primary.path);
  l.shared_origin = SharedOrigin{SharedOriginPath{origin.path.string()}};
  // The origin stays configured and readable; the switch alone must keep its repository out.
  l.shared_origin_inventory = false;
  EXPECT_EQ(repos_of(scan(l)), (std::vector<std::string>{"org/local@primary"}));

  // An NFS origin with nothing behind it: local entries only, and the warning.
  l.shared_origin_inventory = true;
  SharedOriginNfs dead;
  dead.host = "127.0.0.1";
  dead.export_ = "/export";
  dead.nfsPort = 1;
  dead.mountPort = 1;
  l.shared_origin = SharedOrigin{dead};
  // Without this, a listing kept from an earlier call could answer in place of the failing mount.
  clear_origin_inventory();
  // The capture must exist before the build, since the warning is logged during it.
  test::LogCapture logs("info");
  nfs::OriginTimings quick;
  quick.mount_attempt = 1s;
  block_on(build_cache_inventory(l, quick));
  // Unlike scan, this keeps the lock itself until the end of the test, so no further build may be
  // started below.
  auto st = lock_inventory_state();
  std::vector<std::string> ids;
  for (const auto& e : st->entries) ids.push_back(e["hfRepo"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"org/local"}));
  EXPECT_EQ(logs.count({"shared origin inventory unavailable", "nfs origin: mount nfs://127.0.0.1/export failed",
                        "origin=nfs://127.0.0.1/export"}),
            1u)
      << logs.text();
}

// An origin that never finishes its listing (a READDIRPLUS never answered, with
// a per-call wait far longer than the whole listing may take) holds the session
// start only until the listing's deadline: the local entries, and the warning.
TEST(ModelInventory, AnOriginListingThatNeverEndsIsCutAtItsDeadline) {
  test::TempDir primary;
  make_repo(primary.path, "org/local", {});
  // Procedure 17 is READDIRPLUS in NFS version 3: the mount succeeds and the listing then hangs.
  test::NfsFaultServer server({"--tree", "hub", "--silent-proc", "17"});
  ASSERT_NE(server.port(), 0) << server.log();
  auto l = layout_at(primary.path);
  l.shared_origin = SharedOrigin{server.origin()};
  l.shared_origin_inventory = true;
  clear_origin_inventory();
  test::LogCapture logs("info");
  nfs::OriginTimings timings;
  timings.mount_attempt = 5s;
  // A wait of 600 s per call leaves the 1 s inventory deadline as the limit that ends the listing.
  // If that deadline were ignored, the test would hang for minutes instead of passing by way of a
  // call timeout.
  timings.call = 600s;
  timings.close = 1s;
  timings.inventory = 1s;
  block_on(build_cache_inventory(l, timings));
  auto st = lock_inventory_state();
  std::vector<std::string> ids;
  for (const auto& e : st->entries) ids.push_back(e["hfRepo"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"org/local"}));
  EXPECT_EQ(logs.count({"shared origin inventory unavailable", "origin listing did not finish within 1 s"}), 1u)
      << logs.text();
}

// Entries are looked up by origin key, limit and age. Time is passed in as t0 plus an age, so the
// 60 s limit is tested to the millisecond without waiting.
TEST(ModelInventory, OriginListingCache) {
  clear_origin_inventory();
  const auto t0 = Clock::now();
  std::vector<OriginListingEntry> three{{"a/1", "r", std::nullopt, 1}, {"a/2", "r", std::nullopt, 2},
                                        {"a/3", "r", std::nullopt, 3}};
  EXPECT_FALSE(cached_origin_inventory("k", 10, 60s, t0));
  // A listing cut at its limit of 3.
  store_origin_inventory("k", three, 3, t0);
  struct Row {
    const char* what;
    std::string key;
    std::size_t limit;
    Clock::duration age;
    std::optional<std::size_t> entries;
  };
  // Three entries under a limit of 3 may be just the start of a longer list. They can serve limits
  // of 2, cut to two entries, and of 3, but not of 4. An age of exactly 60 s still counts as
  // fresh.
  const std::vector<Row> rows = {
      {"same key, smaller limit", "k", 2, 10s, 2},
      {"same limit", "k", 3, 10s, 3},
      {"exactly 60 s old", "k", 3, 60s, 3},
      {"older than 60 s", "k", 3, 60s + 1ms, std::nullopt},
      {"another origin", "other", 3, 0s, std::nullopt},
      {"larger limit than a cut listing", "k", 4, 0s, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = cached_origin_inventory(row.key, row.limit, 60s, t0 + row.age);
    EXPECT_EQ(got ? std::optional<std::size_t>(got->size()) : std::nullopt, row.entries) << row.what;
  }
  // A complete listing (fewer entries than its limit) serves any limit.
  store_origin_inventory("k", three, 10, t0);
  // The listing stored just above has 3 entries under a limit of 10, so the origin had no more to
  // give and even a limit of 100 is answered from it.
  auto bigger = cached_origin_inventory("k", 100, 60s, t0);
  ASSERT_TRUE(bigger);
  EXPECT_EQ(bigger->size(), 3u);
  // Leaves no made-up listing behind in the process-wide cache for later tests.
  clear_origin_inventory();
}
