// A GPU test environment on a virtual clock, for the torture test and the burn-in:
// time moves only when the code under test sleeps or a scripted session works, and
// actions scheduled at points of that time change what the environment answers
// (a process appears, a workload claims the GPU, the cancel flag is set ...). Every
// call that matters lands in one trace, stamped with the virtual time.
#pragma once

#include "reintegration/environment.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::test {

class VirtualReintegrationEnv;

// One call of the environment or its session, in the order they happened.
struct EnvCall {
  double t = 0;      // virtual seconds since the start
  std::string what;  // "open", "open failed", "close", "claim", "release", "pass", "burn"
  std::string detail;  // the claim name; "mode/pattern" of a pass; the slice in ms of a burn
  bool hold_flag = false;  // the burn-in's hold flag at that moment, when one is watched
};

// A session whose passes and slices take virtual time.
class ScriptedSession final : public reintegration::GpuTestSession {
 public:
  explicit ScriptedSession(VirtualReintegrationEnv& env) : env_(env) {}
  ~ScriptedSession() override;
  std::uint64_t tested_bytes() const override;
  Result<std::uint64_t, std::string> run_memory_pass(std::uint32_t mode, std::uint32_t pattern) override;
  Result<void, std::string> run_burn_kernel(std::chrono::nanoseconds duration) override;

 private:
  VirtualReintegrationEnv& env_;
};

class VirtualReintegrationEnv final : public reintegration::ReintegrationEnv {
 public:
  static constexpr std::uint32_t kOwnPid = 100;
  static constexpr std::uint32_t kGpuIndex = 3;
  static constexpr std::uint64_t kWallStartMs = 1'700'000'000'000;

  // ---- the script
  // Runs `action` once virtual time has reached `at` (seconds).
  void at(double seconds, std::function<void()> action);
  // The loop under test is stopped (by setting this flag) when virtual time passes
  // this many seconds, so no test can run forever.
  double limit_s = 8000;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  // Watched for `EnvCall::hold_flag`.
  std::shared_ptr<std::atomic<bool>> hold_flag;

  Result<std::vector<std::uint32_t>, std::string> pids = std::vector<std::uint32_t>{};
  // What the compute-process list shows right after a session opened (our own
  // context appearing); absent: unchanged.
  std::optional<std::vector<std::uint32_t>> pids_after_open;
  Result<gpu::GpuThermalSample, std::string> thermal = gpu::GpuThermalSample{};
  reintegration::EccCounters ecc_before;  // the first answer
  reintegration::EccCounters ecc_after;   // every later answer
  std::optional<std::string> driver = std::string("550.54.15");
  std::optional<std::string> boot = std::string("boot-1");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> xid_events;  // (epoch ms, code)
  std::optional<std::string> open_error;
  double open_seconds = 0;  // virtual time an open takes
  std::uint64_t tested = 0;
  double pass_seconds = 5;
  // The mismatches of pass k (from 1), or its error.
  std::function<Result<std::uint64_t, std::string>(std::uint64_t)> pass_result = [](std::uint64_t) {
    return Result<std::uint64_t, std::string>(std::uint64_t{0});
  };
  std::optional<std::string> burn_error;
  // Moves the wall clock (not the monotonic one) by this many ms.
  std::int64_t wall_shift_ms = 0;

  // ---- what happened
  std::vector<EnvCall> trace;
  double now_s() const { return std::chrono::duration<double>(now_).count(); }
  Clock::time_point time_point() const { return base_ + now_; }
  std::vector<EnvCall> calls(const std::string& what) const;
  void advance(std::chrono::nanoseconds d);
  void note(std::string what, std::string detail = {});

  // ---- the environment
  Result<std::vector<std::uint32_t>, std::string> compute_pids(std::string_view gpu_uuid) override;
  Result<gpu::GpuThermalSample, std::string> thermal_sample(std::string_view gpu_uuid) override;
  reintegration::EccCounters ecc_counters(std::string_view gpu_uuid) override;
  std::optional<std::string> driver_version() override { return driver; }
  std::optional<std::string> boot_id() override { return boot; }
  std::vector<std::uint64_t> xid_codes_between(std::string_view gpu_uuid, std::uint64_t since,
                                               std::uint64_t until) override;
  // Through the process's workload registry, at the virtual time.
  bool claimed_by_workload(std::string_view gpu_uuid) override;
  void set_gpu_claim(std::string_view gpu_uuid, std::string_view name, bool hold) override;
  Result<std::unique_ptr<reintegration::GpuTestSession>, std::string> open_gpu_test_session(std::string_view gpu_uuid,
                                                                                           bool burn_in) override;
  std::uint32_t own_pid() override { return kOwnPid; }
  std::uint64_t wall_clock_ms() override;
  std::chrono::nanoseconds monotonic_elapsed() override { return now_; }
  void sleep_for(std::chrono::nanoseconds duration) override { advance(duration); }

 private:
  std::chrono::nanoseconds now_{0};
  // Far from the epoch of the steady clock, so "60 s before" stays representable.
  Clock::time_point base_ = Clock::time_point{} + std::chrono::hours(1000);
  std::multimap<std::chrono::nanoseconds, std::function<void()>> actions_;
  int ecc_calls_ = 0;
  bool session_open_ = false;
  friend class ScriptedSession;
};

}  // namespace gpuz::test
