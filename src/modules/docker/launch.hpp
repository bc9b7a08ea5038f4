// "cmd:docker_launch" on a node that runs its workloads as containers: the
// controller names image, container name, GPUs, published ports, environment and
// command line; the worker creates and starts the container and answers its id.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "module/envelope.hpp"
#include "module.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::modules {
class DockerModule;
}  // namespace gpuz::modules

namespace gpuz::modules::docker {

// The launch payload; the optional keys may also be null.
struct LaunchPayload {
  std::string image;
  std::string name;
  std::optional<std::vector<std::uint32_t>> gpu_ids;
  // Container port in the engine's form ("8000/tcp") to host port.
  std::optional<std::map<std::string, std::int64_t>> ports;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> command;
  // Only "host" means something (host networking); any other value is ignored.
  std::optional<std::string> network_mode;
};

// Reads the payload; the refusal names the key.
Result<LaunchPayload, std::string> read_launch_payload(const Json& payload);

// Why the command words or environment entries of a launch could not reach the
// engine as named: a NUL in either, a variable name that is empty or holds "=".
// Nothing when every one can. Both the container and the process launch ask it
// before anything starts.
std::optional<std::string> launch_inputs_problem(const std::vector<std::string>& command_words,
                                                 const std::vector<std::pair<std::string, std::string>>& env);

// The creation record sent to the engine. With host networking the host part
// holds only that; otherwise the published ports bound on `bind_ip`, one GPU
// request for the listed GPUs, and `network` as the network when given.
Json launch_container_config(const LaunchPayload& p, const std::string& bind_ip,
                             const std::optional<std::string>& network);

// Creates and starts the container; a start that fails removes it again. The GPUs
// are recorded as the new container's before it starts, and stay recorded when
// the start fails (the event watcher and the sweep release them).
awaitable<ModuleResult> docker_launch(const DockerModule& module, Json payload);

}  // namespace gpuz::modules::docker
