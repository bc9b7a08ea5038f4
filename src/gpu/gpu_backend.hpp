// The one interface through which the worker reads GPU telemetry and applies GPU
// hardware writes. Every caller (start-up, host status, the controller link, the
// monitor, hwctl, pcie, benchmarks, GPU tests, LED control) is written against it;
// `NvmlGpuBackend` is the implementation over the NVIDIA management library.
//
// The operations are synchronous and block for as long as the library takes, so a
// coroutine never calls them directly: it goes through `AsyncGpuBackend`
// (async_gpu_backend.hpp), which runs them on the blocking pool.
#pragma once

#include "base/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::gpu {

// A value, or the error text callers forward to the controller or log.
template <class T>
using GpuResult = Result<T, std::string>;
// Success, or the error text of a hardware write.
using GpuWriteResult = Result<void, std::string>;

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

// The GPU backend. Built once at start-up and shared by every part of the process;
// all operations may run at the same time from any number of threads.
//
// Result shapes: a value or an error text (list operations fail as a whole: one
// failing mandatory query of one GPU fails the call, never a partial list); an
// optional value (absent when there is no library, no such GPU or the query
// failed); success or an error text (the writes).
//
// A backend whose library failed to initialise still answers every operation: the
// fallible ones with the stored "NVML init failed: ..." text, the optional ones with
// nothing, and `vendor` as always.
//
// The operations are declared in their fixed slot order.
class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  // 1. The static vendor name ("nvidia"); never fails, never touches the library.
  virtual std::string_view vendor() const = 0;
  // 2. Number of GPUs. Errors: the init text, or "NVML device_count failed: {}".
  virtual GpuResult<std::uint32_t> device_count() const = 0;
  // 3. Driver version text; absent without library or when unreadable.
  virtual std::optional<std::string> driver_version() const = 0;
  // 4. A statistics snapshot of every GPU, ascending index.
  virtual GpuResult<std::vector<GpuStats>> gpu_stats() const = 0;
  // 5. The inventory of every GPU (physical and MIG devices), ascending index.
  virtual GpuResult<std::vector<GpuInventoryEntry>> gpu_inventory() const = 0;
  // 6. One throttle sample per given index, in the given order (repeats repeat).
  virtual GpuResult<std::vector<GpuThrottleSample>> throttle_samples(std::span<const std::uint32_t> indices) const = 0;
  // 7. One health sample per given index, in the given order.
  virtual GpuResult<std::vector<GpuHealthSample>> health_samples(std::span<const std::uint32_t> indices) const = 0;
  // 8. Process ids of the compute processes on the GPU with this UUID.
  virtual GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view gpu_uuid) const = 0;
  // 9. A thermal reading of the GPU with this UUID.
  virtual GpuResult<GpuThermalSample> thermal_sample(std::string_view gpu_uuid) const = 0;
  // 10. Full details of every GPU, ascending index.
  virtual GpuResult<std::vector<GpuDetails>> gpu_details() const = 0;
  // 11. Clock and power facts; absent without library or when the index names no GPU.
  virtual std::optional<GpuClockPowerFacts> clock_power_facts(std::uint32_t index) const = 0;
  // 12. The current PCIe link; absent without library, without such GPU, or when
  //     either value cannot be read.
  virtual std::optional<PcieLink> pcie_link(std::uint32_t index) const = 0;
  // 13. Enables or disables persistence mode.
  virtual GpuWriteResult set_persistence_mode(std::uint32_t index, bool enabled) = 0;
  // 14. Locks the core clock into [min_mhz, max_mhz]; on success the pair is
  //     remembered for `clock_power_facts`.
  virtual GpuWriteResult lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) = 0;
  // 15. Releases a clock lock; on success the remembered pair is forgotten.
  virtual GpuWriteResult reset_gpu_clocks(std::uint32_t index) = 0;
  // 16. Sets the power limit, reads back what the GPU enforces and succeeds only
  //     when the two agree within 3 W.
  virtual GpuWriteResult set_power_limit(std::uint32_t index, std::uint32_t watts) = 0;
};

// The one shared handle every `ModuleContext` carries.
using SharedGpuBackend = std::shared_ptr<GpuBackend>;

}  // namespace gpuz::gpu
