/*
 * Keeps one process-wide map from workload id to the GPUs it holds. Registration stores an entry
 * as held, a release or the container sweep stamps a time on it, and collecting the owned GPUs
 * later erases it. A poisoned lock makes the functions leave the map as it is, until the clearing
 * one resets both.
 */
#include "workloads/workload_gpus.hpp"

#include "base/poison.hpp"

namespace gpuz {

namespace {

using Registry = std::map<std::string, WorkloadGpus, std::less<>>;

// Allocated once and never freed, so callers that run during static destruction still find it.
PoisonMutex<Registry>& registry() {
  static auto* r = new PoisonMutex<Registry>();
  return *r;
}

}  // namespace

void register_workload_gpus(std::string_view workload_id, WorkloadKind kind, std::vector<std::uint32_t> gpu_ids) {
  if (gpu_ids.empty()) return;
  auto g = registry().lock();
  if (g.poisoned()) return;
  g->insert_or_assign(std::string(workload_id), WorkloadGpus{std::move(gpu_ids), kind, std::nullopt});
}

void mark_workload_released(std::string_view workload_id, Clock::time_point now) {
  auto g = registry().lock();
  if (g.poisoned()) return;
  if (auto it = g->find(workload_id); it != g->end() && !it->second.released_at) it->second.released_at = now;
}

std::set<std::uint32_t> collect_owned_gpus(Clock::time_point now) {
  std::set<std::uint32_t> owned;
  auto g = registry().lock();
  if (g.poisoned()) return owned;
  for (auto it = g->begin(); it != g->end();) {
    // An age of exactly 60 s still counts as owned; at 61 s the entry goes.
    if (it->second.released_at && now - *it->second.released_at > kReleasedGpuHold) {
      it = g->erase(it);
      continue;
    }
    owned.insert(it->second.gpu_ids.begin(), it->second.gpu_ids.end());
    ++it;
  }
  return owned;
}

std::map<std::string, WorkloadGpus> workload_gpus_snapshot() {
  auto g = registry().lock();
  if (g.poisoned()) return {};
  return {g->begin(), g->end()};
}

std::vector<std::string> settle_running_containers(const std::set<std::string>& running, Clock::time_point now) {
  auto g = registry().lock();
  if (g.poisoned()) return {running.begin(), running.end()};
  std::vector<std::string> fresh;
  for (const auto& id : running) {
    if (g->find(id) == g->end()) fresh.push_back(id);
  }
  for (auto& [id, w] : *g) {
    if (w.kind == WorkloadKind::Container && !w.released_at && !running.contains(id)) w.released_at = now;
  }
  return fresh;
}

void clear_workload_gpus() {
  auto g = registry().lock();
  // No poison check here: emptying the map first makes it consistent again, so the flag can be
  // dropped.
  g->clear();
  g.clear_poison();
}

}  // namespace gpuz
