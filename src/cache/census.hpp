// The workload census: one text per running managed workload (its command words
// and its environment entries), against which a model counts as in use when its
// hub directory name or its repository id occurs in one of them. Nothing is
// deleted or evicted without it.
#pragma once

#include "base/result.hpp"
#include "base/task.hpp"
#include "workloads/docker_client.hpp"
#include "module.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace gpuz::cache {

using WorkloadCensus = std::vector<std::string>;

// Running managed containers in the engine's listing order: "{Cmd words} {Env
// entries}" from each inspected configuration. A container gone between the
// listing and its inspection is left out; any other failure gives no list:
// "cannot list running containers: {}", "a running managed container has no id",
// "cannot inspect running container {}: {}", "running container {} has no config".
awaitable<Result<WorkloadCensus, std::string>> managed_container_census(const DockerClient& client);

// The process workloads whose exit was not seen: program, arguments and KEY=VALUE
// environment items. Cannot fail.
awaitable<WorkloadCensus> process_workload_census();

// "workload census unavailable, nothing deleted: {}".
ModuleError census_unavailable_error(std::string_view failure);

// The census of this node's engine runtime: the process table on a process node,
// the running managed containers otherwise.
awaitable<Result<WorkloadCensus, ModuleError>> take_workload_census();

// Exact, case-sensitive substring tests of the directory name, then of the
// repository id made from it, in every entry.
bool census_references_model(std::string_view dir_name, const WorkloadCensus& census);

}  // namespace gpuz::cache
