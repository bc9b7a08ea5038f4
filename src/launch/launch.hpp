// "cmd:launch_recipe": from a launch recipe to a running, healthy inference
// engine. The model is made present in the primary cache, the engine image staged
// (Docker) or checked (process), a free host port chosen, the engine's arguments
// and environment built, and the engine started through the node's runtime,
// moving to higher ports while the runtime reports a taken port. The reply names
// the workload, its port, the model it serves and where it answers.
#pragma once

#include "base/result.hpp"
#include "module.hpp"
#include "fetch/payloads.hpp"
#include "launch/recipe.hpp"
#include "launch/runtime.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::launch {

inline constexpr std::uint16_t kFirstEnginePort = 8001;
inline constexpr std::uint32_t kPortsPerAttempt = 1000;
inline constexpr int kLastLaunchAttempt = 20;

// What the launch reaches outside itself; tests replace the runtime and the image
// staging.
struct LaunchHooks {
  // The runtime of a runtime name ("docker" or "process"), or why it is unusable.
  std::function<Result<std::shared_ptr<const EngineRuntime>, ModuleError>(std::string_view runtime_name)> runtime;
  std::function<awaitable<Result<std::string, std::string>>(const ModuleContext&, std::string image,
                                                            std::optional<fetch::LanRegistrySource> source)>
      stage_image;
  std::function<Result<void, std::string>(std::uint16_t)> probe_port;
};
LaunchHooks& launch_hooks();
// The node's own runtime: the process runtime with "GPUZ_PROCESS_ENGINE_COMMAND",
// else the Docker runtime with a client of the local engine.
Result<std::shared_ptr<const EngineRuntime>, ModuleError> default_engine_runtime(std::string_view runtime_name);

// `created` is told each engine container the launch makes, as soon as Docker
// created it.
awaitable<ModuleResult> handle_launch_recipe(Json payload, const ModuleContext& ctx, EngineCreated created = {});

// ---- the pure pieces of a launch ------------------------------------------------

// The image path of a reference: cut before its first "@", then before a last ":"
// that follows the last "/", lowered.
std::string engine_image_path(std::string_view image);
bool device_order_action_applies(const CudaDeviceOrderAction& action, std::string_view runtime_name,
                                 const std::optional<std::string>& engine_name, std::string_view docker_image);

struct LaunchEnvironmentInputs {
  std::string engine_cache_root;
  std::vector<std::pair<std::string, std::string>> mapped_env;
  const std::vector<EnginePolicyAction>* actions = nullptr;
  std::string runtime_name;
  std::optional<std::string> engine_name;
  std::string docker_image;
  double reserved_per_gpu_gb = 0;
};
std::vector<std::string> launch_environment(const LaunchEnvironmentInputs& in);

// The model's local GGUF file below the cache: the path the engine opens, or the
// failure text.
Result<std::string, std::string> resolve_local_gguf_file(const std::string& host_root, const std::string& file_root,
                                                         const fetch::ModelRef& model);

// The first port from `start` (up to start + 1000, never past 65535) that binds
// and that no other launch holds, with its hold.
std::optional<std::pair<std::uint16_t, LaunchPortGuard>> pick_launch_port(
    std::uint16_t start, const std::function<Result<void, std::string>(std::uint16_t)>& probe);

}  // namespace gpuz::launch
