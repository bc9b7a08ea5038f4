// The docker commands on a process-runtime node: the controller drives host
// engine processes with the same commands it uses for containers.
#pragma once

#include "module.hpp"

#include <string>

namespace gpuz::modules::docker {

// Serves "cmd:docker_launch", "cmd:docker_stop", "cmd:docker_remove",
// "cmd:docker_start", "cmd:docker_restart", "cmd:docker_inspect",
// "cmd:docker_logs" and "cmd:docker_wait_exit" against the process-workload table.
awaitable<ModuleResult> run_process_docker_command(const std::string& command, const Json& payload,
                                                   const ModuleContext& ctx);

}  // namespace gpuz::modules::docker
