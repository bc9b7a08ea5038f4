/*
 * Plays a GPU environment from scripted fields, with a clock that is a plain sum of durations.
 * Opens, passes, burns and sleeps all go through advance(), which also runs the actions that have
 * come due, so an action can change the answer of the very call that moved time. Sessions write to
 * the environment's trace and clock through a reference, so the environment must outlive them.
 */
#include "support/gpu/virtual_reintegration_env.hpp"

#include "workloads/workload_gpus.hpp"

#include <fmt/format.h>

namespace gpuz::test {

using std::chrono::nanoseconds;

ScriptedSession::~ScriptedSession() {
  env_.session_open_ = false;
  env_.note("close");
}

std::uint64_t ScriptedSession::tested_bytes() const { return env_.tested; }

Result<std::uint64_t, std::string> ScriptedSession::run_memory_pass(std::uint32_t mode, std::uint32_t pattern) {
  // Counted before this pass is noted, so the first pass gets k = 1.
  std::uint64_t k = env_.calls("pass").size() + 1;
  env_.note("pass", fmt::format("{}/{:08X}", mode, pattern));
  env_.advance(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(env_.pass_seconds)));
  return env_.pass_result(k);
}

Result<void, std::string> ScriptedSession::run_burn_kernel(nanoseconds duration) {
  env_.note("burn", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()));
  env_.advance(duration);
  // Checked after the time has passed, so a failing burn still uses its whole duration.
  if (env_.burn_error) return Err{*env_.burn_error};
  return {};
}

void VirtualReintegrationEnv::at(double seconds, std::function<void()> action) {
  actions_.emplace(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds)),
                   std::move(action));
}

void VirtualReintegrationEnv::advance(nanoseconds d) {
  // Time jumps to the end first: from 10 s, advancing 5 s runs an action due at 12 s with now_s()
  // at 15.
  now_ += d;
  while (!actions_.empty() && actions_.begin()->first <= now_) {
    // Taken out of the map before it runs, so an action may call at() or advance() without being
    // run twice.
    auto action = std::move(actions_.begin()->second);
    actions_.erase(actions_.begin());
    action();
  }
  if (now_s() > limit_s && stop_flag) stop_flag->store(true);
}

void VirtualReintegrationEnv::note(std::string what, std::string detail) {
  trace.push_back(EnvCall{now_s(), std::move(what), std::move(detail), hold_flag && hold_flag->load()});
}

std::vector<EnvCall> VirtualReintegrationEnv::calls(const std::string& what) const {
  std::vector<EnvCall> out;
  for (const auto& c : trace)
    if (c.what == what) out.push_back(c);
  return out;
}

Result<std::vector<std::uint32_t>, std::string> VirtualReintegrationEnv::compute_pids(std::string_view) {
  return pids;
}

Result<gpu::GpuThermalSample, std::string> VirtualReintegrationEnv::thermal_sample(std::string_view) {
  return thermal;
}

reintegration::EccCounters VirtualReintegrationEnv::ecc_counters(std::string_view) {
  // The count is never reset, so one environment serves a single before/after comparison.
  return ecc_calls_++ == 0 ? ecc_before : ecc_after;
}

std::vector<std::uint64_t> VirtualReintegrationEnv::xid_codes_between(std::string_view, std::uint64_t since,
                                                                      std::uint64_t until) {
  std::vector<std::uint64_t> out;
  // Both ends of the range are inclusive.
  for (auto [t, code] : xid_events)
    if (t >= since && t <= until) out.push_back(code);
  return out;
}

bool VirtualReintegrationEnv::claimed_by_workload(std::string_view) {
  return reintegration::workload_claims_gpu(kGpuIndex, time_point());
}

void VirtualReintegrationEnv::set_gpu_claim(std::string_view, std::string_view name, bool hold) {
  note(hold ? "claim" : "release", std::string(name));
}

Result<std::unique_ptr<reintegration::GpuTestSession>, std::string> VirtualReintegrationEnv::open_gpu_test_session(
    std::string_view, bool burn_in) {
  // Time passes before open_error is read, so an action due during the open can still make it
  // fail.
  advance(std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(open_seconds)));
  if (open_error) {
    note("open failed", burn_in ? "burn-in" : "torture");
    return Err{*open_error};
  }
  if (session_open_) note("second session");
  session_open_ = true;
  note("open", burn_in ? "burn-in" : "torture");
  // A scripted error in pids stays; only a list is replaced.
  if (pids_after_open && pids) pids = *pids_after_open;
  return std::unique_ptr<reintegration::GpuTestSession>(std::make_unique<ScriptedSession>(*this));
}

std::uint64_t VirtualReintegrationEnv::wall_clock_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_).count();
  // Added as signed numbers so that a negative shift works: 2500 ms elapsed with a shift of -1000
  // gives the start plus 1500.
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(kWallStartMs) + ms + wall_shift_ms);
}

}  // namespace gpuz::test
