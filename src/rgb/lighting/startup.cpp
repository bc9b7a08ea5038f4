/*
 * Restores LED effects in two stages: a replay of the saved ones, which the caller waits for, then
 * a preset task left running in the task group. Both stages do their work on the blocking pool and
 * use the same registry and hardware value. The preset is spawned only after the replay has
 * succeeded, so the two stages never overlap.
 */
#include "rgb/lighting/startup.hpp"

#include "base/log.hpp"
#include "rgb/lighting/durable.hpp"
#include "rgb/lighting/led_state.hpp"

namespace gpuz::rgb::lighting {

namespace {

constexpr std::string_view kStartupLog = "gpu_zorvane_worker::led";

// Parameters are taken by value because start_led_control returns without waiting, so the task
// must own its data.
awaitable<void> default_preset_task(LedRuntimeRegistry reg, std::vector<gpu::GpuInventoryEntry> inventory,
                                    std::filesystem::path manifest_path, rgb::RgbHardware hw) {
  auto job = [reg, inventory = std::move(inventory), manifest_path = std::move(manifest_path), hw = std::move(hw)] {
    apply_default_led_preset(*reg.led_state, *reg.hardware_lock, inventory, std::nullopt, manifest_path, hw);
  };
  co_await blocking(std::move(job));
}

}  // namespace

awaitable<void> start_led_control(std::filesystem::path manifest_path, std::vector<gpu::GpuInventoryEntry> inventory,
                                  TaskGroup& tasks) {
  LedRuntimeRegistry reg = led_runtime_registry();
  rgb::RgbHardware hw;
  // Nothing else touches the cards yet: the replay takes no hardware lock.
  auto replay = [reg, &inventory, &manifest_path, &hw] {
    return replay_durable_led_effects(inventory, reg, manifest_path, hw);
  };
  Result<std::size_t, std::string> replayed = Err{std::string()};
  try {
    // Waiting here keeps the variables captured by reference alive; they are moved into the preset
    // only afterwards.
    replayed = co_await blocking(replay);
  } catch (const std::exception& e) {
    log::warn(kStartupLog, "durable LED replay task failed", {{"error", e.what()}});
    co_return;
  }
  if (!replayed) {
    log::warn(kStartupLog, "could not read durable LED state; continuing without replay", {{"error", replayed.error()}});
    co_return;
  }
  log::info(kStartupLog, "durable LED effects replayed", {{"count", *replayed}});
  tasks.spawn("led-default-preset", default_preset_task(reg, std::move(inventory), std::move(manifest_path), std::move(hw)));
}

}  // namespace gpuz::rgb::lighting
