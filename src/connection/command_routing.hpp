// Command routing: one command task per controller command, the host status
// answer, and the two ways the worker hands an event to the session's queue.
#pragma once

#include "module.hpp"
#include "module/events.hpp"

#include <functional>

namespace gpuz {

inline constexpr std::string_view kCommandResponseType = "worker:command_response";

// The outcome of one command: the result value on success, the error text otherwise.
struct CommandOutcome {
  bool success = false;
  Json data;          // success only; may be null
  std::string error;  // failure only
};

// {"requestId", "success", then "data" on success or "error" on failure}.
Json command_response_payload(const std::string& request_id, const CommandOutcome& outcome);

// Where the host status takes the facts that belong to other parts of the worker.
// Both read files or the GPU library, so they are waited for, never called inline.
struct HostStatusSources {
  // The reason why NVML writes are impossible, or nothing when they are possible.
  std::function<awaitable<std::optional<std::string>>(const ModuleContext&)> nvml_write_blocker;
  // The public view of the node manifest, or nothing when it cannot be read.
  std::function<awaitable<std::optional<Json>>(const ModuleContext&)> manifest_view;
};

// The facts gathered for one answer; the NVML write state is asked once for each of
// the two keys that show it.
struct HostStatusFacts {
  std::optional<std::string> blocker_for_supported;
  std::optional<std::string> blocker;
  std::optional<Json> manifest;
};
awaitable<HostStatusFacts> gather_host_status_facts(const ModuleContext& ctx, const HostStatusSources& sources);

// The data of a successful "cmd:host_status".
Json build_host_status(const ModuleRegistry& registry, const ModuleContext& ctx, const HostStatusFacts& facts);

// Decides the outcome of one command: the host status, "not implemented", an
// unavailable module, or the handler's result.
awaitable<CommandOutcome> route_command(const std::string& command, Json payload, const ModuleRegistry& registry,
                                        const ModuleContext& ctx, const HostStatusSources& sources);

// The body of one command task: routes the command and queues its response. The
// handler's context carries the delivery of that response (`ModuleContext::reply`).
awaitable<void> run_controller_command(std::string command, std::string request_id, Json payload,
                                       std::shared_ptr<const ModuleRegistry> registry,
                                       std::shared_ptr<const ModuleContext> ctx);

}  // namespace gpuz
