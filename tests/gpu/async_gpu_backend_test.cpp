/*
 * Checks that GPU backend calls awaited by a coroutine run off the scheduler's threads, with the
 * caller resuming on the scheduler. The first test drives a mock that counts its calls and the
 * threads they arrive on; the second runs a real NVML backend against a fake library, then with
 * none to load. The last, in debug builds, expects the process to die when a coroutine skips the
 * async wrapper.
 */
#include "gpu/async_gpu_backend.hpp"
#include "gpu/nvml_backend.hpp"
#include "gpu/nvml_write_gate.hpp"

#include "support/gpu/fake_nvml.hpp"
#include "support/gpu/mock_gpu_backend.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace gpuz;
using namespace gpuz::gpu;
using ::testing::_;
using ::testing::Invoke;
using ::testing::Return;

namespace {

// Asks the executor whether the calling thread is running its work at this moment, so it is true
// inside a coroutine and false on a thread used for blocking calls.
bool on_scheduler_thread() { return scheduler().get_executor().running_in_this_thread(); }

// Every operation of the async API reaches the backend on a thread that is not a
// scheduler thread, and hands its result back unchanged.
TEST(AsyncGpuBackend, EveryOperationRunsOffTheSchedulerAndPassesResultsThrough) {
  auto mock = std::make_shared<test::MockGpuBackend>();
  // The counters are atomic because the mock's actions raise them on other threads than the one
  // that reads them at the end.
  std::atomic<int> calls{0};
  std::atomic<int> on_scheduler{0};
  auto note = [&] {
    ++calls;
    if (on_scheduler_thread()) ++on_scheduler;
  };
  // The vendor is read without co_await, so this expectation neither notes its thread nor adds to
  // the call count.
  EXPECT_CALL(*mock, vendor()).WillRepeatedly(Return(std::string_view("nvidia")));
  // An error has to come through as well as a value: the caller compares this text word for word.
  EXPECT_CALL(*mock, device_count()).WillOnce(Invoke([&] {
    note();
    return GpuResult<std::uint32_t>(Err{std::string("NVML device_count failed: no data")});
  }));
  EXPECT_CALL(*mock, driver_version()).WillOnce(Invoke([&] {
    note();
    return std::optional<std::string>("550.54.15");
  }));
  EXPECT_CALL(*mock, gpu_stats()).WillOnce(Invoke([&] {
    note();
    GpuStats s;
    s.index = 3;
    return GpuResult<std::vector<GpuStats>>(std::vector<GpuStats>{s});
  }));
  EXPECT_CALL(*mock, gpu_inventory()).WillOnce(Invoke([&] {
    note();
    return GpuResult<std::vector<GpuInventoryEntry>>(std::vector<GpuInventoryEntry>(2));
  }));
  // Gives one sample per requested index, in the order asked, which lets the caller detect a list
  // that was sorted or stripped of repeats on the way.
  EXPECT_CALL(*mock, throttle_samples(_)).WillOnce(Invoke([&](std::span<const std::uint32_t> idx) {
    note();
    std::vector<GpuThrottleSample> out;
    for (auto i : idx) out.push_back(GpuThrottleSample{i, {}, std::nullopt, 1});
    return GpuResult<std::vector<GpuThrottleSample>>(out);
  }));
  EXPECT_CALL(*mock, health_samples(_)).WillOnce(Invoke([&](std::span<const std::uint32_t> idx) {
    note();
    return GpuResult<std::vector<GpuHealthSample>>(std::vector<GpuHealthSample>(idx.size()));
  }));
  EXPECT_CALL(*mock, compute_processes(_)).WillOnce(Invoke([&](std::string_view uuid) {
    note();
    EXPECT_EQ(uuid, "GPU-a");
    return GpuResult<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{7, 8});
  }));
  EXPECT_CALL(*mock, thermal_sample(_)).WillOnce(Invoke([&](std::string_view) {
    note();
    return GpuResult<GpuThermalSample>(Err{std::string("a query to find an object was unsuccessful")});
  }));
  EXPECT_CALL(*mock, gpu_details()).WillOnce(Invoke([&] {
    note();
    return GpuResult<std::vector<GpuDetails>>(std::vector<GpuDetails>{});
  }));
  EXPECT_CALL(*mock, clock_power_facts(4)).WillOnce(Invoke([&](std::uint32_t) {
    note();
    return std::optional<GpuClockPowerFacts>();
  }));
  EXPECT_CALL(*mock, pcie_link(1)).WillOnce(Invoke([&](std::uint32_t) {
    note();
    return std::optional<PcieLink>(PcieLink{4, 16});
  }));
  EXPECT_CALL(*mock, set_persistence_mode(1, true)).WillOnce(Invoke([&](std::uint32_t, bool) {
    note();
    return GpuWriteResult{};
  }));
  EXPECT_CALL(*mock, lock_gpu_clocks(1, 1200, 1300)).WillOnce(Invoke([&](std::uint32_t, std::uint32_t, std::uint32_t) {
    note();
    return GpuWriteResult{};
  }));
  EXPECT_CALL(*mock, reset_gpu_clocks(1)).WillOnce(Invoke([&](std::uint32_t) {
    note();
    return GpuWriteResult(Err{std::string("no data")});
  }));
  EXPECT_CALL(*mock, set_power_limit(1, 300)).WillOnce(Invoke([&](std::uint32_t, std::uint32_t) {
    note();
    return GpuWriteResult{};
  }));

  // The wrapper holds a reference beside the local one; these are the two counted at the end, and
  // a third would mean a finished call had kept its own.
  AsyncGpuBackend gpu(mock);
  // The coroutine reaches the test's locals through the lambda's captures, so the lambda has to
  // outlive it. It does, because block_on finishes before the temporary lambda is destroyed.
  block_on([&]() -> awaitable<void> {
    EXPECT_TRUE(on_scheduler_thread());  // the caller is a coroutine on the scheduler
    EXPECT_EQ(gpu.vendor(), "nvidia");
    auto count = co_await gpu.device_count();
    EXPECT_EQ(count.error(), "NVML device_count failed: no data");
    auto driver = co_await gpu.driver_version();
    EXPECT_EQ(driver, "550.54.15");
    auto stats = co_await gpu.gpu_stats();
    EXPECT_EQ(stats->at(0).index, 3u);
    auto inventory = co_await gpu.gpu_inventory();
    EXPECT_EQ(inventory->size(), 2u);
    // For {1, 1, 0} three samples must return with index 0 last. Dropping the repeat would give
    // two, and sorting would put a 1 at the end.
    std::vector<std::uint32_t> repeated{1, 1, 0};
    auto throttle = co_await gpu.throttle_samples(repeated);
    EXPECT_EQ(throttle->size(), 3u);
    // EXPECT carries on after a failure, and ASSERT cannot be used here because its plain return
    // is not allowed in a coroutine; the size is tested again before element 2 is read.
    if (throttle->size() == 3) {
      EXPECT_EQ((*throttle)[2].gpu_index, 0u);
    }
    std::vector<std::uint32_t> two{5, 6};
    auto health = co_await gpu.health_samples(two);
    EXPECT_EQ(health->size(), 2u);
    auto procs = co_await gpu.compute_processes("GPU-a");
    EXPECT_EQ(*procs, (std::vector<std::uint32_t>{7, 8}));
    auto thermal = co_await gpu.thermal_sample("GPU-b");
    EXPECT_FALSE(thermal);
    auto details = co_await gpu.gpu_details();
    EXPECT_TRUE(details->empty());
    auto facts = co_await gpu.clock_power_facts(4);
    EXPECT_FALSE(facts);
    auto link = co_await gpu.pcie_link(1);
    EXPECT_EQ(link, (PcieLink{4, 16}));
    auto persist = co_await gpu.set_persistence_mode(1, true);
    EXPECT_TRUE(persist);
    auto lock = co_await gpu.lock_gpu_clocks(1, 1200, 1300);
    EXPECT_TRUE(lock);
    auto reset = co_await gpu.reset_gpu_clocks(1);
    EXPECT_EQ(reset.error(), "no data");
    auto power = co_await gpu.set_power_limit(1, 300);
    EXPECT_TRUE(power);
    EXPECT_TRUE(on_scheduler_thread());  // and resumes there
  }());
  // One call for each awaited operation. Without this count, the zero checked below would also
  // hold if nothing had reached the mock.
  EXPECT_EQ(calls.load(), 15);
  // Every call's own reference to the backend was released exactly once, before the
  // caller resumed.
  EXPECT_EQ(mock.use_count(), 2);
  EXPECT_EQ(on_scheduler.load(), 0);
}

TEST(AsyncGpuBackend, StartUpBuildsTheBackendAndAsksTheWriteGateOffTheScheduler) {
  test::FakeNvml fake;
  fake.write_gpus({test::fake_gpu_json(0)});
  SharedGpuBackend backend;
  std::optional<std::string> async_blocker;
  block_on([&]() -> awaitable<void> {
    // The backend is stored in the outer variable so that it outlives this coroutine and can be
    // asked directly from the test's own thread afterwards.
    backend = co_await blocking([] {
      return SharedGpuBackend(std::make_shared<NvmlGpuBackend>(
          NvmlLibraryFiles{test::fake_nvml_library(), {test::fake_nvml_library()}}));
    });
    AsyncGpuBackend gpu(backend);
    auto inv = co_await gpu.gpu_inventory();
    // Stands in for ASSERT inside the coroutine: it records the failure and leaves before the
    // missing inventory is read.
    if (!inv) {
      ADD_FAILURE() << inv.error();
      co_return;
    }
    EXPECT_EQ(inv->at(0).gpu_uuid, "GPU-fake-0");
    async_blocker = co_await nvml_write_blocker_async(backend);
  }());
  // Stops the test here if no backend was built, since the next line dereferences it.
  ASSERT_TRUE(backend);
  // Whether writes are blocked depends on the privileges the tests run with, so the async answer
  // is compared with the direct one instead of a fixed text.
  EXPECT_EQ(async_blocker, nvml_write_blocker(*backend));
  // The GPU list is emptied under the same backend, so the answer must fit devices that changed
  // after it was built.
  fake.write_gpus({});
  block_on([&]() -> awaitable<void> { async_blocker = co_await nvml_write_blocker_async(backend); }());
  EXPECT_EQ(async_blocker, nvml_write_blocker(*backend));
  EXPECT_TRUE(async_blocker);  // no GPU (or no privileges): writes cannot work

  // Without the library on the search path start-up still gets a backend.
  test::FakeNvml none;
  block_on([&]() -> awaitable<void> {
    // This local hides the outer backend. Building it must succeed although the library cannot be
    // loaded; the failure shows only in the result of the first query.
    auto backend = co_await blocking([] {
      return SharedGpuBackend(std::make_shared<NvmlGpuBackend>(NvmlLibraryFiles{"libgpuz-absent-nvml.so.1", {}}));
    });
    AsyncGpuBackend gpu(backend);
    auto count = co_await gpu.device_count();
    // The test is the reverse of the usual one: a count is the failure, and error() may be read
    // only once there is none.
    if (count) {
      ADD_FAILURE() << "a backend without library counted GPUs";
      co_return;
    }
    EXPECT_TRUE(count.error().starts_with("NVML init failed: ")) << count.error();
  }());
}

#ifndef NDEBUG
// A coroutine that calls the library directly would stall a scheduler thread for as
// long as the driver takes; debug builds stop at the first such call.
TEST(AsyncGpuBackendDeathTest, DirectLibraryCallsOnTheSchedulerAreCaught) {
  // The threadsafe style starts the test binary afresh for the child process instead of carrying
  // on from a bare fork, which would copy only the calling thread and leave the scheduler's
  // threads behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        test::FakeNvml fake;
        fake.write_gpus({test::fake_gpu_json(0)});
        NvmlGpuBackend b(NvmlLibraryFiles{test::fake_nvml_library(), {test::fake_nvml_library()}});
        block_on([&]() -> awaitable<void> {
          (void)b.device_count();
          // Makes the lambda a coroutine. Without it the body would run as a plain function on the
          // calling thread, before block_on had put anything on the scheduler.
          co_return;
        }());
      },
      "use AsyncGpuBackend");
}
#endif

}  // namespace
