// What the controller link does when the controller speaks another protocol
// revision: it records the mismatch for the health endpoint and, when the
// controller names a worker build to move to, updates the worker to it once
// ("self-heal"); otherwise, or after that failed, it says so and backs off.
#pragma once

#include "base/poison.hpp"
#include "base/runtime.hpp"
#include "connection/connection_end.hpp"
#include "module.hpp"
#include "selfupdate/marker.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace gpuz {

// After a restart reply the process should be gone within this time; if it is not,
// the restart did not happen.
inline constexpr std::chrono::seconds kSelfHealRestartWait{30};

// The build of the last self-heal that did not end with this process replaced: it
// is not tried again while the process lives.
PoisonMutex<std::optional<std::string>>::Guard lock_self_heal_build();
// Stores `build`, replacing the previous one; nothing when the lock is poisoned.
void remember_self_heal_build(const std::string& build);

// What the self-heal calls; the node's by default (`node_self_heal_hooks`).
struct SelfHealHooks {
  std::string own_build;
  // The update run of a self-heal with its request {"url", "version"} and the
  // handover runtime directory.
  std::function<awaitable<ModuleResult>(Json request, std::filesystem::path runtime_dir)> run_update;
  // The probation marker, read on the blocking pool.
  std::function<Result<gpuz::selfupdate::UpdateMarker, std::string>()> load_marker;
  // The wait for a restart to happen (the link's sleep, which tests shorten).
  std::function<awaitable<void>(Clock::duration)> sleep;
  // The handover runtime directory, read when a self-heal starts.
  std::function<std::filesystem::path()> runtime_dir;
  // The old generation's yield to its replacement, while a handover the update
  // started is in progress; none: the link has no listener to stop.
  std::function<awaitable<void>()> yield;
};

// The node's hooks: the update run trusts the controller CA of `identity_dir` and
// restarts from `owner` (the link's group).
SelfHealHooks node_self_heal_hooks(std::filesystem::path identity_dir, std::shared_ptr<TaskGroup> owner,
                                   std::function<awaitable<void>(Clock::duration)> sleep);

// Everything the link does with a mismatch end of the session to `session_url`, up
// to (not including) its wait: the health record, the self-heal when one is due,
// then the status line and the warning of a worker that must be rebuilt. The link
// then waits the mismatch's back-off, unless the self-heal ended in a handover that
// was given up: then (true) the next attempt starts at once.
awaitable<bool> handle_protocol_mismatch(ConnectionEnd::ProtocolMismatch mismatch, std::string session_url,
                                         const SelfHealHooks& hooks);

}  // namespace gpuz
