#include "gpu/cuda_bw.hpp"

#include "gpu/nvml_backend.hpp"
#include "support/gpu/fake_cuda.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/gpu/scripted_gpu_backend.hpp"

#include <gtest/gtest.h>

#include <algorithm>

using namespace gpuz;
using namespace gpuz::gpu;
using CJson = nlohmann::json;

namespace {

using Targets = std::vector<BandwidthTarget>;

// Turns call records into text such as "cuMemFree_v2 1", so that one vector comparison checks
// order and device together. Each record needs a text "fn" and a numeric "device", which is why
// callers pass lists already filtered to calls that have both.
std::vector<std::string> fns(const std::vector<CJson>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c["fn"].get<std::string>() + " " + std::to_string(c["device"].get<int>()));
  return out;
}

int count_of(const std::vector<CJson>& calls, const std::string& fn) {
  int n = 0;
  for (const auto& c : calls) n += c["fn"] == fn;
  return n;
}

// Listed in the order of a successful run: the frees undo the allocations in reverse and the
// context release comes last. The list serves both as the expected sequence and as a filter, so
// copies and cuInit are deliberately not in it.
const std::vector<std::string> kLifecycle = {"cuDevicePrimaryCtxRetain", "cuCtxSetCurrent", "cuMemAlloc_v2",
                                              "cuMemAllocHost_v2",        "cuMemFreeHost",   "cuMemFree_v2",
                                              "cuDevicePrimaryCtxRelease_v2"};

TEST(CudaPciBusId, LibraryAndDriverFormsAgree) {
  struct Row {
    const char* in;
    const char* out;
  };
  // The common form is lower case with a four-digit domain: eight digits are cut to four, "3" is
  // padded to "0003", and surrounding blanks go. Text without the full domain form, such as
  // "3B:00", is only lower-cased.
  const Row rows[] = {
      {"00000000:3B:00.0", "0000:3b:00.0"}, {"0000:3b:00.0", "0000:3b:00.0"}, {" 0000:3B:00.0 ", "0000:3b:00.0"},
      {"3:01:00.0", "0003:01:00.0"},         {"0001:AF:00.1", "0001:af:00.1"}, {"3B:00", "3b:00"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(cuda_pci_bus_id(r.in), r.out) << r.in;
}

TEST(CudaBandwidthFigure, TwentyCopiesOverElapsedSeconds) {
  // The constant 5.36870912 used below is 20 copies of 268435456 bytes in units of 10^9 bytes. One
  // second therefore gives 5.37, reported as 5.4, and half a second gives 10.74, reported as 10.7.
  EXPECT_EQ(timed_copies_gbps(1.0), 5.4);
  EXPECT_EQ(timed_copies_gbps(0.5), 10.7);
  EXPECT_EQ(timed_copies_gbps(5.36870912 / 12.25), 12.3);  // a half rounds away from zero
  EXPECT_EQ(timed_copies_gbps(2.0), 2.7);
}

// Two GPUs whose driver ordinals run opposite to the library's indices, each copying
// at its configured rates; the link comes from the management library stand-in.
TEST(CudaBandwidth, MeasuresEachGpuAtItsConfiguredRates) {
  test::FakeNvml nvml;
  auto g0 = test::fake_gpu_json(0);
  auto g1 = test::fake_gpu_json(1);
  // The current values differ from the maxima, so the expected link {4, 8} can only come from the
  // current generation and width.
  g1["pcie"] = {{"gen", 4}, {"gen_max", 5}, {"width", 8}, {"width_max", 16}};
  nvml.write_gpus({g0, g1});
  NvmlGpuBackend backend(NvmlLibraryFiles{test::fake_nvml_library(), {}});
  auto details = backend.gpu_details();
  ASSERT_TRUE(details) << details.error();
  ASSERT_EQ(details->size(), 2u);

  test::FakeCuda cuda;
  // The driver lists bus 11 as its device 0 and bus 10 as its device 1. A match by ordinal instead
  // of bus id would swap the two rates of each GPU, and the unequal rates make that visible.
  cuda.write({{"devices",
               {{{"pci_bus_id", "0000:11:00.0"}, {"h2d_gbps", 8}, {"d2h_gbps", 2}},
                {{"pci_bus_id", "0000:10:00.0"}, {"h2d_gbps", 2}, {"d2h_gbps", 8}}}}});
  Targets targets = {{0, (*details)[0].pci_bus_id}, {1, (*details)[1].pci_bus_id}};
  // The management library writes an eight-digit domain while the driver state above uses four
  // digits, so this run depends on both forms being normalised.
  EXPECT_EQ(targets[0].pci_bus_id, "00000000:10:00.0");
  auto r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), targets, backend);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const double expected[2][2] = {{2.0, 8.0}, {8.0, 2.0}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& g = (*r)[i];
    EXPECT_EQ(g.index, i);
    // The streamed message is evaluated only when the expectation fails, so error_text is
    // dereferenced only when it holds a value.
    EXPECT_FALSE(g.error_text) << *g.error_text;
    // Stops the test here if either figure is absent, because the next two lines dereference both.
    ASSERT_TRUE(g.h2d_gbps && g.d2h_gbps);
    EXPECT_TRUE(test::measured_at_rate(*g.h2d_gbps, expected[i][0]));
    EXPECT_TRUE(test::measured_at_rate(*g.d2h_gbps, expected[i][1]));
  }
  EXPECT_EQ((*r)[0].link_under_load, (PcieLink{5, 16}));
  EXPECT_EQ((*r)[1].link_under_load, (PcieLink{4, 8}));

  // One GPU at a time: its context retained, made current, both buffers allocated,
  // 23 copies each way, everything freed and released before the next GPU.
  auto calls = cuda.calls();
  std::vector<std::string> expected_calls;
  // Work follows the order of the targets, not of the driver: target 0 sits on driver device 1, so
  // that device's full sequence comes first.
  for (int device : {1, 0}) {
    for (const auto& fn : kLifecycle) expected_calls.push_back(fn + " " + std::to_string(device));
  }
  EXPECT_EQ(fns(cuda.calls_of(kLifecycle)), expected_calls);
  // Each direction makes 23 copies per GPU, 3 for warm-up and 20 timed, so two GPUs give 46.
  EXPECT_EQ(count_of(calls, "cuMemcpyHtoD_v2"), 46);
  EXPECT_EQ(count_of(calls, "cuMemcpyDtoH_v2"), 46);
  // Calls that record a byte count must all use the one buffer size, because the figure is worked
  // out from that size and not from what was copied.
  for (const auto& c : calls) {
    if (c.contains("bytes")) {
      EXPECT_EQ(c["bytes"], kBandwidthBufferBytes) << c.dump();
    }
  }
}

TEST(CudaBandwidth, WholeRunFailuresGiveOneText) {
  test::ScriptedGpuBackend backend;
  Targets one = {{0, "00000000:10:00.0"}};
  const CJson device = {{"pci_bus_id", "0000:10:00.0"}};
  struct Row {
    const char* name;
    CJson state;
    std::string variant;
    std::string error_prefix;
  };
  const Row rows[] = {
      {"missing entry point", {{"devices", {device}}}, "nodtoh", "libcuda missing cuMemcpyDtoH_v2: "},
      {"init fails", {{"errors", {{"cuInit", 100}}}, {"devices", {device}}}, "lib", "cuInit failed (CUresult 100)"},
      {"init fails with a negative code", {{"errors", {{"cuInit", -7}}}}, "lib", "cuInit failed (CUresult -7)"},
      {"count fails", {{"errors", {{"cuDeviceGetCount", 3}}}, {"devices", {device}}}, "lib", "cuDeviceGetCount failed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakeCuda cuda;
    cuda.write(row.state);
    auto r = run_cuda_bandwidth_test_from(test::fake_cuda_library(row.variant), one, backend);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(row.error_prefix)) << r.error();
    // A failure of the whole run must come before any device is touched, so no context may have
    // been retained.
    EXPECT_TRUE(cuda.calls_of(kLifecycle).empty());
  }

  // Here the library cannot be opened at all, and the loader's message is wrapped between the
  // library name and a hint about the container capability.
  auto missing = run_cuda_bandwidth_test_from("/nonexistent/libcuda.so.1", one, backend);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "CUDA driver library (libcuda.so.1) not available: /nonexistent/libcuda.so.1: cannot open shared object "
            "file: No such file or directory \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'");
}

TEST(CudaBandwidth, TargetsWithoutAMatchingDeviceFailAlone) {
  test::ScriptedGpuBackend backend;
  test::FakeCuda cuda;
  // Zero devices: every target fails with its own bus id, as given.
  cuda.write(CJson::object());
  auto r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), {{0, "00000000:10:00.0"}, {5, ""}}, backend);
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].error_text, "no CUDA device matches PCI 00000000:10:00.0");
  EXPECT_EQ((*r)[1].index, 5u);
  EXPECT_EQ((*r)[1].error_text, "no CUDA device matches PCI ");
  // A target without a device gets neither figures nor a link reading, since no copy ran for it.
  EXPECT_FALSE((*r)[0].h2d_gbps || (*r)[0].link_under_load);

  // An empty list still initialises the driver and gives no results.
  r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), {}, backend);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());

  // Case and domain width do not matter; an upper-case driver id matches too.
  cuda.write({{"devices", {{{"pci_bus_id", "0000:3B:00.0"}}, {{"pci_bus_id", "0001:af:00.0"}}}}});
  r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), {{0, "00000001:AF:00.0"}, {1, "00000000:3b:00.0"}},
                                   backend);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_TRUE((*r)[0].h2d_gbps && (*r)[1].h2d_gbps);
  // Target 0 normalises to 0001:af:00.0, which is driver device 1, and target 1 to 0000:3b:00.0,
  // which is device 0. The contexts are therefore retained in the order 1, 0.
  EXPECT_EQ(fns(cuda.calls_of({"cuDevicePrimaryCtxRetain"})),
            (std::vector<std::string>{"cuDevicePrimaryCtxRetain 1", "cuDevicePrimaryCtxRetain 0"}));
}

TEST(CudaBandwidth, PerGpuFailuresFreeWhatWasTakenAndOtherGpusStillRun) {
  // One injected failure and its full effect on device 0. The lifecycle lists show the cleanup
  // rule: only what was obtained is given back, so a failed retain releases nothing and a failed
  // host allocation still frees the device buffer.
  struct Row {
    const char* name;
    CJson errors;  // injected for device 0
    std::string error;
    std::vector<std::string> lifecycle;  // of device 0
    int h2d, d2h;                         // copies attempted on device 0
  };
  const std::vector<std::string> all = {"cuDevicePrimaryCtxRetain 0", "cuCtxSetCurrent 0", "cuMemAlloc_v2 0",
                                        "cuMemAllocHost_v2 0",        "cuMemFreeHost 0",   "cuMemFree_v2 0",
                                        "cuDevicePrimaryCtxRelease_v2 0"};
  // The copy counts show that the second direction runs even when the first failed, and that the
  // first error is the one kept. With both directions failing, each stops after 1 copy and the
  // text carries code 1, not 700. With synchronise failing, each direction stops after its 3
  // warm-up copies.
  const Row rows[] = {
      {"retain fails", {{"cuDevicePrimaryCtxRetain", 101}}, "cuDevicePrimaryCtxRetain failed (CUresult 101)",
       {"cuDevicePrimaryCtxRetain 0"}, 0, 0},
      {"set current fails", {{"cuCtxSetCurrent", 201}}, "cuCtxSetCurrent failed (CUresult 201)",
       {"cuDevicePrimaryCtxRetain 0", "cuCtxSetCurrent 0", "cuDevicePrimaryCtxRelease_v2 0"}, 0, 0},
      {"device allocation fails", {{"cuMemAlloc_v2", 2}}, "cuMemAlloc failed (CUresult 2)",
       {"cuDevicePrimaryCtxRetain 0", "cuCtxSetCurrent 0", "cuMemAlloc_v2 0", "cuDevicePrimaryCtxRelease_v2 0"}, 0, 0},
      {"host allocation fails", {{"cuMemAllocHost_v2", 2}}, "cuMemAllocHost failed (CUresult 2)",
       {"cuDevicePrimaryCtxRetain 0", "cuCtxSetCurrent 0", "cuMemAlloc_v2 0", "cuMemAllocHost_v2 0", "cuMemFree_v2 0",
        "cuDevicePrimaryCtxRelease_v2 0"},
       0, 0},
      {"device to host fails after host to device", {{"cuMemcpyDtoH_v2", 700}}, "warmup memcpy failed (CUresult 700)",
       all, 23, 1},
      {"both directions fail", {{"cuMemcpyHtoD_v2", 1}, {"cuMemcpyDtoH_v2", 700}},
       "warmup memcpy failed (CUresult 1)", all, 1, 1},
      {"synchronise fails", {{"cuCtxSynchronize", -1}}, "cuCtxSynchronize failed (CUresult -1)", all, 3, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::ScriptedGpuBackend backend;
    test::FakeCuda cuda;
    cuda.write({{"devices",
                 {{{"pci_bus_id", "0000:10:00.0"}, {"errors", row.errors}}, {{"pci_bus_id", "0000:11:00.0"}}}}});
    auto r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), {{0, "0000:10:00.0"}, {1, "0000:11:00.0"}},
                                          backend);
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].error_text, row.error);
    // The host-to-device figure is withheld even in the row where that direction finished all 23
    // copies, so a GPU reports both figures or none.
    EXPECT_FALSE((*r)[0].h2d_gbps);
    EXPECT_FALSE((*r)[0].d2h_gbps);
    // Device 1 has no injected errors and must still be measured after device 0 has failed.
    EXPECT_TRUE((*r)[1].h2d_gbps && (*r)[1].d2h_gbps) << (*r)[1].error_text.value_or("");

    std::vector<CJson> dev0;
    for (auto& c : cuda.calls()) {
      if (c["device"] == 0) dev0.push_back(c);
    }
    std::vector<std::string> lifecycle;
    for (const auto& c : dev0) {
      if (std::find(kLifecycle.begin(), kLifecycle.end(), c["fn"]) != kLifecycle.end()) lifecycle.push_back(fns({c})[0]);
    }
    EXPECT_EQ(lifecycle, row.lifecycle);
    EXPECT_EQ(count_of(dev0, "cuMemcpyHtoD_v2"), row.h2d);
    EXPECT_EQ(count_of(dev0, "cuMemcpyDtoH_v2"), row.d2h);
  }
}

TEST(CudaBandwidth, LinkMaximaAreTakenSeparatelyAfterWarmupCopiesOnly) {
  test::ScriptedGpuBackend backend;
  // Highest generation and highest width are kept independently: 5 comes from {5, 8} and 16 from
  // {4, 16}, which gives {5, 16}, a pair no single sample held. Empty samples are passed over.
  backend.links[0] = {PcieLink{4, 16}, std::nullopt, PcieLink{5, 8}, PcieLink{3, 4}, std::nullopt};
  backend.links[1] = {std::nullopt};
  test::FakeCuda cuda;
  cuda.write({{"devices", {{{"pci_bus_id", "0000:10:00.0"}}, {{"pci_bus_id", "0000:11:00.0"}}}}});
  auto r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), {{0, "0000:10:00.0"}, {1, "0000:11:00.0"}},
                                        backend);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)[0].link_under_load, (PcieLink{5, 16}));
  EXPECT_EQ((*r)[1].link_under_load, std::nullopt);
  EXPECT_TRUE((*r)[1].h2d_gbps);
  // One reading follows each of the 3 warm-up copies in both directions, hence 6. The 20 timed
  // copies take none, so the queries do not add to the measured time.
  EXPECT_EQ(backend.link_calls(0), 6);
  EXPECT_EQ(backend.link_calls(1), 6);

  // A phase that fails at its first warm-up copy samples nothing.
  test::ScriptedGpuBackend failing;
  failing.links[0] = {PcieLink{2, 4}};
  cuda.write({{"devices", {{{"pci_bus_id", "0000:10:00.0"}, {"errors", {{"cuMemcpyHtoD_v2", 1}}}}}}});
  r = run_cuda_bandwidth_test_from(test::fake_cuda_library(), {{0, "0000:10:00.0"}}, failing);
  ASSERT_TRUE(r);
  // The host-to-device phase contributes no reading, so the 3 counted here belong to the
  // device-to-host phase, which still ran.
  EXPECT_EQ(failing.link_calls(0), 3);
  EXPECT_EQ((*r)[0].link_under_load, (PcieLink{2, 4}));
}

TEST(CudaBandwidth, TheDaemonsLoaderPathWithoutADriverGivesTheCapabilityHint) {
  auto backend = std::make_shared<test::ScriptedGpuBackend>();
  Targets targets = {{0, "0000:10:00.0"}};
  // Goes through the asynchronous entry point, which opens the library by its bare name. The test
  // thus needs a machine where the loader finds no libcuda.so.1.
  auto r = block_on(measure_pcie_bandwidth(targets, backend));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("CUDA driver library (libcuda.so.1) not available: libcuda.so.1: "))
      << r.error();
  EXPECT_TRUE(r.error().ends_with(" \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"));
}

}  // namespace
