/*
 * Implements the test environment by passing calls on to the GPU backend, the Xid journal, the
 * workload registry, the CUDA driver and the system clocks. Callers name a GPU by UUID, while the
 * health samples and the claims use an index, so those paths go through resolve_index first. The
 * index cache is the only state that changes after construction, and its mutex guards it.
 */
#include "reintegration/environment.hpp"

#include "base/text/ascii.hpp"
#include "base/clock.hpp"
#include "workloads/workload_gpus.hpp"
#include "monitor/xid_journal.hpp"

#include <algorithm>
#include <thread>

#include <unistd.h>

namespace gpuz::reintegration {

nlohmann::ordered_json serialize_ecc_counters(const EccCounters& ecc) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["corrected"] = ecc.corrected ? nlohmann::ordered_json(*ecc.corrected) : nlohmann::ordered_json(nullptr);
  j["uncorrected"] = ecc.uncorrected ? nlohmann::ordered_json(*ecc.uncorrected) : nlohmann::ordered_json(nullptr);
  j["retiredPending"] =
      ecc.retired_pending ? nlohmann::ordered_json(*ecc.retired_pending) : nlohmann::ordered_json(nullptr);
  return j;
}

bool workload_claims_gpu(std::uint32_t index, Clock::time_point now) {
  // A poisoned registry gives an empty copy: nothing counts as claimed.
  for (const auto& [name, claim] : workload_gpus_snapshot()) {
    // Without this a running burn-in would find its own claim under this prefix and yield to
    // itself.
    if (name.starts_with(kReintegrationClaimPrefix)) continue;
    if (std::find(claim.gpu_ids.begin(), claim.gpu_ids.end(), index) == claim.gpu_ids.end()) continue;
    // A claim without a release time is still held. A released one no longer decides the answer
    // once its hold has run out, but a later claim in the loop still can.
    if (!claim.released_at || now - *claim.released_at <= kReleasedGpuHold) return true;
  }
  return false;
}

GpuReintegrationEnv::GpuReintegrationEnv(gpu::SharedGpuBackend backend, DriverSource driver)
    : backend_(std::move(backend)), driver_(std::move(driver)) {}

// The inventory is read outside the lock, so two threads may both miss and both ask the backend;
// emplace then keeps the first entry. A failed lookup is not cached and is tried again on the next
// call, while a found index stays for the life of this object.
std::optional<std::uint32_t> GpuReintegrationEnv::resolve_index(std::string_view gpu_uuid) {
  {
    // A holder of this lock only copies or inserts plain values; it cannot be left
    // half-updated, so there is nothing to bypass.
    std::lock_guard lock(cache_mu_);
    if (auto it = index_cache_.find(gpu_uuid); it != index_cache_.end()) return it->second;
  }
  auto inventory = backend_->gpu_inventory();
  if (!inventory) return std::nullopt;
  for (const auto& entry : *inventory) {
    if (entry.gpu_uuid_kind == gpu::GpuUuidKind::Mig || !entry.gpu_uuid) continue;
    if (!ascii_iequals(*entry.gpu_uuid, gpu_uuid)) continue;
    std::lock_guard lock(cache_mu_);
    index_cache_.emplace(std::string(gpu_uuid), entry.index);
    return entry.index;
  }
  return std::nullopt;
}

Result<std::vector<std::uint32_t>, std::string> GpuReintegrationEnv::compute_pids(std::string_view gpu_uuid) {
  return backend_->compute_processes(gpu_uuid);
}

Result<gpu::GpuThermalSample, std::string> GpuReintegrationEnv::thermal_sample(std::string_view gpu_uuid) {
  return backend_->thermal_sample(gpu_uuid);
}

EccCounters GpuReintegrationEnv::ecc_counters(std::string_view gpu_uuid) {
  auto index = resolve_index(gpu_uuid);
  if (!index) return {};
  // The backend takes a list of indexes; with one index asked for, the front sample is the one
  // wanted.
  std::uint32_t one[] = {*index};
  auto samples = backend_->health_samples(one);
  if (!samples || samples->empty()) return {};
  const auto& s = samples->front();
  return EccCounters{s.ecc_corrected_aggregate, s.ecc_uncorrected_aggregate, s.retired_pages_pending};
}

std::optional<std::string> GpuReintegrationEnv::driver_version() {
  auto v = backend_->driver_version();
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// No GPU needs to be named here, since only the boot id is taken from the report.
std::optional<std::string> GpuReintegrationEnv::boot_id() { return query_xid_journal({}, 0).boot_id; }

std::vector<std::uint64_t> GpuReintegrationEnv::xid_codes_between(std::string_view gpu_uuid, std::uint64_t since,
                                                                  std::uint64_t until) {
  // The cap comes before the cast because a larger value would turn negative: an "until" of
  // UINT64_MAX becomes INT64_MAX, not -1.
  auto since_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(since, INT64_MAX));
  auto until_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(until, INT64_MAX));
  auto report = query_xid_journal({std::string(gpu_uuid)}, since_ms);
  std::vector<std::uint64_t> codes;
  // The same cursor goes into each call, which lets the loop move on through the report until no
  // code is left.
  XidEventCursor cursor;
  while (auto code = next_xid_event_in_window(report, since_ms, until_ms, cursor)) codes.push_back(*code);
  return codes;
}

bool GpuReintegrationEnv::claimed_by_workload(std::string_view gpu_uuid) {
  auto index = resolve_index(gpu_uuid);
  // A GPU that cannot be resolved counts as unclaimed.
  if (!index) return false;
  return workload_claims_gpu(*index, Clock::now());
}

void GpuReintegrationEnv::set_gpu_claim(std::string_view gpu_uuid, std::string_view name, bool hold) {
  // A release needs only the claim's name, so it works even when the GPU can no longer be
  // resolved.
  if (!hold) {
    mark_workload_released(name);
    return;
  }
  auto index = resolve_index(gpu_uuid);
  // No claim is registered for an unresolved GPU, and the caller gets no sign of it.
  if (!index) return;
  register_workload_gpus(name, WorkloadKind::Process, {*index});
}

Result<std::unique_ptr<GpuTestSession>, std::string> GpuReintegrationEnv::open_gpu_test_session(
    std::string_view gpu_uuid, bool burn_in) {
  // The driver source is called at each opening, not at construction, so building the environment
  // does not load CUDA.
  return open_cuda_test_session(driver_(), gpu_uuid, burn_in);
}

std::uint32_t GpuReintegrationEnv::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

std::uint64_t GpuReintegrationEnv::wall_clock_ms() { return epoch_millis_now(); }

std::chrono::nanoseconds GpuReintegrationEnv::monotonic_elapsed() {
  // The static is set once, even when threads race for the first call. The steady clock ignores
  // wall-clock changes, which keeps back-off times sound.
  static const auto origin = std::chrono::steady_clock::now();
  return std::chrono::steady_clock::now() - origin;
}

void GpuReintegrationEnv::sleep_for(std::chrono::nanoseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace gpuz::reintegration
