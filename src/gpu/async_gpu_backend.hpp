// The GPU backend for coroutines. Library calls block for as long as the driver
// takes (initialisation and a GPU that fell off the bus can take seconds), so each
// operation here runs the backend's call on the blocking pool and resumes the
// caller with its result; no scheduler thread ever waits on the driver.
#pragma once

#include "base/runtime.hpp"
#include "gpu/gpu_backend.hpp"

#include <optional>
#include <string>
#include <vector>

namespace gpuz::gpu {

class AsyncGpuBackend {
 public:
  explicit AsyncGpuBackend(SharedGpuBackend backend) : backend_(std::move(backend)) {}

  const SharedGpuBackend& backend() const { return backend_; }

  // The operations of `GpuBackend`, in its slot order, with the same results.
  std::string_view vendor() const { return backend_->vendor(); }
  awaitable<GpuResult<std::uint32_t>> device_count() const;
  awaitable<std::optional<std::string>> driver_version() const;
  awaitable<GpuResult<std::vector<GpuStats>>> gpu_stats() const;
  awaitable<GpuResult<std::vector<GpuInventoryEntry>>> gpu_inventory() const;
  awaitable<GpuResult<std::vector<GpuThrottleSample>>> throttle_samples(std::vector<std::uint32_t> indices) const;
  awaitable<GpuResult<std::vector<GpuHealthSample>>> health_samples(std::vector<std::uint32_t> indices) const;
  awaitable<GpuResult<std::vector<std::uint32_t>>> compute_processes(std::string gpu_uuid) const;
  awaitable<GpuResult<GpuThermalSample>> thermal_sample(std::string gpu_uuid) const;
  awaitable<GpuResult<std::vector<GpuDetails>>> gpu_details() const;
  awaitable<std::optional<GpuClockPowerFacts>> clock_power_facts(std::uint32_t index) const;
  awaitable<std::optional<PcieLink>> pcie_link(std::uint32_t index) const;
  awaitable<GpuWriteResult> set_persistence_mode(std::uint32_t index, bool enabled) const;
  awaitable<GpuWriteResult> lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) const;
  awaitable<GpuWriteResult> reset_gpu_clocks(std::uint32_t index) const;
  awaitable<GpuWriteResult> set_power_limit(std::uint32_t index, std::uint32_t watts) const;

 private:
  SharedGpuBackend backend_;
};

// Builds the process's NVML backend on the blocking pool (start-up runs on the
// scheduler; initialising the driver blocks).
awaitable<SharedGpuBackend> create_nvml_gpu_backend_async();

}  // namespace gpuz::gpu
