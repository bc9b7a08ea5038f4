// The update run: the worker replaces its own executable with a signed release
// and restarts as it. Two callers start one: the controller's update command and
// the controller link's protocol self-heal; the permit keeps their runs apart.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/task_group.hpp"
#include "handover/handover_error.hpp"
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

namespace gpuz::modules {

inline constexpr std::string_view kWorkerArtifact = "gpu-zorvane-worker";
// Caps of what a run takes in, downloaded or staged.
inline constexpr std::uint64_t kWorkerExecutableCap = 536'870'912;
inline constexpr std::uint64_t kWorkerSignatureCap = 8'192;
// The staged files a run takes from its staged directory when the payload names none.
inline constexpr std::string_view kStagedExecutableName = "gpu-zorvane-worker.incoming";
inline constexpr std::string_view kStagedSignatureName = "gpu-zorvane-worker.incoming.minisig";
// Between the restart reply and the exit: room for the reply to leave. A quarter
// of a second lost the reply on a loaded node (the controller then saw only the
// reconnect); the exit does not wait for the writer, so the room is generous.
inline constexpr std::chrono::milliseconds kRestartExitDelay{2000};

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
  std::function<bool()> owns_node_lock;
  std::function<bool()> data_gateway_enabled;
  std::function<handover::HandoverResult<void>()> systemd_handover_ready;
  // Restart mode, once the new executable and its marker are in place: ends the
  // process after the reply has gone (`exit_for_restart` on a node).
  std::function<void()> restart;
  // Handover mode, with the data gateway on: the replacement and its driver.
  HandoverMode handover;
};

// The node's settings; the restart runs in `owner` (the controller link's group,
// which outlives the session that asked for the update), and downloads trust the
// controller CA of the identity in `identity_dir`.
SelfUpdateSettings node_self_update_settings(std::filesystem::path identity_dir, std::shared_ptr<TaskGroup> owner);

// Sleeps the restart delay, flushes the standard streams and ends the process with
// status 0, so that the service manager starts the new executable.
awaitable<void> exit_for_restart();

// One run. `release_base` is where a release is fetched when the payload names no
// source; `staged_dir` holds the default staged files. The reply in restart mode:
// {"ok": true, "handover": false, "restart": true, "version"}.
awaitable<ModuleResult> run_self_update(std::optional<std::string> release_base, std::filesystem::path staged_dir,
                                        Json payload, SelfUpdateSettings settings);

// The run of a controller command: the release base of the session, its runtime
// directory as the staged directory, the node's settings.
awaitable<ModuleResult> run_release_self_update(const ModuleContext& ctx, Json payload);
// The run of a protocol self-heal: its request {"url", "version"} names the
// release, the handover runtime directory is the staged directory.
awaitable<ModuleResult> run_self_update_on_mismatch(Json request, std::filesystem::path runtime_dir,
                                                    SelfUpdateSettings settings);
// The same with other settings than the node's.
awaitable<ModuleResult> run_release_self_update(const ModuleContext& ctx, Json payload, SelfUpdateSettings settings);

}  // namespace gpuz::modules
