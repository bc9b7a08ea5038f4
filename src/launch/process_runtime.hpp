// The "process" engine runtime: on a node built for one engine image the engine
// runs as a child process in its own group, from the node's engine command and
// the launch spec, recorded in the process-workload table and state file, and is
// handed to its exit watcher once its health path answers 2xx.
#pragma once

#include "workloads/process/spawn.hpp"
#include "launch/runtime.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gpuz::launch {

class ProcessEngineRuntime final : public EngineRuntime {
 public:
  explicit ProcessEngineRuntime(std::string engine_command) : command_(std::move(engine_command)) {}
  std::string_view name() const override { return "process"; }
  // Dropping the launch once the engine was spawned stops that engine.
  awaitable<EngineLaunchOutcome> launch(EngineLaunchSpec spec, std::shared_ptr<const ModuleContext> ctx) const override;

 private:
  std::string command_;
};

awaitable<EngineLaunchOutcome> launch_process_engine(std::string engine_command, EngineLaunchSpec spec,
                                                     std::shared_ptr<const ModuleContext> ctx);

// The spawn request of a launch: the configured engine command's words (split at
// Unicode white space, quotes meaning nothing), then the launch's own arguments;
// each environment entry split at its first "=" (an entry without one is dropped);
// the GPUs the launch asked for.
std::optional<workloads::ProcessSpawnRequest> process_spawn_request(std::string_view engine_command, const EngineLaunchSpec& spec);

}  // namespace gpuz::launch
