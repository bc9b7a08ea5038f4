/*
 * Matches requested GPU indices against the index stored in each record, not its position in the
 * list, and skips those without a match. Targets follow the request order, while busy GPUs form a
 * set without repeats.
 */
#include "gpu/pcie_probe.hpp"

namespace gpuz::gpu {

namespace {

constexpr std::uint64_t kBusyVramMib = 1024;

const GpuDetails* first_with_index(const std::vector<GpuDetails>& details, std::int64_t index) {
  // Rejected before the signed comparison below, where a huge unsigned index could turn negative
  // and match.
  if (index < 0) return nullptr;
  for (const auto& d : details) {
    if (static_cast<std::int64_t>(d.index) == index) return &d;
  }
  return nullptr;
}

}  // namespace

std::vector<BandwidthTarget> pcie_probe_select_gpus(const std::vector<GpuDetails>& details,
                                                    const std::vector<std::int64_t>& indices) {
  std::vector<BandwidthTarget> out;
  for (std::int64_t i : indices) {
    if (const auto* d = first_with_index(details, i)) out.push_back({d->index, d->pci_bus_id});
  }
  return out;
}

std::set<std::uint64_t> pcie_probe_busy_gpus(const std::vector<GpuDetails>& details,
                                             const std::vector<std::int64_t>& indices) {
  std::set<std::uint64_t> out;
  for (std::int64_t i : indices) {
    const auto* d = first_with_index(details, i);
    // Strictly more: 1024 MiB in use is not busy, 1025 is.
    if (d && d->vram_used > kBusyVramMib) out.insert(d->index);
  }
  return out;
}

}  // namespace gpuz::gpu
