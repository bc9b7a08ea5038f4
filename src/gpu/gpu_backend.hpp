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
#include "gpu/gpu_records.hpp"

#include <memory>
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

  // The static vendor name ("nvidia"); never fails, never touches the library.
  virtual std::string_view vendor() const = 0;
  // Number of GPUs. Errors: the init text, or "NVML device_count failed: {}".
  virtual GpuResult<std::uint32_t> device_count() const = 0;
  // Driver version text; absent without library or when unreadable.
  virtual std::optional<std::string> driver_version() const = 0;
  // A statistics snapshot of every GPU, ascending index.
  virtual GpuResult<std::vector<GpuStats>> gpu_stats() const = 0;
  // The inventory of every GPU (physical and MIG devices), ascending index.
  virtual GpuResult<std::vector<GpuInventoryEntry>> gpu_inventory() const = 0;
  // One throttle sample per given index, in the given order (repeats repeat).
  virtual GpuResult<std::vector<GpuThrottleSample>> throttle_samples(std::span<const std::uint32_t> indices) const = 0;
  // One health sample per given index, in the given order.
  virtual GpuResult<std::vector<GpuHealthSample>> health_samples(std::span<const std::uint32_t> indices) const = 0;
  // Process ids of the compute processes on the GPU with this UUID.
  virtual GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view gpu_uuid) const = 0;
  // A thermal reading of the GPU with this UUID.
  virtual GpuResult<GpuThermalSample> thermal_sample(std::string_view gpu_uuid) const = 0;
  // Full details of every GPU, ascending index.
  virtual GpuResult<std::vector<GpuDetails>> gpu_details() const = 0;
  // Clock and power facts; absent without library or when the index names no GPU.
  virtual std::optional<GpuClockPowerFacts> clock_power_facts(std::uint32_t index) const = 0;
  // The current PCIe link; absent without library, without such GPU, or when
  // either value cannot be read.
  virtual std::optional<PcieLink> pcie_link(std::uint32_t index) const = 0;
  // Enables or disables persistence mode.
  virtual GpuWriteResult set_persistence_mode(std::uint32_t index, bool enabled) = 0;
  // Locks the core clock into [min_mhz, max_mhz]; on success the pair is
  // remembered for `clock_power_facts`.
  virtual GpuWriteResult lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) = 0;
  // Releases a clock lock; on success the remembered pair is forgotten.
  virtual GpuWriteResult reset_gpu_clocks(std::uint32_t index) = 0;
  // Sets the power limit, reads back what the GPU enforces and succeeds only
  // when the two agree within 3 W.
  virtual GpuWriteResult set_power_limit(std::uint32_t index, std::uint32_t watts) = 0;
};

// The one shared handle every `ModuleContext` carries.
using SharedGpuBackend = std::shared_ptr<GpuBackend>;

}  // namespace gpuz::gpu
