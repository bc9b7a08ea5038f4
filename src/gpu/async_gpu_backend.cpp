/*
 * Turns blocking GPU backend calls into coroutines by packing the call and its arguments into a
 * closure, moving that closure to the blocking pool and returning what it yields. Reads and writes
 * take the same path, and results pass through unchanged, so errors and empty optionals reach the
 * caller as the backend gave them. No lock, order or cache is added: nothing here keeps two
 * operations awaited at the same time from reaching the backend together. The free function at the
 * end creates the backend itself in the same way.
 */
#include "gpu/async_gpu_backend.hpp"

#include "gpu/nvml_backend.hpp"

namespace gpuz::gpu {

// Each closure holds its own reference to the backend, so the call stays valid
// even when the awaiting coroutine is cancelled while the call runs. The closures
// are named locals on purpose: g++ 12 destroys a closure temporary with non-trivial
// captures twice when it is written inside the co_await expression itself.

awaitable<GpuResult<std::uint32_t>> AsyncGpuBackend::device_count() const {
  // `backend_` is read when the body runs, before it suspends, so this object must live until
  // then; afterwards only the closure's copy is used. The same holds for the methods below.
  auto call = [b = backend_] { return b->device_count(); };
  co_return co_await blocking(std::move(call));
}

awaitable<std::optional<std::string>> AsyncGpuBackend::driver_version() const {
  auto call = [b = backend_] { return b->driver_version(); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<std::vector<GpuStats>>> AsyncGpuBackend::gpu_stats() const {
  auto call = [b = backend_] { return b->gpu_stats(); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<std::vector<GpuInventoryEntry>>> AsyncGpuBackend::gpu_inventory() const {
  auto call = [b = backend_] { return b->gpu_inventory(); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<std::vector<GpuThrottleSample>>> AsyncGpuBackend::throttle_samples(
    std::vector<std::uint32_t> indices) const {
  // The list moves into the closure, so the pool thread never reads a vector that belongs to the
  // caller or to this coroutine's frame.
  auto call = [b = backend_, i = std::move(indices)] { return b->throttle_samples(i); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<std::vector<GpuHealthSample>>> AsyncGpuBackend::health_samples(
    std::vector<std::uint32_t> indices) const {
  auto call = [b = backend_, i = std::move(indices)] { return b->health_samples(i); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<std::vector<std::uint32_t>>> AsyncGpuBackend::compute_processes(std::string gpu_uuid) const {
  auto call = [b = backend_, u = std::move(gpu_uuid)] { return b->compute_processes(u); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<GpuThermalSample>> AsyncGpuBackend::thermal_sample(std::string gpu_uuid) const {
  auto call = [b = backend_, u = std::move(gpu_uuid)] { return b->thermal_sample(u); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuResult<std::vector<GpuDetails>>> AsyncGpuBackend::gpu_details() const {
  auto call = [b = backend_] { return b->gpu_details(); };
  co_return co_await blocking(std::move(call));
}

awaitable<std::optional<GpuClockPowerFacts>> AsyncGpuBackend::clock_power_facts(std::uint32_t index) const {
  // The index is passed on unchecked; the backend alone decides what a bad one yields.
  auto call = [b = backend_, index] { return b->clock_power_facts(index); };
  co_return co_await blocking(std::move(call));
}

awaitable<std::optional<PcieLink>> AsyncGpuBackend::pcie_link(std::uint32_t index) const {
  auto call = [b = backend_, index] { return b->pcie_link(index); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuWriteResult> AsyncGpuBackend::set_persistence_mode(std::uint32_t index, bool enabled) const {
  // A caller cancelled during the wait must not assume the mode is unchanged: the running call
  // goes on and may still take effect. This applies to the other writes too.
  auto call = [b = backend_, index, enabled] { return b->set_persistence_mode(index, enabled); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuWriteResult> AsyncGpuBackend::lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                           std::uint32_t max_mhz) const {
  auto call = [b = backend_, index, min_mhz, max_mhz] { return b->lock_gpu_clocks(index, min_mhz, max_mhz); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuWriteResult> AsyncGpuBackend::reset_gpu_clocks(std::uint32_t index) const {
  auto call = [b = backend_, index] { return b->reset_gpu_clocks(index); };
  co_return co_await blocking(std::move(call));
}

awaitable<GpuWriteResult> AsyncGpuBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) const {
  auto call = [b = backend_, index, watts] { return b->set_power_limit(index, watts); };
  co_return co_await blocking(std::move(call));
}

awaitable<SharedGpuBackend> create_nvml_gpu_backend_async() {
  // Captures nothing, since there is no backend to keep alive yet; the closure only moves the
  // creation onto the pool.
  auto call = [] { return create_nvml_gpu_backend(); };
  co_return co_await blocking(std::move(call));
}

}  // namespace gpuz::gpu
