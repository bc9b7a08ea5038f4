// The `selfupdate` command module: the controller's way to have the worker replace
// itself with a signed release, to see where a handover stands and to abort one. The update run
// itself, its permit and its restart are the self-update library's; the module
// checks the command, calls it and shapes the reply.
#pragma once

#include "module.hpp"
#include "selfupdate/marker.hpp"
#include "selfupdate/run.hpp"

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace gpuz::modules {

inline constexpr std::string_view kSelfUpdateModuleName = "selfupdate";
inline constexpr std::string_view kWorkerSelfUpdateCommand = "cmd:worker_self_update";
inline constexpr std::string_view kHandoverDrainCommand = "cmd:handover_drain";
inline constexpr std::string_view kHandoverStatusCommand = "cmd:handover_status";
inline constexpr std::string_view kHandoverAbortCommand = "cmd:handover_abort";
inline constexpr std::string_view kHandoverAbortFinalizeCommand = "cmd:handover_abort_finalize";

// The module's availability from what it depends on: the engine runtime, the
// build's signing key and the probation marker as it loaded (or why it did not).
ModuleStatus selfupdate_status_of(bool process_runtime, bool has_key,
                                  const Result<gpuz::selfupdate::UpdateMarker, std::string>& marker);

// The settings an update run of a session gets; the node's by default.
using SelfUpdateSettingsFor = std::function<gpuz::selfupdate::SelfUpdateSettings(const ModuleContext&)>;

class SelfUpdateModule final : public Module {
 public:
  // `state_dir` holds the probation marker ("/var/lib/gpu-zorvane" on a node).
  explicit SelfUpdateModule(std::filesystem::path state_dir = gpuz::selfupdate::kStateDir, SelfUpdateSettingsFor settings = {})
      : state_dir_(std::move(state_dir)), settings_(std::move(settings)) {}

  std::string_view name() const override { return kSelfUpdateModuleName; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;
  // In a replacement whose handover is not over: reports the handover's progress
  // for this session.
  void start(std::shared_ptr<const ModuleContext> ctx) const override;

 private:
  static constexpr std::array<std::string_view, 5> kCommands = {kWorkerSelfUpdateCommand, kHandoverDrainCommand,
                                                                 kHandoverStatusCommand, kHandoverAbortCommand,
                                                                 kHandoverAbortFinalizeCommand};

  awaitable<ModuleResult> worker_self_update(Json payload, const ModuleContext& ctx) const;

  std::filesystem::path state_dir_;
  SelfUpdateSettingsFor settings_;
};

}  // namespace gpuz::modules
