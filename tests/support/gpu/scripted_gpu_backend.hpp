// A GPU backend double driven by plain fields: the answers of the read operations,
// a failure per write operation, and the log of every write it received in order
// ("reset 0", "persistence 0 on", "lock 0 1200..1200", "power 0 400").
#pragma once

#include "gpu/gpu_backend.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace gpuz::test {

// Reads are answered from the public fields, and the write operations all pass through one private
// method that logs them and looks up a scripted failure. The mutex covers the log, the call counts
// and the last link readings. A test assigns the public fields without it, so they should be set
// before other threads start calling.
class ScriptedGpuBackend : public gpu::GpuBackend {
 public:
  // Not derived from `details` or `inventory`; a test whose code reads several of them has to keep
  // them consistent.
  gpu::GpuResult<std::uint32_t> count = std::uint32_t{0};
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details = std::vector<gpu::GpuDetails>{};
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory = std::vector<gpu::GpuInventoryEntry>{};
  // Readings handed out one per `pcie_link` call for that GPU; an empty queue answers
  // the last reading given (none before the first).
  mutable std::map<std::uint32_t, std::deque<std::optional<gpu::PcieLink>>> links;
  // Write failures by operation name: "reset", "persistence", "lock", "power".
  std::map<std::string, std::string> write_errors;

  // Returns a copy, so the caller can inspect it while further writes arrive.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

  std::string_view vendor() const override { return gpu::kGpuVendor; }
  gpu::GpuResult<std::uint32_t> device_count() const override { return count; }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  // An empty success, so callers see no statistics rather than an error.
  gpu::GpuResult<std::vector<gpu::GpuStats>> gpu_stats() const override { return std::vector<gpu::GpuStats>{}; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> gpu_inventory() const override { return inventory; }
  gpu::GpuResult<std::vector<gpu::GpuThrottleSample>> throttle_samples(std::span<const std::uint32_t>) const override {
    return std::vector<gpu::GpuThrottleSample>{};
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health_samples(std::span<const std::uint32_t>) const override {
    return std::vector<gpu::GpuHealthSample>{};
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_processes(std::string_view) const override {
    return std::vector<std::uint32_t>{};
  }
  gpu::GpuResult<gpu::GpuThermalSample> thermal_sample(std::string_view) const override {
    // The one read that fails unconditionally; no field can change its answer.
    return Err{std::string("not scripted")};
  }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> gpu_details() const override { return details; }
  std::optional<gpu::GpuClockPowerFacts> clock_power_facts(std::uint32_t) const override { return std::nullopt; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t index) const override {
    std::lock_guard lock(mu_);
    // Counted before the queue is looked at, so calls that find no reading count too.
    ++link_calls_[index];
    auto& q = links[index];
    if (q.empty()) return last_link_[index];
    last_link_[index] = q.front();
    // The final reading stays in the queue and is repeated: with A and B queued, three calls give
    // A, B, B. Each GPU index has its own queue.
    if (q.size() > 1) q.pop_front();
    return last_link_[index];
  }
  int link_calls(std::uint32_t index) const {
    std::lock_guard lock(mu_);
    // An index that was not asked about yet is inserted with 0, which is why the map is mutable.
    return link_calls_[index];
  }
  gpu::GpuWriteResult set_persistence_mode(std::uint32_t index, bool enabled) override {
    return write("persistence", std::to_string(index) + (enabled ? " on" : " off"));
  }
  gpu::GpuWriteResult lock_gpu_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) override {
    return write("lock", std::to_string(index) + " " + std::to_string(min_mhz) + ".." + std::to_string(max_mhz));
  }
  gpu::GpuWriteResult reset_gpu_clocks(std::uint32_t index) override { return write("reset", std::to_string(index)); }
  gpu::GpuWriteResult set_power_limit(std::uint32_t index, std::uint32_t watts) override {
    return write("power", std::to_string(index) + " " + std::to_string(watts));
  }

 private:
  // The log entry is made before the failure lookup, so refused writes appear in it as well.
  // Failures are keyed by operation alone: an error for "lock" hits every GPU, and locking GPU 0
  // to 1200 still logs "lock 0 1200..1200".
  gpu::GpuWriteResult write(const std::string& op, const std::string& args) {
    std::lock_guard lock(mu_);
    writes_.push_back(op + " " + args);
    auto it = write_errors.find(op);
    if (it != write_errors.end()) return Err{it->second};
    return {};
  }

  // Mutable so that the const readers can take the lock.
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  mutable std::map<std::uint32_t, std::optional<gpu::PcieLink>> last_link_;
  mutable std::map<std::uint32_t, int> link_calls_;
};

}  // namespace gpuz::test
