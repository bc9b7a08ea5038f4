// Every change of light the controller orders: locating one GPU in a fixed
// 80%-white, ending the locate with the card's lights put back, one effect on one
// GPU, and one effect on a batch of GPUs at once, each card on its own thread and
// all cards starting together. Applied effects are saved as durable effects in the
// worker local state. Everything here is blocking I2C and file work: it runs on the
// blocking pool or on threads of its own.
//
// Locks: the hardware lock around every operation from its first step to its last,
// so one LED hardware operation runs at a time in the process; the `led_state` lock
// only briefly inside it (except across the restore of a clear and the re-lighting
// of an already located GPU); the worker-state lock inside the hardware lock and
// never together with `led_state`.
#pragma once

#include "base/poison.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "node/led_effect.hpp"
#include "module.hpp"
#include "rgb/lighting/led_state.hpp"
#include "rgb/discovery.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::rgb::lighting {

// The locate look: 80% white as 0x00BBGGRR.
inline constexpr std::uint32_t kLocateColor = 0xCCCCCC;

// One GPU an LED request names.
struct LedTarget {
  std::uint32_t gpu_index = 0;
  LedGpuIdentity identity;
};

// NoController becomes unavailable and InvalidColor a bad payload, each with the
// variant's own text; I2C and Unsupported errors fail with their display text.
ModuleError led_module_error(const rgb::RgbError& e);

// Locates one GPU: clears every other locate, snapshots the card and lights it
// 80%-white. A GPU already located is only lit again (its first snapshot stays).
// A locate whose lighting failed is still recorded, so a clear can undo it.
ModuleResult start_locate(std::uint32_t gpu_index, const std::string& pci_address, std::mutex& hardware_lock,
                          PoisonMutex<LedState>& state, const rgb::RgbHardware& hw = {});

// Ends the locate of one GPU: re-applies its restore preset, or restores the
// snapshot. A failure keeps the entry so the clear can be repeated. Call it with the
// hardware lock held.
ModuleResult clear_locate(PoisonMutex<LedState>& state, std::uint32_t gpu_index);

// Clears every locate but `keep`; the first failure stops the walk.
Result<void, ModuleError> clear_other_locates(PoisonMutex<LedState>& state, std::uint32_t keep);

// The controller of a GPU that is not being located.
Result<rgb::RgbControllerHandle, ModuleError> prepare_led_controller(PoisonMutex<LedState>& state,
                                                                     std::uint32_t gpu_index,
                                                                     const std::string& pci_address,
                                                                     const rgb::RgbHardware& hw = {});

// Checks and applies the effect, then records it as the GPU's last effect. The
// controller is closed when the call returns.
ModuleResult apply_led_effect(PoisonMutex<LedState>& state, std::uint32_t gpu_index,
                              rgb::RgbControllerHandle controller, const LedEffectRequest& request);

// The single-GPU effect with its durable save ("applied", "durable" and, when the
// save failed, "persistenceError" appended).
ModuleResult apply_gpu_effect(std::uint32_t gpu_index, const std::string& pci_address, const LedGpuIdentity& identity,
                              const LedEffectRequest& request, const std::filesystem::path& manifest_path,
                              std::mutex& hardware_lock, PoisonMutex<LedState>& state,
                              const rgb::RgbHardware& hw = {});

struct LedBatchRequest {
  std::vector<LedTarget> targets;  // request order
  LedEffectRequest request;
  std::filesystem::path manifest_path;
  std::shared_ptr<PoisonMutex<LedState>> led_state;
  std::shared_ptr<std::mutex> hardware_lock;
};

// One effect on every target: preparation threads, then effect threads that meet
// at one barrier before touching their cards, then one save of every applied
// effect. Per-card failures stay in "results"; the batch fails as a whole only when
// a thread cannot be started (the system's text). Targets on one PCI address (a GPU
// and its MIG instances) share one thread, one after another, so no adapter ever
// sees two transfers at once.
Result<Json, std::string> run_led_session(const LedBatchRequest& batch, const rgb::RgbHardware& hw = {},
                                          const ThreadStarter& start_thread = default_thread_starter());

// Saves the pairs as durable effects in one read-modify-write of the worker local
// state: each replaces the first saved entry for the same GPU (by UUID when both
// have one, else by PCI address, name and vendor) or is appended. Nothing is
// written when one pair cannot be saved, or when nothing changed and the file is
// owner-only.
Result<void, std::string> upsert_persisted_led_effects(
    const std::filesystem::path& manifest_path, const std::vector<std::pair<LedGpuIdentity, LedEffectRequest>>& pairs);

}  // namespace gpuz::rgb::lighting
