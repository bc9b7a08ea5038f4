#include "cache/eviction.hpp"
#include "cache/census.hpp"

#include "base/task.hpp"
#include "connection/dispatch.hpp"
#include "module/envelope.hpp"
#include "cache/layout.hpp"
#include "support/co_test.hpp"
#include "support/scoped.hpp"
#include "support/standins/hub_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

using namespace gpuz;
using namespace gpuz::cache;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kGiB = 1073741824.0;
const std::string kRevA(40, 'a');
const std::string kRevB(40, 'b');

// One repository of `bytes` bytes in the hub of `root`, used last at `mtime`.
fs::path add_repo(const fs::path& root, const std::string& id, const std::string& rev, std::size_t bytes,
                  std::int64_t mtime, bool owned = true) {
  const fs::path repo = hub_dir(root) / hub_repo_dir_name(id);
  test::write_text(repo / "refs" / "main", rev);
  test::add_linked_file(repo, rev, "w.bin", std::string(bytes, 'x') + id);
  if (owned) test::write_text(repo_lock_path(repo), "{}");
  test::write_text(path_with_suffix(repo, ".gpuz.manifest.ok"), "ok");
  struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ::utimes(repo.c_str(), tv);
  return repo;
}

struct Controller {
  std::pair<OutboundSender, OutboundReceiver> q = OutboundQueue::make(16);

  // Waits for the advice request and answers it with `allowed` (none: no answer).
  Json payload;  // the request received
  awaitable<void> answer(std::optional<Json> allowed) {
    for (int i = 0; i < 400; ++i) {
      if (auto m = q.second.try_receive()) {
        EXPECT_EQ(m->type, "worker:eviction_advice_request");
        payload = m->payload;
        if (allowed) complete_eviction_advice(Json{{"requestId", m->payload["requestId"]}, {"allowed", *allowed}});
        co_return;
      }
      co_await sleep_for(5ms);
    }
  }
};

EvictionRequest request(const fs::path& root, const Controller& c, std::optional<double> budget_gb,
                        std::uint64_t needed) {
  EvictionRequest r;
  r.root = root;
  r.budget_gb = budget_gb;
  r.needed = needed;
  r.node_id = "node-9";
  r.outbound = c.q.first;
  r.advice_wait = 5s;
  return r;
}

}  // namespace

// Candidates: owned, unused by any workload, not a staging directory, oldest
// first; the advice's order decides, names matched ignoring case and by exact
// revision; both markers go with the tree; one "evicted" event.
CO_TEST(Eviction, OffersOwnedUnusedOldestFirstAndDeletesOnlyWhatTheControllerNames) {
  test::TempDir tmp;
  const fs::path root = tmp.path;
  const auto old_repo = add_repo(root, "org/old", kRevA, 4000, 1000);
  const auto mid_repo = add_repo(root, "org/mid", kRevA, 4000, 2000);
  const auto used_repo = add_repo(root, "org/used", kRevA, 4000, 500);
  const auto foreign = add_repo(root, "org/foreign", kRevA, 4000, 100, /*owned=*/false);
  const auto newest = add_repo(root, "Org/New", kRevB, 4000, 3000);
  // A dotted name is an ordinary repository.
  const auto dotted = add_repo(root, "org/llama-3.1", kRevA, 4000, 1500);
  // A staging in progress beside a repository: never a candidate.
  test::write_text(hub_dir(root) / "models--org--mid.staging-tmp" / "part", std::string(4000, 'y'));
  test::write_text(hub_dir(root) / ".staging-tmp" / "models--org--x" / kRevA / "p", "z");

  std::uint64_t total = 0;
  for (const auto& r : {old_repo, mid_repo, used_repo, foreign, newest, dotted}) total += tree_size_bytes(r);
  const std::uint64_t mid_size = tree_size_bytes(mid_repo);
  Controller c;
  auto req = request(root, c, /*budget_gb=*/6 * 4096 / kGiB, /*needed=*/8192);
  req.census = {"python serve.py --model org/used"};
  int events = 0;
  req.on_evicted = [&events]() -> awaitable<void> {
    ++events;
    co_return;
  };
  Json allowed = Json::array({
      Json{{"hfRepo", "org/invented"}},
      Json{{"hfRepo", "org/used"}},
      Json{{"hfRepo", "org/foreign"}},
      Json{{"hfRepo", "org/mid"}, {"revision", kRevB}},  // another revision: kept
      Json{{"hfRepo", "ORG/new"}},                        // other letter case: matches
      Json{{"hfRepo", "org/old"}, {"revision", kRevA}},
      Json{{"hfRepo", "org/mid"}},  // still over? only when more is needed
  });
  auto answering = spawn("controller", c.answer(allowed));
  const auto out = co_await evict_for_staging(std::move(req));
  co_await answering.join();
  const Json payload = c.payload;

  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "diskId", "neededGb", "candidates"}));
  EXPECT_THAT(payload["requestId"].get<std::string>(), ::testing::MatchesRegex("node-9-[0-9]+-[1-9][0-9]*"));
  EXPECT_EQ(payload["diskId"], root.string());
  std::vector<std::string> offered;
  for (const auto& cand : payload["candidates"]) {
    offered.push_back(cand["hfRepo"]);
    std::vector<std::string> ck;
    for (const auto& [k, v] : cand.items()) ck.push_back(k);
    EXPECT_EQ(ck, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "lastUsedAt", "owned"}));
    EXPECT_TRUE(cand["owned"].get<bool>());
  }
  EXPECT_EQ(offered, (std::vector<std::string>{"org/old", "org/llama-3.1", "org/mid", "Org/New"}));
  EXPECT_EQ(payload["candidates"][0]["lastUsedAt"], 1000);
  EXPECT_EQ(payload["candidates"][0]["revision"], kRevA);
  // Unrounded GB of the deficit.
  EXPECT_DOUBLE_EQ(payload["neededGb"].get<double>(), static_cast<double>(total + 8192 - 6 * 4096) / kGiB);
  EXPECT_DOUBLE_EQ(payload["candidates"][2]["sizeGb"].get<double>(), static_cast<double>(mid_size) / kGiB);

  // Deficit about 3 repositories' worth: New and old go, then mid (no revision named).
  EXPECT_EQ(out.evicted, (std::vector<std::string>{"models--Org--New", "models--org--old", "models--org--mid"}));
  EXPECT_FALSE(fs::exists(newest));
  EXPECT_FALSE(fs::exists(repo_lock_path(newest)));
  EXPECT_FALSE(fs::exists(path_with_suffix(newest, ".gpuz.manifest.ok")));
  EXPECT_FALSE(fs::exists(old_repo));
  EXPECT_TRUE(fs::exists(used_repo));
  EXPECT_TRUE(fs::exists(dotted));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(hub_dir(root) / "models--org--mid.staging-tmp" / "part"));
  EXPECT_EQ(events, 1);
}

// The walk stops as soon as enough is free; nothing is deleted without an answer.
CO_TEST(Eviction, StopsWhenEnoughIsFreeAndDeletesNothingWithoutAnAnswer) {
  test::TempDir tmp;
  const fs::path root = tmp.path;
  const auto a = add_repo(root, "org/a", kRevA, 4000, 1000);
  const auto b = add_repo(root, "org/b", kRevA, 4000, 2000);
  const std::uint64_t one = tree_size_bytes(a);
  {
    Controller c;
    auto req = request(root, c, (2.0 * one) / kGiB, one / 2);  // half a repository over
    auto answering = spawn("controller", c.answer(Json::array({Json{{"hfRepo", "org/b"}}, Json{{"hfRepo", "org/a"}}})));
    const auto out = co_await evict_for_staging(std::move(req));
    co_await answering.join();
    EXPECT_EQ(out.evicted, (std::vector<std::string>{"models--org--b"}));
    EXPECT_TRUE(fs::exists(a));
  }
  {
    Controller c;
    auto req = request(root, c, (0.5 * one) / kGiB, 0);
    req.advice_wait = 100ms;
    int events = 0;
    req.on_evicted = [&events]() -> awaitable<void> {
      ++events;
      co_return;
    };
    auto answering = spawn("controller", c.answer(std::nullopt));
    const auto out = co_await evict_for_staging(std::move(req));
    co_await answering.join();
    EXPECT_TRUE(out.asked);
    EXPECT_TRUE(out.evicted.empty());
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(events, 0);
    // A late answer completes nothing.
    EXPECT_EQ(eviction_advice_table().size(), 0u);
  }
  {
    // Neither budget nor floor: no request at all.
    Controller c;
    const auto out = co_await evict_for_staging(request(root, c, std::nullopt, 1 << 30));
    EXPECT_FALSE(out.asked);
    EXPECT_FALSE(c.q.second.try_receive().has_value());
  }
  (void)b;
}

// The floor alone makes a deficit; unmanaged repositories are offered when
// allowed; at most 512 are offered, the oldest.
CO_TEST(Eviction, FloorAloneAndTheOldest512WithUnmanagedAllowed) {
  test::TempDir tmp;
  const fs::path root = tmp.path;
  for (int i = 0; i < 600; ++i) {
    const fs::path repo = hub_dir(root) / fmt::format("models--org--m{}", i);
    fs::create_directories(repo);
    struct timeval tv[2] = {{100000 - i, 0}, {100000 - i, 0}};
    ::utimes(repo.c_str(), tv);
  }
  Controller c;
  auto req = request(root, c, std::nullopt, 0);
  req.policy.freeSpaceFloorGb = 1e9;  // more than any disk has
  req.policy.allowUnmanaged = true;
  auto answering = spawn("controller", c.answer(Json::array()));
  const auto out = co_await evict_for_staging(std::move(req));
  co_await answering.join();
  const Json payload = c.payload;
  EXPECT_GT(out.deficit, 0u);
  CO_ASSERT_TRUE(payload["candidates"].size() == 512);
  EXPECT_EQ(payload["candidates"][0]["hfRepo"], "org/m599");
  EXPECT_EQ(payload["candidates"][511]["hfRepo"], "org/m88");
  EXPECT_EQ(payload["candidates"][0]["revision"], nullptr);
  EXPECT_FALSE(payload["candidates"][0]["owned"].get<bool>());
}

TEST(Eviction, CensusMentionsByDirectoryNameOrRepositoryId) {
  EXPECT_TRUE(cache::census_references_model("models--org--a", {"sh -c serve /m/models--org--a/snap"}));
  EXPECT_TRUE(cache::census_references_model("models--org--a", {"x", "--model org/a"}));
  EXPECT_FALSE(cache::census_references_model("models--org--a", {"--model org/b", "models--org--b"}));
  EXPECT_FALSE(cache::census_references_model("models--org--a", {}));
}

TEST(Eviction, RequestIdsDifferWithinOneMillisecond) {
  const auto a = next_eviction_request_id("n");
  const auto b = next_eviction_request_id("n");
  EXPECT_NE(a, b);
}
