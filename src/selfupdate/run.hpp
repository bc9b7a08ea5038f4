// The update run: the worker replaces its own executable with a signed release
// and restarts as it. Two callers start one: the controller's update command and
// the controller link's protocol self-heal; the permit keeps their runs apart.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "handover/handover_error.hpp"
#include "handover/prepare.hpp"
#include "module.hpp"
#include "selfupdate/handover_mode.hpp"
#include "selfupdate/release.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace gpuz::selfupdate {

inline constexpr std::string_view kWorkerArtifact = "gpu-zorvane-worker";
// Caps of what a run takes in, downloaded or staged.
inline constexpr std::uint64_t kWorkerExecutableCap = 536'870'912;
inline constexpr std::uint64_t kWorkerSignatureCap = 8'192;
// The staged files a run takes from its staged directory when the payload names none.
inline constexpr std::string_view kStagedExecutableName = "gpu-zorvane-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "gpu-zorvane-worker.incoming.minisig";
// The longest the exit after a restart reply waits for that reply to be written to
// the controller connection. Past it the process restarts anyway, and says that the
// controller may not have the answer.
inline constexpr std::chrono::seconds kRestartReplyLimit{10};

// The one run a process may have in progress. Given back when dropped.
class SelfUpdatePermit {
 public:
  SelfUpdatePermit(SelfUpdatePermit&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  SelfUpdatePermit& operator=(SelfUpdatePermit&&) = delete;
  SelfUpdatePermit(const SelfUpdatePermit&) = delete;
  ~SelfUpdatePermit();

 private:
  friend std::optional<SelfUpdatePermit> acquire_self_update_permit();
  SelfUpdatePermit() : held_(true) {}
  bool held_;
};

// The permit, or nothing at once when a run holds it.
std::optional<SelfUpdatePermit> acquire_self_update_permit();

// A handover failure as a command's error: the record's storage and encoding are
// internal faults, everything else a plain failure; the text is the handover's.
ModuleError handover_error_reply(const handover::HandoverError& e);

// What a run reads of the node beyond its inputs. The node's values come from
// `node_self_update_settings`; tests hand in their own.
struct SelfUpdateSettings {
  std::optional<std::string> public_key;  // the build's signing key
  std::string own_build;                  // the running build id, the floor of a release
  std::filesystem::path state_dir;        // where the probation marker lives
  std::function<Result<std::filesystem::path, std::error_code>()> locate_exe;
  std::shared_ptr<ArtifactFetcher> fetcher;
  std::function<bool()> handover_record_active;
  std::function<handover::KernelLockOwnership()> node_lock_ownership;
  std::function<bool()> data_gateway_enabled;
  std::function<handover::HandoverResult<void>()> systemd_handover_ready;
  // Restart mode, once the new executable and its marker are in place: ends the
  // process once the reply has gone (`exit_for_restart` on a node). `reply` is the
  // delivery of the command's answer; absent when the run answers no command.
  std::function<void(std::shared_ptr<DeliveryWatch> reply)> restart;
  // Handover mode, with the data gateway on: the replacement and its driver.
  HandoverMode handover;
};

// The node's settings; the restart runs in `owner` (the controller link's group,
// which outlives the session that asked for the update), and downloads trust the
// controller CA of the identity in `identity_dir`.
SelfUpdateSettings node_self_update_settings(std::filesystem::path identity_dir, std::shared_ptr<TaskGroup> owner);

// Flushes the standard streams and ends the process with status 0, so that the
// service manager starts the new executable.
[[noreturn]] void end_process_for_restart();

// The exit of a restart: once `reply` is written to the controller connection, at
// once when it is lost (the connection is gone) or when there is none, and after
// `limit` when it is neither (with a warning that the controller may not have it).
// `end` ends the process; tests hand in their own.
awaitable<void> exit_for_restart(std::shared_ptr<DeliveryWatch> reply, Clock::duration limit = kRestartReplyLimit,
                                 std::function<void()> end = end_process_for_restart);

// One run. `release_base` is where a release is fetched when the payload names no
// source; `staged_dir` holds the default staged files; `reply` is the delivery of the
// answer to the command that asked for the run, which a restart waits for. The reply
// in restart mode: {"ok": true, "handover": false, "restart": true, "version"}.
awaitable<ModuleResult> run_self_update(std::optional<std::string> release_base, std::filesystem::path staged_dir,
                                        Json payload, SelfUpdateSettings settings,
                                        std::shared_ptr<DeliveryWatch> reply = nullptr);

// The run of a controller command: the release base of the session, its runtime
// directory as the staged directory, the node's settings, the delivery of the
// command's answer.
awaitable<ModuleResult> run_release_self_update(const ModuleContext& ctx, Json payload);
// The run of a protocol self-heal: its request {"url", "version"} names the
// release, the handover runtime directory is the staged directory.
awaitable<ModuleResult> run_self_update_on_mismatch(Json request, std::filesystem::path runtime_dir,
                                                    SelfUpdateSettings settings);
// The same with other settings than the node's.
awaitable<ModuleResult> run_release_self_update(const ModuleContext& ctx, Json payload, SelfUpdateSettings settings);

}  // namespace gpuz::selfupdate
