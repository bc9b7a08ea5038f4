// The process-wide LED state: which GPUs are being located, the effect each GPU
// last received, the latest discovery of RGB controllers, the diagnosis cache and
// the lock that keeps hardware work in order. Created once, shared by every
// controller connection and the start-up replay.
#pragma once

#include "base/poison.hpp"
#include "gpu/gpu_backend.hpp"
#include "node/led_effect.hpp"
#include "rgb/controller.hpp"
#include "rgb/diagnostics.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace gpuz::rgb::lighting {

using rgb::LedDiscoverySnapshot;
using rgb::LedReportCache;

// One GPU being located. The entry owns the controller, so the adapter stays open
// for as long as the locate lasts and closes when the entry is removed.
struct ActiveLocate {
  std::vector<std::uint8_t> snapshot;                // the light state before the locate colour
  std::optional<LedEffectRequest> restore_preset;    // the GPU's last effect, if this controller takes it
  std::unique_ptr<rgb::RgbController> controller;
};

struct LedState {
  std::map<std::uint32_t, ActiveLocate> activeLocates;  // by GPU index
  // The effect last applied successfully to each GPU in this process; replaced by
  // the next one, never removed, never stored.
  std::map<std::uint32_t, LedEffectRequest> lastEffects;
};

// Lock order: report_cache, then hardware_lock, then led_state.
struct LedRuntimeRegistry {
  std::shared_ptr<PoisonMutex<LedState>> led_state;
  std::shared_ptr<std::mutex> hardware_lock;
  std::shared_ptr<PoisonMutex<std::optional<LedDiscoverySnapshot>>> discovery;
  std::shared_ptr<std::atomic<bool>> discovery_running;
  std::shared_ptr<PoisonMutex<LedReportCache>> report_cache;
};

// Clones of the process's handles; the first call creates them.
LedRuntimeRegistry led_runtime_registry();

// The GPU index of each controllable card of the snapshot, in snapshot order: the
// first inventory entry on the card's PCI address. Cards no entry has are left out.
std::vector<std::uint32_t> controllable_gpu_indices(const LedDiscoverySnapshot& snapshot,
                                                    const std::vector<gpu::GpuInventoryEntry>& inventory);

}  // namespace gpuz::rgb::lighting
