// The `apps` command module: companion applications, ordinary containers that run
// beside the worker, each with a private data folder under the node's apps root
// and, when asked, a companion network of its own. The module keeps no state:
// every command takes what it needs from its payload, the node manifest and the
// engine, through a Docker client made for that command.
#pragma once

#include "module.hpp"

#include <array>
#include <string_view>

namespace gpuz::modules {

inline constexpr std::string_view kAppPreflightCommand = "cmd:app_preflight";
inline constexpr std::string_view kAppPullCommand = "cmd:app_pull";
inline constexpr std::string_view kAppLaunchCommand = "cmd:app_launch";
inline constexpr std::string_view kAppNetworkRemoveCommand = "cmd:app_network_remove";
inline constexpr std::string_view kAppPurgeDataCommand = "cmd:app_purge_data";

// One command of the module by its exact name; any other name is
// "apps owns no command {}".
awaitable<ModuleResult> run_apps_command(std::string_view command, Json payload, const ModuleContext& ctx);

class AppsModule final : public Module {
 public:
  std::string_view name() const override { return "apps"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override {
    return run_apps_command(command, std::move(payload), ctx);
  }
  ModuleStatus status(const ModuleContext&) const override {
    return ModuleStatus{name(), true, "companion application containers"};
  }

 private:
  static constexpr std::array<std::string_view, 5> kCommands = {
      kAppPreflightCommand, kAppPullCommand, kAppLaunchCommand, kAppNetworkRemoveCommand, kAppPurgeDataCommand};
};

}  // namespace gpuz::modules
