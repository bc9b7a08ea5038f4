// The commands that act on one existing workload container by its id or name:
// start, restart, stop (gracefully or by kill), remove and inspect. Each is one
// call of the engine; nothing is retried and nothing rolled back.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "module/envelope.hpp"
#include "module.hpp"

#include <string>

namespace gpuz::modules {
class DockerModule;
}  // namespace gpuz::modules

namespace gpuz::modules::docker {

// "cmd:docker_start", "cmd:docker_restart", "cmd:docker_inspect".
struct ContainerRefPayload {
  std::string container_id;
};
// "cmd:docker_stop" (force: kill at once) and "cmd:docker_remove" (force: remove a
// running container); force absent or null is false.
struct StopPayload {
  std::string container_id;
  bool force = false;
};
using RemovePayload = StopPayload;

Result<ContainerRefPayload, std::string> read_container_ref_payload(const Json& payload);
Result<StopPayload, std::string> read_stop_payload(const Json& payload);
inline Result<RemovePayload, std::string> read_remove_payload(const Json& payload) { return read_stop_payload(payload); }

// The state object of an engine inspection: running, exitCode, oomKilled, status,
// and healthStatus only when the engine reports one; defaults for what it lacks.
Json inspect_state_reply(const Json& inspection);

// Grace period of a restart or graceful stop.
inline constexpr int kStopGraceSeconds = 30;

awaitable<ModuleResult> container_start(const DockerModule& module, Json payload);
awaitable<ModuleResult> container_restart(const DockerModule& module, Json payload);
awaitable<ModuleResult> container_stop(const DockerModule& module, Json payload);
// A container that is not there, or whose removal is already running, counts as
// removed.
awaitable<ModuleResult> container_remove(const DockerModule& module, Json payload);
awaitable<ModuleResult> container_inspect(const DockerModule& module, Json payload);

}  // namespace gpuz::modules::docker
