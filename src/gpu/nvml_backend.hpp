// `GpuBackend` over the NVIDIA management library, loaded at run time so that the
// worker starts and runs on hosts without NVIDIA drivers.
#pragma once

#include "gpu/gpu_backend.hpp"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace gpuz::gpu {

class NvmlLibrary;
struct NvmlMemoryLibrary;

// Which library files the backend opens. The defaults are the installed driver's
// names, found on the loader's search path; tests name a stand-in by path.
struct NvmlLibraryFiles {
  std::string main = "libnvidia-ml.so.1";
  // Opened once, on the first memory query, for the version-2 memory query alone;
  // the first candidate that opens is the only one tried.
  std::vector<std::string> memory = {"libnvidia-ml.so", "libnvidia-ml.so.1"};
};

class NvmlGpuBackend final : public GpuBackend {
 public:
  // Opens and initialises the library. Never fails: a library that cannot be
  // opened or initialised leaves the backend answering every operation with
  // "NVML init failed: {}". Blocks (library initialisation can take seconds on a
  // real driver): build it on the blocking pool.
  explicit NvmlGpuBackend(NvmlLibraryFiles files = {});
  ~NvmlGpuBackend() override;

  // "NVML init failed: {}" with its cause, when initialisation failed.
  const std::optional<std::string>& init_error() const { return init_error_; }

  std::string_view vendor() const override;
  GpuResult<std::uint32_t> device_count() const override;
  std::optional<std::string> driver_version() const override;
  GpuResult<std::vector<GpuStats>> gpu_stats() const override;
  GpuResult<std::vector<GpuInventoryEntry>> gpu_inventory() const override;
  GpuResult<std::vector<GpuThrottleSample>> throttle_samples(std::span<const std::uint32_t> indices) const override;
  GpuResult<std::vector<GpuHealthSample>> health_samples(std::span<const std::uint32_t> indices) const override;
  GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view gpu_uuid) const override;
  GpuResult<GpuThermalSample> thermal_sample(std::string_view gpu_uuid) const override;
  GpuResult<std::vector<GpuDetails>> gpu_details() const override;
  std::optional<GpuClockPowerFacts> clock_power_facts(std::uint32_t index) const override;
  std::optional<PcieLink> pcie_link(std::uint32_t index) const override;
  GpuWriteResult set_persistence_mode(std::uint32_t index, bool enabled) override;
  GpuWriteResult lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) override;
  GpuWriteResult reset_gpu_clocks(std::uint32_t index) override;
  GpuWriteResult set_power_limit(std::uint32_t index, std::uint32_t watts) override;

 private:
  struct MemoryBytes {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
  };

  GpuResult<const NvmlLibrary*> nvml_or_init_error() const;
  GpuResult<MemoryBytes> nvml_memory_info_v2(const NvmlLibrary& nvml, void* device) const;
  // Walks every device in index order with its handle, its memory and the PCI bus
  // id map of all devices (for NVLink peers); the first failing handle or memory
  // query ends the walk with its error. Defined beside its users.
  template <class T, class PerDevice>
  GpuResult<std::vector<T>> map_devices_with_memory(PerDevice per_device) const;
  const NvmlMemoryLibrary* memory_library() const;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> remembered_clock_lock(std::uint32_t index) const;

  NvmlLibraryFiles files_;
  std::unique_ptr<NvmlLibrary> nvml_;
  std::optional<std::string> init_error_;

  mutable std::once_flag memory_library_once_;
  mutable std::unique_ptr<NvmlMemoryLibrary> memory_library_;

  mutable std::mutex clock_locks_mutex_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> clock_locks_;
};

// The process's backend, as start-up builds it. Blocks: call it on the blocking pool.
SharedGpuBackend create_nvml_gpu_backend();

}  // namespace gpuz::gpu
