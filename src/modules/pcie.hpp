// The `pcie` command module: the PCI Express health of the node's GPUs, as the
// kernel's AER counters of each GPU's PCI function and as the copy bandwidth
// between host and GPU measured in-process. The benchmark pipeline reuses the
// building blocks directly. Every command answers a JSON object; failures travel
// inside it under "error".
#pragma once

#include "gpu/async_gpu_backend.hpp"
#include "gpu/cuda_bw.hpp"
#include "gpu/pci_bus_id.hpp"
#include "gpu/pcie_probe.hpp"
#include "host/pcie_aer.hpp"
#include "module.hpp"

#include <array>
#include <functional>
#include <set>

namespace gpuz::modules {

inline constexpr std::string_view kPcieAerCommand = "cmd:pcie_aer";
inline constexpr std::string_view kPcieBandwidthCommand = "cmd:pcie_bandwidth";

using gpu::sysfs_pci_address_from_nvml;

// The AER building blocks live with the host facts, where the benchmarks use them too.
using gpuz::AerCounters;
using gpuz::AerSnapshot;
using gpuz::aer_counter_json;
using gpuz::aer_snapshot_of_report;
using gpuz::kSysfsPciDevices;
using gpuz::parse_aer_counter_file;
using gpuz::read_aer_counters;
using gpuz::snapshot_aer_counters;

// The GPU selection lives with the GPU library, where the benchmarks use it too.
using gpu::pcie_probe_busy_gpus;
using gpu::pcie_probe_select_gpus;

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

}  // namespace gpuz::modules
