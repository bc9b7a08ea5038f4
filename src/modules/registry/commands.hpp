// The registry module's two command handlers.
#pragma once

#include "modules/registry.hpp"

namespace gpuz::modules::registry {

// "cmd:registry_config" {"enabled": bool}: off at once; on only when the image store
// check passes (the switch is left as it was when it does not), then a fresh image
// inventory before the reply.
awaitable<ModuleResult> configure_lan_registry(const Json& payload, const ModuleContext& ctx,
                                               const RegistryEnvironment& env);

// "cmd:stage_engine_image" {"image": text}: pulls the image into the engine without
// registry credentials, then sends a fresh image inventory; {"ok": true}.
awaitable<ModuleResult> pull_engine_image(const Json& payload, const ModuleContext& ctx,
                                          const RegistryEnvironment& env);

}  // namespace gpuz::modules::registry
