/*
 * Builds the JSON that describes the node's caches and republishes it on a timer. Local roots are
 * measured on the blocking pool, an NFS origin is probed through a session of its own, and both
 * end in the same object layout with null or false where a figure could not be had. Readiness
 * looks at the primary root and at the shared origin, whose last probe outcome is kept in one
 * process-wide slot behind a mutex. That lock is taken only briefly, before and after a probe.
 */
#include "cache/status.hpp"

#include "base/poison.hpp"
#include "cache/layout.hpp"
#include "cache/origin/listing.hpp"
#include "cache/origin/nfs/walk.hpp"
#include "cache/origin/nfs/write.hpp"
#include "cache/space.hpp"
#include "cache/events.hpp"

#include <fmt/format.h>

#include <string>

namespace gpuz::cache {

namespace fs = std::filesystem;

namespace {

// Remembers one outcome only: probing an origin with another key overwrites it. An empty failure
// means the probe succeeded, which is why a separate flag tells a filled slot from a fresh one.
struct OriginProbeSlot {
  bool filled = false;
  std::string key;
  std::optional<std::string> failure;
  Clock::time_point taken;
};

// Allocated and not deleted, so no destructor runs at process exit while a task might still hold
// the slot.
PoisonMutex<OriginProbeSlot>& probe_slot() {
  static auto* slot = new PoisonMutex<OriginProbeSlot>();  // lives for the process
  return *slot;
}

json::Value gb_or_null(std::optional<double> gb) { return gb ? json::Value(*gb) : json::Value(nullptr); }

// The keys in the order the controller reads them.
json::Value status_object(std::size_t id, const std::string& path, json::Value label, bool shared, bool read_only,
                          bool is_default_download, json::Value budget_gb, const RootAccess& access,
                          json::Value total_gb, json::Value free_gb, json::Value available_gb,
                          json::Value used_by_models_gb, bool critical) {
  json::Value o = json::Value::object();
  o["id"] = id;
  o["path"] = path;
  o["label"] = std::move(label);
  o["shared"] = shared;
  o["read_only"] = read_only;
  o["is_default_download"] = is_default_download;
  o["enabled"] = true;
  o["budget_gb"] = std::move(budget_gb);
  o["exists"] = access.exists;
  o["readable"] = access.readable;
  o["writable"] = access.writable;
  o["total_gb"] = std::move(total_gb);
  o["free_gb"] = std::move(free_gb);
  o["available_gb"] = std::move(available_gb);
  o["used_by_models_gb"] = std::move(used_by_models_gb);
  o["critical"] = critical;
  return o;
}

// The budget, the available space and the models' size are null and critical is false here,
// because those figures are worked out for local roots only.
json::Value shared_entry(std::size_t id, const SharedOrigin& origin, bool read_only, const RootAccess& access,
                         json::Value total_gb, json::Value free_gb) {
  return status_object(id, shared_origin_display(origin), json::Value(kSharedOriginLabel), true, read_only, false,
                       nullptr, access, std::move(total_gb), std::move(free_gb), nullptr, nullptr, false);
}

// Opens a session, tries a listing, a write and a space query, and turns each outcome into a flag
// or figure. If the session cannot be opened, the entry still appears, with all access flags false
// and no sizes.
awaitable<json::Value> nfs_origin_entry(std::size_t id, const SharedOriginNfs& nfs_origin,
                                        nfs::OriginTimings timings) {
  const SharedOrigin origin{nfs_origin};
  auto opened = co_await nfs::open_origin_session(nfs_origin, timings);
  if (!opened) co_return shared_entry(id, origin, true, RootAccess{}, nullptr, nullptr);
  nfs::OriginSession s = std::move(opened).value();
  RootAccess access;
  access.exists = true;
  // One page from the start of the root directory is enough to show that it can be listed.
  access.readable = (co_await nfs::nfs_readdirplus_page(s, s.root, 0, std::string())).ok();
  access.writable = co_await nfs::nfs_write_probe(s);
  json::Value total = nullptr;
  json::Value free = nullptr;
  auto fsstat = co_await nfs::nfs_fsstat(s, s.root);
  // Two layers can fail: the call itself and the status the server answers with. Unless both are
  // good, the two sizes stay null.
  if (fsstat && fsstat->status == nfs::NFS3_OK) {
    total = gb_value(fsstat->tbytes);
    free = gb_value(fsstat->abytes);
  }
  // None of the steps above returns early on a failure, so the session is closed whatever they
  // found. Keep it that way when adding a step.
  co_await nfs::close_origin_session(std::move(s));
  co_return shared_entry(id, origin, true, access, std::move(total), std::move(free));
}

std::vector<json::Value> local_entries(const CacheLayout& layout, bool measure_models) {
  std::vector<json::Value> out;
  for (std::size_t i = 0; i < layout.roots.size(); ++i) {
    out.push_back(local_root_status(i, layout.roots[i], measure_models));
  }
  return out;
}

awaitable<std::vector<json::Value>> status_list(const CacheLayout& layout, bool measure_models,
                                                nfs::OriginTimings timings) {
  // The job takes its own copy of the layout, so the work on the pool thread does not depend on
  // the caller's reference.
  auto job = [layout, measure_models] { return local_entries(layout, measure_models); };
  auto entries = co_await blocking(std::move(job));
  // The count of local entries becomes the shared entry's id: with two local roots holding ids 0
  // and 1, the origin gets 2.
  auto shared = co_await probe_shared_origin_status(layout, entries.size(), timings);
  if (shared) entries.push_back(std::move(*shared));
  co_return entries;
}

}  // namespace

// A missing root is not measured at all. For one that exists, each figure is taken separately, so
// one failed measurement leaves only its own field null.
json::Value local_root_status(std::size_t id, const CacheRoot& root, bool measure_models) {
  const fs::path path = root.hostPath;
  const RootAccess access = root_access_flags(path);
  json::Value total = nullptr, free = nullptr, available = nullptr, used = nullptr;
  bool critical = false;
  if (access.exists) {
    if (auto cap = fs_capacity_gb(path)) {
      total = cap->total_gb;
      free = cap->free_gb;
    }
    // Differs from the free figure by the floor and the reservations. With 1 GiB available and
    // nothing reserved, 1073741824 - 104857600 leaves 968884224 bytes, shown as 0.9.
    if (auto usable = usable_cache_bytes(path)) available = gb_value(*usable);
    if (measure_models) used = gb_value(tree_size_bytes(hub_dir(path)));
    critical = cache_is_critical(path);
  }
  return status_object(id, root.hostPath, root.label ? json::Value(*root.label) : json::Value(nullptr), false,
                       root.readOnly, root.is_default_download, gb_or_null(root.budgetGb), access, std::move(total),
                       std::move(free), std::move(available), std::move(used), critical);
}

awaitable<std::vector<json::Value>> cache_disks_status_json(const CacheLayout& layout, nfs::OriginTimings timings) {
  return status_list(layout, true, timings);
}

awaitable<std::optional<json::Value>> probe_shared_origin_status(const CacheLayout& layout, std::size_t local_count,
                                                                 nfs::OriginTimings timings) {
  if (!layout.shared_origin) co_return std::nullopt;
  const SharedOrigin& origin = *layout.shared_origin;
  // The NFS probe is awaited directly, while an origin given as a path needs file system calls and
  // therefore goes to the blocking pool.
  if (const auto* nfs_origin = std::get_if<SharedOriginNfs>(&origin)) {
    co_return co_await nfs_origin_entry(local_count, *nfs_origin, timings);
  }
  const fs::path path = std::get<SharedOriginPath>(origin).hostPath;
  auto job = [path] {
    const RootAccess access = root_access_flags(path);
    std::optional<FsCapacity> cap;
    if (access.exists) cap = fs_capacity_gb(path);
    return std::pair{access, cap};
  };
  auto [access, cap] = co_await blocking(std::move(job));
  co_return shared_entry(local_count, origin, false, access, cap ? json::Value(cap->total_gb) : json::Value(nullptr),
                         cap ? json::Value(cap->free_gb) : json::Value(nullptr));
}

// Judges the primary root alone, not the other local roots, and reuses a recent origin probe so
// that frequent checks do not each contact the origin.
awaitable<json::Value> cache_readiness(const CacheLayout& layout, ReadinessOptions opts) {
  const std::string primary = layout.primary.hostPath;
  auto job = [primary] { return root_access_flags(primary); };
  const RootAccess access = co_await blocking(std::move(job));
  json::Value ready = json::Value::object();
  // The order picks the most basic reason: a missing directory has its other flags false too and
  // would otherwise be reported as not writable.
  if (!access.exists) {
    ready["local_ok"] = false;
    ready["local_reason"] = fmt::format("local cache dir missing: {}", primary);
  } else if (!access.writable) {
    ready["local_ok"] = false;
    ready["local_reason"] = fmt::format("local cache dir not writable: {}", primary);
  } else if (!access.readable) {
    // An unreadable but writable directory counts as ok and still carries a reason, so a reader
    // must not take a non-null reason for a failure.
    ready["local_ok"] = true;
    ready["local_reason"] = fmt::format("local cache dir not readable: {}", primary);
  } else {
    ready["local_ok"] = true;
    ready["local_reason"] = nullptr;
  }
  ready["shared_required"] = layout.shared_origin.has_value();
  // Stays empty when the layout has no shared origin, which makes shared_ok true below.
  std::optional<std::string> failure;
  if (layout.shared_origin) {
    const std::string key = shared_origin_display(*layout.shared_origin);
    bool cached = false;
    {
      auto slot = probe_slot().lock();
      // Failures are reused just like successes. With the default of 10 s, a probe taken at second
      // 100 serves checks up to and including second 110. A poisoned slot counts as a miss.
      if (!slot.poisoned() && slot->filled && slot->key == key && opts.now() - slot->taken <= opts.probe_max_age) {
        cached = true;
        failure = slot->failure;
      }
    }
    // The lock is not held across the probe: two checks that miss together both
    // probe, and the later result stays.
    if (!cached) {
      auto probed = co_await probe_origin(*layout.shared_origin, opts.origin);
      if (!probed) failure = probed.error();
      auto slot = probe_slot().lock();
      // Clearing the poison is sound because the whole slot is overwritten next, so nothing
      // half-written can be read afterwards.
      slot.clear_poison();
      *slot = OriginProbeSlot{true, key, failure, opts.now()};
    }
  }
  ready["shared_ok"] = !failure.has_value();
  ready["shared_reason"] = failure ? json::Value(*failure) : json::Value(nullptr);
  co_return ready;
}

void clear_origin_probe_cache() {
  auto slot = probe_slot().lock();
  slot.clear_poison();
  *slot = OriginProbeSlot{};
}

awaitable<void> run_cache_status_reporter(fs::path manifest_path, ReporterOptions opts) {
  for (;;) {
    auto resolve = [manifest_path] { return primary_cache_dir_for_manifest(manifest_path); };
    // Resolved anew in each round, so a changed manifest shows in the next report without a
    // restart.
    const CacheLayout layout = co_await blocking(std::move(resolve));
    auto status = co_await status_list(layout, false, opts.origin);
    ReadinessOptions readiness;
    readiness.origin = opts.origin;
    auto ready = co_await cache_readiness(layout, readiness);
    cache::publish_cache_status(std::move(status), std::move(ready));
    // The wait starts after the work, so a slow probe pushes the next round back instead of
    // overlapping it.
    co_await sleep_for(opts.period);
  }
}

}  // namespace gpuz::cache
