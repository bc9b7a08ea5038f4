/*
 * Connects the registry commands to their handlers and supplies the environment they run in by
 * default. The module keeps one RegistryEnvironment and lends it to each command, so the handlers
 * reach the image store, the engine and the inventory only through its functions.
 */
#include "modules/registry.hpp"

#include "modules/registry/commands.hpp"
#include "registry/image_inventory.hpp"
#include "registry/lan_switch.hpp"

#include <fmt/format.h>

namespace gpuz::modules {

RegistryEnvironment default_registry_environment() {
  RegistryEnvironment env;
  env.probe_image_store = [] { return probe_containerd_image_store(); };
  // The socket path is looked up on each call, not once when the environment is built.
  env.open_engine = [] { return open_docker_client(docker_socket_path()); };
  env.publish_inventory = [](const ModuleContext& ctx) { return publish_image_inventory(ctx); };
  return env;
}

awaitable<ModuleResult> registry_command(std::string command, Json payload, const ModuleContext& ctx,
                                         const RegistryEnvironment& env) {
  if (command == kRegistryConfigCommand) co_return co_await registry::configure_lan_registry(payload, ctx, env);
  if (command == kStageEngineImageCommand) co_return co_await registry::pull_engine_image(payload, ctx, env);
  co_return Err{ModuleError::owns_no_command("registry", command)};
}

RegistryModule::RegistryModule(RegistryEnvironment env) : env_(std::move(env)) {}

awaitable<ModuleResult> RegistryModule::handle(std::string_view command, Json payload,
                                               const ModuleContext& ctx) const {
  // The command is copied into an owned string for the coroutine, but `ctx` and `env_` go by
  // reference and must outlive the returned awaitable.
  return registry_command(std::string(command), std::move(payload), ctx, env_);
}

ModuleStatus RegistryModule::status(const ModuleContext& ctx) const {
  return ModuleStatus{name(), true,
                      lan_registry_enabled() ? "LAN image registry enabled" : "LAN image registry disabled"};
}

}  // namespace gpuz::modules
