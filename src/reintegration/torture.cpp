/*
 * Runs one GPU test from the first process check to the result event, and keeps the shared set of
 * GPUs under test. All findings of a test gather in one TortureRun, used on the calling thread:
 * the phases and the samples write to it, and torture_verdict turns it into a pass or a failure,
 * both at each checkpoint and once more at the end. A cancelled, busy or failed test therefore
 * takes the same closing path as a passed one. The set is shared between threads under its mutex,
 * and a reservation removes its key exactly once.
 */
#include "reintegration/torture.hpp"

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace gpuz::reintegration {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Looks up and adds under one lock, so of two threads starting a test on the same GPU just one
// gets true. With "gpu-ab" in the set, "GPU-AB" gives false.
bool TortureGpus::insert(std::string_view gpu_uuid) {
  // Holders only insert, erase or look up a key; nothing can be left half-done.
  std::lock_guard lock(mu_);
  return keys_.insert(ascii_lower(gpu_uuid)).second;
}

// Erasing a UUID that is not in the set does nothing.
void TortureGpus::erase(std::string_view gpu_uuid) {
  std::lock_guard lock(mu_);
  keys_.erase(ascii_lower(gpu_uuid));
}

// The answer can be out of date once the lock is released, so a caller that wants the GPU must go
// by the result of insert instead.
bool TortureGpus::contains(std::string_view gpu_uuid) const {
  std::lock_guard lock(mu_);
  return keys_.contains(ascii_lower(gpu_uuid));
}

// Does not touch the set: take() calls it after its insert succeeded, so the destructor removes a
// key that this reservation added.
TortureReservation::TortureReservation(std::shared_ptr<TortureGpus> gpus, std::string gpu_uuid)
    : gpus_(std::move(gpus)), gpu_uuid_(std::move(gpu_uuid)) {}

// On a refusal no reservation object is built, since its destructor would erase the key of the
// test that holds the GPU. `gpus` must not be null.
std::optional<TortureReservation> TortureReservation::take(std::shared_ptr<TortureGpus> gpus, std::string gpu_uuid) {
  if (!gpus->insert(gpu_uuid)) return std::nullopt;
  return TortureReservation(std::move(gpus), std::move(gpu_uuid));
}

TortureReservation::TortureReservation(TortureReservation&& other) noexcept
    : gpus_(std::move(other.gpus_)), gpu_uuid_(std::move(other.gpu_uuid_)) {
  // A null gpus_ marks a reservation that holds nothing, so destroying the source leaves the key
  // in the set for the new owner.
  other.gpus_.reset();
}

TortureReservation& TortureReservation::operator=(TortureReservation&& other) noexcept {
  if (this != &other) {
    // The GPU held so far must be released first, or its key would stay in the set with no owner.
    // The self-assignment check above keeps this from releasing a GPU that is still wanted.
    drop();
    gpus_ = std::move(other.gpus_);
    gpu_uuid_ = std::move(other.gpu_uuid_);
    other.gpus_.reset();
  }
  return *this;
}

TortureReservation::~TortureReservation() { drop(); }

// Works once per reservation. run_torture_test drops early and the destructor calls this again
// later, when another test may already hold the same GPU; the null check keeps that test's key in
// place.
void TortureReservation::drop() {
  if (!gpus_) return;
  gpus_->erase(gpu_uuid_);
  gpus_.reset();
}

// The returned function owns its sender, so it can outlive the scope that made it.
TortureEventSink offer_to(OutboundSender out) {
  return [out = std::move(out)](WsMessage m) { out.offer(std::move(m)); };
}

// With max_chars 3, "abc" comes back unchanged, while "abcde" is cut at the start of its third
// character and becomes "ab…". The limit counts characters, so the byte length can be larger.
std::string cut_to_chars(std::string text, std::size_t max_chars) {
  // Without this, max_chars - 1 below would wrap round and index far outside `starts`.
  if (max_chars == 0) return {};
  // Byte offsets where each character starts; a byte that is not UTF-8 counts as
  // one character.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size();) {
    if (starts.size() == max_chars) {
      // One more character than allowed: keep max_chars - 1 and the ellipsis.
      text.resize(starts[max_chars - 1]);
      text += "\u2026";
      return text;
    }
    starts.push_back(i);
    std::uint32_t cp = 0;
    std::size_t n = utf8_sequence(text, i, cp);
    // A length of 0 means no valid sequence starts here; stepping one byte keeps the loop moving.
    i += n == 0 ? 1 : n;
  }
  return text;
}

namespace {

// The order matches the priority in torture_verdict, but it is the sequence of checks there that
// decides, not these values.
enum class TortureFailure {
  Cancelled,
  GpuBusy,
  CudaError,
  Xid,
  PatternMismatch,
  EccUncorrected,
  RetirementPending,
  ThermalSlowdown,
};

// These strings go out in the result's "failure" field, so changing one changes the message
// format. The return after the switch covers values outside the enum.
std::string_view wire_name(TortureFailure f) {
  switch (f) {
    case TortureFailure::Cancelled: return "cancelled";
    case TortureFailure::GpuBusy: return "gpu_busy";
    case TortureFailure::CudaError: return "cuda_error";
    case TortureFailure::Xid: return "xid";
    case TortureFailure::PatternMismatch: return "pattern_mismatch";
    case TortureFailure::EccUncorrected: return "ecc_uncorrected";
    case TortureFailure::RetirementPending: return "retirement_pending";
    case TortureFailure::ThermalSlowdown: return "thermal_slowdown";
  }
  return "";
}

struct Verdict {
  std::optional<TortureFailure> failure;  // absent: passed
  std::string detail;
};

// The state of one test.
struct TortureRun {
  // The references point into the TortureInputs and environment of run_torture_test, which must
  // outlive the run.
  ReintegrationEnv& env;
  const std::string& gpu_uuid;
  const TortureEventSink& send_event;
  const std::atomic<bool>& cancel;

  EccCounters ecc_before;
  std::optional<EccCounters> ecc_after;
  std::optional<double> max_memory_c;
  double max_core_c = 0;
  double max_power_w = 0;
  bool hw_thermal_slowdown = false;
  std::optional<double> slowdown_temp_c;
  std::vector<std::uint32_t> foreign_pids;
  std::vector<std::uint64_t> xid_codes;
  std::optional<std::string> cuda_error;
  std::uint64_t pattern_errors = 0;
  std::uint64_t tested_bytes = 0;
  std::uint64_t pass_count = 0;
  bool cancel_seen = false;
  // Both times count from the start of the test. Absent means none yet, so the first checkpoint
  // samples and reports at once.
  std::optional<nanoseconds> last_sample;
  std::optional<nanoseconds> last_progress;
  nanoseconds start_instant{0};
  std::uint64_t started_at = 0;
  nanoseconds test_duration{0};
  std::set<std::uint32_t> allowed_pids;

  nanoseconds elapsed() const { return std::max(nanoseconds(0), env.monotonic_elapsed() - start_instant); }

  // Keeps codes in the order first seen and drops repeats, which are normal because each query
  // starts again at started_at. Once kMaxXidCodes are held, further new codes are ignored.
  void merge_xid_codes(const std::vector<std::uint64_t>& codes) {
    for (auto code : codes) {
      if (std::find(xid_codes.begin(), xid_codes.end(), code) != xid_codes.end()) continue;
      if (xid_codes.size() >= kMaxXidCodes) continue;
      xid_codes.push_back(code);
    }
  }
};

std::string joined(const auto& values) { return fmt::format("{}", fmt::join(values, ", ")); }

double gib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(1ull << 30); }

// The first failure that applies, in priority order, or the pass.
Verdict torture_verdict(const TortureRun& run) {
  // Cancellation outranks all other findings, and a foreign process outranks a CUDA error, so a
  // run with both of the latter reports gpu_busy.
  if (run.cancel_seen) return {TortureFailure::Cancelled, "cancelled"};
  if (!run.foreign_pids.empty()) {
    return {TortureFailure::GpuBusy,
            fmt::format("another process started computing on the GPU (PID {})", joined(run.foreign_pids))};
  }
  if (run.cuda_error) return {TortureFailure::CudaError, *run.cuda_error};
  if (!run.xid_codes.empty()) {
    return {TortureFailure::Xid, fmt::format("Xid {} reported during the test", joined(run.xid_codes))};
  }
  if (run.pattern_errors > 0) {
    return {TortureFailure::PatternMismatch, fmt::format("{} memory word(s) read back wrong over {:.1f} GiB",
                                                         run.pattern_errors, gib(run.tested_bytes))};
  }
  // Needs a known count on both sides and a strict rise: 2 to 3 fails, 2 to 2 does not, and an
  // unknown count is no failure.
  if (run.ecc_after && run.ecc_before.uncorrected && run.ecc_after->uncorrected &&
      *run.ecc_before.uncorrected < *run.ecc_after->uncorrected) {
    return {TortureFailure::EccUncorrected, fmt::format("uncorrectable ECC errors rose from {} to {}",
                                                        *run.ecc_before.uncorrected, *run.ecc_after->uncorrected)};
  }
  // Looks at the final state alone, so pages already pending before the test also fail it. An
  // unknown state counts as not pending.
  if (run.ecc_after && run.ecc_after->retired_pending.value_or(false)) {
    return {TortureFailure::RetirementPending, "memory pages are pending retirement: reboot the node before retrying"};
  }
  if (run.hw_thermal_slowdown) {
    std::string at = run.slowdown_temp_c ? fmt::format(" at {:.0f} \u00b0C", *run.slowdown_temp_c) : "";
    return {TortureFailure::ThermalSlowdown, "HW thermal slowdown asserted" + at};
  }
  return {std::nullopt, fmt::format("{:.1f} GiB tested over {} memory pass(es), then sustained compute",
                                    gib(run.tested_bytes), run.pass_count)};
}

void emit_torture_progress(TortureRun& run, std::string_view phase) {
  nanoseconds elapsed = run.elapsed();
  double elapsed_s = std::chrono::duration<double>(elapsed).count();
  double duration_s = std::chrono::duration<double>(run.test_duration).count();
  std::uint64_t at = run.env.wall_clock_ms();
  Json p = Json::object();
  p["gpuUuid"] = run.gpu_uuid;
  p["phase"] = phase;
  // test_duration is at least one second, so the division is sound. A memory pass can overrun the
  // duration, hence the cap at 1; elapsedSec is not capped.
  p["progress"] = std::min(1.0, elapsed_s / duration_s);
  p["elapsedSec"] = static_cast<std::uint64_t>(std::chrono::duration_cast<seconds>(elapsed).count());
  p["at"] = at;
  run.send_event(WsMessage{std::string(kTortureProgressEvent), std::nullopt, std::move(p), at});
  run.last_progress = elapsed;
}

// Takes one sample of the GPU's readings into the run.
void take_sample(TortureRun& run) {
  if (auto t = run.env.thermal_sample(run.gpu_uuid)) {
    // fmax ignores a NaN operand, so a NaN reading counts as 0 and cannot spoil the maximum.
    run.max_core_c = std::fmax(run.max_core_c, std::fmax(t->gpu_temperature_c, 0.0));
    run.max_power_w = std::fmax(run.max_power_w, std::fmax(t->power_w, 0.0));
    // The maximum stays absent until a sample carries a memory temperature, and the result then
    // shows null instead of 0.
    if (t->memory_temperature_c) {
      double m = std::fmax(run.max_memory_c.value_or(0.0), *t->memory_temperature_c);
      if (!std::isnan(m)) run.max_memory_c = m;
    }
    // Set once and never cleared, so a brief slowdown still fails the test, with the core
    // temperature of the first sample that showed it.
    if ((t->throttle_bits & kHwThermalSlowdownBit) != 0 && !run.hw_thermal_slowdown) {
      run.hw_thermal_slowdown = true;
      run.slowdown_temp_c = t->gpu_temperature_c;
    }
  }
  if (auto pids = run.env.compute_pids(run.gpu_uuid)) {
    std::vector<std::uint32_t> foreign;
    for (auto pid : *pids) {
      if (!run.allowed_pids.contains(pid)) foreign.push_back(pid);
    }
    // An empty list does not overwrite an earlier finding, so a process that was seen and has
    // since exited still counts.
    if (!foreign.empty()) run.foreign_pids = std::move(foreign);
  }
  run.merge_xid_codes(run.env.xid_codes_between(run.gpu_uuid, run.started_at, run.env.wall_clock_ms()));
}

// Whether the test must stop now: cancelled, or a failure seen in the readings.
bool torture_checkpoint(TortureRun& run, std::string_view phase) {
  // Cancellation is noticed at checkpoints alone, so it waits for the running memory pass or burn
  // slice to end.
  if (run.cancel.load()) {
    run.cancel_seen = true;
    return true;
  }
  nanoseconds elapsed = run.elapsed();
  if (!run.last_sample || elapsed - *run.last_sample >= seconds(1)) {
    run.last_sample = elapsed;
    take_sample(run);
  }
  if (!run.last_progress || std::chrono::duration_cast<seconds>(elapsed - *run.last_progress) >= seconds(5)) {
    emit_torture_progress(run, phase);
  }
  // The ECC rows cannot apply before the end: the counters after are taken then.
  return torture_verdict(run).failure.has_value();
}

// The memory passes, then the compute phase, on an open session. Stops at the
// first failure or when a checkpoint says so.
void run_phases(TortureRun& run, GpuTestSession& session) {
  run.tested_bytes = session.tested_bytes();
  // For a 60 s test this is 24 s, counted from the start of the test, so a slow session opening
  // shortens the memory phase and can leave it without a pass.
  const nanoseconds memory_budget = std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<double>(std::chrono::duration<double>(run.test_duration).count() * kMemoryPhaseShare));
  if (torture_checkpoint(run, "memory")) return;
  // The budget is checked before each pass, so the last pass may run past it.
  for (std::uint64_t k = 1; run.elapsed() < memory_budget; ++k) {
    // k starts at 1, so pass 1 takes entry 0, pass 6 entry 5, and pass 7 entry 0 again.
    auto [mode, pattern] = kMemoryPatterns[(k - 1) % kMemoryPatterns.size()];
    auto mismatches = session.run_memory_pass(mode, pattern);
    if (!mismatches) {
      run.cuda_error = mismatches.error();
      return;
    }
    // Any wrong word makes the checkpoint below stop the test, so the total comes from the first
    // bad pass.
    run.pattern_errors += *mismatches;
    run.pass_count = k;
    if (torture_checkpoint(run, "memory")) return;
  }
  // Sent directly so that the phase change shows at once instead of waiting for the five-second
  // interval.
  emit_torture_progress(run, "compute");
  while (true) {
    nanoseconds elapsed = run.elapsed();
    if (elapsed >= run.test_duration) return;
    // Slices of at most one second bring the checkpoint round regularly. At 59.4 s of 60 s the
    // slice is the remaining 0.6 s.
    nanoseconds slice = std::min<nanoseconds>(seconds(1), run.test_duration - elapsed);
    auto burned = session.run_burn_kernel(slice);
    if (!burned) {
      run.cuda_error = burned.error();
      return;
    }
    if (torture_checkpoint(run, "compute")) return;
  }
}

Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

}  // namespace

void run_torture_test(TortureInputs in) {
  ReintegrationEnv& env = *in.env;
  TortureRun run{env, in.gpu_uuid, in.send_event, *in.cancel};
  // The wall clock gives the reported times and the Xid window; the monotonic clock measures
  // elapsed time, so setting the system clock does not stretch or shorten the test.
  run.started_at = env.wall_clock_ms();
  run.start_instant = env.monotonic_elapsed();
  run.test_duration = seconds(std::max<std::uint64_t>(in.duration_sec, 1));
  // Elapsed time counts from here: opening the session and compiling the kernels
  // use up test time.
  run.ecc_before = env.ecc_counters(in.gpu_uuid);

  // Someone else computing on the GPU before we start: no session, no claim.
  const std::uint32_t own = env.own_pid();
  std::vector<std::uint32_t> pids_before;
  if (auto pids = env.compute_pids(in.gpu_uuid)) pids_before = std::move(*pids);
  for (auto pid : pids_before) {
    if (pid != own) run.foreign_pids.push_back(pid);
  }

  // With a foreign process found, the session is skipped and the code below reports gpu_busy.
  if (run.foreign_pids.empty()) {
    auto session = env.open_gpu_test_session(in.gpu_uuid, false);
    if (!session) {
      run.cuda_error = session.error();
    } else {
      // The claim is set after a successful opening, so a failed one leaves no claim to clear.
      env.set_gpu_claim(in.gpu_uuid, in.claim_name, true);
      // Our own CUDA context shows among the compute processes only once the
      // session is open; what appeared meanwhile is taken as ours.
      run.allowed_pids.insert(own);
      // If nothing was listed before and PID 4242 is listed now, 4242 is allowed even when
      // own_pid() gives another number. PIDs that first show up in later samples count as foreign.
      if (auto now = env.compute_pids(in.gpu_uuid)) {
        for (auto pid : *now) {
          if (std::find(pids_before.begin(), pids_before.end(), pid) == pids_before.end()) run.allowed_pids.insert(pid);
        }
      }
      run_phases(run, **session);
      // The GPU's memory and context are given back before the claim goes.
      session->reset();
      env.set_gpu_claim(in.gpu_uuid, in.claim_name, false);
    }
  }

  // If the wall clock was set back during the test, the end is held at the start time, so the Xid
  // window below never runs backwards.
  const std::uint64_t ended_at = std::max(run.started_at, env.wall_clock_ms());
  // Read on every path, with or without a session, which lets the ECC checks apply and makes the
  // dereference for eccAfter valid.
  run.ecc_after = env.ecc_counters(in.gpu_uuid);
  // Picks up codes reported since the last sample, so it must come before the final verdict.
  run.merge_xid_codes(env.xid_codes_between(in.gpu_uuid, run.started_at, ended_at));
  Verdict verdict = torture_verdict(run);
  // A CUDA error text has no length limit of its own, so the detail is cut here.
  std::string detail = cut_to_chars(std::move(verdict.detail), kMaxDetailChars);
  auto boot_id = env.boot_id();
  auto driver_version = env.driver_version();
  // From here the next start may reserve the GPU.
  in.reservation.drop();

  // The reservation is already gone when the result is sent, so a receiver that answers it with a
  // new start is not refused because of this test.
  Json p = Json::object();
  p["gpuUuid"] = in.gpu_uuid;
  p["passed"] = !verdict.failure.has_value();
  p["failure"] = verdict.failure ? Json(wire_name(*verdict.failure)) : Json(nullptr);
  p["detail"] = std::move(detail);
  p["startedAt"] = run.started_at;
  p["endedAt"] = ended_at;
  p["bootId"] = optional_text(boot_id);
  p["driverVersion"] = optional_text(driver_version);
  p["eccBefore"] = serialize_ecc_counters(run.ecc_before);
  p["eccAfter"] = serialize_ecc_counters(*run.ecc_after);
  Json thermal = Json::object();
  thermal["maxCoreC"] = run.max_core_c;
  thermal["maxMemoryC"] = run.max_memory_c ? Json(*run.max_memory_c) : Json(nullptr);
  thermal["maxPowerW"] = run.max_power_w;
  thermal["hwThermalSlowdown"] = run.hw_thermal_slowdown;
  p["thermal"] = std::move(thermal);
  p["xidCodes"] = run.xid_codes;
  p["patternErrors"] = run.pattern_errors;
  in.send_event(WsMessage{std::string(kTortureResultEvent), std::nullopt, std::move(p), env.wall_clock_ms()});
}

}  // namespace gpuz::reintegration
