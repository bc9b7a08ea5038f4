// What the GPU torture test and burn-in need of the rest of the worker, behind one
// interface so that the test logic never touches the GPU libraries directly: the
// GPU backend's readings, the Xid journal, the workload GPU claims, a CUDA test
// session, the process id and the clocks.
//
// Every operation blocks (library calls, a sleeping thread): the test threads call
// them directly, coroutines only through the blocking pool.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "gpu/cuda_driver.hpp"
#include "gpu/gpu_backend.hpp"
#include "reintegration/gpu_session.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::reintegration {

// ECC state of one GPU; a field the backend could not read is absent.
struct EccCounters {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;
  bool operator==(const EccCounters&) const = default;
};

// {"corrected", "uncorrected", "retiredPending"}, an absent field as null.
nlohmann::ordered_json serialize_ecc_counters(const EccCounters& ecc);

// The claims of this process's own GPU tests are named with this prefix, so they
// never count as a workload holding the GPU.
inline constexpr std::string_view kReintegrationClaimPrefix = "gpuz-reintegration-";

class ReintegrationEnv {
 public:
  virtual ~ReintegrationEnv() = default;

  // PIDs of the compute processes on the GPU, in the backend's order.
  virtual Result<std::vector<std::uint32_t>, std::string> compute_pids(std::string_view gpu_uuid) = 0;
  // Temperatures, power and clock-throttle reasons of the GPU.
  virtual Result<gpu::GpuThermalSample, std::string> thermal_sample(std::string_view gpu_uuid) = 0;
  // The GPU's aggregate ECC counts and pending retirement; all absent when the
  // GPU cannot be resolved or the backend fails.
  virtual EccCounters ecc_counters(std::string_view gpu_uuid) = 0;
  // The driver version; absent when unknown or empty.
  virtual std::optional<std::string> driver_version() = 0;
  // The boot id the Xid journal runs under.
  virtual std::optional<std::string> boot_id() = 0;
  // The Xid codes of the GPU received in [since, until] (epoch ms), in journal
  // order, repeats kept.
  virtual std::vector<std::uint64_t> xid_codes_between(std::string_view gpu_uuid, std::uint64_t since,
                                                       std::uint64_t until) = 0;
  // Whether a workload of this worker holds the GPU or released it at most a
  // minute ago; the GPU tests' own claims do not count.
  virtual bool claimed_by_workload(std::string_view gpu_uuid) = 0;
  // Takes (hold) or releases the claim `name` on the GPU.
  virtual void set_gpu_claim(std::string_view gpu_uuid, std::string_view name, bool hold) = 0;
  // A CUDA test session on the GPU, on the calling thread.
  virtual Result<std::unique_ptr<GpuTestSession>, std::string> open_gpu_test_session(std::string_view gpu_uuid,
                                                                                     bool burn_in) = 0;
  // The worker's process id.
  virtual std::uint32_t own_pid() = 0;
  // Wall-clock time in epoch ms.
  virtual std::uint64_t wall_clock_ms() = 0;
  // Time since a process-wide instant taken on the first call.
  virtual std::chrono::nanoseconds monotonic_elapsed() = 0;
  // Blocks the calling thread.
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// Whether a claim other than the GPU tests' own holds GPU `index` at `now`: held,
// or released at most 60 s before (60 s exactly still counts).
bool workload_claims_gpu(std::uint32_t index, Clock::time_point now);

// The environment over the shared GPU backend, the process's Xid journal and
// workload registry, and the CUDA driver table (the process's by default).
class GpuReintegrationEnv final : public ReintegrationEnv {
 public:
  using DriverSource = std::function<const gpu::CudaDriverOutcome&()>;

  explicit GpuReintegrationEnv(gpu::SharedGpuBackend backend, DriverSource driver = gpu::load_cuda_driver);

  Result<std::vector<std::uint32_t>, std::string> compute_pids(std::string_view gpu_uuid) override;
  Result<gpu::GpuThermalSample, std::string> thermal_sample(std::string_view gpu_uuid) override;
  EccCounters ecc_counters(std::string_view gpu_uuid) override;
  std::optional<std::string> driver_version() override;
  std::optional<std::string> boot_id() override;
  std::vector<std::uint64_t> xid_codes_between(std::string_view gpu_uuid, std::uint64_t since,
                                               std::uint64_t until) override;
  bool claimed_by_workload(std::string_view gpu_uuid) override;
  void set_gpu_claim(std::string_view gpu_uuid, std::string_view name, bool hold) override;
  Result<std::unique_ptr<GpuTestSession>, std::string> open_gpu_test_session(std::string_view gpu_uuid,
                                                                             bool burn_in) override;
  std::uint32_t own_pid() override;
  std::uint64_t wall_clock_ms() override;
  std::chrono::nanoseconds monotonic_elapsed() override;
  void sleep_for(std::chrono::nanoseconds duration) override;

  // The GPU index of the UUID: cached by the exact text given, otherwise the first
  // non-MIG inventory entry whose UUID matches ignoring ASCII case.
  std::optional<std::uint32_t> resolve_index(std::string_view gpu_uuid);

 private:
  gpu::SharedGpuBackend backend_;
  DriverSource driver_;
  std::mutex cache_mu_;
  std::map<std::string, std::uint32_t, std::less<>> index_cache_;
};

}  // namespace gpuz::reintegration
