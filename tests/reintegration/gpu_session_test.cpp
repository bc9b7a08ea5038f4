/*
 * Tests opening, use and teardown of GPU test sessions against a fake CUDA driver that is steered
 * by JSON state and logs its calls. Opening covers the device lookup, its context, the kernel
 * module and two burn buffers; without burn-in the session also takes the free memory, less a
 * reserve, in chunks. A memory pass fills and checks those chunks, and a burn adapts the length of
 * its launches as it goes. The tests read the call log as well as the results, since call order,
 * allocation sizes and cleanup after a failure show only there.
 */
#include "reintegration/gpu_session.hpp"

#include "support/gpu/fake_cuda.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace gpuz;
using namespace gpuz::reintegration;
using CJson = nlohmann::json;

namespace {

constexpr const char* kSessionUuid = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char* kOtherUuid = "GPU-ffffffff-0000-1111-2222-333333333333";

// Keys in extra are written last and so replace a default, as sm_count does in several tests.
CJson device(CJson extra = CJson::object()) {
  CJson d = {{"uuid", kSessionUuid}, {"sm_count", 1}};
  for (auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

// A stand-in driver with the given state, loaded for one test.
struct Driver {
  // The body runs after both members are built, so the state is in place before the first open()
  // asks once for the driver.
  explicit Driver(const CJson& state) { cuda.write(state); }
  test::FakeCuda cuda;
  gpu::CudaDriverOnce once{test::fake_cuda_library()};

  Result<std::unique_ptr<GpuTestSession>, std::string> open(std::string_view uuid, bool burn_in) {
    return open_cuda_test_session(once.get(), uuid, burn_in);
  }
  // Sizes in whole MiB, refused attempts included. The division rounds down, so the small burn
  // buffers appear as 0; they are the first two entries, which callers skip.
  std::vector<std::uint64_t> alloc_sizes() const {
    std::vector<std::uint64_t> out;
    for (auto& c : cuda.calls_of({"cuMemAlloc_v2"})) out.push_back(c["bytes"].get<std::uint64_t>() / kMiB);
    return out;
  }
  std::vector<CJson> launches(const std::string& kernel) const {
    std::vector<CJson> out;
    for (auto& c : cuda.calls_of({"cuLaunchKernel"})) {
      if (c["name"] == kernel) out.push_back(c);
    }
    return out;
  }
};

TEST(CudaUuidText, SixteenBytesInTheDriversGroups) {
  gpu::cuda::CUuuid uuid{};
  const unsigned char bytes[16] = {0x0A, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0x60, 0x71,
                                   0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
  // Where char is signed, the eight bytes from 0x82 on become negative here, so a formatter that
  // did not go back to unsigned would print wrong digits.
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<char>(bytes[i]);
  EXPECT_EQ(format_cuda_uuid(uuid), kSessionUuid);
}

TEST(GpuTestSessionOpen, TheDeviceIsFoundByUuidIgnoringCase) {
  // The matching device stands second, so a lookup that settled for the first would show in the
  // retain call. Its 576 MiB are the least that opens a memory session.
  Driver d(CJson{{"devices", {{{"uuid", kOtherUuid}}, device({{"free_mib", 576}})}}});
  std::string upper = kSessionUuid;
  for (std::size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  auto s = d.open(upper, false);
  ASSERT_TRUE(s) << s.error();
  // The second device's context, not the first's.
  auto retains = d.cuda.calls_of({"cuDevicePrimaryCtxRetain"});
  ASSERT_EQ(retains.size(), 1u);
  EXPECT_EQ(retains[0]["device"], 1);

  auto none = d.open("GPU-12345678-0000-0000-0000-000000000000", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no CUDA device matches GPU-12345678-0000-0000-0000-000000000000");
}

TEST(GpuTestSessionOpen, ADriverThatFailedToLoadGivesItsText) {
  test::FakeCuda cuda;
  cuda.write({{"init", 100}});
  gpu::CudaDriverOnce once(test::fake_cuda_library());
  // The second turn shows that the failure is kept: asking once again gives the same text, not an
  // empty or different one.
  for (int i = 0; i < 2; ++i) {
    auto s = open_cuda_test_session(once.get(), kSessionUuid, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "cuInit failed (CUresult 100)");
  }
}

TEST(GpuTestSessionOpen, TheTestBudgetIsFreeMemoryLessTheReserveInChunks) {
  struct Row {
    const char* name;
    CJson dev;
    std::string error;                     // empty: opens
    std::vector<std::uint64_t> attempts;  // MiB of every allocation after the burn buffers
    std::uint64_t tested_mib = 0;
  };
  // The reserve is 512 MiB and a budget under 64 MiB is refused: 575 leaves 63, 576 leaves 64.
  // With 100 MiB free the reserve is larger than the memory, where a plain unsigned difference
  // would wrap to a huge budget. 2600 MiB is split into 1024, 1024 and the remaining 552.
  const Row rows[] = {
      {"575 MiB free: too little", device({{"free_mib", 575}}), "only 575 MiB of VRAM free \u2014 too little to test",
       {}, 0},
      {"less than the reserve", device({{"free_mib", 100}}), "only 100 MiB of VRAM free \u2014 too little to test",
       {}, 0},
      {"576 MiB free: one 64 MiB chunk", device({{"free_mib", 576}}), "", {64}, 64},
      {"a budget of 2600 MiB", device({{"free_mib", 3112}}), "", {1024, 1024, 552}, 2600},
      // Free is the total less the burn buffers: 2600 MiB and a part of one.
      {"a budget with a part MiB is rounded down", device({{"total_mib", 3113}}), "", {1024, 1024, 552}, 2600},
      {"largest allocation 512 MiB: the halved limit stays", device({{"free_mib", 2048}, {"max_alloc_mib", 512}}),
       "", {1024, 512, 512, 512}, 1536},
      {"largest allocation 100 MiB: the rest under 64 MiB stays untested",
       device({{"free_mib", 740}, {"max_alloc_mib", 100}}), "", {228, 228, 228, 128, 64, 64, 64}, 192},
  };
  // The last row shows that a refusal halves the limit and not the size just tried. Its budget is
  // 740 - 512 = 228 MiB, so 228 is tried under the limits 1024, 512 and 256. Then 128 is refused
  // and 64 succeeds three times; the 36 MiB left are below the smallest chunk.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Driver d(CJson{{"devices", {row.dev}}});
    auto s = d.open(kSessionUuid, false);
    auto sizes = d.alloc_sizes();
    // The burn buffers are allocated even when too little memory is left, because the free amount
    // is measured after them. The check also protects begin() + 2 from a shorter list.
    ASSERT_GE(sizes.size(), 2u);
    std::vector<std::uint64_t> attempts(sizes.begin() + 2, sizes.end());
    EXPECT_EQ(attempts, row.attempts);
    if (row.error.empty()) {
      ASSERT_TRUE(s) << s.error();
      EXPECT_EQ((*s)->tested_bytes(), row.tested_mib * kMiB);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), row.error);
    }
  }
}

TEST(GpuTestSessionOpen, AllocationFailuresEndTheSessionOnlyWithoutAnyChunk) {
  {
    SCOPED_TRACE("refused at every size");
    // The burn output and the counter are allocated; every chunk size fails.
    Driver d(CJson{{"errors", {{"cuMemAlloc_v2", {{"result", 2}, {"after", 2}}}}}, {"devices", {device({{"free_mib", 2048}})}}});
    auto s = d.open(kSessionUuid, false);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "cuMemAlloc failed (CUresult 2: out of memory)");
    // The limit is halved from 1024 down to 64 and no smaller size is tried. The error is that of
    // the allocation, not the text about too little free memory.
    std::vector<std::uint64_t> sizes = d.alloc_sizes();
    EXPECT_EQ(std::vector<std::uint64_t>(sizes.begin() + 2, sizes.end()),
              (std::vector<std::uint64_t>{1024, 512, 256, 128, 64}));
    // Both burn buffers were freed again, and the context released.
    EXPECT_EQ(d.cuda.calls_of({"cuMemFree_v2"}).size(), 2u);
    EXPECT_EQ(d.cuda.calls_of({"cuDevicePrimaryCtxRelease_v2"}).size(), 1u);
  }
  {
    SCOPED_TRACE("refused after one chunk");
    // Both burn buffers and one 1024 MiB chunk succeed before the errors start. The other 512 MiB
    // of the budget are refused, and the session goes on with the chunk it has.
    Driver d(CJson{{"errors", {{"cuMemAlloc_v2", {{"result", 2}, {"after", 3}}}}}, {"devices", {device({{"free_mib", 2048}})}}});
    auto s = d.open(kSessionUuid, false);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->tested_bytes(), 1024 * kMiB);
  }
  {
    SCOPED_TRACE("the burn output refused");
    // The bare number makes the very first allocation fail, so there is nothing to give back.
    Driver d(CJson{{"errors", {{"cuMemAlloc_v2", 2}}}, {"devices", {device()}}});
    auto s = d.open(kSessionUuid, true);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "cuMemAlloc failed (CUresult 2: out of memory)");
    EXPECT_TRUE(d.cuda.calls_of({"cuMemFree_v2"}).empty());
  }
}

TEST(GpuTestSessionOpen, ContextReservesAreShrunkAndTheirFailuresIgnored) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    CJson state = {{"devices", {device()}}};
    // The failing run must log the same three calls as the good one: a refused limit stops neither
    // the remaining limits nor the opening.
    if (failing) state["errors"] = {{"cuCtxSetLimit", 1}};
    Driver d(state);
    auto s = d.open(kSessionUuid, true);
    ASSERT_TRUE(s) << s.error();
    std::vector<std::pair<int, int>> limits;
    for (auto& c : d.cuda.calls_of({"cuCtxSetLimit"})) limits.emplace_back(c["limit"], c["value"]);
    EXPECT_EQ(limits, (std::vector<std::pair<int, int>>{{0, 256}, {1, 4096}, {2, 4096}}));
  }
}

TEST(GpuTestSessionOpen, ARefusedCompilationCarriesTheDriversLog) {
  Driver d(CJson{{"jit_log", "ptxas application ptx input, line 7; error   : Unknown symbol 'x'"}, {"devices", {device()}}});
  auto s = d.open(kSessionUuid, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(),
            "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): ptxas application ptx input, line "
            "7; error   : Unknown symbol 'x'");
  auto loads = d.cuda.calls_of({"cuModuleLoadDataEx"});
  ASSERT_EQ(loads.size(), 1u);
  // The compiler's text reaches the error message through a log buffer passed along with the load,
  // here of 4096 bytes; without it the result code would be all there is to report.
  EXPECT_EQ(loads[0]["options"], 2);
  EXPECT_EQ(loads[0]["log_size"], 4096);
  // Nothing was loaded, so nothing is unloaded; the context is released.
  EXPECT_TRUE(d.cuda.calls_of({"cuModuleUnload"}).empty());
  EXPECT_EQ(d.cuda.calls_of({"cuDevicePrimaryCtxRelease_v2"}).size(), 1u);
}

TEST(GpuTestSessionOpen, TheBurnInGridIsLimited) {
  struct Row {
    int sm_count;
    bool opens;
  };
  // Each SM takes 8 blocks of 1024 bytes. 32767 SMs need 268427264 bytes, which with the 8-byte
  // counter stays under 256 MiB; 32768 need exactly 256 MiB, and the counter goes past it. The
  // refusal comes before any allocation.
  for (Row row : {Row{32767, true}, Row{32768, false}, Row{0, true}}) {
    SCOPED_TRACE(row.sm_count);
    Driver d(CJson{{"devices", {device({{"sm_count", row.sm_count}})}}});
    auto s = d.open(kSessionUuid, true);
    if (!row.opens) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
      EXPECT_TRUE(d.cuda.calls_of({"cuMemAlloc_v2"}).empty());
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->tested_bytes(), 0u);
    // Zero SMs count as one, so the grid is not empty. The 1024 bytes per block are 256 threads
    // with one float each.
    std::uint64_t grid = std::max(row.sm_count, 1) * 8ull;
    auto allocs = d.cuda.calls_of({"cuMemAlloc_v2"});
    ASSERT_EQ(allocs.size(), 2u);
    EXPECT_EQ(allocs[0]["bytes"], grid * 1024);
    EXPECT_EQ(allocs[1]["bytes"], 8);
    // Burn-in has no budget to work out, so the free memory is not asked for.
    EXPECT_TRUE(d.cuda.calls_of({"cuMemGetInfo_v2"}).empty());
  }
}

TEST(GpuTestSessionOpen, TeardownFreesInOrderThenUnloadsAndReleases) {
  // 640 MiB less the reserve is a budget of 128 MiB, taken as two chunks because no allocation may
  // exceed 64 MiB.
  Driver d(CJson{{"devices", {device({{"free_mib", 640}, {"max_alloc_mib", 64}})}}});
  {
    // The inner scope ends the session while the driver and its call log are still alive.
    auto s = d.open(kSessionUuid, false);
    ASSERT_TRUE(s) << s.error();
    ASSERT_EQ((*s)->tested_bytes(), 128 * kMiB);
  }
  std::vector<std::string> order;
  for (auto& c : d.cuda.calls_of({"cuMemFree_v2", "cuModuleUnload", "cuDevicePrimaryCtxRelease_v2"})) {
    EXPECT_EQ(c["result"], 0) << c.dump();
    order.push_back(c["fn"].get<std::string>() + (c.contains("bytes") ? " " + c["bytes"].dump() : ""));
  }
  // The reverse of the order of allocation: chunks, then the 8-byte counter, then the burn output
  // of 8 blocks. Memory and module belong to the context, so its release has to come last.
  EXPECT_EQ(order, (std::vector<std::string>{"cuMemFree_v2 67108864", "cuMemFree_v2 67108864", "cuMemFree_v2 8",
                                             "cuMemFree_v2 8192", "cuModuleUnload", "cuDevicePrimaryCtxRelease_v2"}));
}

TEST(GpuTestSessionMemory, FillsThenChecksWithTheIndexRunningOnAcrossChunks) {
  struct Row {
    std::uint64_t corrupt_words;
    std::uint32_t mode;
    std::uint32_t pattern;
    std::uint64_t expected;
  };
  for (Row row : {Row{0, 1, 0, 0}, Row{3, 1, 0, 3}, Row{0, 0, 0xA5A5A5A5, 0}, Row{5, 0, 0xFFFFFFFF, 5},
                  Row{3, 1, 0x12345678, 3}}) {
    SCOPED_TRACE(::testing::Message() << row.corrupt_words << " " << row.mode);
    Driver d(CJson{{"corrupt_words", row.corrupt_words},
              {"devices", {device({{"sm_count", 3}, {"free_mib", 640}, {"max_alloc_mib", 64}})}}});
    auto s = d.open(kSessionUuid, false);
    ASSERT_TRUE(s) << s.error();
    // With three corrupt words the second pass has to return 3 again, not 6.
    for (int pass = 0; pass < 2; ++pass) {
      auto n = (*s)->run_memory_pass(row.mode, row.pattern);
      ASSERT_TRUE(n) << n.error();
      // The counter starts from zero on every pass.
      EXPECT_EQ(*n, row.expected);
    }
    auto fills = d.launches("gpuz_fill");
    auto checks = d.launches("gpuz_check");
    // Two chunks in two passes give four launches of each kernel. The loop below looks at the
    // first pass, whose launches come first in the log.
    ASSERT_EQ(fills.size(), 4u);
    ASSERT_EQ(checks.size(), 4u);
    // 16777216 words of four bytes. The second chunk starts at that index and not at 0, so in mode
    // 1 the same offset in the two chunks expects different values, and a mix-up between them is
    // noticed.
    const std::uint64_t words = 64 * kMiB / 4;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(fills[i]["args"][1], words);
      EXPECT_EQ(fills[i]["args"][2], i * words);
      EXPECT_EQ(checks[i]["args"][2], i * words);
      EXPECT_EQ(fills[i]["args"][3], row.pattern);
      EXPECT_EQ(fills[i]["args"][4], row.mode);
      // Memory kernels use 16 blocks per SM, so 3 SMs give 48; the burn kernel uses 8 per SM.
      EXPECT_EQ(fills[i]["grid"], CJson({48, 1, 1}));
      EXPECT_EQ(fills[i]["block"], CJson({256, 1, 1}));
    }
    // Every check runs after every fill of its pass, with one synchronisation.
    std::vector<std::string> seq;
    for (auto& c : d.cuda.calls_of({"cuMemsetD32_v2", "cuLaunchKernel", "cuCtxSynchronize", "cuMemcpyDtoH_v2"})) {
      seq.push_back(c["fn"] == "cuLaunchKernel" ? c["name"].get<std::string>() : c["fn"].get<std::string>());
    }
    // Because both chunks are filled before either is checked, a word of the first chunk damaged
    // while the second is written is still found. The synchronisation must precede the copy, which
    // reads the counter that the checks add to.
    std::vector<std::string> one = {"cuMemsetD32_v2", "gpuz_fill",        "gpuz_fill",      "gpuz_check",
                                    "gpuz_check",     "cuCtxSynchronize", "cuMemcpyDtoH_v2"};
    std::vector<std::string> two = one;
    two.insert(two.end(), one.begin(), one.end());
    EXPECT_EQ(seq, two);
  }
}

TEST(GpuTestSessionMemory, TheFirstFailingStepEndsThePassWithItsText) {
  struct Row {
    CJson errors;
    std::string text;
  };
  // The launch error starts after one success, so the second fill is the one that fails. A result
  // without a known description, such as 999, is reported by its number alone.
  const Row rows[] = {
      {{{"cuMemsetD32_v2", 1}}, "cuMemsetD32 failed (CUresult 1: invalid argument)"},
      {{{"cuLaunchKernel", {{"result", 700}, {"after", 1}}}},
       "cuLaunchKernel failed (CUresult 700: an illegal memory access was encountered)"},
      {{{"cuCtxSynchronize", 999}}, "cuCtxSynchronize failed (CUresult 999)"},
      {{{"cuMemcpyDtoH_v2", 700}}, "cuMemcpyDtoH failed (CUresult 700: an illegal memory access was encountered)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    Driver d(CJson{{"devices", {device({{"free_mib", 640}, {"max_alloc_mib", 64}, {"errors", row.errors}})}}});
    auto s = d.open(kSessionUuid, false);
    ASSERT_TRUE(s) << s.error();
    auto n = (*s)->run_memory_pass(1, 0);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), row.text);
  }
}

TEST(BurnIterations, EachLaunchScalesTheCountTowardsFiftyMilliseconds) {
  struct Row {
    std::uint32_t current;
    double seconds;
    std::uint32_t next;
  };
  // The count is multiplied by 0.05 s over the measured time, with the factor held between a
  // quarter and four, then rounded and held between 1 and 4194304. For 256 turns in 10 ms the
  // factor would be 5 and is cut to 4, giving 1024; 10 turns in 40 ms give 12.5 and so 13. Four
  // times 4294967295 does not fit 32 bits, so the cap has to apply before the result is narrowed.
  const Row rows[] = {
      {256, 0.010, 1024},           // 10 ms: four times
      {256, 1.0, 64},               // 1 s: a quarter
      {256, 0.05, 256},             // on target
      {256, 0.1, 128},              //
      {256, 0.0, 1024},             // no measurable time: still at most four times
      {2000000, 0.001, 4194304},    // the cap
      {4294967295u, 0.0, 4194304},  // the cap from the top of the range
      {1, 1.0, 1},                  // 0.25 rounds to 0, which becomes 1
      {2, 1.0, 1},                  // 0.5 rounds away from zero
      {6, 1.0, 2},                  // 1.5 rounds away from zero
      {10, 0.04, 13},               // 12.5 rounds away from zero
      {1, 0.0, 4},                  // the floor grows again
  };
  for (const auto& row : rows) {
    EXPECT_EQ(next_burn_iterations(row.current, row.seconds), row.next) << row.current << " " << row.seconds;
  }
}

TEST(GpuTestSessionBurn, TheAdaptedCountIsKeptBetweenCalls) {
  // 256 turns of 1 ms each: the first launch takes at least 256 ms, a quarter
  // follows, however slow the machine.
  Driver d(CJson{{"burn_ns_per_iter", 1000000}, {"devices", {device({{"sm_count", 2}})}}});
  auto s = d.open(kSessionUuid, true);
  ASSERT_TRUE(s) << s.error();
  // A duration of zero launches nothing and still succeeds. With 1 ns there is exactly one launch,
  // since the elapsed time is looked at between launches and not within one.
  ASSERT_TRUE((*s)->run_burn_kernel(std::chrono::nanoseconds(0)));
  EXPECT_TRUE(d.launches("gpuz_burn").empty());
  ASSERT_TRUE((*s)->run_burn_kernel(std::chrono::nanoseconds(1)));
  auto burns = d.launches("gpuz_burn");
  ASSERT_EQ(burns.size(), 1u);
  EXPECT_EQ(burns[0]["args"][1], 256);
  // Eight blocks for each of the two SMs.
  EXPECT_EQ(burns[0]["grid"], CJson({16, 1, 1}));
  EXPECT_EQ(burns[0]["block"], CJson({256, 1, 1}));
  // The next call starts from the adapted count; 64 turns are still at least 64 ms.
  ASSERT_TRUE((*s)->run_burn_kernel(std::chrono::nanoseconds(1)));
  burns = d.launches("gpuz_burn");
  ASSERT_EQ(burns.size(), 2u);
  EXPECT_EQ(burns[1]["args"][1], 64);
  // Every launch is followed by a synchronisation.
  std::vector<std::string> seq;
  // A launch returns before the GPU has finished, so without the synchronisation the measured
  // time, and with it the next count, would be wrong.
  for (auto& c : d.cuda.calls_of({"cuLaunchKernel", "cuCtxSynchronize"})) seq.push_back(c["fn"]);
  EXPECT_EQ(seq, (std::vector<std::string>{"cuLaunchKernel", "cuCtxSynchronize", "cuLaunchKernel",
                                           "cuCtxSynchronize"}));
}

TEST(GpuTestSessionBurn, ALaunchOrSynchronisationFailureEndsTheBurn) {
  for (const char* fn : {"cuLaunchKernel", "cuCtxSynchronize"}) {
    SCOPED_TRACE(fn);
    Driver d(CJson{{"devices", {device({{"errors", {{fn, 700}}}})}}});
    auto s = d.open(kSessionUuid, true);
    ASSERT_TRUE(s) << s.error();
    // Thirty seconds are asked for, but the first failure returns at once instead of using up the
    // time.
    auto r = (*s)->run_burn_kernel(std::chrono::seconds(30));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string(fn) + " failed (CUresult 700: an illegal memory access was encountered)");
  }
}

}  // namespace
