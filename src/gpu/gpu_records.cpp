/*
 * Turns the GPU records into JSON and translates throttle masks to names and back through one
 * shared table. The JSON type keeps insertion order, so the order of the assignments is the key
 * order of the output; moving a line changes it. Absent values are handled in two ways: a key
 * guarded by `if` is left out, while one passed through optional_value is written in every case.
 */
#include "gpu/gpu_records.hpp"

#include "base/json_record.hpp"

#include <array>

namespace gpuz::gpu {

namespace {

using json = nlohmann::ordered_json;

// One row ties a mask bit to its reported name; both translation directions read the same rows, so
// a new reason needs only a new row.
struct ThrottleReason {
  std::uint64_t bit;
  const char* name;
};

// Reporting order, not bit order: the controller's views list them this way.
constexpr std::array<ThrottleReason, 8> kThrottleReasons{{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

}  // namespace

// Any value other than Mig yields "physical".
std::string_view gpu_uuid_kind_name(GpuUuidKind kind) { return kind == GpuUuidKind::Mig ? "mig" : "physical"; }

std::vector<std::string> throttle_reason_names(std::uint64_t mask) {
  std::vector<std::string> names;
  // Walks the table rather than the mask, so the output follows table order: 0x18 gives
  // "sync_boost" (0x10) and then "hw_slowdown" (0x8). Bits without a row, such as 0x1, are
  // skipped.
  for (const auto& r : kThrottleReasons) {
    if (mask & r.bit) names.emplace_back(r.name);
  }
  return names;
}

// Combines with OR, so repeated names and their order make no difference. A round trip through
// names drops bits that have no row: 0x49 becomes "hw_slowdown" and "hw_thermal_slowdown", which
// give back 0x48.
std::uint64_t throttle_reason_bits(const std::vector<std::string>& names) {
  std::uint64_t bits = 0;
  for (const auto& n : names) {
    for (const auto& r : kThrottleReasons) {
      if (n == r.name) bits |= r.bit;
    }
  }
  return bits;
}

json gpu_stats_to_json(const GpuStats& s) {
  json j;
  j["index"] = s.index;
  j["name"] = s.name;
  j["vram_total"] = s.vram_total;
  j["vram_used"] = s.vram_used;
  j["ours"] = s.ours;
  j["vram_free"] = s.vram_free;
  j["utilization"] = s.utilization;
  j["utilization_memory"] = s.utilization_memory;
  j["temperature"] = s.temperature;
  j["power_draw"] = s.power_draw;
  j["power_limit"] = s.power_limit;
  // The guards test presence, not value: a clock of 0 is still written, and an empty reason list
  // appears as an empty array, distinct from a missing key.
  if (s.clock_sm_mhz) j["clock_sm_mhz"] = *s.clock_sm_mhz;
  if (s.throttle_reasons) j["throttle_reasons"] = *s.throttle_reasons;
  if (s.throttle_at) j["throttle_at"] = *s.throttle_at;
  return j;
}

json gpu_inventory_entry_to_json(const GpuInventoryEntry& e) {
  json j;
  j["index"] = e.index;
  j["name"] = e.name;
  // This record mixes both ways of handling absence: bus id, UUID and the two maximums vanish when
  // absent, whereas the parent UUID and compute capability keep their keys.
  if (e.pci_bus_id) j["pci_bus_id"] = *e.pci_bus_id;
  if (e.gpu_uuid) j["gpu_uuid"] = *e.gpu_uuid;
  j["gpu_uuid_kind"] = gpu_uuid_kind_name(e.gpu_uuid_kind);
  // The full qualification is needed because the alias `json` in this file hides the namespace
  // gpuz::json.
  j["parent_gpu_uuid"] = gpuz::json::optional_value(e.parent_gpu_uuid);
  j["vram_gb"] = e.vram_gb;
  j["nvlink_peers"] = e.nvlink_peers;
  j["vendor"] = e.vendor;
  j["compute_capability"] = gpuz::json::optional_value(e.compute_capability);
  if (e.clock_max_mhz) j["clock_max_mhz"] = *e.clock_max_mhz;
  if (e.power_max_limit_w) j["power_max_limit_w"] = *e.power_max_limit_w;
  return j;
}

json gpu_inventory_to_json(const std::vector<GpuInventoryEntry>& entries) {
  // Starts as an explicit array, since a default-constructed value would serialise as null when
  // there are no entries.
  json list = json::array();
  for (const auto& e : entries) list.push_back(gpu_inventory_entry_to_json(e));
  return list;
}

// Keys are camelCase here, unlike the snake_case of the statistics and inventory. Each reading
// keeps its key even when absent, so a counter of 0 can be told from one that could not be read.
json gpu_health_sample_to_json(const GpuHealthSample& s) {
  json j;
  j["gpuIndex"] = s.gpu_index;
  j["sampledAt"] = s.sampled_at;
  j["eccCorrectedAggregate"] = gpuz::json::optional_value(s.ecc_corrected_aggregate);
  j["eccUncorrectedAggregate"] = gpuz::json::optional_value(s.ecc_uncorrected_aggregate);
  j["retiredPagesSingleBit"] = gpuz::json::optional_value(s.retired_pages_single_bit);
  j["retiredPagesDoubleBit"] = gpuz::json::optional_value(s.retired_pages_double_bit);
  j["retiredPagesPending"] = gpuz::json::optional_value(s.retired_pages_pending);
  j["pcieReplayCounter"] = gpuz::json::optional_value(s.pcie_replay_counter);
  return j;
}

// Only fan_speed is optional here; the other fields are written as they stand, so a 0 or an empty
// text may mean unreadable. The four PCIe values are strings and stay strings in the JSON.
json gpu_details_to_json(const GpuDetails& d) {
  json j;
  j["index"] = d.index;
  j["name"] = d.name;
  j["pci_bus_id"] = d.pci_bus_id;
  j["serial"] = d.serial;
  j["vram_total"] = d.vram_total;
  j["vram_used"] = d.vram_used;
  j["vram_free"] = d.vram_free;
  j["vram_physical_gb"] = d.vram_physical_gb;
  j["utilization"] = d.utilization;
  j["temperature"] = d.temperature;
  j["power_draw"] = d.power_draw;
  j["power_limit"] = d.power_limit;
  j["power_max_limit"] = d.power_max_limit;
  j["clock_graphics_mhz"] = d.clock_graphics_mhz;
  j["clock_graphics_max_mhz"] = d.clock_graphics_max_mhz;
  j["clock_memory_mhz"] = d.clock_memory_mhz;
  j["clock_memory_max_mhz"] = d.clock_memory_max_mhz;
  j["compute_capability"] = d.compute_capability;
  j["pcie_gen"] = d.pcie_gen;
  j["pcie_gen_max"] = d.pcie_gen_max;
  j["pcie_width"] = d.pcie_width;
  j["pcie_width_max"] = d.pcie_width_max;
  j["fan_speed"] = gpuz::json::optional_value(d.fan_speed);
  j["power_min_limit"] = d.power_min_limit;
  j["interconnect_peers"] = d.interconnect_peers;
  return j;
}

json gpu_clock_power_facts_to_json(const GpuClockPowerFacts& f) {
  json j;
  j["driverVersion"] = f.driver_version;
  j["powerLimitW"] = f.power_limit_w;
  j["powerMaxLimitW"] = f.power_max_limit_w;
  // The two locked clocks keep their keys when no value is held, so readers must expect an absent
  // value there but plain numbers for the limits and the maximum clock.
  j["smClockLockedMhz"] = gpuz::json::optional_value(f.sm_clock_locked_mhz);
  j["smClockMaxMhz"] = f.sm_clock_max_mhz;
  j["memClockLockedMhz"] = gpuz::json::optional_value(f.mem_clock_locked_mhz);
  j["nvlinkPresent"] = f.nvlink_present;
  return j;
}

}  // namespace gpuz::gpu
