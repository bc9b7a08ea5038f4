// The `selfupdate` command module: the controller's way to have the worker replace
// itself with a signed release, and to see where a handover stands. The update run
// itself, its permit and its restart are the self-update library's; the module
// checks the command, calls it and shapes the reply.
#pragma once

#include "module.hpp"
#include "selfupdate/marker.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace gpuz::modules {

inline constexpr std::string_view kSelfUpdateModuleName = "selfupdate";

// The module's availability from what it depends on: the engine runtime, the
// build's signing key and the probation marker as it loaded (or why it did not).
ModuleStatus selfupdate_status_of(bool process_runtime, bool has_key,
                                  const Result<UpdateMarker, std::string>& marker);

class SelfUpdateModule final : public Module {
 public:
  // `state_dir` holds the probation marker ("/var/lib/gpu-zorvane" on a node).
  explicit SelfUpdateModule(std::filesystem::path state_dir = kStateDir) : state_dir_(std::move(state_dir)) {}

  std::string_view name() const override { return kSelfUpdateModuleName; }
  std::span<const std::string_view> commands() const override { return {}; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  std::filesystem::path state_dir_;
};

}  // namespace gpuz::modules
