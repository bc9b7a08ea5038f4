// The `docker` command module: the worker's door to the local Docker Engine. Each
// session builds its state (the client, when the engine answered a ping; the
// status line; the HTTP-forward allow-list; the log-stream table), and the module
// runs the liveness loop and, with a client, the event watcher beside the
// session. Every docker command runs under a worker-side time limit.
#pragma once

#include "base/task.hpp"
#include "workloads/docker_session.hpp"
#include "module.hpp"
#include "modules/docker/health_check.hpp"
#include "modules/docker/liveness.hpp"
#include "modules/docker/log_stream.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace gpuz::modules {



// The worker-side time limit of one docker command.
struct DockerCommandLimit {
  std::string_view command;
  Clock::duration limit;
};
using DockerCommandLimits = std::vector<DockerCommandLimit>;
// The limits in force: launch 120 s, start, restart and stop 60 s, remove 30 s,
// inspect, logs and the log-stream commands 15 s, exit wait and health check
// 610 s, forward 300 s.
const DockerCommandLimits& default_docker_command_limits();

// The limit of a command in `table` (exact name); none for others.
std::optional<Clock::duration> docker_command_limit(std::string_view command,
                                                    const DockerCommandLimits& table = default_docker_command_limits());

// Runs `body` under `limit`: its result when it finishes first; when the limit
// passes first the body is dropped and the command fails
// "{command} exceeded worker timeout of {limit in ms}ms".
awaitable<ModuleResult> run_within_worker_limit(std::string command, std::optional<Clock::duration> limit,
                                                awaitable<ModuleResult> body);

// The timings of the module's background tasks and commands (shortened by tests).
struct DockerModuleTimings {
  modules::docker::LivenessTimings liveness;
  Clock::duration resubscribe_pause = std::chrono::seconds(5);
  modules::docker::LogStreamTimings log_stream;
  Clock::duration wait_exit_interval = std::chrono::seconds(2);
  DockerCommandLimits command_limits = default_docker_command_limits();
  modules::docker::HealthCheckTimings health_check;
  // The forwarded request's whole exchange, redirects and body included.
  Clock::duration forward_request_limit = std::chrono::seconds(300);
};

class DockerModule final : public Module {
 public:
  // A null state is a module without a client whose status says it was not prepared.
  explicit DockerModule(std::shared_ptr<const workloads::DockerModuleState> state, workloads::DockerOpener opener = workloads::default_docker_opener(),
                        DockerModuleTimings timings = {});

  std::string_view name() const override { return "docker"; }
  // Only the commands whose bodies this build has, in the module's fixed order;
  // the rest are answered "not implemented" by the router.
  std::span<const std::string_view> commands() const override;
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // The liveness loop always; the event watcher only with a client.
  void start(std::shared_ptr<const ModuleContext> ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

  // The module's client, or the unavailable error "docker".
  Result<std::shared_ptr<const DockerClient>, ModuleError> docker_client() const;
  const workloads::DockerModuleState& state() const { return *state_; }
  const DockerModuleTimings& timings() const { return timings_; }

 private:
  std::shared_ptr<const workloads::DockerModuleState> state_;
  workloads::DockerOpener opener_;
  DockerModuleTimings timings_;
};

// The command body behind the time limit; answers a name it does not carry
// "docker owns no command {}".
awaitable<ModuleResult> run_docker_command(const DockerModule& module, std::string command, Json payload,
                                           const ModuleContext& ctx);
// The limit lookup and `run_docker_command` under it.
awaitable<ModuleResult> route_docker_command(const DockerModule& module, std::string command, Json payload,
                                             const ModuleContext& ctx);

}  // namespace gpuz::modules
