// The "docker" engine runtime: the engine runs as a container that publishes its
// port on the engine bind address, carries the engine-metrics labels and gets its
// GPUs through a device request; the launch waits for the health path to answer
// 2xx and, on failure, hands back the engine's last log lines.
#pragma once

#include "workloads/docker_client.hpp"
#include "launch/runtime.hpp"

#include <memory>
#include <optional>
#include <string>

namespace gpuz::launch {

inline constexpr std::string_view kEngineLogTail = "200";
inline constexpr std::string_view kEngineLogSeparator = "\n--- engine logs (tail) ---\n";

// The container creation record of a spec, with the bind address and the network
// mode (omitted when none).
Json engine_container_config(const EngineLaunchSpec& spec, const std::string& bind_ip,
                             const std::optional<std::string>& network);

// Whether a refused start means the host port was taken.
bool is_port_conflict_text(std::string_view error);

class DockerEngineRuntime final : public EngineRuntime {
 public:
  explicit DockerEngineRuntime(std::shared_ptr<const DockerClient> client) : client_(std::move(client)) {}
  std::string_view name() const override { return "docker"; }
  // Dropping the launch leaves what it made (container, GPU claim) behind.
  awaitable<EngineLaunchOutcome> launch(EngineLaunchSpec spec, std::shared_ptr<const ModuleContext> ctx) const override;

 private:
  std::shared_ptr<const DockerClient> client_;
};

awaitable<EngineLaunchOutcome> launch_docker_engine(std::shared_ptr<const DockerClient> client, EngineLaunchSpec spec);

}  // namespace gpuz::launch
