// What the controller sees of the node's caches: one status object per cache root
// and one for the shared origin, and the readiness summary. Nothing here fails:
// whatever is missing, unreadable or unreachable shows as false or null. A
// background reporter republishes both every 30 minutes for the heartbeat.
#pragma once

#include "base/json_record.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "cache/config.hpp"
#include "cache/origin/nfs/session.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace gpuz::cache {

inline constexpr std::string_view kSharedOriginLabel = "models-shared";

// The status object of one local root at position `id`; `measure_models` walks its
// hub for "used_by_models_gb" (null otherwise). Touches the file system: run it on
// the blocking pool.
json::Value local_root_status(std::size_t id, const CacheRoot& root, bool measure_models);

// Local roots in layout order, then the shared origin's entry when there is one.
awaitable<std::vector<json::Value>> cache_disks_status_json(const CacheLayout& layout,
                                                            nfs::OriginTimings timings = {});

// The shared origin's entry at position `local_count`, or nothing without an origin.
// An NFS origin is mounted, listed, written to (".gpuz-write-probe", removed again),
// asked for its space and unmounted, whatever happened in between.
awaitable<std::optional<json::Value>> probe_shared_origin_status(const CacheLayout& layout, std::size_t local_count,
                                                                 nfs::OriginTimings timings = {});

struct ReadinessOptions {
  nfs::OriginTimings origin;
  // How long a probe outcome is reused for the same origin (that age included).
  Clock::duration probe_max_age = std::chrono::seconds(10);
  // The monotonic clock; tests hand in their own.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

awaitable<json::Value> cache_readiness(const CacheLayout& layout, ReadinessOptions opts = {});

// Forgets the last origin probe, so the next readiness check probes again.
void clear_origin_probe_cache();

struct ReporterOptions {
  Clock::duration period = std::chrono::seconds(1800);
  nfs::OriginTimings origin;
};

// Publishes the status list (without walking the hubs) and the readiness at once,
// then once per period, for as long as the task lives.
awaitable<void> run_cache_status_reporter(std::filesystem::path manifest_path, ReporterOptions opts = {});

}  // namespace gpuz::cache
