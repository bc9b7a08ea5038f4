/*
 * These tests check four things: how PCI bus ids become sysfs addresses, how AER counter files
 * become a per-GPU report and then a snapshot, how bandwidth requests choose GPUs and shape
 * replies, and how the module routes commands. The AER tests build a device tree in a temporary
 * directory, let a scripted backend list the GPUs, and pass the resulting report on to the
 * snapshot function. The bandwidth tests hand the handler a measure coroutine in place of real
 * hardware, so they can see which targets it receives and choose what it returns. Most JSON is
 * compared as dumped text, so key order is part of what is checked.
 */
#include "modules/pcie.hpp"

#include "support/modules/module_fixture.hpp"
#include "support/process/process.hpp"
#include "support/gpu/scripted_gpu_backend.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

using namespace gpuz;
using namespace gpuz::modules;
namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

// Sets only the index and bus id and leaves the other fields at their defaults. A null bus models
// a GPU whose address is unknown.
gpu::GpuInventoryEntry inv(std::uint32_t index, std::optional<std::string> bus) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.pci_bus_id = std::move(bus);
  return e;
}

// Accepted ids are trimmed, lowercased and given a four-digit domain: "3:01:00.0" becomes 0003, an
// empty domain becomes 0000, and 00000001 loses its leading zeros. Too few parts, non-hex digits,
// an inner space or a slash give no address. The slash matters because the address is used as a
// directory name below the sysfs root. A surplus ":1" passes this stage unchanged.
TEST(PcieSysfsAddress, ConvertsTheLibraryFormAndRefusesMalformedIds) {
  struct Row {
    std::optional<std::string> bus;
    std::optional<std::string> address;
  };
  const Row rows[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"},
      {"  0000:3b:00.0\n", "0000:3b:00.0"},
      {"3:01:00.0", "0003:01:00.0"},
      {":01:00.0", "0000:01:00.0"},
      {"00000001:AF:1F.7", "0001:af:1f.7"},
      {"0000:01:00.0:1", "0000:01:00.0:1"},
      {"0000:01", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"0000:zz:00.0", std::nullopt},
      {"0000:01:00.0/..", std::nullopt},
      {"0000:01:00 .0", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bus.value_or("<none>"));
    EXPECT_EQ(sysfs_pci_address_from_nvml(r.bus), r.address);
  }
}

// Gives each test its own directory tree. Device entries go under base_, which is what the reader
// is pointed at, while root_ also holds loose counter files and the targets of device links.
class AerTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    base_ = root_ + "/devices";
    fs::create_directories(base_);
  }
  // remove_all deletes a symlink itself without following it, and the link targets lie under root_
  // too, so one call clears both.
  void TearDown() override { fs::remove_all(root_); }
  // Creates the parent directories first, so tests can name nested paths directly. Binary mode
  // keeps bytes such as \r\n and \xff as written, and the temporary stream closes at the end of
  // its statement, before a parser opens the file.
  void file(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string root_, base_;
};

// A line counts when its second word is an unsigned 64-bit number; later words are ignored and
// other lines are skipped without failing the file. In "junk" only BadDLLP 4 and Timeout 5
// survive, giving 9, because 18446744073709551616 is one too large. An empty file is a valid
// reading of zero, while a missing or non-UTF-8 file is unavailable.
TEST_F(AerTree, CounterFilesParseLineByLine) {
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* json;
  };
  // The total adds up each parsed line, while details keep one value per name and drop those that
  // end at zero. In "repeated" the total is 0+1+5+3+0 = 9, although details show only B 5 and C 1,
  // because A was overwritten with 0. In "saturating" the sum stays at the 64-bit maximum and does
  // not wrap to 1.
  const Row rows[] = {
      {"missing", std::nullopt, R"({"available":false})"},
      {"zeros", "RxErr 0\nBadTLP 0\nTOTAL_ERR_COR 0\n", R"({"available":true,"total":0,"details":{}})"},
      // The kernel's summary line is summed like any other line.
      {"summary", "RxErr 2\nBadTLP 0\nBadDLLP 1\nTOTAL_ERR_COR 3\n",
       R"({"available":true,"total":6,"details":{"RxErr":2,"BadDLLP":1,"TOTAL_ERR_COR":3}})"},
      {"junk", "lonely\nRxErr x12\nBadTLP -1\nBadDLLP 4 extra words\r\n\n  Timeout   5  \nHuge 18446744073709551616\n",
       R"({"available":true,"total":9,"details":{"BadDLLP":4,"Timeout":5}})"},
      // A repeated name keeps its first place and its last value.
      {"repeated", "B 0\nC 1\nB 5\nA 3\nA 0\n", R"({"available":true,"total":9,"details":{"B":5,"C":1}})"},
      {"saturating", "A 18446744073709551615\nB 2\n",
       R"({"available":true,"total":18446744073709551615,"details":{"A":18446744073709551615,"B":2}})"},
      {"not-utf8", "RxErr 1\n\xff\xfe 2\n", R"({"available":false})"},
      {"empty", "", R"({"available":true,"total":0,"details":{}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = root_ + "/" + r.name;
    if (r.content) file(path, *r.content);
    // Passing the expected text through an ordered parse evens out spacing but keeps key order, so
    // the order of names within details is checked as well.
    EXPECT_EQ(aer_counter_json(parse_aer_counter_file(path)).dump(), OJson::parse(r.json).dump());
  }
}

// The shapes are: a device directory with three counters, an address without a directory, an
// address refused as invalid, and no usable address at all. Only the last has "available" false at
// GPU level.
TEST_F(AerTree, TheReportHasOneOfFourShapesPerGpu) {
  // GPU 0 reports a correctable total of 4, not 2, because RxErr 2 and the summary line's 2 are
  // both added.
  const std::string counters = "RxErr 2\nBadTLP 0\nTOTAL_ERR_COR 2\n";
  file(base_ + "/0000:3b:00.0/aer_dev_correctable", counters);
  file(base_ + "/0000:3b:00.0/aer_dev_nonfatal", "Undefined 0\nTOTAL_ERR_NONFATAL 0\n");
  // The fatal file is missing: that counter alone is unavailable.
  fs::create_directories(base_ + "/0000:5e:00.0");  // no AER files at all
  // sysfs device entries are links into the device tree.
  file(root_ + "/pci0000:80/0000:81:00.0/aer_dev_fatal", "TOTAL_ERR_FATAL 1\n");
  fs::create_directory_symlink(root_ + "/pci0000:80/0000:81:00.0", base_ + "/0000:81:00.0");
  // Existence means a directory: GPU 6 has this path and is still reported as not existing.
  file(base_ + "/0000:99:00.0", "a regular file is not a device directory");

  test::ScriptedGpuBackend b;
  // GPUs 7 and 8 fail at different stages. The overlong id of GPU 7 converts and is then rejected,
  // so its entry keeps the bdf and an error. The non-hex id of GPU 8 does not convert, so its
  // entry looks like that of GPU 1, which has no id.
  b.inventory = std::vector<gpu::GpuInventoryEntry>{
      inv(0, "00000000:3B:00.0"), inv(1, std::nullopt),     inv(2, "0000:01"),
      inv(3, "3:01:00.0"),        inv(4, "0000:5E:00.0"),   inv(5, "00000000:81:00.0"),
      inv(6, "0000:99:00.0"),     inv(7, "0000:01:00.0:1:2:3"), inv(8, "0000:zz:00.0"),
  };
  const std::string na = R"({"available":false})";
  std::string expected = R"({"available":true,"gpus":[)"
                         R"({"bdf":"0000:3b:00.0","exists":true,)"
                         R"("correctable":{"available":true,"total":4,"details":{"RxErr":2,"TOTAL_ERR_COR":2}},)"
                         R"("nonfatal":{"available":true,"total":0,"details":{}},"fatal":)" + na +
                         R"(,"index":0,"available":true},)"
                         R"({"index":1,"available":false},)"
                         R"({"index":2,"available":false},)"
                         R"({"bdf":"0003:01:00.0","exists":false,"index":3,"available":true},)"
                         R"({"bdf":"0000:5e:00.0","exists":true,"correctable":)" + na + R"(,"nonfatal":)" + na +
                         R"(,"fatal":)" + na + R"(,"index":4,"available":true},)"
                         R"({"bdf":"0000:81:00.0","exists":true,"correctable":)" + na + R"(,"nonfatal":)" + na +
                         R"(,"fatal":{"available":true,"total":1,"details":{"TOTAL_ERR_FATAL":1}},"index":5,"available":true},)"
                         R"({"bdf":"0000:99:00.0","exists":false,"index":6,"available":true},)"
                         R"({"bdf":"0000:01:00.0:1:2:3","exists":false,"error":"invalid PCI address","index":7,"available":true},)"
                         R"({"index":8,"available":false}]})";
  Json report = read_aer_counters(b, base_);
  EXPECT_EQ(report.dump(), expected);

  // Snapshots sum the totals of existing devices, over every GPU or the listed ones.
  EXPECT_EQ(aer_snapshot_of_report(report, {}), (AerSnapshot{4, 0, 1}));
  // GPU 0 has a readable nonfatal file that sums to 0 and no fatal file, so the snapshot keeps 0
  // apart from "no reading".
  EXPECT_EQ(aer_snapshot_of_report(report, {0}), (AerSnapshot{4, 0, std::nullopt}));
  // Index 42 is not in the report and is ignored rather than making the snapshot fail.
  EXPECT_EQ(aer_snapshot_of_report(report, {5, 42}), (AerSnapshot{std::nullopt, std::nullopt, 1}));
  // GPU 4 exists, but none of its three counters could be read, so there is no snapshot at all
  // rather than one with three empty fields.
  EXPECT_EQ(aer_snapshot_of_report(report, {4}), std::nullopt);
  EXPECT_EQ(aer_snapshot_of_report(report, {3, 6, 7}), std::nullopt);

  // A failed inventory is reported as an empty GPU list with "available" still true, and the error
  // text does not reach the report.
  b.inventory = Err{std::string("NVML init failed: gone")};
  EXPECT_EQ(read_aer_counters(b, base_).dump(), R"({"available":true,"gpus":[]})");
  EXPECT_EQ(aer_snapshot_of_report(read_aer_counters(b, base_), {}), std::nullopt);
}

// The two correctable totals add to more than 64 bits hold. The sum stops at 18446744073709551615
// and is then cut to 4294967295; wrapping would give 6. The 100 of GPU 2 is left out because that
// device does not exist, and a total of -1 is no reading, so fatal stays empty.
TEST(PcieAerSnapshot, SumsSaturateThenClampTo32Bits) {
  Json report = Json::parse(R"({"available":true,"gpus":[
      {"bdf":"a","exists":true,"correctable":{"available":true,"total":18446744073709551615},"index":0},
      {"bdf":"b","exists":true,"correctable":{"available":true,"total":7},"nonfatal":{"available":true,"total":3},"index":1},
      {"bdf":"c","exists":false,"nonfatal":{"available":true,"total":100},"index":2},
      {"bdf":"d","exists":true,"fatal":{"available":true,"total":-1},"index":3}]})");
  EXPECT_EQ(aer_snapshot_of_report(report, {}), (AerSnapshot{4294967295u, 3, std::nullopt}));
  EXPECT_EQ(aer_snapshot_of_report(report, {1}), (AerSnapshot{7, 3, std::nullopt}));
}

// Fills the fields that matter for choosing targets and busy GPUs; vram_used is in MiB.
gpu::GpuDetails det(std::uint32_t index, std::uint64_t vram_used, std::string bus) {
  gpu::GpuDetails d;
  d.index = index;
  d.vram_used = vram_used;
  d.pci_bus_id = std::move(bus);
  return d;
}

TEST(PcieBandwidthSelection, RequestedIndicesPickTargetsAndBusyGpus) {
  // GPU 0 has 1024 MiB in use (not busy), GPU 1 1025 MiB (busy); GPU 3 idle.
  std::vector<gpu::GpuDetails> details = {det(0, 1024, "00000000:17:00.0"), det(1, 1025, "00000000:18:00.0"),
                                          det(3, 0, "")};
  using Targets = std::vector<gpu::BandwidthTarget>;
  // Targets follow the order of the request and keep repeats, while -1 and 99 match no GPU and are
  // dropped. An empty bus id does not exclude GPU 3.
  EXPECT_EQ(pcie_probe_select_gpus(details, {1, 1, -1, 3, 99}),
            (Targets{{1, "00000000:18:00.0"}, {1, "00000000:18:00.0"}, {3, ""}}));
  // Only requested GPUs can be busy, so GPU 1 is missing from the next result although its memory
  // use is the same.
  EXPECT_EQ(pcie_probe_busy_gpus(details, {0, 1, 3, -1}), (std::set<std::uint64_t>{1}));
  EXPECT_EQ(pcie_probe_busy_gpus(details, {0, 3}), (std::set<std::uint64_t>{}));

  struct Row {
    const char* payload;
    std::vector<std::uint64_t> measured;
    bool isolated;
  };
  // A gpuIds that is absent, empty, not an array, or made up of strings, a float or a number
  // beyond the signed 64-bit range counts as no request, so all GPUs are measured. [-1,99] is a
  // real request that matches nothing: it measures nothing and does not fall back to all.
  const Row rows[] = {
      {R"({})", {0, 1, 3}, false},
      {R"(null)", {0, 1, 3}, false},
      {R"({"gpuIds":[]})", {0, 1, 3}, false},
      {R"({"gpuIds":"0"})", {0, 1, 3}, false},
      {R"({"gpuIds":["0","1"]})", {0, 1, 3}, false},
      {R"({"gpuIds":[1.0]})", {0, 1, 3}, false},
      {R"({"gpuIds":[18446744073709551615]})", {0, 1, 3}, false},
      {R"({"gpuIds":[3,0,3]})", {3, 0, 3}, true},
      {R"({"gpuIds":[-1,99]})", {}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.payload);
    auto b = std::make_shared<test::ScriptedGpuBackend>();
    b->details = details;
    std::vector<std::uint64_t> seen;
    // Records each target it is given and answers with one result per target. The reference to
    // seen stays valid because block_on completes the reply within the same loop pass.
    BandwidthMeasure measure = [&seen](std::vector<gpu::BandwidthTarget> targets,
                                       gpu::SharedGpuBackend) -> awaitable<gpu::BandwidthOutcome> {
      std::vector<gpu::GpuBandwidthResult> out;
      for (const auto& t : targets) {
        seen.push_back(t.index);
        gpu::GpuBandwidthResult r;
        r.index = t.index;
        r.h2d_gbps = 25.1;
        r.d2h_gbps = 26.3;
        out.push_back(r);
      }
      co_return out;
    };
    gpu::AsyncGpuBackend gpu(b);
    Json payload = Json::parse(row.payload);
    Json reply = block_on(handle_pcie_bandwidth(gpu, payload, measure));
    EXPECT_EQ(seen, row.measured);
    EXPECT_EQ(reply["isolated"], row.isolated);
    EXPECT_EQ(reply["results"].size(), row.measured.size());
  }
}

TEST(PcieBandwidthReply, ResultsAndTopLevelErrorFollowTheMeasurement) {
  auto result = [](std::uint64_t index, std::optional<double> h2d, std::optional<double> d2h,
                   std::optional<std::string> error, std::optional<gpu::PcieLink> link) {
    gpu::GpuBandwidthResult r;
    r.index = index;
    r.h2d_gbps = h2d;
    r.d2h_gbps = d2h;
    r.error_text = std::move(error);
    r.link_under_load = link;
    return r;
  };
  using Results = std::vector<gpu::GpuBandwidthResult>;
  struct Row {
    const char* name;
    gpu::BandwidthOutcome outcome;
    const char* reply;
  };
  // One measured GPU is enough to leave out the top-level error. If none was measured, the first
  // error text in result order is lifted to the top, so GPU 1's message wins over the later one of
  // GPU 0; with no text to lift, a general message is used. A failed run empties the image and
  // leaves out "isolated".
  const Row rows[] = {
      {"one of two measured",
       Results{result(0, 24.6, 25.3, std::nullopt, gpu::PcieLink{5, 16}),
               result(1, std::nullopt, std::nullopt, "cuMemAllocHost failed (CUresult 2)", std::nullopt)},
       R"J({"image":"in-process (libcuda)","results":[)J"
       R"J({"gpu":0,"h2d_gbps":24.6,"d2h_gbps":25.3,"link_gen_under_load":5,"link_width_under_load":16},)J"
       R"J({"gpu":1,"under_load":true,"error":"cuMemAllocHost failed (CUresult 2)"}],"isolated":false})J"},
      {"none measured",
       Results{result(0, std::nullopt, std::nullopt, std::nullopt, std::nullopt),
               result(1, std::nullopt, std::nullopt, "no CUDA device matches PCI 00000000:18:00.0", gpu::PcieLink{4, 8}),
               result(0, std::nullopt, std::nullopt, "timed memcpy failed (CUresult 700)", std::nullopt)},
       R"J({"image":"in-process (libcuda)","results":[{"gpu":0},)J"
       R"J({"gpu":1,"link_gen_under_load":4,"link_width_under_load":8,"under_load":true,"error":"no CUDA device matches PCI 00000000:18:00.0"},)J"
       R"J({"gpu":0,"error":"timed memcpy failed (CUresult 700)"}],"isolated":false,)J"
       R"J("error":"no CUDA device matches PCI 00000000:18:00.0"})J"},
      {"nothing to measure", Results{},
       R"J({"image":"in-process (libcuda)","results":[],"isolated":false,"error":"no GPU produced a bandwidth measurement"})J"},
      {"whole run failed", Err{std::string("cuInit failed (CUresult 100)")},
       R"J({"image":"","results":[],"error":"cuInit failed (CUresult 100)"})J"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto b = std::make_shared<test::ScriptedGpuBackend>();
    // With 4096 MiB in use GPU 1 is busy, and with 10 MiB GPU 0 is not, which is why only GPU 1's
    // entries carry "under_load".
    b->details = std::vector<gpu::GpuDetails>{det(0, 10, "a"), det(1, 4096, "b")};
    gpu::BandwidthOutcome outcome = row.outcome;
    BandwidthMeasure measure = [outcome](std::vector<gpu::BandwidthTarget>,
                                         gpu::SharedGpuBackend) -> awaitable<gpu::BandwidthOutcome> {
      co_return outcome;
    };
    gpu::AsyncGpuBackend gpu(b);
    Json payload = Json::object();
    EXPECT_EQ(block_on(handle_pcie_bandwidth(gpu, payload, measure)).dump(), OJson::parse(row.reply).dump());
  }

  // Without GPU details no targets can be chosen, so the handler must answer with the prefixed
  // telemetry error and leave the measurement unstarted.
  auto b = std::make_shared<test::ScriptedGpuBackend>();
  b->details = Err{std::string("NVML init failed: Driver Not Loaded")};
  bool called = false;
  BandwidthMeasure measure = [&called](std::vector<gpu::BandwidthTarget>,
                                       gpu::SharedGpuBackend) -> awaitable<gpu::BandwidthOutcome> {
    called = true;
    co_return Results{};
  };
  gpu::AsyncGpuBackend gpu(b);
  Json payload = Json::object();
  EXPECT_EQ(block_on(handle_pcie_bandwidth(gpu, payload, measure)).dump(),
            R"({"image":"","results":[],"error":"GPU telemetry unavailable, cannot measure bandwidth: NVML init failed: Driver Not Loaded"})");
  EXPECT_FALSE(called);
}

TEST(PcieModule, StatusAndForeignCommands) {
  test::ContextFixture fx;
  // Works on a copy of the context, so the GPU backend can be replaced without touching the
  // fixture's own.
  ModuleContext ctx = *fx.ctx;
  ctx.gpu = std::make_shared<gpu::AsyncGpuBackend>(std::make_shared<test::ScriptedGpuBackend>());
  PcieModule m;
  ModuleStatus s = m.status(ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "aer read; bandwidth in-process (libcuda)");
  Json none;
  auto r = block_on(m.handle("cmd:host_browse", none, ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "capability unavailable: pcie owns no command cmd:host_browse");
  // Without GPUs the AER report is empty, whatever the payload.
  Json junk = {{"junk", 1}};
  auto aer = block_on(m.handle(kPcieAerCommand, junk, ctx));
  ASSERT_TRUE(aer);
  EXPECT_EQ(aer->dump(), R"({"available":true,"gpus":[]})");
}

}  // namespace
