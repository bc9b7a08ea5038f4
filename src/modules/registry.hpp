// The `registry` command module: the controller's switch for this node's LAN image
// registry ("cmd:registry_config", turned on only once the engine is seen to keep
// its images in containerd) and a plain pull of one engine image
// ("cmd:stage_engine_image") followed by a fresh image inventory.
#pragma once

#include "module.hpp"
#include "registry/image_store.hpp"
#include "workloads/docker_client.hpp"

#include <array>
#include <functional>
#include <memory>

namespace gpuz::modules {

inline constexpr std::string_view kRegistryConfigCommand = "cmd:registry_config";
inline constexpr std::string_view kStageEngineImageCommand = "cmd:stage_engine_image";

// What the commands reach outside the process; tests hand in their own.
struct RegistryEnvironment {
  std::function<awaitable<ImageStoreCheck>()> probe_image_store;
  std::function<Result<std::shared_ptr<const DockerClient>, std::string>()> open_engine;
  std::function<awaitable<void>(const ModuleContext&)> publish_inventory;
};
// The local engine ("DOCKER_HOST", else "/var/run/docker.sock"), the usual
// containerd sockets, and the image inventory sent to the controller.
RegistryEnvironment default_registry_environment();

// Dispatches by exact name; any other name is unavailable ("registry owns no
// command {}").
awaitable<ModuleResult> registry_command(std::string command, Json payload, const ModuleContext& ctx,
                                         const RegistryEnvironment& env);

class RegistryModule final : public Module {
 public:
  explicit RegistryModule(RegistryEnvironment env = default_registry_environment());
  std::string_view name() const override { return "registry"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  // Always available; the detail says whether the LAN registry is on.
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 2> kCommands = {kRegistryConfigCommand, kStageEngineImageCommand};
  RegistryEnvironment env_;
};

}  // namespace gpuz::modules
