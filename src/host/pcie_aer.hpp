// The kernel's PCI Express AER counters of each GPU's PCI function, read from
// sysfs: the per-GPU report of the `pcie` command and the summed totals a
// benchmark compares before and after a run.
#pragma once

#include "gpu/gpu_backend.hpp"
#include "module/envelope.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gpuz {

inline constexpr std::string_view kSysfsPciDevices = "/sys/bus/pci/devices";

// One AER counter file: (name, value) pairs in file order, or none when the file is
// missing, unreadable or not UTF-8.
using AerCounters = std::vector<std::pair<std::string, std::uint64_t>>;
std::optional<AerCounters> parse_aer_counter_file(const std::string& path);
// {"available": false} or {"available": true, "total", "details" (non-zero values)}.
Json aer_counter_json(const std::optional<AerCounters>& counters);

// {"available": true, "gpus": [...]} over the devices under `base`. Never fails; a
// failing inventory gives an empty list. Blocks on the GPU library and sysfs.
Json read_aer_counters(const gpu::GpuBackend& backend, std::string_view base);

struct AerSnapshot {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;
  bool operator==(const AerSnapshot&) const = default;
};
// Sums of the totals of the listed GPUs (every GPU for an empty list); none when no
// selected GPU has a readable counter. Blocks.
std::optional<AerSnapshot> snapshot_aer_counters(const gpu::GpuBackend& backend,
                                                 const std::vector<std::uint64_t>& indices);
// The summing step over an AER report, for a report read elsewhere.
std::optional<AerSnapshot> aer_snapshot_of_report(const Json& report, const std::vector<std::uint64_t>& indices);

}  // namespace gpuz
