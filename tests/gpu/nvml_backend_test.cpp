// The NVML backend over the stand-in library (tests/fakes/nvml).
#include "gpu/nvml_backend.hpp"
#include "gpu/nvml_write_gate.hpp"

#include "support/gpu/fake_nvml.hpp"
#include "support/process/process.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace gpuz;
using namespace gpuz::gpu;
using gpuz::test::FakeNvml;
using gpuz::test::fake_gpu_json;
using gpuz::test::fake_nvml_dir;
using gpuz::test::fake_nvml_library;
using JsonV = nlohmann::json;

namespace {

// Unsigned 64-bit units, because sizes such as 80 * kGiB do not fit in 32 bits.
constexpr unsigned long long kGiB = 1ull << 30;
constexpr unsigned long long kMiB = 1ull << 20;

std::unique_ptr<NvmlGpuBackend> backend_on(const std::string& variant = "lib",
                                           std::vector<std::string> memory = {fake_nvml_library("lib")}) {
  // The main library and the candidates for the memory query are chosen separately. By default the
  // second list names the complete build, so a reduced main library still gets its memory figures
  // unless a test passes another list.
  return std::make_unique<NvmlGpuBackend>(NvmlLibraryFiles{fake_nvml_library(variant), std::move(memory)});
}

// Three devices: two physical GPUs joined by two NVLink links, and a MIG device of GPU 0.
std::vector<JsonV> two_gpus_and_a_mig_device() {
  // Both links of GPU 0 lead to GPU 1, so a correct peer list names GPU 1 once.
  JsonV g0 = fake_gpu_json(0);
  g0["nvlinks"] = JsonV::array({{{"state", 1}, {"remote_pci_bus_id", "00000000:11:00.0"}},
                               {{"state", 1}, {"remote_pci_bus_id", "00000000:11:00.0"}}});
  JsonV g1 = fake_gpu_json(1);
  g1["name"] = "NVIDIA A100-SXM4-80GB";
  g1["compute_capability"] = {8, 0};
  // The upper bound of 399950 mW is 399.95 W and must be reported as 400.0, which shows the
  // rounding to one decimal.
  g1["power_limit_constraints_mw"] = {100000, 399950};
  // The first link is inactive and must be skipped without ending the search, since the peer is
  // found on the second.
  g1["nvlinks"] = JsonV::array({{{"state", 0}}, {{"state", 1}, {"remote_pci_bus_id", "00000000:10:00.0"}}});
  // The MIG entry has no bus id and no compute capability of its own. Its 9984 MiB are 9.75 GiB,
  // reported as 9.8.
  JsonV mig = {{"uuid", "MIG-fake-0-1"},
              {"name", "NVIDIA H100 80GB HBM3 MIG 1g.10gb"},
              {"mig_parent", 0},
              {"memory", {{"total", 9984 * kMiB}, {"used", 0}}},
              {"utilization", {{"gpu", 5}, {"memory", 1}}},
              {"temperature", 44},
              {"power_usage_mw", 90000},
              {"power_limit_mw", 700000}};
  return {g0, g1, mig};
}

TEST(NvmlBackendInit, WithoutTheLibraryEveryOperationGivesTheInitText) {
  // Construction itself succeeds without a library. The cause is stored, and the checks below
  // expect the same text from every operation that can return an error.
  NvmlGpuBackend b(NvmlLibraryFiles{"/nonexistent/libnvidia-ml.so.1", {}});
  const std::string prefix =
      "NVML init failed: could not load the NVIDIA management library: /nonexistent/libnvidia-ml.so.1: ";
  ASSERT_TRUE(b.init_error().has_value());
  EXPECT_TRUE(b.init_error()->starts_with(prefix)) << *b.init_error();
  const std::string text = *b.init_error();

  EXPECT_EQ(b.vendor(), "nvidia");
  std::vector<std::uint32_t> idx{0};
  EXPECT_EQ(b.device_count().error(), text);
  EXPECT_EQ(b.gpu_stats().error(), text);
  EXPECT_EQ(b.gpu_inventory().error(), text);
  EXPECT_EQ(b.throttle_samples(idx).error(), text);
  EXPECT_EQ(b.health_samples(idx).error(), text);
  EXPECT_EQ(b.compute_processes("GPU-x").error(), text);
  EXPECT_EQ(b.thermal_sample("GPU-x").error(), text);
  EXPECT_EQ(b.gpu_details().error(), text);
  EXPECT_EQ(b.set_persistence_mode(0, true).error(), text);
  EXPECT_EQ(b.lock_gpu_clocks(0, 1200, 1200).error(), text);
  EXPECT_EQ(b.reset_gpu_clocks(0).error(), text);
  EXPECT_EQ(b.set_power_limit(0, 300).error(), text);
  // These three return an optional value instead of an error, so the failure appears only as an
  // empty result.
  EXPECT_FALSE(b.driver_version());
  EXPECT_FALSE(b.clock_power_facts(0));
  EXPECT_FALSE(b.pcie_link(0));
  // The status text describes a root process with a wide set of capabilities, so the unavailable
  // library is what remains to be reported as the blocker.
  EXPECT_EQ(nvml_write_blocker_with_status("Uid:\t0\t0\t0\t0\nCapEff:\t000001ffffffffff\n", b),
            "NVML is unavailable: " + text);
}

TEST(NvmlBackendInit, InitialisationFailuresKeepTheCause) {
  {
    // No state file at all: the stand-in behaves like a host whose driver is not loaded.
    NvmlGpuBackend b(NvmlLibraryFiles{fake_nvml_library(), {}});
    EXPECT_EQ(b.init_error(), "NVML init failed: NVIDIA driver is not loaded");
    EXPECT_EQ(b.device_count().error(), "NVML init failed: NVIDIA driver is not loaded");
  }
  FakeNvml fake;
  // The state holds a valid GPU, so the failure can only come from the result code injected into
  // nvmlInit_v2.
  fake.write({{"errors", {{"nvmlInit_v2", 18}}}, {"gpus", {fake_gpu_json(0)}}});
  EXPECT_EQ(backend_on()->init_error(), "NVML init failed: RM detects a driver/library version mismatch");

  // This build opens but has no nvmlInit_v2. The text must name the symbol, which separates this
  // case from a library that could not be opened.
  auto no_init = backend_on("noinit");
  ASSERT_TRUE(no_init->init_error());
  EXPECT_TRUE(no_init->init_error()->starts_with("NVML init failed: function symbol failed to load: "))
      << *no_init->init_error();
  EXPECT_NE(no_init->init_error()->find("nvmlInit_v2"), std::string::npos);
  EXPECT_FALSE(no_init->driver_version());
}

TEST(NvmlBackendInit, AFailedInitialisationIsNotRetried) {
  FakeNvml fake;
  fake.write({{"errors", {{"nvmlInit_v2", 9}}}, {"gpus", {fake_gpu_json(0)}}});
  // Initialisation is tried in the constructor, so the order matters: the object has to exist
  // before the state is repaired for the test to show that no second attempt is made.
  auto b = backend_on();
  fake.write_gpus({fake_gpu_json(0)});  // the driver comes up later
  EXPECT_EQ(b->device_count().error(), "NVML init failed: NVIDIA driver is not loaded");
}

class NvmlBackendTest : public ::testing::Test {
 protected:
  FakeNvml fake;
};

TEST_F(NvmlBackendTest, ZeroGpusGiveEmptyListsNotErrors) {
  fake.write_gpus({});
  auto b = backend_on();
  EXPECT_EQ(*b->device_count(), 0u);
  EXPECT_TRUE(b->gpu_stats()->empty());
  EXPECT_TRUE(b->gpu_inventory()->empty());
  EXPECT_TRUE(b->gpu_details()->empty());
  // An empty index list is a valid request and gives an empty result.
  EXPECT_TRUE(b->throttle_samples({})->empty());
  EXPECT_EQ(b->driver_version(), "550.54.15");
}

TEST_F(NvmlBackendTest, StateChangesAreSeenByARunningBackend) {
  fake.write_gpus({fake_gpu_json(0)});
  // One backend is kept across three states. Device count and readings are asked from the library
  // on each call, so a GPU that appears or heats up later is seen without a new backend.
  auto b = backend_on();
  EXPECT_EQ(*b->device_count(), 1u);
  fake.write_gpus({fake_gpu_json(0), fake_gpu_json(1)});
  EXPECT_EQ(*b->device_count(), 2u);
  JsonV hot = fake_gpu_json(0);
  hot["temperature"] = 91;
  fake.write_gpus({hot, fake_gpu_json(1)});
  EXPECT_EQ(b->gpu_stats()->at(0).temperature, 91.0);
}

TEST_F(NvmlBackendTest, InventoryListsPhysicalAndMigDevicesWithParentsAndPeers) {
  fake.write_gpus(two_gpus_and_a_mig_device());
  auto inv = backend_on()->gpu_inventory();
  ASSERT_TRUE(inv) << inv.error();
  // The whole text is compared, so the order of devices, the peers resolved from bus ids to
  // indices, and the keys left out for the MIG device are checked in one step.
  EXPECT_EQ(gpu_inventory_to_json(*inv).dump(),
            R"([{"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:10:00.0","gpu_uuid":"GPU-fake-0",)"
            R"("gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":80.0,"nvlink_peers":[1],)"
            R"("vendor":"nvidia","compute_capability":"9.0","clock_max_mhz":1980,"power_max_limit_w":700.0},)"
            R"({"index":1,"name":"NVIDIA A100-SXM4-80GB","pci_bus_id":"00000000:11:00.0","gpu_uuid":"GPU-fake-1",)"
            R"("gpu_uuid_kind":"physical","parent_gpu_uuid":null,"vram_gb":80.0,"nvlink_peers":[0],)"
            R"("vendor":"nvidia","compute_capability":"8.0","clock_max_mhz":1980,"power_max_limit_w":400.0},)"
            R"({"index":2,"name":"NVIDIA H100 80GB HBM3 MIG 1g.10gb","gpu_uuid":"MIG-fake-0-1",)"
            R"("gpu_uuid_kind":"mig","parent_gpu_uuid":"GPU-fake-0","vram_gb":9.8,"nvlink_peers":[],)"
            R"("vendor":"nvidia","compute_capability":null}])");
}

TEST_F(NvmlBackendTest, InventoryOptionalQueriesNeverFailTheCall) {
  auto devices = two_gpus_and_a_mig_device();
  // When the library cannot say whether a device is a MIG device, it counts as physical, and then
  // no parent is looked up.
  devices[2]["errors"] = {{"nvmlDeviceIsMigDeviceHandle", 3}};  // cannot tell: physical
  // Name, UUID and bus id fail for GPU 1 only. The entry stays in the list, with the general name
  // "NVIDIA GPU" and the other two fields empty.
  devices[1]["errors"] = {{"nvmlDeviceGetUUID", 15}, {"nvmlDeviceGetName", 15}, {"nvmlDeviceGetPciInfo_v3", 15}};
  fake.write_gpus(devices);
  auto inv = backend_on()->gpu_inventory();
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ((*inv)[2].gpu_uuid_kind, GpuUuidKind::Physical);
  EXPECT_FALSE((*inv)[2].parent_gpu_uuid);
  EXPECT_FALSE((*inv)[1].gpu_uuid);
  EXPECT_FALSE((*inv)[1].pci_bus_id);
  EXPECT_EQ((*inv)[1].name, "NVIDIA GPU");
  // GPU 1's bus id is unknown, so GPU 0 no longer finds its NVLink peer.
  EXPECT_TRUE((*inv)[0].nvlink_peers.empty());

  devices = two_gpus_and_a_mig_device();
  // This time the device is known to be a MIG device but its parent handle cannot be obtained. The
  // kind stays Mig and only the parent field is empty, so readers must accept a MIG entry without
  // a parent.
  devices[2]["errors"] = {{"nvmlDeviceGetDeviceHandleFromMigDeviceHandle", 3}};
  fake.write_gpus(devices);
  inv = backend_on()->gpu_inventory();
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ((*inv)[2].gpu_uuid_kind, GpuUuidKind::Mig);
  EXPECT_FALSE((*inv)[2].parent_gpu_uuid);
}

TEST_F(NvmlBackendTest, NvlinkPeersAreDistinctSortedAndStopAtAnUnknownState) {
  auto gpu = [](unsigned i, std::vector<JsonV> links) {
    JsonV g = fake_gpu_json(i);
    g["nvlinks"] = links;
    return g;
  };
  auto to = [](unsigned i) { return JsonV{{"state", 1}, {"remote_pci_bus_id", "00000000:1" + std::to_string(i) + ":00.0"}}; };
  // Fully linked, several links per peer, listed in descending order.
  fake.write_gpus({gpu(0, {to(2), to(1), to(2), to(1)}), gpu(1, {to(2), to(0), to(2), to(0)}),
                   gpu(2, {to(1), to(0), to(1), to(0)}),
                   // a link to itself, an unknown bus id, an inactive link, a link whose remote
                   // cannot be read, then an unknown state that ends the walk before GPU 2
                   gpu(3, {to(3), {{"state", 1}, {"remote_pci_bus_id", "0000:ff:00.0"}}, {{"state", 0}, {"remote_pci_bus_id", "00000000:10:00.0"}},
                           {{"state", 1}}, to(1), {{"state", 2}}, to(2)})});
  auto inv = backend_on()->gpu_inventory();
  ASSERT_TRUE(inv) << inv.error();
  EXPECT_EQ((*inv)[0].nvlink_peers, (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ((*inv)[1].nvlink_peers, (std::vector<std::uint32_t>{0, 2}));
  EXPECT_EQ((*inv)[2].nvlink_peers, (std::vector<std::uint32_t>{0, 1}));
  // Of the seven links only to(1) counts. GPU 2 is left out although its link is active, because
  // it stands after the unknown state that ends the walk.
  EXPECT_EQ((*inv)[3].nvlink_peers, (std::vector<std::uint32_t>{1}));
  // Details take their peers from the same rules, so the duplicates of GPU 1 collapse to 0 and 2
  // here as well.
  auto details = backend_on()->gpu_details();
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ((*details)[1].interconnect_peers, (std::vector<std::uint32_t>{0, 2}));
}

TEST_F(NvmlBackendTest, StatsConvertUnitsAndFallBack) {
  JsonV g0 = fake_gpu_json(0);
  JsonV g1 = fake_gpu_json(1);
  // Each size lies just short of, or just above, a whole MiB to expose the rounding: 2 MiB less
  // one byte must become 1, and 10 MiB plus 5 bytes must become 10.
  g1["memory"] = {{"total", 24 * kGiB + kMiB - 1}, {"used", 2 * kMiB - 1}, {"free", 10 * kMiB + 5}};
  g1["power_usage_mw"] = 1;
  g1["power_limit_mw"] = 650001;
  // The bytes ff 4e 56 are not valid UTF-8, and such a name could not be written as JSON. The
  // general name takes its place.
  g1["name"] = {{"hex", "ff4e56"}};  // not UTF-8
  // With the enforced limit unreadable, the management limit of 650001 mW is used instead, and the
  // unreadable clock simply leaves its field empty.
  g1["errors"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetClockInfo", 3}};
  fake.write_gpus({g0, g1});
  auto stats = backend_on()->gpu_stats();
  ASSERT_TRUE(stats) << stats.error();
  ASSERT_EQ(stats->size(), 2u);
  // The free figure is the library's own and not a subtraction: 81920 less 2048 would be 79872,
  // yet 79360 is expected. The power draw keeps its three decimals here, unlike in the details
  // record.
  EXPECT_EQ(gpu_stats_to_json((*stats)[0]).dump(),
            R"({"index":0,"name":"NVIDIA H100 80GB HBM3","vram_total":81920,"vram_used":2048,"ours":false,)"
            R"("vram_free":79360,"utilization":37.0,"utilization_memory":12.0,"temperature":45.0,)"
            R"("power_draw":123.456,"power_limit":700.0,"clock_sm_mhz":1980})");
  const auto& s1 = (*stats)[1];
  EXPECT_EQ(s1.vram_total, 24576u);  // rounded down
  EXPECT_EQ(s1.vram_used, 1u);
  EXPECT_EQ(s1.vram_free, 10u);
  EXPECT_EQ(s1.power_draw, 0.001);
  EXPECT_EQ(s1.power_limit, 650.001);  // the management limit, not rounded
  EXPECT_FALSE(s1.clock_sm_mhz);
  EXPECT_EQ(s1.name, "NVIDIA GPU");
}

TEST_F(NvmlBackendTest, MemoryComesFromTheSecondHandleFirstThenTheMainLibrary) {
  fake.write_gpus({fake_gpu_json(0)});
  // An older main library without the version-2 memory query: the second handle answers.
  auto stats = backend_on("partial", {fake_nvml_library("lib")})->gpu_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)[0].vram_total, 81920u);
  // Without a second handle the memory query fails, and with it the whole snapshot.
  stats = backend_on("partial", {"/nonexistent/libnvidia-ml.so"})->gpu_stats();
  ASSERT_FALSE(stats);
  EXPECT_TRUE(stats.error().starts_with("function symbol failed to load: ")) << stats.error();
  EXPECT_NE(stats.error().find("nvmlDeviceGetMemoryInfo_v2"), std::string::npos);
  // The first candidate that opens is the only one tried: an older library there means
  // the main library answers.
  stats = backend_on("lib", {fake_nvml_library("partial"), fake_nvml_library("lib")})->gpu_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)[0].vram_total, 81920u);
}

TEST_F(NvmlBackendTest, AMissingFunctionFailsOnlyTheOperationsThatNeedIt) {
  JsonV g = fake_gpu_json(0);
  g["retired_pages"] = {{"single_bit", 2}, {"double_bit", 1}, {"pending", 1}};
  g["field_values"] = {{"82", {{"type", 1}, {"value", 71}}}};
  fake.write_gpus({g});
  auto b = backend_on("partial", {fake_nvml_library("lib")});
  // Functions absent from a library do not spoil its initialisation. Each is reported by the
  // operation that needs it, which the rest of this test goes through one by one.
  ASSERT_FALSE(b->init_error());

  auto procs = b->compute_processes("GPU-fake-0");
  ASSERT_FALSE(procs);
  EXPECT_TRUE(procs.error().starts_with("function symbol failed to load: ")) << procs.error();
  EXPECT_NE(procs.error().find("nvmlDeviceGetComputeRunningProcesses_v3"), std::string::npos);

  auto lock = b->lock_gpu_clocks(0, 1200, 1200);
  ASSERT_FALSE(lock);
  EXPECT_NE(lock.error().find("nvmlDeviceSetGpuLockedClocks"), std::string::npos);
  // Had the failed call been stored, the facts would now claim a lock of 1200 MHz that the card
  // never received.
  EXPECT_FALSE(b->clock_power_facts(0)->sm_clock_locked_mhz);  // a failed lock is not remembered

  std::vector<std::uint32_t> idx{0};
  auto health = b->health_samples(idx);
  ASSERT_TRUE(health) << health.error();
  // The count of single-bit pages is empty although the state holds 2, while the pending flag has
  // its own function and is still read.
  EXPECT_FALSE((*health)[0].retired_pages_single_bit);  // needs both retired-page functions
  EXPECT_EQ((*health)[0].retired_pages_pending, true);

  auto thermal = b->thermal_sample("GPU-fake-0");
  ASSERT_TRUE(thermal) << thermal.error();
  // The state does offer a memory temperature of 71, but this build cannot query field values. The
  // sample therefore succeeds without it.
  EXPECT_FALSE(thermal->memory_temperature_c);
  EXPECT_EQ(thermal->gpu_temperature_c, 45.0);

  // These work on the reduced build because the memory query goes to the second library, and the
  // power limit functions are present.
  EXPECT_TRUE(b->gpu_stats());
  EXPECT_TRUE(b->gpu_inventory());
  EXPECT_TRUE(b->gpu_details());
  EXPECT_TRUE(b->set_power_limit(0, 700));
}

TEST_F(NvmlBackendTest, ThrottleSamplesFollowTheGivenIndices) {
  JsonV g0 = fake_gpu_json(0);
  g0["throttle_reasons"] = 0x104;
  JsonV g1 = fake_gpu_json(1);
  g1["throttle_reasons"] = 0x18;
  g1["clocks"] = {{"sm", 1200}};
  JsonV g2 = fake_gpu_json(2);
  g2["errors"] = {{"nvmlDeviceGetCurrentClocksThrottleReasons", 15}, {"nvmlDeviceGetClockInfo", 15}};
  g2["throttle_reasons"] = 0x4;
  fake.write_gpus({g0, g1, g2});
  auto b = backend_on();
  // Index 1 is given twice and out of order. The result has one sample per given index in the same
  // order, duplicates included, so callers can pair the two lists by position.
  std::vector<std::uint32_t> idx{1, 1, 0, 2};
  auto samples = b->throttle_samples(idx);
  ASSERT_TRUE(samples) << samples.error();
  ASSERT_EQ(samples->size(), 4u);
  EXPECT_EQ((*samples)[0].gpu_index, 1u);
  EXPECT_EQ((*samples)[1].gpu_index, 1u);
  EXPECT_EQ((*samples)[2].gpu_index, 0u);
  EXPECT_EQ((*samples)[0].reasons, (std::vector<std::string>{"sync_boost", "hw_slowdown"}));
  EXPECT_EQ((*samples)[0].sm_clock_mhz, 1200u);
  EXPECT_EQ((*samples)[2].reasons, (std::vector<std::string>{"sw_power_cap", "display_clock_setting"}));
  // For GPU 2 both queries fail. The sample is still delivered, with no reasons and no clock, so
  // an empty list does not prove that the card runs unthrottled.
  EXPECT_TRUE((*samples)[3].reasons.empty());  // unreadable mask counts as nothing set
  EXPECT_FALSE((*samples)[3].sm_clock_mhz);
  // All samples of one call carry one timestamp, which lets a reader group them.
  for (const auto& s : *samples) EXPECT_EQ(s.sampled_at, (*samples)[0].sampled_at);
  // The bound shows the unit: present-day time in milliseconds is above 1.6 * 10^12, whereas the
  // same time in seconds would be near 1.7 * 10^9.
  EXPECT_GT((*samples)[0].sampled_at, 1'600'000'000'000ull);

  std::vector<std::uint32_t> missing{0, 7};
  // An index without a GPU fails the whole call, and the valid sample for index 0 is not returned
  // either.
  EXPECT_EQ(b->throttle_samples(missing).error(), "a supplied argument was invalid");
}

TEST_F(NvmlBackendTest, HealthSamplesReadEccRetiredPagesAndReplays) {
  JsonV g0 = fake_gpu_json(0);
  g0["ecc"] = {{"corrected_aggregate", 12}, {"uncorrected_aggregate", 1}};
  g0["retired_pages"] = {{"single_bit", 3}, {"double_bit", 1}, {"pending", 1}};
  g0["pcie_replay_counter"] = 9;
  JsonV g1 = fake_gpu_json(1);  // nothing retired: no second query
  // The injected error would spoil the row if the second query were made. With nothing retired the
  // count is already known to be 0, so the expected zeros show that the query was skipped.
  g1["errors"] = {{"nvmlDeviceGetRetiredPages_v2", 999}};
  JsonV g2 = fake_gpu_json(2);
  g2.erase("ecc");
  g2.erase("pcie_replay_counter");
  // A pending value other than 0 or 1 is reported as null instead of being read as true. With 2
  // single-bit pages the second query is needed and fails, so that count becomes null, while the
  // double-bit count of 0 stands.
  g2["retired_pages"] = {{"single_bit", 2}, {"double_bit", 0}, {"pending", 7}};
  g2["errors"] = {{"nvmlDeviceGetRetiredPages_v2", 999}};
  JsonV g3 = fake_gpu_json(3);
  g3["errors"] = {{"nvmlDeviceGetRetiredPages", 3}, {"nvmlDeviceGetRetiredPagesPendingStatus", 3}};
  fake.write_gpus({g0, g1, g2, g3});
  std::vector<std::uint32_t> idx{0, 1, 2, 3};
  auto health = backend_on()->health_samples(idx);
  ASSERT_TRUE(health) << health.error();
  auto row = [&](std::size_t i) {
    auto j = gpu_health_sample_to_json((*health)[i]);
    // The sampling time changes from run to run, so it is removed before the texts are compared.
    j.erase("sampledAt");
    return j.dump();
  };
  EXPECT_EQ(row(0),
            R"({"gpuIndex":0,"eccCorrectedAggregate":12,"eccUncorrectedAggregate":1,"retiredPagesSingleBit":3,)"
            R"("retiredPagesDoubleBit":1,"retiredPagesPending":true,"pcieReplayCounter":9})");
  EXPECT_EQ(row(1),
            R"({"gpuIndex":1,"eccCorrectedAggregate":0,"eccUncorrectedAggregate":0,"retiredPagesSingleBit":0,)"
            R"("retiredPagesDoubleBit":0,"retiredPagesPending":false,"pcieReplayCounter":0})");
  EXPECT_EQ(row(2),
            R"({"gpuIndex":2,"eccCorrectedAggregate":null,"eccUncorrectedAggregate":null,"retiredPagesSingleBit":null,)"
            R"("retiredPagesDoubleBit":0,"retiredPagesPending":null,"pcieReplayCounter":null})");
  // Each health figure fails on its own: the retired page values are null while the ECC and replay
  // counters next to them still read 0.
  EXPECT_EQ(row(3),
            R"({"gpuIndex":3,"eccCorrectedAggregate":0,"eccUncorrectedAggregate":0,"retiredPagesSingleBit":null,)"
            R"("retiredPagesDoubleBit":null,"retiredPagesPending":null,"pcieReplayCounter":0})");
}

// The first call learns how much room is needed and the second fetches the list. A GPU without
// processes ends after the first step with an empty list and no error.
TEST_F(NvmlBackendTest, ComputeProcessesUseTheTwoStepQuery) {
  JsonV busy = fake_gpu_json(0);
  busy["processes"] = {4242, {{"pid", 77}, {"used_memory", 1024}}, 9};
  JsonV idle = fake_gpu_json(1);
  JsonV short_reply = fake_gpu_json(2);  // says "too small" yet needs nothing
  // The suffix #1 limits the injected code to the first call, so the answer to the second one is
  // left untouched.
  short_reply["errors"] = {{"nvmlDeviceGetComputeRunningProcesses_v3#1", 7}};
  fake.write_gpus({busy, idle, short_reply});
  auto b = backend_on();
  // The process ids keep the order of the library and are not sorted.
  EXPECT_EQ(*b->compute_processes("GPU-fake-0"), (std::vector<std::uint32_t>{4242, 77, 9}));
  EXPECT_TRUE(b->compute_processes("GPU-fake-1")->empty());
  EXPECT_TRUE(b->compute_processes("GPU-fake-2")->empty());
  EXPECT_EQ(b->compute_processes("GPU-nope").error(), "a query to find an object was unsuccessful");
  // The length of 12 is given explicitly, because a view built from the literal alone would end at
  // the zero byte. Without the check the library would see just "GPU-fake-0" and answer for a GPU
  // that was not asked for.
  EXPECT_EQ(b->compute_processes(std::string_view("GPU-fake-0\0x", 12)).error(), "nul byte inside string");
}

TEST_F(NvmlBackendTest, ThermalSampleReadsMemoryTemperatureByValueType) {
  struct Row {
    JsonV field;
    std::optional<double> expected;
  };
  // The number in "type" decides which member of the value union is read. Type 0 keeps the
  // fraction of 71.5, and type 4 is signed, so -5 arrives as a negative number and is rejected
  // instead of turning into a huge one.
  const std::vector<Row> rows = {
      {{{"type", 0}, {"value", 71.5}}, 71.5},
      {{{"type", 1}, {"value", 71}}, 71.0},
      {{{"type", 2}, {"value", 72}}, 72.0},
      {{{"type", 3}, {"value", 73}}, 73.0},
      {{{"type", 4}, {"value", 74}}, 74.0},
      {{{"type", 4}, {"value", -5}}, std::nullopt},  // only readings above 0 count
      {{{"type", 1}, {"value", 0}}, std::nullopt},
      {{{"type", 5}, {"value", 70}}, std::nullopt},  // a value type we do not know
      {{{"type", 1}, {"value", 70}, {"return", 3}}, std::nullopt},
      {nullptr, std::nullopt},  // field not offered
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.field.dump());
    JsonV g = fake_gpu_json(0);
    g["throttle_reasons"] = 0x44;
    g["power_usage_mw"] = 301250;
    // The temperature is read from field 82. A null row leaves the key out, which stands for a
    // card that does not offer the field.
    if (!r.field.is_null()) g["field_values"] = {{"82", r.field}};
    fake.write_gpus({g});
    auto t = backend_on()->thermal_sample("GPU-fake-0");
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->memory_temperature_c, r.expected);
    EXPECT_EQ(t->gpu_temperature_c, 45.0);
    // Milliwatts become watts without rounding: 301250 gives 301.25.
    EXPECT_EQ(t->power_w, 301.25);
    EXPECT_EQ(t->throttle_bits, 0x44u);
  }
  JsonV g = fake_gpu_json(0);
  g["field_values"] = {{"82", {{"type", 1}, {"value", 70}}}};
  // Now the whole field query fails, not just one field in its answer. The sample must still
  // succeed, and the unreadable throttle mask counts as 0 despite the 0x44 in the state.
  g["errors"] = {{"nvmlDeviceGetFieldValues", 3}, {"nvmlDeviceGetCurrentClocksThrottleReasons", 3}};
  g["throttle_reasons"] = 0x44;
  fake.write_gpus({g});
  auto t = backend_on()->thermal_sample("GPU-fake-0");
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->memory_temperature_c);
  EXPECT_EQ(t->throttle_bits, 0u);
}

TEST_F(NvmlBackendTest, DetailsRoundPowerAndWritePcieAsText) {
  JsonV g0 = fake_gpu_json(0);
  // The details report the current graphics clock of 1980 and not this applications clock, which
  // only matters for the clock and power facts.
  g0["applications_clocks"] = {{"graphics", 1755}};
  g0["pcie"] = {{"gen", 4}, {"gen_max", 5}, {"width", 16}, {"width_max", 16}};
  // These bounds sit on either side of a rounding step: 199.949 W becomes 199.9 and 700.05 W
  // becomes 700.1.
  g0["power_limit_constraints_mw"] = {199949, 700050};
  // The total is 81320 MiB, about 79.4 GiB. The nominal size still comes out as 80, which hides
  // the part of the memory that the card does not report.
  JsonV g1 = {{"uuid", "GPU-bare"}, {"memory", {{"total", 81920 * kMiB - 600 * kMiB}, {"used", 0}}}};
  fake.write_gpus({g0, g1});
  auto details = backend_on()->gpu_details();
  ASSERT_TRUE(details) << details.error();
  EXPECT_EQ(gpu_details_to_json((*details)[0]).dump(),
            R"({"index":0,"name":"NVIDIA H100 80GB HBM3","pci_bus_id":"00000000:10:00.0","serial":"16509230",)"
            R"("vram_total":81920,"vram_used":2048,"vram_free":79360,"vram_physical_gb":80.0,"utilization":37,)"
            R"("temperature":45,"power_draw":123.5,"power_limit":700.0,"power_max_limit":700.1,)"
            R"("clock_graphics_mhz":1980,"clock_graphics_max_mhz":1980,"clock_memory_mhz":2619,)"
            R"("clock_memory_max_mhz":2619,"compute_capability":"9.0","pcie_gen":"4","pcie_gen_max":"5",)"
            R"("pcie_width":"16","pcie_width_max":"16","fan_speed":30,"power_min_limit":199.9,"interconnect_peers":[]})");
  // A GPU that answers nothing but its memory: every value takes its default.
  EXPECT_EQ(gpu_details_to_json((*details)[1]).dump(),
            R"({"index":1,"name":"NVIDIA GPU","pci_bus_id":"","serial":"","vram_total":81320,"vram_used":0,)"
            R"("vram_free":81320,"vram_physical_gb":80.0,"utilization":0,"temperature":0,"power_draw":0.0,)"
            R"("power_limit":0.0,"power_max_limit":0.0,"clock_graphics_mhz":0,"clock_graphics_max_mhz":0,)"
            R"("clock_memory_mhz":0,"clock_memory_max_mhz":0,"compute_capability":"","pcie_gen":"",)"
            R"("pcie_gen_max":"","pcie_width":"","pcie_width_max":"","fan_speed":null,"power_min_limit":0.0,)"
            R"("interconnect_peers":[]})");
}

TEST_F(NvmlBackendTest, PhysicalMemorySnapsToTheNearestNominalSize) {
  struct Row {
    unsigned long long total;
    double vram_gb;
    double physical;
  };
  // The size is snapped to the nearest entry of a table of nominal sizes, and a tie goes to the
  // smaller one. Values outside the table's range take its nearest end: half a GiB gives 2 and
  // 1000 GiB gives 256.
  const std::vector<Row> rows = {
      {80 * kGiB, 80.0, 80},
      {81920 * kMiB - 600 * kMiB, 79.4, 80},
      {7 * kGiB, 7.0, 6},  // exactly between 6 and 8: the smaller
      {kGiB / 2, 0.5, 2},
      {47 * kGiB + 600 * kMiB, 47.6, 48},
      {1000 * kGiB, 1000.0, 256},
      {10 * kGiB + kGiB / 2, 10.5, 10},  // between 10 and 11: the smaller
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.total);
    JsonV g = fake_gpu_json(0);
    g["memory"] = {{"total", r.total}, {"used", 0}};
    fake.write_gpus({g});
    auto b = backend_on();
    EXPECT_EQ(b->gpu_details()->at(0).vram_physical_gb, r.physical);
    // The inventory keeps the measured size, rounded to one decimal, next to the snapped value in
    // the details. For 47 GiB and 600 MiB these are 47.6 and 48.
    EXPECT_EQ(b->gpu_inventory()->at(0).vram_gb, r.vram_gb);
  }
}

TEST_F(NvmlBackendTest, ClockPowerFactsRememberOnlyFixedClockLocks) {
  JsonV g = fake_gpu_json(2);
  // Only the memory clock is given, so the graphics value falls back to whatever lock the backend
  // remembers, which at first is none.
  g["applications_clocks"] = {{"memory", 2619}};  // graphics applications clock unreadable
  // The value of 649.95 W is expected as 650.0, so the facts round to one decimal as well.
  g["enforced_power_limit_mw"] = 649950;
  JsonV linked = fake_gpu_json(1);
  linked["applications_clocks"] = {{"graphics", 1755}};
  // The link leads to GPU 2, which makes nvlink_present true for GPU 1. GPU 2 lists no link of its
  // own and reports false.
  linked["nvlinks"] = JsonV::array({{{"state", 1}, {"remote_pci_bus_id", "00000000:12:00.0"}}});
  fake.write_gpus({fake_gpu_json(0), linked, g});
  auto b = backend_on();

  auto facts = b->clock_power_facts(2);
  ASSERT_TRUE(facts);
  EXPECT_EQ(gpu_clock_power_facts_to_json(*facts).dump(),
            R"({"driverVersion":"550.54.15","powerLimitW":650.0,"powerMaxLimitW":700.0,"smClockLockedMhz":null,)"
            R"("smClockMaxMhz":1980,"memClockLockedMhz":2619,"nvlinkPresent":false})");
  ASSERT_TRUE(b->lock_gpu_clocks(2, 1200, 1200));
  // The library offers no reading for this lock here, so the value comes from what lock_gpu_clocks
  // stored after its successful call.
  EXPECT_EQ(b->clock_power_facts(2)->sm_clock_locked_mhz, 1200u);
  ASSERT_TRUE(b->reset_gpu_clocks(2));
  EXPECT_FALSE(b->clock_power_facts(2)->sm_clock_locked_mhz);
  // Only equal, non-zero bounds count as a fixed clock. The range 900 to 1500 and the pair 0, 0
  // are both accepted as writes but leave nothing to report.
  ASSERT_TRUE(b->lock_gpu_clocks(2, 900, 1500));  // a range is no fixed clock
  EXPECT_FALSE(b->clock_power_facts(2)->sm_clock_locked_mhz);
  ASSERT_TRUE(b->lock_gpu_clocks(2, 0, 0));
  EXPECT_FALSE(b->clock_power_facts(2)->sm_clock_locked_mhz);

  // The applications clock wins over a remembered lock.
  ASSERT_TRUE(b->lock_gpu_clocks(1, 1200, 1200));
  facts = b->clock_power_facts(1);
  // GPU 1 has an applications clock of 1755, so that figure is reported although the lock asked
  // for 1200.
  EXPECT_EQ(facts->sm_clock_locked_mhz, 1755u);
  EXPECT_TRUE(facts->nvlink_present);

  EXPECT_FALSE(b->clock_power_facts(3));
  // Locks live in the backend's memory only: a new process knows none of them.
  ASSERT_TRUE(b->lock_gpu_clocks(2, 1200, 1200));
  EXPECT_FALSE(backend_on()->clock_power_facts(2)->sm_clock_locked_mhz);
}

TEST_F(NvmlBackendTest, PcieLinkNeedsBothValues) {
  JsonV g1 = fake_gpu_json(1);
  // The width is left out, and a link with just a generation is reported as no link at all. The
  // same empty result stands for index 2, which has no GPU.
  g1["pcie"] = {{"gen", 4}};
  fake.write_gpus({fake_gpu_json(0), g1});
  auto b = backend_on();
  EXPECT_EQ(b->pcie_link(0), (PcieLink{5, 16}));
  EXPECT_FALSE(b->pcie_link(1));
  EXPECT_FALSE(b->pcie_link(2));
}

TEST_F(NvmlBackendTest, PowerLimitIsReadBackAndCheckedWithinThreeWatts) {
  // The write itself succeeds in every row. What differs is the limit read back afterwards, which
  // the cap can hold below the requested value.
  struct Row {
    std::optional<unsigned> cap_mw;  // what the card enforces at most
    std::uint32_t watts;
    std::optional<std::string> error;
  };
  // The value read back is rounded to whole watts for the message. Against a request of 300 W, 298
  // W passes and 297 W is refused, and against 305 W the same border lies between 303 W and 302 W.
  const std::vector<Row> rows = {
      {std::nullopt, 300, std::nullopt},
      {298500, 300, std::nullopt},  // 298.5 rounds to 299
      {297500, 300, std::nullopt},  // 298 W: within 3 W
      {297400, 300, "write accepted but the card enforces 297 W, not 300 W"},
      {250000, 300, "write accepted but the card enforces 250 W, not 300 W"},
      {302600, 305, std::nullopt},
      {302400, 305, "write accepted but the card enforces 302 W, not 305 W"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.watts);
    JsonV g = fake_gpu_json(0);
    g["power_limit_constraints_mw"] = {100000, 700000};
    if (r.cap_mw) g["enforced_power_cap_mw"] = *r.cap_mw;
    fake.write_gpus({g});
    auto res = backend_on()->set_power_limit(0, r.watts);
    if (r.error) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error(), *r.error);
    } else {
      EXPECT_TRUE(res) << res.error();
    }
  }

  JsonV g = fake_gpu_json(0);
  g.erase("power_limit_constraints_mw");
  // Reading back tries the enforced limit first and then the management limit. With both failing,
  // the error text is that of the second, the lost device.
  g["errors"] = {{"nvmlDeviceGetEnforcedPowerLimit", 3}, {"nvmlDeviceGetPowerManagementLimit", 15}};
  fake.write_gpus({g});
  auto b = backend_on();
  // This many watts times 1000 is 5 * 10^9 mW, above the largest 32-bit value of 4294967295.
  // Wrapping would have sent 705032704 mW, a plausible looking but unrelated limit.
  EXPECT_EQ(b->set_power_limit(0, 5'000'000).error(),
            "write accepted but the limit could not be read back: "
            "device fell off the bus or has otherwise become inacessible");
  auto writes = fake.writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.back()["args"]["milliwatts"], 4294967295u);  // saturated, not wrapped
}

TEST_F(NvmlBackendTest, WritesReachTheLibraryAsAsked) {
  fake.write_gpus({fake_gpu_json(0), fake_gpu_json(1)});
  auto b = backend_on();
  ASSERT_TRUE(b->set_persistence_mode(1, true));
  ASSERT_TRUE(b->set_persistence_mode(0, false));
  ASSERT_TRUE(b->lock_gpu_clocks(1, 1200, 1400));
  ASSERT_TRUE(b->reset_gpu_clocks(1));
  ASSERT_TRUE(b->set_power_limit(0, 450));
  // Reversed bounds are passed on and it is the library that refuses them, so this call appears in
  // the log with result 2.
  EXPECT_EQ(b->lock_gpu_clocks(1, 1500, 1200).error(), "a supplied argument was invalid");
  EXPECT_EQ(b->set_power_limit(5, 450).error(), "a supplied argument was invalid");  // no GPU 5: nothing sent

  auto writes = fake.writes();
  std::vector<std::string> lines;
  // Plain nlohmann::json sorts its keys, so each dumped line has a stable order that can be
  // compared as text.
  for (const auto& w : writes) lines.push_back(w.dump());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"args":{"mode":1},"fn":"nvmlDeviceSetPersistenceMode","index":1,"result":0,"uuid":"GPU-fake-1"})",
                       R"({"args":{"mode":0},"fn":"nvmlDeviceSetPersistenceMode","index":0,"result":0,"uuid":"GPU-fake-0"})",
                       R"({"args":{"max_mhz":1400,"min_mhz":1200},"fn":"nvmlDeviceSetGpuLockedClocks","index":1,"result":0,"uuid":"GPU-fake-1"})",
                       R"({"args":{},"fn":"nvmlDeviceResetGpuLockedClocks","index":1,"result":0,"uuid":"GPU-fake-1"})",
                       R"({"args":{"milliwatts":450000},"fn":"nvmlDeviceSetPowerManagementLimit","index":0,"result":0,"uuid":"GPU-fake-0"})",
                       R"({"args":{"max_mhz":1200,"min_mhz":1500},"fn":"nvmlDeviceSetGpuLockedClocks","index":1,"result":2,"uuid":"GPU-fake-1"})",
                   }));
  // The new limit is what the card now reports.
  EXPECT_EQ(b->gpu_stats()->at(0).power_limit, 450.0);
}

TEST_F(NvmlBackendTest, ConcurrentCallersShareOneBackend) {
  fake.write_gpus({fake_gpu_json(0), fake_gpu_json(1)});
  auto b = backend_on();
  std::vector<std::thread> threads;
  // Worker threads only count failures, and the single expectation is checked on the main thread
  // after the joins.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        if (!b->gpu_stats() || !b->gpu_inventory()) ++failures;
        // Four threads share each GPU and use different clocks, so the table of remembered locks
        // is written and read at the same time. The value that wins is not predictable, and
        // therefore the facts read next are not compared.
        if (!b->lock_gpu_clocks(t % 2, 1000 + t, 1000 + t)) ++failures;
        (void)b->clock_power_facts(t % 2);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Runs one disabled test of this binary in a child process with extra settings.
test::ProcessResult run_child_test(const std::string& name, std::map<std::string, std::string> env,
                                   std::vector<std::string> prefix = {}) {
  // The prefix comes first, so a tool such as setpriv can start the test binary under other
  // credentials.
  std::vector<std::string> args = std::move(prefix);
  // The link is resolved here in the parent. Passed on unresolved, /proc/self/exe would name
  // whichever program the child process is running when it opens the path, for example setpriv.
  args.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  // The child bodies are marked DISABLED so that a normal run skips them, and without this flag
  // the filter alone would run nothing.
  args.push_back("--gtest_also_run_disabled_tests");
  args.push_back("--gtest_filter=NvmlBackendChild.DISABLED_" + name);
  test::ProcessOptions opts;
  opts.env = std::move(env);
  opts.own_netns = false;
  opts.timeout_seconds = 60;
  return test::run_process(args, opts);
}

TEST(NvmlBackendSearchPath, TheDefaultBackendFindsTheLibraryOnTheLoaderPath) {
  FakeNvml fake;
  fake.write_gpus(two_gpus_and_a_mig_device());
  auto env = fake.env();
  // The dynamic loader takes this variable from the environment at program start, so setting it in
  // the running test would come too late. That is the reason for a child process.
  env["LD_LIBRARY_PATH"] = fake_nvml_dir("lib");
  auto r = run_child_test("DefaultBackendOnSearchPath", env);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The exit code is not enough, because a filter that matches no test also ends with 0. The
  // summary line proves that one test really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(NvmlBackendSearchPath, WritesAreRefusedForAnOrdinaryUser) {
  // Changing to user 65534 needs root, so the test stops early with a clear message when it is
  // started by someone else.
  ASSERT_EQ(geteuid(), 0u) << "this test switches to an ordinary user and needs root to do so";
  FakeNvml fake;
  fake.write_gpus({fake_gpu_json(0)});
  // The child runs as nobody: it must read the state and append to the log.
  ::chmod(fake.dir().c_str(), 0755);
  { std::ofstream(fake.write_log_path()).flush(); }
  ::chmod(fake.write_log_path().c_str(), 0666);
  auto env = fake.env();
  env["LD_LIBRARY_PATH"] = fake_nvml_dir("lib");
  auto r = run_child_test("WritesAsOrdinaryUser", env,
                          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  auto writes = fake.writes();
  // Exactly one write arrives, and it carries result 4. The backend passes the request on and the
  // library refuses it, so checking the blocker beforehand is left to the caller.
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]["fn"], "nvmlDeviceSetPowerManagementLimit");
  EXPECT_EQ(writes[0]["result"], 4);
}

// Bodies of the child processes above; disabled so that they run only there.
TEST(NvmlBackendChild, DISABLED_DefaultBackendOnSearchPath) {
  // No paths are given, so the library has to be found by name through the search path set by the
  // parent.
  auto b = create_nvml_gpu_backend();
  auto inv = b->gpu_inventory();
  ASSERT_TRUE(inv) << inv.error();
  ASSERT_EQ(inv->size(), 3u);
  // The third device is the MIG entry written by the parent process, so a resolved parent UUID
  // shows that the child reads the same state.
  EXPECT_EQ((*inv)[2].parent_gpu_uuid, "GPU-fake-0");
  auto stats = b->gpu_stats();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ(stats->at(0).vram_total, 81920u);
}

TEST(NvmlBackendChild, DISABLED_WritesAsOrdinaryUser) {
  // Confirms that the change of user took effect, since the refusals checked below would mean
  // nothing for a root process.
  EXPECT_FALSE(running_as_root());
  auto b = create_nvml_gpu_backend();
  EXPECT_EQ(nvml_write_blocker(*b), "the worker is not running as root");
  // Reading stays possible for an ordinary user, and only the write that follows is refused.
  EXPECT_TRUE(b->gpu_stats());
  EXPECT_EQ(b->set_power_limit(0, 400).error(),
            "the current user does not have permission to perform this operation");
}

}  // namespace
