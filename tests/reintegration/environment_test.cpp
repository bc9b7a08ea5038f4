/*
 * Tests the object through which the reintegration tests read GPU state, claim GPUs and open CUDA
 * sessions. Index lookup, claims and ECC counters first turn a UUID into an index through the
 * inventory of a mock backend, while processes are asked for by UUID. Claims land in a workload
 * registry shared by the whole process, so the fixture empties it around each test. The XID
 * journal is shared too but is not emptied here, so its test needs UUIDs of its own. Sessions run
 * over a fake CUDA library.
 */
#include "reintegration/environment.hpp"

#include "base/clock.hpp"
#include "base/text/ascii.hpp"
#include "support/gpu/fake_cuda.hpp"
#include "support/gpu/mock_gpu_backend.hpp"
#include "workloads/workload_gpus.hpp"
#include "monitor/xid_journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <tuple>

#include <unistd.h>

using namespace gpuz;
using namespace gpuz::reintegration;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::Return;

namespace {

constexpr const char* kEnvUuid = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

gpu::GpuInventoryEntry physical(std::uint32_t index, const char* uuid) {
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.gpu_uuid = uuid;
  return e;
}

// Differs from physical() in the kind alone, so a test can give both the same UUID text and see
// whether the kind decides.
gpu::GpuInventoryEntry mig(std::uint32_t index, const char* uuid) {
  gpu::GpuInventoryEntry e = physical(index, uuid);
  e.gpu_uuid_kind = gpu::GpuUuidKind::Mig;
  return e;
}

struct EnvFixture : ::testing::Test {
  void SetUp() override { clear_workload_gpus(); }
  void TearDown() override { clear_workload_gpus(); }
  std::shared_ptr<test::MockGpuBackend> backend = std::make_shared<test::MockGpuBackend>();
  // Members are built in the order declared, so backend must stay above env, whose initializer
  // takes it.
  GpuReintegrationEnv env{backend};
};

using ReintegrationEnvIndex = EnvFixture;

TEST_F(ReintegrationEnvIndex, ResolvedIgnoringCaseOnPhysicalGpusAndCachedByTheExactText) {
  // The MIG entry comes first and matches "GPU-aaaa" to the letter, yet has to be passed over. Of
  // the two physical entries that match without regard to case, the earlier one wins, which gives
  // 3 and not 5.
  std::vector<gpu::GpuInventoryEntry> inventory = {mig(0, "GPU-aaaa"), physical(3, "GPU-AAAA"),
                                                   physical(5, "GPU-aaaa")};
  // Five lookups follow but four answers are queued, and gmock fails the test on a fifth call. The
  // count shows that one lookup, the repeated "gpu-aaaa", is served from the cache. Both
  // "GPU-bbbb" lookups give nullopt, so the result alone cannot tell a failed query from a missing
  // GPU.
  EXPECT_CALL(*backend, gpu_inventory())
      .WillOnce(Return(inventory))                                  // "gpu-aaaa": found, cached
      .WillOnce(Return(inventory))                                  // "GPU-aaaa": another text, asked again
      .WillOnce(Return(Err{std::string("NVML init failed: x")}))    // "GPU-bbbb": failed, not cached
      .WillOnce(Return(inventory));                                 // "GPU-bbbb": no match, not cached
  EXPECT_EQ(env.resolve_index("gpu-aaaa"), 3u);
  EXPECT_EQ(env.resolve_index("gpu-aaaa"), 3u);
  EXPECT_EQ(env.resolve_index("GPU-aaaa"), 3u);
  EXPECT_EQ(env.resolve_index("GPU-bbbb"), std::nullopt);
  EXPECT_EQ(env.resolve_index("GPU-bbbb"), std::nullopt);
}

using ReintegrationEnvClaims = EnvFixture;

TEST_F(ReintegrationEnvClaims, OnlyWorkloadClaimsHeldOrReleasedWithinAMinuteCount) {
  // One instant serves for the release times and for the query, so the two rows on either side of
  // the limit, one millisecond apart, do not depend on how fast the test runs.
  const auto now = Clock::now();
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    const char* claim;
    std::vector<std::uint32_t> gpus;
    std::optional<milliseconds> released_ago;
    bool claimed;
  };
  // Each row asks about GPU 7. The limit is inclusive: 60000 ms still counts, 60001 ms does not.
  // The last two rows show that a claim is left out when its name starts with the prefix, and
  // counts when the prefix stands further in.
  const Row rows[] = {
      {"held", "wl-1", {2, 7}, std::nullopt, true},
      {"another GPU", "wl-1", {2}, std::nullopt, false},
      {"released 60.000 s ago", "wl-1", {7}, milliseconds(60000), true},
      {"released 60.001 s ago", "wl-1", {7}, milliseconds(60001), false},
      {"the tests' own claim", "gpuz-reintegration-torture", {7}, std::nullopt, false},
      {"a name that only contains the prefix", "x-gpuz-reintegration-", {7}, std::nullopt, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Four rows share the name wl-1, so a claim left over from one row could decide the next.
    clear_workload_gpus();
    register_workload_gpus(row.claim, WorkloadKind::Container, row.gpus);
    if (row.released_ago) mark_workload_released(row.claim, now - *row.released_ago);
    EXPECT_EQ(workload_claims_gpu(7, now), row.claimed);
  }
}

TEST_F(ReintegrationEnvClaims, TestClaimsAreTakenAndReleasedThroughTheRegistry) {
  EXPECT_CALL(*backend, gpu_inventory())
      .WillRepeatedly(Return(std::vector<gpu::GpuInventoryEntry>{physical(4, kEnvUuid)}));
  // The caller names the GPU by UUID while the registry stores indices, so the inventory's index 4
  // is what shows up in gpu_ids.
  env.set_gpu_claim(kEnvUuid, "gpuz-reintegration-burnin-4", true);
  // A copy, which keeps showing the registry as it was here; the checks after each later change
  // take a new snapshot.
  auto snap = workload_gpus_snapshot();
  ASSERT_EQ(snap.count("gpuz-reintegration-burnin-4"), 1u);
  const auto& claim = snap.at("gpuz-reintegration-burnin-4");
  EXPECT_THAT(claim.gpu_ids, ElementsAre(4u));
  EXPECT_EQ(claim.kind, WorkloadKind::Process);
  EXPECT_FALSE(claim.released_at);
  // The test's own claim does not make the GPU look taken by a workload.
  EXPECT_FALSE(env.claimed_by_workload(kEnvUuid));

  env.set_gpu_claim(kEnvUuid, "gpuz-reintegration-burnin-4", false);
  // Releasing stamps the entry and leaves it in the registry; at() would throw had it been erased.
  auto first = workload_gpus_snapshot().at("gpuz-reintegration-burnin-4").released_at;
  ASSERT_TRUE(first);
  // A second release keeps the first instant.
  env.set_gpu_claim(kEnvUuid, "gpuz-reintegration-burnin-4", false);
  EXPECT_EQ(workload_gpus_snapshot().at("gpuz-reintegration-burnin-4").released_at, first);

  // Taking it again replaces the released claim with a held one.
  env.set_gpu_claim(kEnvUuid, "gpuz-reintegration-burnin-4", true);
  EXPECT_FALSE(workload_gpus_snapshot().at("gpuz-reintegration-burnin-4").released_at);

  // The test's own claim on GPU 4 is still held at this point, so the answer turns true through
  // engine-1 alone.
  register_workload_gpus("engine-1", WorkloadKind::Container, {4});
  EXPECT_TRUE(env.claimed_by_workload(kEnvUuid));
  EXPECT_TRUE(env.claimed_by_workload(ascii_lower(kEnvUuid)));
}

TEST_F(ReintegrationEnvClaims, AnUnresolvedGpuIsNeitherClaimedNorRecorded) {
  EXPECT_CALL(*backend, gpu_inventory()).WillRepeatedly(Return(std::vector<gpu::GpuInventoryEntry>{}));
  // With GPU 0 held, an unresolved UUID mistaken for index 0 would be reported as claimed.
  register_workload_gpus("engine-1", WorkloadKind::Container, {0});
  EXPECT_FALSE(env.claimed_by_workload(kEnvUuid));
  env.set_gpu_claim(kEnvUuid, "gpuz-reintegration-torture", true);
  EXPECT_EQ(workload_gpus_snapshot().count("gpuz-reintegration-torture"), 0u);
}

using ReintegrationEnvReadings = EnvFixture;

TEST_F(ReintegrationEnvReadings, EccCountersComeFromTheFirstHealthSampleOrAreAbsent) {
  gpu::GpuHealthSample sample;
  sample.gpu_index = 1;
  sample.ecc_corrected_aggregate = 12;
  // Zero is a real reading and must stay distinct from an absent one, which is written as null
  // further down.
  sample.ecc_uncorrected_aggregate = 0;
  sample.retired_pages_pending = true;
  EXPECT_CALL(*backend, gpu_inventory())
      .WillRepeatedly(Return(std::vector<gpu::GpuInventoryEntry>{physical(1, kEnvUuid)}));
  // The answers are a good reading, a backend error and an empty list; the last two both come back
  // as empty counters. The second sample of the first answer is blank, so taking it instead of the
  // front one would lose the values. A fourth call would exceed the expectation, which is how the
  // unknown UUID is shown to stop before the backend.
  EXPECT_CALL(*backend, health_samples(ElementsAre(1u)))
      .WillOnce(Return(std::vector<gpu::GpuHealthSample>{sample, gpu::GpuHealthSample{}}))
      .WillOnce(Return(Err{std::string("NVML health failed")}))
      .WillOnce(Return(std::vector<gpu::GpuHealthSample>{}));
  EXPECT_EQ(env.ecc_counters(kEnvUuid), (EccCounters{12, 0, true}));
  EXPECT_EQ(env.ecc_counters(kEnvUuid), EccCounters{});
  EXPECT_EQ(env.ecc_counters(kEnvUuid), EccCounters{});
  // No GPU of that UUID: the backend is not asked for samples at all.
  EXPECT_EQ(env.ecc_counters("GPU-none"), EccCounters{});

  // The texts are compared whole, so the order of the keys counts, and absent readings must appear
  // as null instead of being left out.
  EXPECT_EQ(serialize_ecc_counters(EccCounters{12, 0, true}).dump(),
            R"({"corrected":12,"uncorrected":0,"retiredPending":true})");
  EXPECT_EQ(serialize_ecc_counters(EccCounters{}).dump(),
            R"({"corrected":null,"uncorrected":null,"retiredPending":null})");
}

TEST_F(ReintegrationEnvReadings, AnEmptyDriverVersionIsAbsent) {
  EXPECT_CALL(*backend, driver_version())
      .WillOnce(Return(std::string("550.54.15")))
      .WillOnce(Return(std::string()))
      .WillOnce(Return(std::nullopt));
  EXPECT_EQ(env.driver_version(), "550.54.15");
  EXPECT_EQ(env.driver_version(), std::nullopt);
  EXPECT_EQ(env.driver_version(), std::nullopt);
}

TEST_F(ReintegrationEnvReadings, BackendErrorsOfProcessesAndThermalsReachTheCaller) {
  // The backend gets the UUID itself here, not an index. Unlike with the ECC counters, a failure
  // is handed on with its text, so a caller can tell a failed query from a GPU without processes.
  EXPECT_CALL(*backend, compute_processes(std::string_view(kEnvUuid)))
      .WillOnce(Return(std::vector<std::uint32_t>{40, 12}))
      .WillOnce(Return(Err{std::string("NVML processes failed")}));
  auto pids = env.compute_pids(kEnvUuid);
  ASSERT_TRUE(pids);
  EXPECT_THAT(*pids, ElementsAre(40u, 12u));
  auto failed = env.compute_pids(kEnvUuid);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "NVML processes failed");

  EXPECT_CALL(*backend, thermal_sample(_)).WillOnce(Return(Err{std::string("NVML thermal failed")}));
  auto t = env.thermal_sample(kEnvUuid);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "NVML thermal failed");
}

TEST_F(ReintegrationEnvReadings, XidCodesAreTheJournalsEventsInsideTheWindow) {
  const std::string uuid = "GPU-xid-window-0001";
  const std::string other = "GPU-xid-window-0002";
  ASSERT_TRUE(xid_journal().with_state([&](XidJournalState& s) {
    for (auto [u, code, at] : {std::tuple{uuid, 13, 999}, {uuid, 48, 1000}, {other, 79, 1500}, {uuid, 48, 1500},
                               {uuid, 31, 2000}, {uuid, 63, 2001}}) {
      push_xid_event(*xid_gpu_journal_entry(s, u), static_cast<std::uint64_t>(code), at);
    }
  }));
  // Both ends of the window count. From 1000 to 2000 the events at 999 and 2001 drop out, as does
  // the other GPU's at 1500, and 48, 48, 31 remain in journal order with the repeated code kept.
  // Moving each end in by one leaves just the 48 at 1500.
  EXPECT_THAT(env.xid_codes_between(uuid, 1000, 2000), ElementsAre(48u, 48u, 31u));
  EXPECT_THAT(env.xid_codes_between(uuid, 1001, 1999), ElementsAre(48u));
  EXPECT_TRUE(env.xid_codes_between(uuid, 3000, 4000).empty());
  EXPECT_TRUE(env.xid_codes_between("GPU-xid-window-none", 0, 5000).empty());
  EXPECT_EQ(env.boot_id(), query_xid_journal({}, 0).boot_id);
}

TEST_F(ReintegrationEnvReadings, ClocksAndProcessId) {
  EXPECT_EQ(env.own_pid(), static_cast<std::uint32_t>(::getpid()));
  auto a = env.monotonic_elapsed();
  env.sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(env.monotonic_elapsed() - a, std::chrono::milliseconds(2));
  // Two readings of the epoch clock bracket the value; equality is allowed because the three calls
  // can fall into the same millisecond.
  auto before = epoch_millis_now();
  auto wall = env.wall_clock_ms();
  EXPECT_GE(wall, before);
  EXPECT_LE(wall, epoch_millis_now());
}

TEST(ReintegrationEnvSession, SessionsOpenOverTheGivenDriver) {
  test::FakeCuda cuda;
  cuda.write({{"devices", {{{"uuid", kEnvUuid}, {"sm_count", 1}}}}});
  gpu::CudaDriverOnce once(test::fake_cuda_library());
  auto backend = std::make_shared<test::MockGpuBackend>();
  // The spelled-out return type makes the lambda hand out a reference to the outcome; a deduced
  // one would drop the reference and copy it. The lambda refers to once, which therefore has to
  // outlive env.
  GpuReintegrationEnv env(backend, [&]() -> const gpu::CudaDriverOutcome& { return once.get(); });
  auto s = env.open_gpu_test_session(kEnvUuid, true);
  ASSERT_TRUE(s) << s.error();
  // Opened for burn-in, the session holds no memory to test.
  EXPECT_EQ((*s)->tested_bytes(), 0u);
  auto none = env.open_gpu_test_session("GPU-00000000-0000-0000-0000-000000000000", true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no CUDA device matches GPU-00000000-0000-0000-0000-000000000000");
}

}  // namespace
