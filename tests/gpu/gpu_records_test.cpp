/*
 * Pins down the JSON written for the GPU records and the names given to throttle reason bits. Each
 * JSON test fills a record by hand, converts it, and in most cases compares the dumped text, so
 * that key order, number form and the choice between null and an absent key are all part of the
 * check. No driver or backend is involved, and the tests share no state.
 */
#include "gpu/gpu_backend.hpp"

#include <gtest/gtest.h>

using namespace gpuz::gpu;

// The names come out in a fixed list order. Mask 0x18 holds hw_slowdown at 0x8 and sync_boost at
// 0x10, yet sync_boost is reported first although its bit is the higher one.
TEST(ThrottleReasonNames, FollowTheReportingOrderNotTheBitOrder) {
  struct Row {
    std::uint64_t mask;
    std::vector<std::string> names;
  };
  // Mask 0x1ff has nine bits set but gives eight names, because the idle bit 0x1 has none. Bits
  // without a name are dropped silently, so 0x80 | 0x200 yields just hw_power_brake.
  const std::vector<Row> rows = {
      {0x0, {}},
      {0x1, {}},  // idle alone names nothing
      {0x104, {"sw_power_cap", "display_clock_setting"}},
      {0x18, {"sync_boost", "hw_slowdown"}},
      {0x1ff,
       {"applications_clocks_setting", "sw_power_cap", "sync_boost", "display_clock_setting", "hw_slowdown",
        "sw_thermal_slowdown", "hw_thermal_slowdown", "hw_power_brake"}},
      {0xffffffffffff0e00ull, {}},  // only bits without a name
      {0x80 | 0x200, {"hw_power_brake"}},
  };
  for (const auto& r : rows) EXPECT_EQ(throttle_reason_names(r.mask), r.names) << std::hex << r.mask;
}

TEST(GpuRecordsJson, StatsKeepKeyOrderAndLeaveOutAbsentOptionals) {
  GpuStats s;
  s.index = 1;
  s.name = "NVIDIA A100";
  s.vram_total = 81920;
  s.vram_used = 1024;
  s.vram_free = 80896;
  s.utilization = 37;
  s.utilization_memory = 12;
  s.temperature = 45;
  s.power_draw = 123.456;
  s.power_limit = 400;
  // The text comparison also fixes the number types: utilization was set to 37 and must print as
  // 37.0, while the memory sizes stay whole numbers. The "ours" flag is written even when it is
  // false, unlike the optional fields, which disappear.
  EXPECT_EQ(gpu_stats_to_json(s).dump(),
            R"({"index":1,"name":"NVIDIA A100","vram_total":81920,"vram_used":1024,"ours":false,"vram_free":80896,)"
            R"("utilization":37.0,"utilization_memory":12.0,"temperature":45.0,"power_draw":123.456,)"
            R"("power_limit":400.0})");
  // With the optional fields set, their keys are added after power_limit and the earlier ones keep
  // their places.
  s.ours = true;
  s.clock_sm_mhz = 1410;
  s.throttle_reasons = std::vector<std::string>{"sw_power_cap"};
  s.throttle_at = 1700000000123ull;
  EXPECT_EQ(gpu_stats_to_json(s).dump(),
            R"({"index":1,"name":"NVIDIA A100","vram_total":81920,"vram_used":1024,"ours":true,"vram_free":80896,)"
            R"("utilization":37.0,"utilization_memory":12.0,"temperature":45.0,"power_draw":123.456,)"
            R"("power_limit":400.0,"clock_sm_mhz":1410,"throttle_reasons":["sw_power_cap"],"throttle_at":1700000000123})");
}

TEST(GpuRecordsJson, InventoryEntryWritesNullsForKindParentAndCapability) {
  // Two kinds of absence meet here. The bus id, the UUID, the top clock and the power maximum are
  // left out when unset, while parent_gpu_uuid and compute_capability are written as null. Readers
  // can rely on the last two keys being there.
  GpuInventoryEntry physical;
  physical.index = 0;
  physical.name = "NVIDIA GPU";
  physical.vram_gb = 80.0;
  EXPECT_EQ(gpu_inventory_entry_to_json(physical).dump(),
            R"({"index":0,"name":"NVIDIA GPU","gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":80.0,)"
            R"("nvlink_peers":[],"vendor":"nvidia","compute_capability":null})");

  GpuInventoryEntry mig;
  mig.index = 2;
  mig.name = "NVIDIA H100 MIG 1g.10gb";
  mig.pci_bus_id = "00000000:17:00.0";
  mig.gpu_uuid = "MIG-abc";
  mig.gpu_uuid_kind = GpuUuidKind::Mig;
  mig.parent_gpu_uuid = "GPU-abc";
  mig.vram_gb = 9.8;
  mig.nvlink_peers = {1, 3};
  mig.compute_capability = "9.0";
  mig.clock_max_mhz = 1980;
  mig.power_max_limit_w = 700.0;
  // The list form wraps the same entry in an array, and the MIG device shows each optional key in
  // its place.
  EXPECT_EQ(gpu_inventory_to_json({mig}).dump(),
            R"([{"index":2,"name":"NVIDIA H100 MIG 1g.10gb","pci_bus_id":"00000000:17:00.0","gpu_uuid":"MIG-abc",)"
            R"("gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-abc","vram_gb":9.8,"nvlink_peers":[1,3],)"
            R"("vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,"power_max_limit_w":700.0}])");
}

TEST(GpuRecordsJson, HealthSampleAlwaysHoldsAllEightKeys) {
  GpuHealthSample h;
  h.gpu_index = 3;
  h.sampled_at = 42;
  h.ecc_corrected_aggregate = 7;
  // A reading of false must stay distinct from null, which stands for a value that was not read.
  h.retired_pages_pending = false;
  EXPECT_EQ(gpu_health_sample_to_json(h).dump(),
            R"({"gpuIndex":3,"sampledAt":42,"eccCorrectedAggregate":7,"eccUncorrectedAggregate":null,)"
            R"("retiredPagesSingleBit":null,"retiredPagesDoubleBit":null,"retiredPagesPending":false,)"
            R"("pcieReplayCounter":null})");
}

TEST(GpuRecordsJson, DetailsHaveTwentyFiveKeysInOrderWithTextPcieValues) {
  GpuDetails d;
  d.index = 0;
  d.name = "NVIDIA H100";
  d.pcie_gen = "4";
  d.vram_physical_gb = 80;
  d.power_draw = 123.5;
  d.interconnect_peers = {1};
  auto j = gpu_details_to_json(d);
  // Walks the object instead of comparing its dump, so a wrong or misplaced key shows up by name.
  // This works because the JSON type keeps insertion order.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "index", "name", "pci_bus_id", "serial", "vram_total", "vram_used", "vram_free",
                      "vram_physical_gb", "utilization", "temperature", "power_draw", "power_limit", "power_max_limit",
                      "clock_graphics_mhz", "clock_graphics_max_mhz", "clock_memory_mhz", "clock_memory_max_mhz",
                      "compute_capability", "pcie_gen", "pcie_gen_max", "pcie_width", "pcie_width_max", "fan_speed",
                      "power_min_limit", "interconnect_peers"}));
  // PCIe values are text, and an unread one is an empty string, whereas an unread fan speed is
  // null. Utilization is a whole number here, although the stats record writes it as 37.0.
  EXPECT_EQ(j["pcie_gen"], "4");
  EXPECT_EQ(j["pcie_gen_max"], "");
  EXPECT_TRUE(j["fan_speed"].is_null());
  EXPECT_TRUE(j["utilization"].is_number_integer());
  EXPECT_EQ(j["power_draw"].dump(), "123.5");
}

TEST(GpuRecordsJson, ClockPowerFactsUseTheBenchmarkKeys) {
  GpuClockPowerFacts f;
  f.driver_version = "550.54.15";
  f.power_limit_w = 699.5;
  f.power_max_limit_w = 700;
  f.sm_clock_locked_mhz = 1200;
  f.sm_clock_max_mhz = 1980;
  f.nvlink_present = true;
  // The unset memory clock must appear as null, so all seven keys are present whatever could be
  // read.
  EXPECT_EQ(gpu_clock_power_facts_to_json(f).dump(),
            R"({"driverVersion":"550.54.15","powerLimitW":699.5,"powerMaxLimitW":700.0,"smClockLockedMhz":1200,)"
            R"("smClockMaxMhz":1980,"memClockLockedMhz":null,"nvlinkPresent":true})");
}
