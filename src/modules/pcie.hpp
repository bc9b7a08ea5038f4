// The `pcie` command module: the PCI Express health of the node's GPUs, as the
// kernel's AER counters of each GPU's PCI function and as the copy bandwidth
// between host and GPU measured in-process. The benchmark pipeline reuses the
// building blocks directly. Every command answers a JSON object; failures travel
// inside it under "error".
#pragma once

#include "gpu/async_gpu_backend.hpp"
#include "gpu/cuda_bw.hpp"
#include "module.hpp"

#include <array>
#include <functional>
#include <set>

namespace gpuz {

inline constexpr std::string_view kPcieAerCommand = "cmd:pcie_aer";
inline constexpr std::string_view kPcieBandwidthCommand = "cmd:pcie_bandwidth";
inline constexpr std::string_view kSysfsPciDevices = "/sys/bus/pci/devices";

// A GPU's PCI address as sysfs names it ("00000000:3B:00.0" gives "0000:3b:00.0"),
// or none for a missing or malformed bus id.
std::optional<std::string> sysfs_pci_address_from_nvml(const std::optional<std::string>& bus_id);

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

// One target per requested index that names a GPU (repeats kept), and the requested
// GPUs with more than 1024 MiB of memory in use.
std::vector<gpu::BandwidthTarget> pcie_probe_select_gpus(const std::vector<gpu::GpuDetails>& details,
                                                         const std::vector<std::int64_t>& indices);
std::set<std::uint64_t> pcie_probe_busy_gpus(const std::vector<gpu::GpuDetails>& details,
                                             const std::vector<std::int64_t>& indices);

// The measurement the bandwidth command runs; tests hand in their own.
using BandwidthMeasure =
    std::function<awaitable<gpu::BandwidthOutcome>(std::vector<gpu::BandwidthTarget>, gpu::SharedGpuBackend)>;

// The reply of "cmd:pcie_bandwidth".
awaitable<Json> handle_pcie_bandwidth(const gpu::AsyncGpuBackend& gpu, Json payload, const BandwidthMeasure& measure);
// The reply of "cmd:pcie_aer", read on the blocking pool.
awaitable<Json> handle_pcie_aer(gpu::SharedGpuBackend backend);

class PcieModule final : public Module {
 public:
  std::string_view name() const override { return "pcie"; }
  std::span<const std::string_view> commands() const override { return kCommands; }
  awaitable<ModuleResult> handle(std::string_view command, Json payload, const ModuleContext& ctx) const override;
  ModuleStatus status(const ModuleContext& ctx) const override;

 private:
  static constexpr std::array<std::string_view, 2> kCommands = {kPcieAerCommand, kPcieBandwidthCommand};
};

}  // namespace gpuz
