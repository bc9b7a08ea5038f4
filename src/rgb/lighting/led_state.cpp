/*
 * Creates the process's single set of LED locks and state and translates discovered cards into GPU
 * indices by comparing PCI addresses.
 */
#include "rgb/lighting/led_state.hpp"

#include "gpu/pci_bus_id.hpp"

namespace gpuz::rgb::lighting {

LedRuntimeRegistry led_runtime_registry() {
  // A function-local static: created once, safe against concurrent first calls.
  static const LedRuntimeRegistry registry{
      std::make_shared<PoisonMutex<LedState>>(),
      std::make_shared<std::mutex>(),
      std::make_shared<PoisonMutex<std::optional<LedDiscoverySnapshot>>>(),
      std::make_shared<std::atomic<bool>>(false),
      std::make_shared<PoisonMutex<LedReportCache>>(),
  };
  // The copy duplicates shared pointers only, so each caller locks the same mutexes and sees the
  // same state.
  return registry;
}

std::vector<std::uint32_t> controllable_gpu_indices(const LedDiscoverySnapshot& snapshot,
                                                    const std::vector<gpu::GpuInventoryEntry>& inventory) {
  std::vector<std::uint32_t> out;
  for (const rgb::ControllableCard& card : snapshot.controllable) {
    for (const gpu::GpuInventoryEntry& e : inventory) {
      // Discovery stores sysfs addresses, so the inventory's bus id is converted first; one that
      // cannot be converted matches no card.
      const auto pci = gpu::sysfs_pci_address_from_nvml(e.pci_bus_id);
      if (pci && *pci == card.pci_address) {
        out.push_back(e.index);
        break;
      }
    }
  }
  return out;
}

}  // namespace gpuz::rgb::lighting
