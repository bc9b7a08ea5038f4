/*
 * Exercises the shared registry that records which GPU indices each workload id owns, passing
 * explicit clock readings so that expiry is checked without sleeping.
 */
#include "workloads/workload_gpus.hpp"

#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// Registry state outlives a single test, so it is cleared on both sides to keep entries from
// leaking between tests.
struct WorkloadGpuRegistry : ::testing::Test {
  void SetUp() override { clear_workload_gpus(); }
  void TearDown() override { clear_workload_gpus(); }
};

}  // namespace

TEST_F(WorkloadGpuRegistry, InsertReplacesAndEmptyListStoresNothing) {
  register_workload_gpus("a", WorkloadKind::Container, {0, 1});
  register_workload_gpus("b", WorkloadKind::Process, {3});
  // Replaces {0, 1} instead of merging with it, so the union below is {2, 3}.
  register_workload_gpus("a", WorkloadKind::Container, {2});
  register_workload_gpus("c", WorkloadKind::Process, {});
  EXPECT_EQ(collect_owned_gpus(), (std::set<std::uint32_t>{2, 3}));
  auto snap = workload_gpus_snapshot();
  EXPECT_EQ(snap.size(), 2u);
  EXPECT_FALSE(snap.contains("c"));
  EXPECT_EQ(snap.at("b").kind, WorkloadKind::Process);
}

TEST_F(WorkloadGpuRegistry, ReleasedGpusStayOursForExactlySixtySeconds) {
  const auto t0 = Clock::now();
  register_workload_gpus("a", WorkloadKind::Container, {4});
  register_workload_gpus("held", WorkloadKind::Container, {5});
  mark_workload_released("a", t0);
  mark_workload_released("a", t0 + 30s);  // the first release instant is kept
  mark_workload_released("unknown", t0);

  // The 60 s limit is inclusive. Had the second release counted, GPU 4 would last until t0 + 90s
  // and the next check would fail.
  EXPECT_EQ(collect_owned_gpus(t0 + 60s), (std::set<std::uint32_t>{4, 5}));
  // This query also erases the expired entry, so the checks after it depend on this order.
  EXPECT_EQ(collect_owned_gpus(t0 + 60s + 1ns), (std::set<std::uint32_t>{5}));
  // The entry is gone for good, even for an earlier clock reading.
  EXPECT_EQ(collect_owned_gpus(t0), (std::set<std::uint32_t>{5}));
  EXPECT_FALSE(workload_gpus_snapshot().contains("a"));

  // A fresh registration holds again, without release time.
  register_workload_gpus("a", WorkloadKind::Container, {4});
  EXPECT_EQ(collect_owned_gpus(t0 + 1000s), (std::set<std::uint32_t>{4, 5}));
}
