/*
 * Answers the two PCIe commands with JSON. A bandwidth request reads the GPU details first,
 * derives a busy set and a target list from the same indices, hands the targets to the measurement
 * passed in and folds its outcome into one reply. An AER request is a single counter read moved to
 * the blocking pool. Failures while measuring become fields of the reply, whereas an unknown
 * command or a session without a GPU backend ends as a ModuleError.
 */
#include "modules/pcie.hpp"

#include "base/text/ascii.hpp"
#include "config.hpp"
#include "gpu/pci_bus_id.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace gpuz::modules {

namespace {

constexpr std::string_view kBandwidthImage = "in-process (libcuda)";

Json failure_reply(std::string error) {
  Json r = Json::object();
  r["image"] = "";
  r["results"] = Json::array();
  r["error"] = std::move(error);
  return r;
}

// Unusable entries are skipped rather than refused, so [0, "1", 2] yields 0 and 2. Negative and
// repeated numbers pass through unchanged.
std::vector<std::int64_t> requested_indices(const Json& payload, const std::vector<gpu::GpuDetails>& details) {
  std::vector<std::int64_t> out;
  if (payload.is_object()) {
    auto it = payload.find("gpuIds");
    if (it != payload.end() && it->is_array()) {
      for (const Json& v : *it) {
        if (!v.is_number_integer()) continue;
        // The integer test above also accepts unsigned values, and one beyond the signed maximum,
        // such as 9223372036854775808, would turn negative in the cast.
        if (v.is_number_unsigned()) {
          auto u = v.get<std::uint64_t>();
          if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
          out.push_back(static_cast<std::int64_t>(u));
        } else {
          out.push_back(v.get<std::int64_t>());
        }
      }
    }
  }
  // A missing list, an empty one and one without a usable entry all select every GPU.
  if (out.empty()) {
    for (const auto& d : details) out.push_back(d.index);
  }
  return out;
}

// A value that was not measured leaves its key out instead of appearing as null.
Json result_json(const gpu::GpuBandwidthResult& r, bool busy) {
  Json j = Json::object();
  j["gpu"] = r.index;
  if (r.h2d_gbps) j["h2d_gbps"] = *r.h2d_gbps;
  if (r.d2h_gbps) j["d2h_gbps"] = *r.d2h_gbps;
  if (r.link_under_load) {
    j["link_gen_under_load"] = r.link_under_load->generation;
    j["link_width_under_load"] = r.link_under_load->width;
  }
  if (busy) j["under_load"] = true;
  if (r.error_text) j["error"] = *r.error_text;
  return j;
}

}  // namespace

awaitable<Json> handle_pcie_bandwidth(const gpu::AsyncGpuBackend& gpu, Json payload, const BandwidthMeasure& measure) {
  auto details = co_await gpu.gpu_details();
  if (!details) {
    co_return failure_reply(fmt::format("GPU telemetry unavailable, cannot measure bandwidth: {}", details.error()));
  }
  auto indices = requested_indices(payload, *details);
  // Taken from details read before the copies start, so the measurement's own load cannot mark a
  // GPU as busy.
  auto busy = pcie_probe_busy_gpus(*details, indices);
  auto targets = pcie_probe_select_gpus(*details, indices);
  gpu::BandwidthOutcome outcome = co_await measure(std::move(targets), gpu.backend());
  if (!outcome) co_return failure_reply(std::move(outcome).error());

  Json results = Json::array();
  bool measured = false;
  std::optional<std::string> first_error;
  for (const auto& r : *outcome) {
    results.push_back(result_json(r, busy.count(r.index) > 0));
    if (r.h2d_gbps || r.d2h_gbps) measured = true;
    if (r.error_text && !first_error) first_error = *r.error_text;
  }
  Json reply = Json::object();
  reply["image"] = kBandwidthImage;
  reply["results"] = std::move(results);
  reply["isolated"] = busy.empty();
  // The reply as a whole fails only if no GPU gave either direction. If GPU 0 has a rate and GPU 1
  // an error, the error stays in GPU 1's entry.
  if (!measured) reply["error"] = first_error ? *first_error : std::string("no GPU produced a bandwidth measurement");
  co_return reply;
}

awaitable<Json> handle_pcie_aer(gpu::SharedGpuBackend backend) {
  auto job = [backend = std::move(backend)] { return read_aer_counters(*backend, kSysfsPciDevices); };
  co_return co_await blocking(std::move(job));
}

awaitable<ModuleResult> PcieModule::handle(std::string_view command, Json payload, const ModuleContext& ctx) const {
  if (command != kPcieAerCommand && command != kPcieBandwidthCommand) {
    co_return Err{ModuleError::owns_no_command(name(), command)};
  }
  if (!ctx.gpu) co_return Err{ModuleError::internal("no GPU backend in this session")};
  if (command == kPcieAerCommand) co_return co_await handle_pcie_aer(ctx.gpu->backend());
  const gpu::AsyncGpuBackend& gpu = *ctx.gpu;
  // The handler takes this by reference, so it is a local that lives in this coroutine's frame
  // until the await ends.
  BandwidthMeasure measure = gpu::measure_pcie_bandwidth;
  co_return co_await handle_pcie_bandwidth(gpu, std::move(payload), measure);
}

ModuleStatus PcieModule::status(const ModuleContext&) const {
  return ModuleStatus{name(), true, "aer read; bandwidth in-process (libcuda)"};
}

}  // namespace gpuz::modules
