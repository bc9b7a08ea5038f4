// "cmd:evict_stale": reclaiming disk from models and engine images nobody has used
// for a number of days. Models go only when no running workload names them and the
// controller agrees; images only when no container, running or stopped, uses them.
#pragma once

#include "base/task.hpp"
#include "workloads/docker_client.hpp"
#include "module.hpp"
#include "cache/eviction.hpp"
#include "cache/census.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace gpuz::modules::staging {

struct StaleTotals {
  std::uint64_t removed = 0;
  std::uint64_t freed_bytes = 0;
};

// A half of the command runs for a non-negative JSON integer whose low 32 bits are
// not 0, with those bits as its day count.
std::optional<std::uint32_t> stale_day_count(const Json& payload, const char* key);

// `now_secs` minus the days, saturating at the limits of a signed 64-bit number.
std::int64_t stale_cutoff(std::int64_t now_secs, std::uint32_t days);

// A model may be offered: owned (or unmanaged ones allowed), named by no running
// workload, and last modified strictly before the cutoff.
bool stale_candidate_filter(const cache::HubModelDir& dir, bool allow_unmanaged, const cache::WorkloadCensus& census,
                            std::int64_t cutoff);

struct StaleOptions {
  std::chrono::milliseconds advice_wait = cache::kEvictionAdviceWait;
  // Unix seconds; the system clock when absent.
  std::function<std::int64_t()> now_secs;
};

awaitable<StaleTotals> evict_stale_models(const ModuleContext& ctx, const cache::WorkloadCensus& census, std::uint32_t days,
                                          const StaleOptions& opts);

// Images are judged by their last recorded use (the image-use marker of their
// first tag under `runtime_dir`), else by their creation.
awaitable<StaleTotals> sweep_unused_engine_images(const DockerClient& client, const ModuleContext& ctx,
                                                  std::uint32_t days, const StaleOptions& opts);

awaitable<ModuleResult> evict_stale(Json payload, const ModuleContext& ctx, StaleOptions opts = {});

}  // namespace gpuz::modules::staging
