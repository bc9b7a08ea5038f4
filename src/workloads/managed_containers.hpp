// The managed containers as the engine lists them: the census entries, and the
// sweep that keeps the workload GPU registry in step with what really runs.
#pragma once

#include "workloads/container_census.hpp"
#include "workloads/docker_client.hpp"

#include <string_view>
#include <vector>

namespace gpuz::workloads {

inline constexpr std::string_view kDockerLogTarget = "gpu_zorvane_worker::modules::docker";

// A container name this worker manages: after one more leading "/" (if any), it
// begins with "recipe-", "bench-infer-", "engine-test-" or "infer-".
bool is_managed_container_name(std::string_view name);
// The name with every leading "/" removed.
std::string_view strip_leading_slashes(std::string_view name);

// The census entries of the listed containers (stopped ones too), in listing
// order; a failed listing gives none.
awaitable<std::vector<CensusEntry>> reconcile_managed_containers(const DockerClient& client);

// The GPU ids of an inspection record: every entry of "DeviceIDs" of every device
// request that reads as an unsigned 32-bit decimal, in order (UUIDs are skipped).
std::vector<std::uint32_t> device_request_gpu_ids(const Json& inspection);

// Registers the GPUs of running managed containers the registry does not know and
// stamps a release time on container workloads that no longer run. A failed
// listing changes nothing; a failed inspection skips that container until the next
// sweep.
awaitable<void> sweep_running_containers(const DockerClient& client);

}  // namespace gpuz::workloads
