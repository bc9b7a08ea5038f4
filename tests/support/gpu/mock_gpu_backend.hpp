// A GoogleMock double of the GPU backend, for code that must be tested without a
// GPU library at all.
#pragma once

#include "gpu/gpu_backend.hpp"

#include <gmock/gmock.h>

namespace gpuz::test {

// Test code sets expectations on these methods and passes the mock wherever the backend interface
// is taken. Each entry repeats the base signature, and `override` turns any mismatch into a
// compile error.
class MockGpuBackend : public gpu::GpuBackend {
 public:
  // The result is only a view, so an action must return text that outlives the call, such as a
  // literal.
  MOCK_METHOD(std::string_view, vendor, (), (const, override));
  MOCK_METHOD((gpu::GpuResult<std::uint32_t>), device_count, (), (const, override));
  // Without a configured action, GoogleMock answers an optional with its default, nullopt.
  MOCK_METHOD(std::optional<std::string>, driver_version, (), (const, override));
  MOCK_METHOD((gpu::GpuResult<std::vector<gpu::GpuStats>>), gpu_stats, (), (const, override));
  MOCK_METHOD((gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>), gpu_inventory, (), (const, override));
  // The span does not own its elements; a test that wants them after the call must copy them.
  MOCK_METHOD((gpu::GpuResult<std::vector<gpu::GpuThrottleSample>>), throttle_samples,
              (std::span<const std::uint32_t>), (const, override));
  MOCK_METHOD((gpu::GpuResult<std::vector<gpu::GpuHealthSample>>), health_samples, (std::span<const std::uint32_t>),
              (const, override));
  MOCK_METHOD((gpu::GpuResult<std::vector<std::uint32_t>>), compute_processes, (std::string_view), (const, override));
  MOCK_METHOD((gpu::GpuResult<gpu::GpuThermalSample>), thermal_sample, (std::string_view), (const, override));
  MOCK_METHOD((gpu::GpuResult<std::vector<gpu::GpuDetails>>), gpu_details, (), (const, override));
  MOCK_METHOD(std::optional<gpu::GpuClockPowerFacts>, clock_power_facts, (std::uint32_t), (const, override));
  MOCK_METHOD(std::optional<gpu::PcieLink>, pcie_link, (std::uint32_t), (const, override));
  // The write operations are not const, so their qualifier list holds `override` alone.
  MOCK_METHOD(gpu::GpuWriteResult, set_persistence_mode, (std::uint32_t, bool), (override));
  MOCK_METHOD(gpu::GpuWriteResult, lock_gpu_clocks, (std::uint32_t, std::uint32_t, std::uint32_t), (override));
  MOCK_METHOD(gpu::GpuWriteResult, reset_gpu_clocks, (std::uint32_t), (override));
  MOCK_METHOD(gpu::GpuWriteResult, set_power_limit, (std::uint32_t, std::uint32_t), (override));
};

}  // namespace gpuz::test
