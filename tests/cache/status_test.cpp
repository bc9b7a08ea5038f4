// The cache status objects and the readiness summary: local roots in their states,
// path and NFS origins (the scripted fault server on loopback), the 10 s reuse of
// an origin probe with the clock handed in, and the reporter's first publication.
#include "cache/status.hpp"

#include "base/fnv1a.hpp"
#include "support/standins/hub_fixture.hpp"
#include "cache/events.hpp"
#include "support/standins/nfs_fault_server.hpp"
#include "support/scoped.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace gpuz::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Cuts each of these waits to one second, so that a server which never answers costs a test
// seconds; whatever else the timings hold keeps its default.
nfs::OriginTimings quick() {
  nfs::OriginTimings t;
  t.mount_attempt = 1s;
  t.call = 1s;
  t.close = 1s;
  return t;
}

// Sizes that depend on the machine's disks read "n"; the rest stays as sent.
std::string shown(json::Value entry) {
  // The entry arrives by value, so masking leaves the caller's list with its real numbers. Only
  // numbers are masked: a null size stays null, and a size that turns up where null is expected
  // still fails the comparison.
  for (const char* k : {"total_gb", "free_gb", "available_gb", "used_by_models_gb"}) {
    if (entry[k].is_number()) entry[k] = "n";
  }
  return entry.dump();
}

// Sets the path and the label alone. The other settings keep their defaults, which the expected
// texts then spell out: not read-only, enabled, not the default download, no budget.
CacheRoot root_at(const fs::path& p, std::optional<std::string> label = std::nullopt) {
  CacheRoot r;
  r.hostPath = p.string();
  r.label = std::move(label);
  return r;
}

// One list covers the three local roots, with ids 0 to 2 in layout order, and then the shared
// origin, which takes the next id, 3. Comparing the dumped text also pins the order of the keys
// and would show an added or dropped one.
TEST(CacheStatus, EachKindOfRootKeyByKey) {
  test::TempDir dir;
  const fs::path ok = dir.path / "ok";
  test::write_text(ok / "hub" / "models--a--b" / "refs" / "main", "r");
  const fs::path blocked = dir.path / "blocked";
  fs::create_directories(blocked);
  // A link planted at the probe's name refuses the write probe even to root.
  fs::create_symlink(dir.path / "elsewhere", blocked / ".gpuz-write-probe");
  test::write_text(dir.path / "a-file", "x");

  CacheLayout layout;
  layout.roots = {root_at(ok, "fast"), root_at(dir.path / "missing"), root_at(blocked)};
  layout.roots[0].budgetGb = 12.5;
  layout.roots[0].is_default_download = true;
  layout.roots[2].readOnly = true;
  layout.primary = layout.roots[0];
  layout.shared_origin = SharedOrigin{SharedOriginPath{(dir.path / "a-file").string()}};
  auto list = block_on(cache_disks_status_json(layout));
  // Stops here on a short list, since the checks below index up to 3.
  ASSERT_EQ(list.size(), 4u);
  // Goes into the expected JSON unescaped, so the temporary path must hold no character that JSON
  // would escape.
  const std::string p = dir.path.string();
  EXPECT_EQ(shown(list[0]), R"({"id":0,"path":")" + p + R"(/ok","label":"fast","shared":false,"read_only":false,)"
                            R"("is_default_download":true,"enabled":true,"budget_gb":12.5,"exists":true,"readable":true,)"
                            R"("writable":true,"total_gb":"n","free_gb":"n","available_gb":"n","used_by_models_gb":"n",)"
                            R"("critical":false})");
  // Read from the list itself, because shown() replaces the number with "n" in its copy.
  EXPECT_EQ(list[0]["used_by_models_gb"], 0.0);  // one byte is 0.00 GB
  EXPECT_EQ(shown(list[1]), R"({"id":1,"path":")" + p + R"(/missing","label":null,"shared":false,"read_only":false,)"
                            R"("is_default_download":false,"enabled":true,"budget_gb":null,"exists":false,)"
                            R"("readable":false,"writable":false,"total_gb":null,"free_gb":null,"available_gb":null,)"
                            R"("used_by_models_gb":null,"critical":false})");
  // The refused probe costs the root only its writable flag: it still counts as readable and keeps
  // its four sizes.
  EXPECT_EQ(shown(list[2]), R"({"id":2,"path":")" + p + R"(/blocked","label":null,"shared":false,"read_only":true,)"
                            R"("is_default_download":false,"enabled":true,"budget_gb":null,"exists":true,)"
                            R"("readable":true,"writable":false,"total_gb":"n","free_gb":"n","available_gb":"n",)"
                            R"("used_by_models_gb":"n","critical":false})");
  // A path origin that is a file: there, but neither listable nor writable.
  EXPECT_EQ(shown(list[3]), R"({"id":3,"path":")" + p + R"(/a-file","label":"models-shared","shared":true,)"
                            R"("read_only":false,"is_default_download":false,"enabled":true,"budget_gb":null,)"
                            R"("exists":true,"readable":false,"writable":false,"total_gb":"n","free_gb":"n",)"
                            R"("available_gb":null,"used_by_models_gb":null,"critical":false})");
}

TEST(CacheStatus, NfsOriginEntries) {
  struct Row {
    const char* what;
    std::vector<std::string> flags;
    std::string flags_and_sizes;  // exists, readable, writable, total_gb, free_gb
    std::string calls;
  };
  // The calls tell how far a probe got. A refused WRITE is followed by no REMOVE but still by
  // FSSTAT, so the sizes survive; a refused mount is tried twice and nothing comes after it; the
  // silent server logs no call.
  const std::vector<Row> rows = {
      {"up", {}, "true true true 1024.0 768.0", "MNT CREATE:.gpuz-write-probe WRITE REMOVE:.gpuz-write-probe FSSTAT"},
      {"up, writes refused", {"--write-zero"}, "true true false 1024.0 768.0", "MNT CREATE:.gpuz-write-probe WRITE FSSTAT"},
      {"refusing the mount", {"--refuse-mount"}, "false false false null null", "MNT MNT"},
      {"never answering", {"--silent"}, "false false false null null", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The row is const, so the logging flag goes onto a copy.
    auto flags = row.flags;
    flags.push_back("--log-calls");
    test::NfsFaultServer server(flags);
    ASSERT_NE(server.port(), 0) << server.log();
    CacheLayout layout;
    layout.roots = {root_at("/nonexistent/local")};
    layout.primary = layout.roots[0];
    layout.shared_origin = SharedOrigin{server.origin()};
    // The id is the caller's to give. With one local root holding id 0, the origin takes 1, the
    // place after it.
    auto entry = block_on(probe_shared_origin_status(layout, 1, quick()));
    ASSERT_TRUE(entry);
    const auto& e = *entry;
    EXPECT_EQ(e["id"], 1);
    EXPECT_EQ(e["path"], "nfs://127.0.0.1/export");
    EXPECT_EQ(e["label"], "models-shared");
    EXPECT_EQ(e["shared"], true);
    // An NFS origin is reported as read-only even in the row where the write probe succeeds; the
    // path origin in the test above reports false.
    EXPECT_EQ(e["read_only"], true);
    EXPECT_EQ(e["is_default_download"], false);
    EXPECT_EQ(e["enabled"], true);
    EXPECT_EQ(e["budget_gb"], nullptr);
    EXPECT_EQ(e["available_gb"], nullptr);
    EXPECT_EQ(e["used_by_models_gb"], nullptr);
    EXPECT_EQ(e["critical"], false);
    EXPECT_EQ(fmt::format("{} {} {} {} {}", e["exists"].dump(), e["readable"].dump(), e["writable"].dump(),
                          e["total_gb"].dump(), e["free_gb"].dump()),
              row.flags_and_sizes);
    std::string calls;
    for (const auto& c : server.calls()) {
      calls += (calls.empty() ? "" : " ") + c["proc"].get<std::string>();
      // A name follows its call after a colon, as in CREATE:.gpuz-write-probe. LOOKUP is left
      // bare.
      if (c.contains("name") && c["proc"] != "LOOKUP") calls += ":" + c["name"].get<std::string>();
    }
    EXPECT_EQ(calls, row.calls);
  }
  CacheLayout none;
  // Without a shared origin there is no entry to return.
  EXPECT_FALSE(block_on(probe_shared_origin_status(none, 0)));
}

TEST(CacheReadiness, LocalCases) {
  test::TempDir dir;
  const fs::path blocked = dir.path / "blocked";
  fs::create_directories(blocked);
  fs::create_symlink(dir.path / "elsewhere", blocked / ".gpuz-write-probe");
  struct Row {
    fs::path primary;
    std::string expect;
  };
  const std::string p = dir.path.string();
  for (const auto& row : std::vector<Row>{
           {dir.path / "missing", R"({"local_ok":false,"local_reason":"local cache dir missing: )" + p +
                                      R"(/missing","shared_required":false,"shared_ok":true,"shared_reason":null})"},
           {blocked, R"({"local_ok":false,"local_reason":"local cache dir not writable: )" + p +
                         R"(/blocked","shared_required":false,"shared_ok":true,"shared_reason":null})"},
           {dir.path, R"({"local_ok":true,"local_reason":null,"shared_required":false,"shared_ok":true,)"
                      R"("shared_reason":null})"},
       }) {
    // The root list stays empty, so the local answer rests on the primary alone. With no shared
    // origin the shared half is the same in each row: not required, and so ok without a reason.
    CacheLayout layout;
    layout.primary = root_at(row.primary);
    EXPECT_EQ(block_on(cache_readiness(layout)).dump(), row.expect);
  }
}

TEST(CacheReadiness, AnOriginProbeIsReusedForTenSeconds) {
  test::TempDir dir;
  test::NfsFaultServer server({"--log-calls"});
  ASSERT_NE(server.port(), 0) << server.log();
  // The stored probe outlives a call, so an entry left by an earlier test could answer the first
  // question here and spoil the MNT counts.
  clear_origin_probe_cache();
  CacheLayout layout;
  layout.primary = root_at(dir.path);
  layout.shared_origin = SharedOrigin{server.origin()};
  const auto t0 = Clock::now();
  // Asks for readiness as if the given time had passed since t0, so nothing has to wait. The
  // closure holds its own copy of the time and does not depend on the argument's lifetime.
  auto at = [&](Clock::duration after) {
    ReadinessOptions o;
    o.origin = quick();
    o.now = [t = t0 + after] { return t; };
    return block_on(cache_readiness(layout, o));
  };
  auto ready = at(0s);
  EXPECT_EQ(ready["shared_required"], true);
  EXPECT_EQ(ready["shared_ok"], true);
  EXPECT_EQ(ready["shared_reason"], nullptr);
  EXPECT_EQ(server.count("MNT"), 1u);
  at(5s);
  at(10s);  // exactly 10 s still counts
  EXPECT_EQ(server.count("MNT"), 1u);
  // One millisecond over the limit brings a second mount, and the ten seconds now run from t0 +
  // 10.001 s.
  at(10s + 1ms);
  EXPECT_EQ(server.count("MNT"), 2u);

  // Another origin text is probed at once; its failure is the reason.
  CacheLayout other = layout;
  other.shared_origin = SharedOrigin{SharedOriginPath{(dir.path / "absent").string()}};
  ReadinessOptions o;
  // This is 0.999 s after the last probe, so age alone would still allow reuse; the different
  // origin is what forces a new probe.
  o.now = [t = t0 + 11s] { return t; };
  auto failed = block_on(cache_readiness(other, o));
  EXPECT_EQ(failed["shared_ok"], false);
  EXPECT_EQ(failed["shared_reason"], "shared origin not mounted at " + (dir.path / "absent").string());
  // And the first origin, back within 10 s of its last probe, is probed again:
  // the slot holds one origin.
  at(12s);
  // The second mount was at 10.001 s, so at 12 s its answer would be 1.999 s old and still usable
  // had the slot kept it.
  EXPECT_EQ(server.count("MNT"), 3u);
  // Leaves no entry stamped with an invented time for tests that run later in this process.
  clear_origin_probe_cache();
}

TEST(CacheStatusReporter, PublishesBeforeItsFirstSleep) {
  test::TempDir dir;
  const fs::path cache = dir.path / "cache";
  fs::create_directories(cache);
  test::write_text(dir.path / "manifest.json",
                   R"({"schemaVersion":2,"image":"","dataRoot":"/data","cacheDisks":[{"hostPath":")" + cache.string() +
                       R"(","label":"reported"}]})");
  TaskGroup group;
  ReporterOptions o;
  // With an hour between reports, a reporter that slept first would publish nothing in the 5 s
  // (200 rounds of 25 ms) that the loop below waits.
  o.period = std::chrono::hours(1);
  group.spawn("reporter", run_cache_status_reporter(dir.path / "manifest.json", o));
  std::optional<cache::CacheStatusSnapshot> seen;
  for (int i = 0; i < 200 && !seen; ++i) {
    // The snapshot is shared by the whole process and may hold another report, so only one that
    // names this test's directory counts.
    auto snap = cache::snapshot_cache_status();
    if (!snap.status.empty() && snap.status[0]["path"] == cache.string()) seen = std::move(snap);
    std::this_thread::sleep_for(25ms);
  }
  // Closed before the assertion, because a failing ASSERT returns at once and would skip this
  // line. The close also has to cut the hour's sleep short, or block_on would wait it out.
  block_on(group.close());
  ASSERT_TRUE(seen) << "nothing was published within 5 s";
  EXPECT_EQ(seen->status.size(), 1u);
  EXPECT_EQ(seen->status[0]["label"], "reported");
  EXPECT_EQ(seen->status[0]["used_by_models_gb"], nullptr);  // the periodic report walks no hub
  EXPECT_EQ(seen->ready["local_ok"], true);
  json::Value whole = json::Value::object();
  whole["status"] = seen->status;
  whole["ready"] = seen->ready;
  // The digest covers both parts in one object, status before ready. Since dump() keeps the order
  // of insertion, swapping the two assignments above would change the text and with it the hash.
  EXPECT_EQ(seen->digest, fnv1a_standard_hex(whole.dump()));
}

}  // namespace
}  // namespace gpuz::cache
