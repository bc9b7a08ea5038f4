/*
 * Changes GPU clock locks and power limits on the controller's request, and reports GPU details.
 * The two write commands turn their payload into an ApplyRequest, which apply_request carries out
 * step by step through the async backend. A failed step goes through step_failed, which adds the
 * reason NVML writes are blocked when one is known. The process runtime refuses both write
 * commands before reading their payload, while GPU details are still served. No state is kept here
 * between commands.
 */
#include "modules/hwctl.hpp"

#include "base/text/ascii.hpp"
#include "gpu/nvml_write_gate.hpp"
#include "config.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace gpuz::modules {

namespace {

// Matched as substrings of a lower-cased name, so entries must be lower case. The array size must
// equal the number of entries: one too few would leave an empty view, which is found in every name
// and would make every GPU match.
constexpr std::array<std::string_view, 19> kBenchFamilies = {
    "a100", "rtx 30", "rtx30", "a40",  "a5000", "a6000", "a4000", "rtx 40", "rtx40", "l40",
    "h100", "h200",   "rtx 20", "rtx20", "t4",  "rtx 50", "rtx50", "b200",  "b100",
};

constexpr std::string_view kHwctlProcessRuntimeRefusal = "hwctl writes unavailable in process runtime";

// A GPU index: a JSON integer from 0 to 2^32 − 1. Larger values are refused rather
// than reduced to their low 32 bits, which would name another GPU.
std::optional<std::uint32_t> gpu_index_field(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find("gpuIndex");
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // Unsigned values are checked before narrowing: 4294967296 would otherwise turn into GPU 0. The
  // signed branch below handles negative numbers.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  auto v = it->get<std::int64_t>();
  if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// A JSON number; anything else counts as absent.
std::optional<double> number_field(const Json& object, std::string_view key) {
  // Entries of a caps array can be any JSON type, so the object check has to come before the
  // lookup.
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Matches the index stored in the details, not the position in the list. The pointer refers into
// the given vector and is valid only while that vector lives unchanged; null means no such GPU.
const gpu::GpuDetails* find_details(const std::vector<gpu::GpuDetails>& all, std::uint32_t index) {
  for (const auto& d : all) {
    if (d.index == index) return &d;
  }
  return nullptr;
}

// Echoes the values that were requested, after rounding and clamping, not values read back from
// the GPU. Null marks a setting the request left alone.
Json applied_json(const ApplyRequest& r) {
  Json a = Json::object();
  a["reset"] = r.reset;
  a["lockMinMhz"] = r.lock ? Json(r.lock->first) : Json(nullptr);
  a["lockMaxMhz"] = r.lock ? Json(r.lock->second) : Json(nullptr);
  a["powerW"] = r.power_w ? Json(*r.power_w) : Json(nullptr);
  return a;
}

// Always yields an error. The strings are taken by value so that they live in this coroutine while
// it waits for the blocker query.
awaitable<Result<void, std::string>> step_failed(const gpu::AsyncGpuBackend& gpu, std::string step,
                                                 std::string error) {
  auto reason = co_await gpu::nvml_write_blocker_async(gpu.backend());
  std::string suffix = reason ? fmt::format(" \u2014 {}", *reason) : std::string();
  co_return Err{fmt::format("could not {}: {}{}", step, error, suffix)};
}

}  // namespace

// "NVIDIA H100 PCIe" becomes "nvidia h100 pcie" and matches "h100".
bool gpu_name_has_bench_family(std::string_view name) {
  std::string lower = ascii_lower(name);
  for (std::string_view family : kBenchFamilies) {
    if (lower.find(family) != std::string::npos) return true;
  }
  return false;
}

// NaN is caught first, because it fails both comparisons below and converting it to an integer is
// undefined. Examples: 1409.5 gives 1410, -3 gives 0, and 5e9 gives 4294967295.
std::uint32_t round_clamp_u32(double value) {
  if (std::isnan(value)) return 0;
  double r = std::round(value);  // halves away from zero
  if (r <= 0) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Nothing is returned for a non-finite, zero or negative request. With limits of 100 and 350 W,
// 400 becomes 350, 50 becomes 100 and 249.6 becomes 250. A limit of zero or less counts as unknown
// and does not clamp; the minimum is applied last, so it wins if the two conflict.
std::optional<std::uint32_t> clamp_power_request(const gpu::GpuDetails* details, double watts) {
  if (!std::isfinite(watts) || watts <= 0) return std::nullopt;
  double w = std::round(watts);
  if (details && details->power_max_limit > 0) w = std::min(w, std::round(details->power_max_limit));
  if (details && details->power_min_limit > 0) w = std::max(w, std::round(details->power_min_limit));
  return round_clamp_u32(w);
}

// Runs reset, then lock, then power limit, and stops at the first failure; steps already done stay
// in effect. Reset has to come before the lock, or it would undo it.
awaitable<Result<void, std::string>> apply_request(const gpu::AsyncGpuBackend& gpu, std::uint32_t index,
                                                   ApplyRequest request) {
  if (request.reset) {
    auto r = co_await gpu.reset_gpu_clocks(index);
    if (!r) co_return co_await step_failed(gpu, "reset locked clocks", r.error());
  }
  if (request.lock) {
    // Without persistence mode the driver may unload the GPU's state once no client uses it, and
    // the clock lock would go with it.
    auto p = co_await gpu.set_persistence_mode(index, true);
    if (!p) co_return co_await step_failed(gpu, "enable persistence mode", p.error());
    auto [min, max] = *request.lock;
    auto l = co_await gpu.lock_gpu_clocks(index, min, max);
    if (!l) co_return co_await step_failed(gpu, fmt::format("lock clocks to {}\u2013{} MHz", min, max), l.error());
  }
  if (request.power_w) {
    auto w = co_await gpu.set_power_limit(index, *request.power_w);
    if (!w) co_return co_await step_failed(gpu, fmt::format("set power limit to {} W", *request.power_w), w.error());
  }
  co_return Result<void, std::string>();
}

// Blocked writes still count as available, with the reason in the text, because GPU details can be
// read without them.
ModuleStatus hwctl_status(const gpu::GpuBackend& backend) {
  auto count = backend.device_count();
  if (!count) return ModuleStatus{"hwctl", false, count.error()};
  if (*count == 0) return ModuleStatus{"hwctl", false, "no GPU present"};
  auto reason = gpu::nvml_write_blocker(backend);
  if (!reason) return ModuleStatus{"hwctl", true, fmt::format("{} GPU(s), NVML writes enabled", *count)};
  return ModuleStatus{"hwctl", true, fmt::format("{} GPU(s), NVML writes unavailable \u2014 {}", *count, *reason)};
}

awaitable<ModuleResult> handle_gpu_details(const gpu::AsyncGpuBackend& gpu) {
  auto details = co_await gpu.gpu_details();
  if (!details) co_return Err{ModuleError::failed(details.error())};
  Json out = Json::array();
  for (const auto& d : *details) out.push_back(gpu::gpu_details_to_json(d));
  co_return out;
}

awaitable<ModuleResult> handle_host_nvidia(const gpu::AsyncGpuBackend& gpu, Json payload, bool process_runtime) {
  if (process_runtime) co_return Err{ModuleError::unavailable(std::string(kHwctlProcessRuntimeRefusal))};
  auto index = gpu_index_field(payload);
  if (!index) co_return Err{ModuleError::bad_payload("gpuIndex is required")};

  enum class Target { None, Bench, Max, Unlock };
  Target target = Target::None;
  // The lookup is valid because an index was found, which proves the payload is an object. A
  // target that is not a string counts as none, while an unknown string is refused.
  if (auto it = payload.find("target"); it != payload.end() && it->is_string()) {
    const auto& t = it->get_ref<const std::string&>();
    if (t == "bench") {
      target = Target::Bench;
    } else if (t == "max") {
      target = Target::Max;
    } else if (t == "unlock") {
      target = Target::Unlock;
    } else {
      co_return Err{ModuleError::bad_payload(fmt::format("unknown target: {}", t))};
    }
  }
  auto mhz = number_field(payload, "mhz");
  auto max_mhz = number_field(payload, "maxMhz");
  auto watts = number_field(payload, "watts");

  // Details only inform the request (name, power limits); without them it is built
  // from the payload alone.
  auto all = co_await gpu.gpu_details();
  // The pointer taken next refers into this vector, so the vector must stay in place until the
  // request is built.
  std::vector<gpu::GpuDetails> details = all ? std::move(all).value() : std::vector<gpu::GpuDetails>{};
  const gpu::GpuDetails* d = find_details(details, *index);

  ApplyRequest req;
  if (target == Target::Unlock) {
    req.reset = true;
  } else if (target == Target::Max) {
    // Returns the clocks to the driver and raises the power limit to the maximum, when that is
    // known. As with unlock, mhz, maxMhz and watts in the payload are ignored.
    req.reset = true;
    if (d && d->power_max_limit > 0) req.power_w = round_clamp_u32(d->power_max_limit);
  } else {
    // An explicit mhz wins over the bench clock, and bench wins over maxMhz. For example, mhz 1410
    // locks 1410 to 1410, while maxMhz 1410 alone locks 0 to 1410, a ceiling only.
    if (mhz) {
      std::uint32_t m = round_clamp_u32(*mhz);
      req.lock = std::pair{m, m};
    } else if (target == Target::Bench) {
      if (d && gpu_name_has_bench_family(d->name)) req.lock = std::pair{kBenchClockMhz, kBenchClockMhz};
    } else if (max_mhz) {
      req.lock = std::pair{std::uint32_t{0}, round_clamp_u32(*max_mhz)};
    }
    if (watts) req.power_w = clamp_power_request(d, *watts);
    // Reached, for example, by bench on an unlisted model without watts, or by watts of -5 alone.
    // Bench on an unlisted model with valid watts passes and sets only the power limit.
    if (!req.lock && !req.power_w) {
      co_return Err{ModuleError::bad_payload("could not build nvidia args (unknown GPU model; pass mhz)")};
    }
  }

  auto applied = co_await apply_request(gpu, *index, req);
  if (!applied) co_return Err{ModuleError::failed(std::move(applied).error())};
  Json reply = Json::object();
  reply["ok"] = true;
  reply["gpuIndex"] = *index;
  reply["applied"] = applied_json(req);
  co_return reply;
}

// Each entry is applied on its own, so one failing GPU does not stop the rest. For caps of GPU 0
// with maxMhz 1200, GPU 1 without maxMhz and an entry without gpuIndex, GPU 0 is locked to 0–1200,
// GPU 1 is reset and the third is skipped, giving applied 2 if both succeed.
awaitable<ModuleResult> handle_apply_throttles(const gpu::AsyncGpuBackend& gpu, Json payload, bool process_runtime) {
  if (process_runtime) co_return Err{ModuleError::unavailable(std::string(kHwctlProcessRuntimeRefusal))};
  // Points into the payload, which this coroutine owns by value, so it stays valid across the
  // waits in the loop.
  const Json* caps = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("caps"); it != payload.end() && it->is_array()) caps = &*it;
  }
  if (!caps) co_return Err{ModuleError::bad_payload("caps must be an array")};
  std::uint64_t applied = 0;
  Json failed = Json::array();
  for (const Json& entry : *caps) {
    auto index = gpu_index_field(entry);
    // A skipped entry appears in neither applied nor failed.
    if (!index) continue;
    ApplyRequest req;
    if (auto max_mhz = number_field(entry, "maxMhz")) {
      req.lock = std::pair{std::uint32_t{0}, round_clamp_u32(*max_mhz)};
    } else {
      // A missing or non-numeric maxMhz lifts the cap instead of leaving the GPU as it was.
      req.reset = true;
    }
    auto r = co_await apply_request(gpu, *index, req);
    if (r) {
      ++applied;
    } else {
      Json f = Json::object();
      f["gpuIndex"] = *index;
      f["error"] = r.error();
      failed.push_back(std::move(f));
    }
  }
  Json reply = Json::object();
  reply["applied"] = applied;
  reply["failed"] = std::move(failed);
  co_return reply;
}

awaitable<ModuleResult> HwctlModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  // Has to come before the dereference below, since a session may have no GPU backend.
  if (!ctx.gpu) co_return Err{ModuleError::internal("no GPU backend in this session")};
  const gpu::AsyncGpuBackend& gpu = *ctx.gpu;
  bool process_runtime = engine_runtime_name() == "process";
  if (command == kHostNvidiaCommand) co_return co_await handle_host_nvidia(gpu, std::move(payload), process_runtime);
  if (command == kApplyThrottlesCommand) {
    co_return co_await handle_apply_throttles(gpu, std::move(payload), process_runtime);
  }
  if (command == kGpuDetailsCommand) co_return co_await handle_gpu_details(gpu);
  co_return Err{ModuleError::owns_no_command(name(), command)};
}

ModuleStatus HwctlModule::status(const ModuleContext& ctx) const {
  if (!ctx.gpu) return ModuleStatus{name(), false, "no GPU backend in this session"};
  return hwctl_status(*ctx.gpu->backend());
}

}  // namespace gpuz::modules
