#include "gpu/cuda_driver.hpp"

#include "support/gpu/fake_cuda.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <string>

using namespace gpuz;
using namespace gpuz::gpu;
using CJson = nlohmann::json;

namespace {

// Whether the library file is mapped into this process right now.
bool mapped(const std::string& file) {
  // Every mapped file appears by path in this listing, so a plain substring search is enough. It
  // sees the process as a whole, which means that another holder of the same library would also
  // make it true.
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(file) != std::string::npos) return true;
  }
  return false;
}

// The extra pair of braces matters: it makes "devices" an array holding one object instead of the
// object itself.
const CJson kOneDevice = {{"devices", {{{"uuid", "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"}}}}};

TEST(CudaDriverLoad, EachBuildOfTheDriverGivesItsOutcome) {
  struct Row {
    const char* name;
    std::string variant;
    CJson state;
    std::string error_prefix;  // empty: the load succeeds
  };
  const Row rows[] = {
      {"complete driver", "lib", kOneDevice, ""},
      {"only the older UUID entry point", "nouuidv2", kOneDevice, ""},
      {"no error strings", "noerrstr", kOneDevice, ""},
      {"no kernel launch", "nolaunch", kOneDevice, "libcuda missing cuLaunchKernel: "},
      {"initialisation refused", "lib", {{"init", 100}}, "cuInit failed (CUresult 100)"},
      {"initialisation refused with a negative code", "lib", {{"init", -3}}, "cuInit failed (CUresult -3)"},
  };
  // The driver object lives in an inner scope, so the last check of each round runs after its
  // destruction and shows that the library was unmapped.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::FakeCuda cuda;
    cuda.write(row.state);
    std::string file = test::fake_cuda_library(row.variant);
    {
      CudaDriverOnce once(file);
      const auto& outcome = once.get();
      if (row.error_prefix.empty()) {
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_NE((*outcome)->cuDeviceGetUuid, nullptr);
        // The error text function is optional: a build without it loads and leaves the pointer
        // null, so code that uses it must test it first.
        EXPECT_EQ((*outcome)->cuGetErrorString == nullptr, row.variant == "noerrstr");
        EXPECT_TRUE(mapped(file));
      } else {
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().starts_with(row.error_prefix)) << outcome.error();
        // A failed load leaves nothing of the library behind.
        EXPECT_FALSE(mapped(file));
      }
      auto inits = cuda.calls_of({"cuInit"});
      // This holds for the rows that fail too. The build without cuLaunchKernel still records one
      // cuInit, so initialisation runs before that lookup gives up.
      ASSERT_EQ(inits.size(), 1u);
      EXPECT_EQ(inits[0]["flags"], 0);
    }
    EXPECT_FALSE(mapped(file));
  }
}

TEST(CudaDriverLoad, TheOlderUuidEntryPointServesWhenTheNewOneIsMissing) {
  // Both builds fill the same cuDeviceGetUuid pointer, and the recorded name tells which entry
  // point is behind it. The newer one is preferred when the library has both.
  for (std::string variant : {"lib", "nouuidv2"}) {
    SCOPED_TRACE(variant);
    test::FakeCuda cuda;
    cuda.write(kOneDevice);
    CudaDriverOnce once(test::fake_cuda_library(variant));
    const auto& d = once.get();
    ASSERT_TRUE(d) << d.error();
    cuda::CUuuid uuid{};
    ASSERT_EQ((*d)->cuDeviceGetUuid(&uuid, 0), cuda::kSuccess);
    // The bytes follow the UUID text from left to right: it starts with 0a and ends with f9. The
    // cast is needed because a signed char would turn 0xf9 into a negative number.
    EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[0]), 0x0a);
    EXPECT_EQ(static_cast<unsigned char>(uuid.bytes[15]), 0xf9);
    auto calls = cuda.calls_of({"cuDeviceGetUuid", "cuDeviceGetUuid_v2"});
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["fn"], variant == "lib" ? "cuDeviceGetUuid_v2" : "cuDeviceGetUuid");
  }
}

TEST(CudaDriverLoad, WithoutTheLibraryTheTextNamesTheMissingCapability) {
  CudaDriverOnce once("/nonexistent/libcuda.so.1");
  const auto& outcome = once.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "CUDA driver library (libcuda.so.1) not available: /nonexistent/libcuda.so.1: cannot open shared object "
            "file: No such file or directory \u2014 the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'");
  // The failure is kept: a second call gives the same text without a new attempt.
  EXPECT_EQ(&once.get(), &outcome);
}

TEST(CudaDriverLoad, TheOutcomeIsKeptNeitherReopenedNorReinitialised) {
  test::FakeCuda cuda;
  cuda.write(kOneDevice);
  CudaDriverOnce once(test::fake_cuda_library());
  const auto& first = once.get();
  ASSERT_TRUE(first) << first.error();
  // Even a driver that would now refuse to initialise is not asked again.
  cuda.write({{"init", 100}});
  const auto& second = once.get();
  ASSERT_TRUE(second);
  // Equal pointers show that the same loaded driver was handed out, not a second load with equal
  // contents.
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(cuda.calls_of({"cuInit"}).size(), 1u);

  CudaDriverOnce failing(test::fake_cuda_library());
  ASSERT_FALSE(failing.get());
  cuda.write(kOneDevice);
  EXPECT_EQ(failing.get().error(), "cuInit failed (CUresult 100)");
  // The call log carries on across state changes: one cuInit belongs to the first object and one
  // to the failing one. A retry after the state was repaired would have made it three.
  EXPECT_EQ(cuda.calls_of({"cuInit"}).size(), 2u);
}

TEST(CudaDriverLoad, ConcurrentFirstCallersShareOneLoad) {
  test::FakeCuda cuda;
  cuda.write(kOneDevice);
  CudaDriverOnce once(test::fake_cuda_library());
  std::vector<const CudaDriver*> seen(4, nullptr);
  {
    // Each thread writes only its own slot of seen, so no lock is needed. The jthreads join when
    // this vector leaves its scope, which must happen before the slots are read.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      callers.emplace_back([&, i] {
        const auto& d = once.get();
        if (d) seen[i] = d->get();
      });
    }
  }
  for (const auto* d : seen) EXPECT_EQ(d, seen[0]);
  // Needed beside the comparison above, which would also pass if every caller had failed and left
  // a null.
  EXPECT_NE(seen[0], nullptr);
  EXPECT_EQ(cuda.calls_of({"cuInit"}).size(), 1u);
}

TEST(CudaResultText, TheDriversDescriptionIsAddedWhenItHasOne) {
  test::FakeCuda cuda;
  cuda.write(kOneDevice);
  CudaDriverOnce full(test::fake_cuda_library());
  CudaDriverOnce bare(test::fake_cuda_library("noerrstr"));
  ASSERT_TRUE(full.get());
  ASSERT_TRUE(bare.get());
  // The first star opens the stored result, the second the pointer inside it. Both references
  // depend on full and bare staying alive until the end of the test.
  const CudaDriver& f = **full.get();
  const CudaDriver& b = **bare.get();
  struct Row {
    const CudaDriver* driver;
    const char* op;
    cuda::CUresult code;
    std::string text;
  };
  const Row rows[] = {
      {&f, "cuLaunchKernel", 700, "cuLaunchKernel failed (CUresult 700: an illegal memory access was encountered)"},
      {&b, "cuLaunchKernel", 700, "cuLaunchKernel failed (CUresult 700)"},
      {&f, "cuMemAlloc", 2, "cuMemAlloc failed (CUresult 2: out of memory)"},
      // A code the driver has no description for keeps the number only.
      {&f, "cuCtxSynchronize", 12345, "cuCtxSynchronize failed (CUresult 12345)"},
      {&f, "cuMemcpyDtoH", -1, "cuMemcpyDtoH failed (CUresult -1)"},
  };
  for (const auto& row : rows) {
    auto r = check_cuda_result(*row.driver, row.op, row.code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.text);
  }
  // Code 0 is the success value, for which no text is built.
  EXPECT_TRUE(check_cuda_result(f, "cuMemAlloc", 0));
}

}  // namespace
