/*
 * Frees space in a cache root by working out how many bytes are lacking, offering deletable
 * repositories to the controller and removing those its answer names. The question is a round
 * trip: a pending entry is registered, the event is offered, and the coroutine waits for the reply
 * or a deadline. Without a reply the advice is empty, so nothing is deleted and the caller gets an
 * outcome with the deficit still open. Directory walks and deletions run on the blocking pool.
 */
#include "cache/eviction.hpp"

#include "base/saturating.hpp"
#include "base/text/ascii.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "module/envelope.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/locks/disk_reservation.hpp"
#include "cache/repo_id.hpp"
#include "cache/census.hpp"
#include "cache/weights/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <sys/stat.h>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEvictionLog = "gpu_zorvane_worker::cache::eviction";
// Quantities named gb in this file count units of 2^30 bytes, not 10^9.
constexpr double kGiB = 1073741824.0;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t gb_to_bytes(double gb) {
  const double b = gb * kGiB;
  // Written as a negation so that NaN also gives 0. The next test catches 2^64 and above, where
  // the conversion to an integer would be undefined. For example, 1.5 becomes 1610612736.
  if (!(b > 0)) return 0;
  if (b >= 18446744073709551616.0) return kMax;
  return static_cast<std::uint64_t>(b);
}


}  // namespace

std::string next_eviction_request_id(std::string_view node_id) {
  static std::atomic<std::uint64_t> seq{0};
  // The counter tells apart two requests made within the same millisecond; fetch_add returns the
  // old value, hence the + 1.
  return fmt::format("{}-{}-{}", node_id, epoch_millis_now(), seq.fetch_add(1) + 1);
}

Json eviction_advice_payload(std::string_view request_id, std::string_view disk_id, double needed_gb,
                             const std::vector<EvictionCandidate>& candidates) {
  Json list = Json::array();
  for (const auto& c : candidates) {
    Json o = Json::object();
    o["hfRepo"] = c.hf_repo;
    o["revision"] = c.revision ? Json(*c.revision) : Json(nullptr);
    o["sizeGb"] = c.size_gb;
    o["lastUsedAt"] = c.last_used_at;
    o["owned"] = c.owned;
    list.push_back(std::move(o));
  }
  Json p = Json::object();
  p["requestId"] = request_id;
  p["diskId"] = disk_id;
  p["neededGb"] = needed_gb;
  p["candidates"] = std::move(list);
  return p;
}

awaitable<EvictionAdvice> request_eviction_advice(const OutboundSender& outbound, std::string_view node_id,
                                                  std::string_view disk_id, double needed_gb,
                                                  std::vector<EvictionCandidate> candidates,
                                                  std::chrono::milliseconds max_wait) {
  // Registered before the event is offered, so that even an immediate reply finds its entry.
  auto pending = eviction_advice_table().insert(next_eviction_request_id(node_id));
  outbound.offer(make_event(std::string(kEvictionAdviceRequest),
                            eviction_advice_payload(pending.id(), disk_id, needed_gb, candidates)));
  const auto now = Clock::now();
  // Adding a huge wait to the present time would overflow the time point, so such a wait becomes
  // the latest time there is.
  const auto deadline = max_wait >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
                            ? Clock::time_point::max()
                            : now + max_wait;
  auto reply = co_await pending.wait_until(deadline);
  co_return reply ? std::move(*reply) : EvictionAdvice{};
}

std::vector<HubModelDir> list_hub_model_dirs(const fs::path& hub) {
  std::vector<HubModelDir> out;
  for (const auto& name : list_hub_repo_dirs(hub)) {
    // Staging directories and the markers beside repositories are not repositories.
    if (is_staging_dir_name(name)) continue;
    const fs::path p = hub / name;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // The modification time of the directory itself serves as its time of last use, both for the
    // order of candidates and in the advice request.
    out.push_back(HubModelDir{name, p, tree_size_bytes(p), static_cast<std::int64_t>(st.st_mtime)});
  }
  return out;
}

awaitable<EvictionOutcome> evict_for_staging(EvictionRequest req) {
  EvictionOutcome out;
  // A missing, zero or negative budget means no budget, not a budget of nothing.
  const bool budget_applies = req.budget_gb && *req.budget_gb > 0;
  const double floor_gb = req.policy.freeSpaceFloorGb.value_or(0);
  const bool floor_applies = floor_gb > 0;
  if (!budget_applies && !floor_applies) co_return out;

  const fs::path hub = hub_dir(req.root);
  auto listing = [hub] { return list_hub_model_dirs(hub); };
  std::vector<HubModelDir> dirs = co_await blocking(std::move(listing));
  std::uint64_t total = 0;
  for (const auto& d : dirs) total = saturating_add(total, d.size);

  // Without a budget this stays at the maximum, which makes the budget half of the stop test in
  // the deletion loop true at once.
  std::uint64_t budget_bytes = kMax;
  std::uint64_t overrun = 0;
  if (budget_applies) {
    budget_bytes = gb_to_bytes(*req.budget_gb);
    const std::uint64_t want = saturating_add(total, req.needed);
    // With a budget of 100 GiB, 90 in use and 30 needed, the overrun is 20.
    overrun = want > budget_bytes ? want - budget_bytes : 0;
  }
  std::uint64_t shortfall = 0;
  if (floor_applies) {
    if (auto avail = cache::usable_disk_bytes(req.root)) {
      const std::uint64_t want = saturating_add(req.needed, gb_to_bytes(floor_gb));
      // With 30 GiB needed, a floor of 10 and 25 available, the shortfall is 15. If the free space
      // cannot be read, the floor adds nothing to the deficit.
      shortfall = want > *avail ? want - *avail : 0;
    }
  }
  // The larger of the two and not their sum, because one deleted byte counts towards both limits:
  // 20 and 15 give 20.
  out.deficit = std::max(overrun, shortfall);
  if (out.deficit == 0) co_return out;

  // Candidates: owned (or unmanaged allowed) and used by no running workload,
  // oldest use first, equal times in listing order.
  std::vector<HubModelDir> kept;
  for (auto& d : dirs) {
    if (!req.policy.allowUnmanaged && !repo_is_owned(d.path)) continue;
    if (cache::census_references_model(d.name, req.census)) continue;
    kept.push_back(std::move(d));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const HubModelDir& a, const HubModelDir& b) { return a.mtime < b.mtime; });

  struct Offered {
    HubModelDir dir;
    std::string repo_id;
  };
  std::vector<Offered> offered;
  std::vector<EvictionCandidate> candidates;
  for (auto& d : kept) {
    // The list is sorted by now, so the cap cuts off the most recently used. Directories whose
    // name yields no repository id take up no place.
    if (candidates.size() >= kMaxEvictionCandidates) break;
    auto id = cache::repo_id_from_hub_dir(d.name);
    if (!id) continue;
    candidates.push_back(EvictionCandidate{*id, resolve_repo_revision(d.path), static_cast<double>(d.size) / kGiB,
                                           static_cast<std::uint64_t>(std::max<std::int64_t>(d.mtime, 0)),
                                           repo_is_owned(d.path)});
    // Moved only after the candidate has read its fields. This list keeps the path behind each id,
    // so the reply is matched against what was offered.
    offered.push_back(Offered{std::move(d), *id});
  }

  out.asked = true;
  const EvictionAdvice advice = co_await request_eviction_advice(
      req.outbound, req.node_id, req.root.string(), static_cast<double>(out.deficit) / kGiB, std::move(candidates),
      req.advice_wait);

  for (const auto& entry : advice) {
    // Checked before each deletion. With a budget of 100, 90 in use, 30 needed and a deficit of
    // 20, removing 15 leaves 75 + 30 = 105, so it goes on; removing 12 more gives 93 with 27
    // freed, and it stops.
    if (budget_bytes >= saturating_add(req.needed, total) && out.freed >= out.deficit) break;
    auto it = std::find_if(offered.begin(), offered.end(), [&](const Offered& o) {
      if (!ascii_iequals(o.repo_id, entry.hf_repo)) return false;
      if (!entry.revision) return true;
      // Read again from disk, since the revision may have changed during the wait; a repository
      // now at another revision is no match. An entry without a revision matches on the id alone.
      const auto current = resolve_repo_revision(o.dir.path);
      return current && *current == *entry.revision;
    });
    if (it == offered.end()) continue;
    Offered victim = std::move(*it);
    // Taken off the list before the deletion is tried, so a repeated entry in the reply cannot
    // pick the same directory again, even after a failure.
    offered.erase(it);
    auto remove = [p = victim.dir.path]() -> std::optional<std::string> {
      std::error_code ec;
      fs::remove_all(p, ec);
      // A failed removal leaves the lock and the verification marker in place and is not counted
      // as freed; the loop moves on to the next entry.
      if (ec) return ec.message();
      remove_repo_lock(p);
      cache::weights::remove_verification_marker(p);
      return std::nullopt;
    };
    if (auto failed = co_await blocking(std::move(remove))) {
      log::warn(kEvictionLog, "failed to evict", {{"model", victim.repo_id}, {"error", *failed}});
      continue;
    }
    total = victim.dir.size > total ? 0 : total - victim.dir.size;
    out.freed = saturating_add(out.freed, victim.dir.size);
    out.evicted.push_back(victim.dir.name);
    log::info(kEvictionLog, "evicted to reclaim cache space",
              {{"model", victim.repo_id}, {"size_gb", static_cast<double>(victim.dir.size) / kGiB}});
  }

  if (!out.evicted.empty() && req.on_evicted) co_await req.on_evicted();
  if (out.freed < out.deficit) {
    log::warn(kEvictionLog, "cache still over its limit after eviction — no more evictable models, proceeding anyway",
              {{"deficit_gb", static_cast<double>(out.deficit) / kGiB}, {"freed_gb", static_cast<double>(out.freed) / kGiB}});
  }
  co_return out;
}

}  // namespace gpuz::cache
