// The records the GPU backend reads and their JSON forms (keys in their fixed
// order), shared by the backend, the controller link and every module that reports
// GPU facts.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::gpu {

// The vendor every GPU of this backend reports.
inline constexpr std::string_view kGpuVendor = "nvidia";
// Shown when the library gives no product name.
inline constexpr std::string_view kFallbackGpuName = "NVIDIA GPU";

// One GPU in a statistics snapshot. Memory in MiB; power in watts (milliwatts / 1000,
// not rounded).
struct GpuStats {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  bool ours = false;  // the backend leaves it false; the monitor marks GPUs held by our workloads
  std::uint64_t vram_free = 0;
  double utilization = 0;
  double utilization_memory = 0;
  double temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::optional<std::vector<std::string>> throttle_reasons;  // filled by the monitor
  std::optional<std::uint64_t> throttle_at;                  // filled by the monitor
};

enum class GpuUuidKind { Physical, Mig };
std::string_view gpu_uuid_kind_name(GpuUuidKind kind);  // "physical" / "mig"

// One GPU as the controller and LED control see it.
struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> pci_bus_id;
  std::optional<std::string> gpu_uuid;
  GpuUuidKind gpu_uuid_kind = GpuUuidKind::Physical;
  std::optional<std::string> parent_gpu_uuid;  // the physical GPU of a MIG device
  double vram_gb = 0;                           // GiB, one decimal
  std::vector<std::uint32_t> nvlink_peers;      // ascending, no duplicates
  std::string vendor{kGpuVendor};
  std::optional<std::string> compute_capability;  // "9.0"
  std::optional<std::uint32_t> clock_max_mhz;
  std::optional<double> power_max_limit_w;  // one decimal
};

// One throttle reading of one GPU.
struct GpuThrottleSample {
  std::uint32_t gpu_index = 0;
  std::vector<std::string> reasons;  // empty when nothing is set or the reading failed
  std::optional<std::uint32_t> sm_clock_mhz;
  std::uint64_t sampled_at = 0;  // epoch ms, shared by every sample of one call
};

// Memory and link health of one GPU; absent values could not be read.
struct GpuHealthSample {
  std::uint32_t gpu_index = 0;
  std::uint64_t sampled_at = 0;  // epoch ms, shared by every sample of one call
  std::optional<std::uint64_t> ecc_corrected_aggregate;
  std::optional<std::uint64_t> ecc_uncorrected_aggregate;
  std::optional<std::uint64_t> retired_pages_single_bit;
  std::optional<std::uint64_t> retired_pages_double_bit;
  std::optional<bool> retired_pages_pending;
  std::optional<std::uint32_t> pcie_replay_counter;
};

// One thermal reading of one GPU, for the GPU tests.
struct GpuThermalSample {
  double gpu_temperature_c = 0;
  std::optional<double> memory_temperature_c;  // only a successful reading above 0
  double power_w = 0;                          // milliwatts / 1000
  std::uint64_t throttle_bits = 0;             // raw clocks-throttle-reason mask; 0 when unreadable
};

// Everything "cmd:gpu_details" reports for one GPU. Unreadable numbers are 0,
// unreadable texts empty, so every key is always present.
struct GpuDetails {
  std::uint32_t index = 0;
  std::string name;
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double vram_physical_gb = 0;  // snapped to the nearest nominal size
  std::int64_t utilization = 0;
  std::int64_t temperature = 0;
  double power_draw = 0;       // one decimal
  double power_limit = 0;      // one decimal
  double power_max_limit = 0;  // one decimal
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;  // decimal texts on the wire
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::int64_t> fan_speed;  // fan 0, percent
  double power_min_limit = 0;             // one decimal
  std::vector<std::uint32_t> interconnect_peers;
};

// Clock and power facts of one GPU, recorded with benchmark results.
struct GpuClockPowerFacts {
  std::string driver_version;
  double power_limit_w = 0;
  double power_max_limit_w = 0;
  std::optional<std::uint32_t> sm_clock_locked_mhz;
  std::uint32_t sm_clock_max_mhz = 0;
  std::optional<std::uint32_t> mem_clock_locked_mhz;
  bool nvlink_present = false;
};

// The current PCIe link of one GPU.
struct PcieLink {
  std::uint32_t generation = 0;
  std::uint32_t width = 0;
  bool operator==(const PcieLink&) const = default;
};

// Names of the set bits of a clocks-throttle-reason mask, in the fixed reporting
// order ("sync_boost" before "hw_slowdown"); the idle bit and unknown bits give none.
std::vector<std::string> throttle_reason_names(std::uint64_t mask);
// The mask bits of reason names, combined; a name outside the table adds nothing.
std::uint64_t throttle_reason_bits(const std::vector<std::string>& names);

// The JSON forms, keys in their fixed order.
nlohmann::ordered_json gpu_stats_to_json(const GpuStats& s);
nlohmann::ordered_json gpu_inventory_entry_to_json(const GpuInventoryEntry& e);
nlohmann::ordered_json gpu_health_sample_to_json(const GpuHealthSample& s);
nlohmann::ordered_json gpu_details_to_json(const GpuDetails& d);
nlohmann::ordered_json gpu_clock_power_facts_to_json(const GpuClockPowerFacts& f);
// The "gpus" list of "worker:gpu_inventory".
nlohmann::ordered_json gpu_inventory_to_json(const std::vector<GpuInventoryEntry>& entries);

}  // namespace gpuz::gpu
