// Which GPUs the workloads this worker started hold. A released workload keeps its
// GPUs marked as ours for a minute, so the telemetry does not flicker while the
// controller hands the GPUs on.
#pragma once

#include "base/sync.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz {

enum class WorkloadKind { Container, Process };

struct WorkloadGpus {
  std::vector<std::uint32_t> gpu_ids;
  WorkloadKind kind = WorkloadKind::Container;
  std::optional<Clock::time_point> released_at;  // absent while the workload holds its GPUs
};

// How long a released workload's GPUs still count as ours.
inline constexpr std::chrono::seconds kReleasedGpuHold{60};

// Inserts or replaces the entry, held; an empty list stores nothing.
void register_workload_gpus(std::string_view workload_id, WorkloadKind kind, std::vector<std::uint32_t> gpu_ids);
// Stamps the release time once; a later release keeps the first instant.
void mark_workload_released(std::string_view workload_id, Clock::time_point now = Clock::now());
// Drops the entries released more than a minute before `now` and gives the GPUs of
// the rest. A registry whose lock was poisoned gives the empty set.
std::set<std::uint32_t> collect_owned_gpus(Clock::time_point now = Clock::now());
// A copy of the registry, for the code that keeps it in step with running workloads.
std::map<std::string, WorkloadGpus> workload_gpus_snapshot();
// Under one hold of the lock, for the sweep over running containers: stamps the
// release time on every container entry whose key is not in `running` (process
// entries are never touched) and gives the ids of `running` the registry does not
// hold. A poisoned registry stamps nothing and gives every id of `running`.
std::vector<std::string> settle_running_containers(const std::set<std::string>& running,
                                                   Clock::time_point now = Clock::now());
// Empties the registry (tests and the start of a fresh process state).
void clear_workload_gpus();

}  // namespace gpuz
