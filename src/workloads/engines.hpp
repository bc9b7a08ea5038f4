// The inference engines this worker runs as containers, found again from the
// engine's listing when a session starts: the routes the data gateway uses and
// the targets whose metrics the sampler scrapes.
#pragma once

#include "workloads/docker_client.hpp"
#include "monitor/engine_metrics.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::workloads {

// The labels an engine container carries, read back to find its metrics.
inline constexpr std::string_view kLabelEngine = "com.gpu-zorvane.engine-metrics.engine";
inline constexpr std::string_view kLabelImage = "com.gpu-zorvane.engine-metrics.image";
inline constexpr std::string_view kLabelPort = "com.gpu-zorvane.engine-metrics.port";
inline constexpr std::string_view kLabelGpuIds = "com.gpu-zorvane.engine-metrics.gpu-ids";

// "BACKEND_DOCKER_NETWORK" when it is set, valid UTF-8 and not empty.
std::optional<std::string> backend_network();

// An engine container name (the part of the first name after its last "/"):
// it begins with "recipe-", "bench-infer-", "engine-test-" or "infer-".
bool is_managed_engine_container(std::string_view name);
// A listed container whose first name makes it an engine container.
bool is_managed_engine_container(const DockerContainer& c);

// The host address engine ports are published on: "GPUZ_ENGINE_BIND_IP" when it is
// an IP address, else "127.0.0.1" (a value that is no address is named at start-up).
// An address this host does not have fails the creation or start with the engine's
// own text.
std::string engine_bind_ip();

// The address of an inspected container: the network named `network` when it
// has an address, else the first non-empty address in the record's network
// order, else the top-level one; nothing when there is none.
std::optional<std::string> select_engine_address(const Json& inspection, const std::optional<std::string>& network);

// The address at which an engine container is reached; "127.0.0.1" when the
// inspection fails or names no address. Never fails.
awaitable<std::string> inspect_engine_container_host(const DockerClient& client, std::string id);

// "gpu-ids" label: comma-separated unsigned 32-bit decimals, empty items skipped.
std::optional<std::vector<std::uint32_t>> parse_gpu_id_list(std::string_view text);

// Replaces the engine route table with one route per published host port of the
// running engine containers, warning about engines still bound to every address.
// A failed listing leaves the table alone.
awaitable<void> rebuild_engine_routes(const DockerClient& client);

// The metrics targets of the running containers that carry the engine-metrics
// labels; nothing when the listing fails.
awaitable<std::optional<std::vector<EngineMetricsTarget>>> discover_engine_metrics_targets(const DockerClient& client);

}  // namespace gpuz::workloads
