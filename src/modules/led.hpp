// The `led` command module: locate a GPU by its light, end a locate, apply an RGB
// effect to one GPU or a batch of GPUs, run the node's own LED program, and
// rediscover the RGB controllers. Every request is checked whole before any
// hardware work starts; the hardware work runs on the blocking pool.
#pragma once

#include "node/led_effect.hpp"
#include "module.hpp"
#include "rgb/lighting/led_state.hpp"
#include "rgb/lighting/sessions.hpp"
#include "rgb/discovery.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace gpuz::modules {

inline constexpr std::string_view kHostLedCommand = "cmd:host_led";
inline constexpr std::string_view kHostLedRefreshCommand = "cmd:host_led_refresh";

// The effect keys of a request: "effect", "colors", "speed", "brightness",
// "direction".
Result<LedEffectRequest, ModuleError> parse_led_effect_request(const Json& payload);

// What a "cmd:host_led" payload asks for, once every request-level check passed.
struct LedProgramForm {};
struct LedBatchForm {
  std::vector<std::uint32_t> gpu_indices;
  LedEffectRequest request;
};
enum class LedIntent { Locate, Clear, Effect };
struct LedSingleForm {
  LedIntent intent = LedIntent::Locate;
  std::uint32_t gpu_index = 0;
  std::optional<LedEffectRequest> request;  // the effect intent only
};
using LedRequestForm = std::variant<LedProgramForm, LedBatchForm, LedSingleForm>;

// The checks of "cmd:host_led" that need no inventory, in their order.
Result<LedRequestForm, ModuleError> parse_led_request(const Json& payload);

// The LED target of a GPU index: "unknown GPU index {}" (bad payload) when the
// inventory has no such entry, "GPU {} has no usable PCI bus id" when its bus id
// has no sysfs form.
Result<rgb::lighting::LedTarget, ModuleError> resolve_led_target(std::uint32_t gpu_index,
                                                  const std::vector<gpu::GpuInventoryEntry>& inventory);

// Where the module finds the hardware; tests point it at a tree and a simulated bus.
struct LedModuleOptions {
  rgb::RgbHardware hardware;
  ThreadStarter start_thread = default_thread_starter();
};

class LedModule final : public Module {
 public:
  LedModule() : LedModule(LedModuleOptions{}) {}
  explicit LedModule(LedModuleOptions options, rgb::lighting::LedRuntimeRegistry registry = rgb::lighting::led_runtime_registry())
      : registry_(std::move(registry)), options_(std::make_shared<const LedModuleOptions>(std::move(options))) {}

  std::string_view name() const override { return "led"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;
  std::optional<Json> report(const ModuleContext& ctx) const override;

  const rgb::lighting::LedRuntimeRegistry& registry() const { return registry_; }
  const std::shared_ptr<const LedModuleOptions>& options() const { return options_; }

 private:
  static constexpr std::array<std::string_view, 2> kCommands = {kHostLedCommand, kHostLedRefreshCommand};
  awaitable<ModuleResult> host_led(Json payload, const ModuleContext& ctx) const;
  awaitable<ModuleResult> refresh(const ModuleContext& ctx) const;

  rgb::lighting::LedRuntimeRegistry registry_;
  std::shared_ptr<const LedModuleOptions> options_;
};

}  // namespace gpuz::modules
