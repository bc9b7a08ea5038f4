/*
 * Removes what has not been used for a given number of days: models of the primary cache and
 * engine images of Docker. The command reads one day count for each half and runs only the halves
 * that have one, then adds their totals into one reply. Models are filtered locally by owner, use
 * and age, offered to the controller, and removed only when its advice names them. Images are
 * decided on this node alone, from the container list and the time of last use. A single item that
 * cannot be removed is logged and skipped.
 */
#include "modules/staging/maintenance/eviction.hpp"

#include "base/saturating.hpp"
#include "base/text/ascii.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "workloads/image_use.hpp"
#include "cache/layout.hpp"
#include "workloads/docker_session.hpp"
#include "cache/repo_id.hpp"
#include "registry/image_inventory.hpp"
#include "modules/staging/maintenance/deletions.hpp"
#include "cache/events.hpp"
#include "cache/weights/verify.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <sys/stat.h>

namespace gpuz::modules::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEvictionTarget = "gpu_zorvane_worker::modules::cache::eviction";
constexpr std::string_view kDockerTarget = "gpu_zorvane_worker::modules::docker";
constexpr double kGiB = 1073741824.0;
// What Docker lists in place of a tag for an image that has none.
constexpr std::string_view kUntagged = "<none>:<none>";

// The clock can be replaced through the options, which lets a caller fix the moment the cutoff is
// counted from.
std::int64_t now_of(const StaleOptions& opts) {
  if (opts.now_secs) return opts.now_secs();
  return static_cast<std::int64_t>(cache::unix_now_secs());
}

void add_to(StaleTotals& total, const StaleTotals& half) {
  total.removed = saturating_add(total.removed, half.removed);
  total.freed_bytes = saturating_add(total.freed_bytes, half.freed_bytes);
}

}  // namespace

// None means that this half of the sweep is not wanted. A missing key, a text such as "7", a
// fraction such as 2.5, a negative number and 0 all give none, not an error.
std::optional<std::uint32_t> stale_day_count(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end()) return std::nullopt;
  std::uint64_t value = 0;
  if (it->is_number_unsigned()) {
    value = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    value = static_cast<std::uint64_t>(v);
  } else {
    return std::nullopt;
  }
  const auto days = static_cast<std::uint32_t>(value);
  // Zero days would put the cutoff at the present moment and make nearly everything stale, so it
  // switches the half off.
  if (days == 0) return std::nullopt;
  return days;
}

std::int64_t stale_cutoff(std::int64_t now_secs, std::uint32_t days) {
  // Widened before the multiplication, as 32 bits overflow from 49711 days on. For 30 days the
  // span is 2592000, so a clock of 1700000000 gives a cutoff of 1697408000.
  const std::int64_t span = static_cast<std::int64_t>(days) * 86400;
  // Compared against the minimum plus the span, because subtracting first could itself overflow.
  // At the floor no modification time is smaller, so no model counts as stale.
  if (now_secs < std::numeric_limits<std::int64_t>::min() + span) return std::numeric_limits<std::int64_t>::min();
  return now_secs - span;
}

// A directory has to pass all three tests: it is marked as owned unless the layout allows
// unmanaged ones, no workload in the census names it, and its time lies strictly before the
// cutoff. One exactly at the cutoff stays.
bool stale_candidate_filter(const cache::HubModelDir& dir, bool allow_unmanaged, const cache::WorkloadCensus& census,
                            std::int64_t cutoff) {
  if (!allow_unmanaged && !cache::repo_is_owned(dir.path)) return false;
  if (cache::census_references_model(dir.name, census)) return false;
  return dir.mtime < cutoff;
}

awaitable<StaleTotals> evict_stale_models(const ModuleContext& ctx, const cache::WorkloadCensus& census, std::uint32_t days,
                                          const StaleOptions& opts) {
  StaleTotals out;
  const cache::CacheLayout layout = co_await cache::primary_cache_layout(ctx.config.paths.manifest_path);
  const bool allow_unmanaged = layout.eviction.allowUnmanaged;
  const fs::path root = layout.primary.hostPath;
  const std::int64_t cutoff = stale_cutoff(now_of(opts), days);

  struct Candidate {
    cache::HubModelDir dir;
    std::string repo_id;
  };
  // The two lists are filled together, one entry in each per directory: candidates stay here with
  // their paths, while offered is what the controller gets to see.
  struct Gathered {
    std::vector<Candidate> candidates;
    std::vector<cache::EvictionCandidate> offered;
    std::uint64_t total = 0;
  };
  auto gather = [hub = cache::hub_dir(root), allow_unmanaged, census, cutoff] {
    std::vector<cache::HubModelDir> kept;
    for (auto& d : cache::list_hub_model_dirs(hub)) {
      if (stale_candidate_filter(d, allow_unmanaged, census, cutoff)) kept.push_back(std::move(d));
    }
    // Oldest first, and directories of equal age keep their listing order.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const cache::HubModelDir& a, const cache::HubModelDir& b) { return a.mtime < b.mtime; });
    Gathered g;
    for (auto& d : kept) g.total = saturating_add(g.total, d.size);
    for (auto& d : kept) {
      auto id = cache::repo_id_from_hub_dir(d.name);
      // A directory whose name gives no repo id cannot be offered, as the advice names models by
      // their id.
      if (!id) continue;
      // Built before the directory is moved into candidates on the next step, since it still reads
      // the name, path, size and time. A size of 3221225472 is offered as 3.0, and a time before
      // 1970 as 0, because the unsigned cast would turn it into a huge number.
      g.offered.push_back(cache::EvictionCandidate{*id, cache::resolve_repo_revision(d.path),
                                                 static_cast<double>(d.size) / kGiB,
                                                 static_cast<std::uint64_t>(std::max<std::int64_t>(d.mtime, 0)),
                                                 cache::repo_is_owned(d.path)});
      g.candidates.push_back(Candidate{std::move(d), *id});
    }
    return g;
  };
  Gathered gathered = co_await blocking(std::move(gather));
  // Nothing to offer: the controller is not asked.
  if (gathered.candidates.empty()) co_return out;
  std::vector<Candidate>& candidates = gathered.candidates;

  // Never 0: when all the sizes add up to nothing, the smallest normal positive double is asked
  // for instead.
  const double needed_gb =
      std::max(static_cast<double>(gathered.total) / kGiB, std::numeric_limits<double>::min());
  const EvictionAdvice advice = co_await cache::request_eviction_advice(
      ctx.outbound, ctx.worker_id, root.string(), needed_gb, std::move(gathered.offered), opts.advice_wait);
  // The advice can only choose among the candidates gathered above. An entry that matches none of
  // them is passed over, so a model that failed the local filter is not removed on the
  // controller's word.
  for (const auto& allowed : advice) {
    auto match = [&allowed](const std::vector<Candidate>& list) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!ascii_iequals(list[i].repo_id, allowed.hf_repo)) continue;
        // The revision is read from disk again, so a repository whose revision has changed since
        // the offer no longer matches. Advice without a revision matches by id alone.
        if (allowed.revision) {
          const auto current = cache::resolve_repo_revision(list[i].dir.path);
          if (!current || *current != *allowed.revision) continue;
        }
        return i;
      }
      return std::nullopt;
    };
    // Capturing by reference works here because this coroutine waits for the closure to finish and
    // does not touch the list meanwhile.
    auto find = [&match, &candidates] { return match(candidates); };
    const auto at = co_await blocking(std::move(find));
    if (!at) continue;
    // Taken out of the list before the removal, so a repeated entry in the advice cannot pick the
    // same directory twice, not even after a failure.
    Candidate victim = std::move(candidates[*at]);
    candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(*at));
    auto remove = [p = victim.dir.path]() -> std::optional<std::string> {
      std::error_code ec;
      fs::remove_all(p, ec);
      if (ec) return ec.message();
      // The markers go only once the tree is gone; a failed removal returns above and leaves them.
      cache::remove_repo_lock(p);
      cache::weights::remove_verification_marker(p);
      return std::nullopt;
    };
    if (auto failed = co_await blocking(std::move(remove))) {
      log::warn(kEvictionTarget, "failed to evict", {{"model", victim.dir.name}, {"error", *failed}});
      continue;
    }
    out.removed += 1;
    out.freed_bytes = saturating_add(out.freed_bytes, victim.dir.size);
    log::info(kEvictionTarget, "evicted an unused model", {{"model", victim.dir.name}, {"days", days}});
  }
  if (out.removed > 0) co_await cache::emit_models_event("evicted", ctx);
  co_return out;
}

awaitable<StaleTotals> sweep_unused_engine_images(const DockerClient& client, const ModuleContext& ctx,
                                                  std::uint32_t days, const StaleOptions& opts) {
  StaleTotals out;
  const std::int64_t cutoff = stale_cutoff(now_of(opts), days);
  ContainerListOptions all;
  // Stopped containers are wanted too, as their images still count as in use. If the list cannot
  // be had nothing is removed, since no image could then be shown to be unused.
  all.all = true;
  auto containers = co_await client.list_containers(all);
  if (!containers) {
    log::warn(kDockerTarget, "cannot list containers for the age sweep — removing nothing",
              {{"error", containers.error()}});
    co_return out;
  }
  // Names and ids share one set, because a container may have been started by either; the images
  // below are tested by their id and by each of their tags.
  std::set<std::string> in_use;
  for (const auto& c : *containers) {
    if (!c.image().empty()) in_use.emplace(c.image());
    if (!c.image_id().empty()) in_use.emplace(c.image_id());
  }
  auto images = co_await client.list_images();
  if (!images) {
    log::warn(kDockerTarget, "cannot list images for the age sweep", {{"error", images.error()}});
    co_return out;
  }
  for (const auto& image : *images) {
    if (in_use.contains(image.id)) continue;
    if (std::any_of(image.repo_tags.begin(), image.repo_tags.end(),
                    [&](const std::string& t) { return in_use.contains(t); }))
      continue;
    auto tag = std::find_if(image.repo_tags.begin(), image.repo_tags.end(),
                            [](const std::string& t) { return t != kUntagged; });
    // Without a real tag there is no name for the marker or for the removal, so the image is left
    // alone.
    if (tag == image.repo_tags.end()) continue;
    const fs::path marker = image_use_marker_path(ctx.config.paths.runtime_dir, *tag);
    auto read_marker = [marker]() -> std::optional<std::int64_t> {
      struct stat st {};
      if (::stat(marker.c_str(), &st) != 0) return std::nullopt;
      return static_cast<std::int64_t>(st.st_mtime);
    };
    const std::optional<std::int64_t> used = co_await blocking(std::move(read_marker));
    // An image with no marker that can be read is judged by its creation time, so one that was
    // never marked still ages out.
    const std::int64_t last_use = used ? *used : image.created;
    if (last_use > cutoff) continue;
    auto removed = co_await client.remove_image(*tag);
    if (!removed) {
      log::warn(kDockerTarget, "could not remove image", {{"image", *tag}, {"error", removed.error()}});
      continue;
    }
    out.removed += 1;
    // A negative size counts as 0; the cast alone would turn it into a huge number and push the
    // total to its limit.
    out.freed_bytes = saturating_add(out.freed_bytes, static_cast<std::uint64_t>(std::max<std::int64_t>(image.size, 0)));
    // Only after the image is gone. A failure to remove the marker is ignored and does not undo
    // the count.
    auto unmark = [marker] {
      std::error_code ec;
      fs::remove(marker, ec);
    };
    co_await blocking(std::move(unmark));
    log::info(kDockerTarget, "removed an unused engine image",
              {{"image", *tag}, {"days", days}, {"by_marker", used.has_value()}});
  }
  if (out.removed > 0) co_await publish_image_inventory_from(client, ctx.worker_id, ctx.outbound);
  co_return out;
}

awaitable<ModuleResult> evict_stale(Json payload, const ModuleContext& ctx, StaleOptions opts) {
  const auto model_days = stale_day_count(payload, "modelsOlderThanDays");
  auto image_days = stale_day_count(payload, "imagesOlderThanDays");
  // With the "process" runtime the image half is dropped, so Docker is not contacted even if the
  // payload gives a day count.
  if (engine_runtime_name() == "process") image_days.reset();
  StaleTotals total;
  if (model_days) {
    // Without a census it is unknown which models are in use, so the command fails here, before
    // anything has been removed.
    auto census = co_await cache::take_workload_census();
    if (!census) co_return Err{std::move(census).error()};
    const StaleTotals models = co_await evict_stale_models(ctx, *census, *model_days, opts);
    add_to(total, models);
  }
  if (image_days) {
    auto client = workloads::connect_docker_socket();
    if (!client) co_return Err{std::move(client).error()};
    const StaleTotals images = co_await sweep_unused_engine_images(**client, ctx, *image_days, opts);
    add_to(total, images);
  }
  // With nothing removed the status stored earlier stays as it is, and the reply carries two
  // zeros.
  if (total.removed > 0) {
    const cache::CacheLayout layout = co_await cache::primary_cache_layout(ctx.config.paths.manifest_path);
    co_await republish_cache_status(layout);
  }
  Json reply = Json::object();
  reply["removed"] = total.removed;
  reply["freedBytes"] = total.freed_bytes;
  co_return reply;
}

}  // namespace gpuz::modules::staging
