// The end of an update run with the data gateway on: the node is handed to a new
// process of the installed executable while this one drains its inference traffic.
#pragma once

#include "base/process.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "handover/abort.hpp"
#include "handover/driver.hpp"
#include "handover/prepare.hpp"
#include "module.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

namespace gpuz::selfupdate {

inline constexpr std::string_view kReplacementArgument = "run";

// What a handover-mode run does to the node; `node_handover_mode` gives the real
// ones, tests their own.
struct HandoverMode {
  // The port this process's data gateway serves: the bound one, else the configured one.
  std::function<std::uint16_t()> old_gateway_port;
  std::function<handover::HandoverResult<handover::PreparedHandover>(const std::string& digest,
                                                                     std::uint16_t old_port)>
      prepare;
  std::function<Result<RunningChild, std::error_code>(const CommandSpec&)> spawn_replacement;
  // Undoes a preparation whose replacement could not start.
  std::function<void(const handover::PreparedHandover&)> remove_prepared;
  // Starts the old generation's driver beside the run; the run does not wait for it.
  std::function<void(handover::OldGenerationHandover)> start_driver;
};

// The node's handover: the driver runs in `owner` (the controller link's group,
// which outlives the session that asked for the update) with the node's effects.
HandoverMode node_handover_mode(std::shared_ptr<TaskGroup> owner);

// The driver's effects on this process: the data gateway's drain state, the
// executable's backup, the probation marker, systemd and the process exit.
handover::OldGenerationEffects node_old_generation_effects();

// The rollback of an abort carried out in place of an old generation that is gone:
// this process's executable restored from its backup, the node's probation marker
// marked rolled back.
handover::AbortRollback node_abort_rollback();

// The replacement's command line: the executable, "run", the handover variables on
// top of this process's environment, this process's standard output and error.
CommandSpec replacement_command(const std::filesystem::path& exe, const handover::PreparedHandover& prepared);

// Deletes the staged files the payload named ("binary", "signaturePath"), errors
// ignored, but never the executable or its backup (the same file, by device and
// inode, whatever the path): a re-install that names the executable itself must not
// leave the node without one.
void remove_named_staged_files(const Json& payload, const std::filesystem::path& exe);

// Hands over after the swap and the marker: prepares the handover, starts the
// replacement and its driver and answers {"ok", "handover", "version",
// "generation", "gatewayPort"}. A failure undoes what it must (record, marker,
// swap) and answers the reason. Blocking steps go to the blocking pool.
awaitable<ModuleResult> finish_by_handover(std::string version, std::string digest, std::filesystem::path exe,
                                           std::filesystem::path marker_path, Json payload, HandoverMode mode);

}  // namespace gpuz::selfupdate
