// Durable LED effects: every effect the controller applied is saved in the worker
// local state and put back on the hardware when the process starts; a card with no
// saved effect gets a default preset, saved in its turn, so every controllable
// card shows a known effect after a restart.
#pragma once

#include "base/poison.hpp"
#include "base/result.hpp"
#include "gpu/gpu_records.hpp"
#include "node/led_effect.hpp"
#include "rgb/lighting/led_state.hpp"
#include "rgb/discovery.hpp"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::rgb::lighting {

struct DurableLedEffects {
  std::vector<std::pair<LedGpuIdentity, LedEffectRequest>> effects;  // file order
  std::vector<std::string> entry_errors;  // "LED state entry {position}: {error}"
};

// The saved effects of the worker local state beside the manifest, under the
// worker-state lock. Entries that cannot be read or restored are listed, not fatal.
Result<DurableLedEffects, std::string> read_durable_led_effects(const std::filesystem::path& manifest_path);

struct SavedEffectMatch {
  std::uint32_t gpu_index = 0;
  std::string pci_address;  // sysfs form
};

// The present GPU a saved identity names: by UUID when it has one (nothing else
// compared), else by PCI address, name and vendor. The error text when none.
Result<SavedEffectMatch, std::string> match_saved_effect(const LedGpuIdentity& saved,
                                                         const std::vector<gpu::GpuInventoryEntry>& inventory);

// Puts every saved effect back on its card, in file order, and records it as the
// card's last effect; each failure is logged and skipped. Gives how many were put
// back, or the error of the read. Takes no hardware lock: it runs before any
// command can arrive.
Result<std::size_t, std::string> replay_durable_led_effects(const std::vector<gpu::GpuInventoryEntry>& inventory,
                                                            const LedRuntimeRegistry& registry,
                                                            const std::filesystem::path& manifest_path,
                                                            const rgb::RgbHardware& hw = {});

// The default preset for a controller with these effects: the first of "rainbow",
// "static", "direct" it offers ("static" and "direct" only when they take a
// colour), colour 0050ff max(colorsMin, 1) times, speed 50, brightness 100,
// direction right, each only when the effect takes it. Nothing when none fits.
std::optional<LedEffectRequest> default_preset_request(const std::vector<rgb::RgbEffectInfo>& effects);

// Gives the default preset to the present GPUs (only those of `only`, when given)
// that no saved effect names and that have neither a locate nor a last effect, and
// saves them with one write. Logs its outcome; holds the hardware lock throughout.
void apply_default_led_preset(PoisonMutex<LedState>& state, std::mutex& hardware_lock,
                              const std::vector<gpu::GpuInventoryEntry>& inventory,
                              const std::optional<std::vector<std::uint32_t>>& only,
                              const std::filesystem::path& manifest_path, const rgb::RgbHardware& hw = {});

// After a discovery: the default preset for the snapshot's controllable GPUs that
// have neither a locate nor a last effect.
void refresh_default_preset(PoisonMutex<LedState>& state, std::mutex& hardware_lock,
                            const std::vector<gpu::GpuInventoryEntry>& inventory, const LedDiscoverySnapshot& snapshot,
                            const std::filesystem::path& manifest_path, const rgb::RgbHardware& hw = {});

}  // namespace gpuz::rgb::lighting
