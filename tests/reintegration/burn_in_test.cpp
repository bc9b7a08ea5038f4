// The burn-in on a virtual clock: when it steps aside, when it comes back, and
// the order in which it lets go of the GPU.
#include "reintegration/burn_in.hpp"

#include "support/log_capture.hpp"
#include "support/gpu/virtual_reintegration_env.hpp"
#include "workloads/workload_gpus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::reintegration;
using test::VirtualReintegrationEnv;
using ::testing::ElementsAreArray;

namespace {

constexpr const char* kUuid = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
// The name the burn-in claims the GPU under; expect_flag_cleared_last compares it with every
// traced claim and release.
constexpr const char* kClaim = "gpuz-reintegration-burn-in-GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-4";

// Runs the burn-in against a scripted environment. Changes are scheduled with env->at on the
// virtual clock, and the trace records each step with its time, its detail and the hold flag at
// that moment. run() returns only when the burn-in has ended, so a test has to schedule everything
// before calling it. The fixture shares its pointers with the burn-in, so scripts and checks act
// on the same state.
struct BurnInRig : ::testing::Test {
  std::shared_ptr<VirtualReintegrationEnv> env = std::make_shared<VirtualReintegrationEnv>();
  std::shared_ptr<TortureGpus> gpus = std::make_shared<TortureGpus>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);

  void SetUp() override {
    // Workload registrations outlive a single test, so they are cleared before and after each one;
    // a leftover would make the next burn-in yield.
    clear_workload_gpus();
    env->hold_flag = hold;
    env->stop_flag = cancel;
    env->limit_s = 1000;
  }
  void TearDown() override { clear_workload_gpus(); }

  // Cancelling is how a test ends its burn-in. Without it the run would go on to the limit of 1000
  // virtual seconds, which run() reports as a failure.
  void cancel_at(double t) {
    env->at(t, [this] { cancel->store(true); });
  }
  void run() {
    run_burn_in(BurnInInputs{kUuid, kClaim, env, gpus, cancel, hold});
    EXPECT_LT(env->now_s(), env->limit_s) << "the burn-in ended only because the script ran out";
    EXPECT_FALSE(hold->load());
  }
  // The session and claim steps (burn slices left out) as "what@seconds".
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& c : env->trace)
      if (c.what != "burn") out.push_back(fmt::format("{}@{}", c.what, c.t));
    return out;
  }
  // Every close and release happened while the hold flag still said "held".
  void expect_flag_cleared_last() const {
    for (const auto& c : env->trace) {
      if (c.what == "close" || c.what == "release") {
        EXPECT_TRUE(c.hold_flag) << c.what << "@" << c.t;
      }
      if (c.what == "claim" || c.what == "release") {
        EXPECT_EQ(c.detail, kClaim);
      }
    }
    EXPECT_TRUE(env->calls("second session").empty());
  }
  // Both bounds are exclusive, so a slice traced exactly when the GPU is given up or taken back
  // does not count.
  std::vector<double> burn_times_between(double from, double to) const {
    std::vector<double> out;
    for (const auto& c : env->calls("burn"))
      if (c.t > from && c.t < to) out.push_back(c.t);
    return out;
  }
};

TEST_F(BurnInRig, YieldsToATortureReservationAndComesBackAfterIt) {
  env->at(5, [this] { gpus->insert(kUuid); });
  env->at(10, [this] { gpus->erase(kUuid); });
  cancel_at(15);
  run();
  // The order within one moment matters: the session opens before the claim is made, and it closes
  // before the claim is released.
  EXPECT_THAT(steps(), ElementsAreArray({"open@0", "claim@0", "close@5", "release@5", "open@10", "claim@10",
                                         "close@15", "release@15"}));
  expect_flag_cleared_last();
  EXPECT_TRUE(burn_times_between(5, 10).empty());
  for (const auto& b : env->calls("burn")) EXPECT_EQ(b.detail, "500");
}

TEST_F(BurnInRig, ALowerCaseReservationOfTheSameGpuAlsoCounts) {
  // The same GPU as kUuid written in lower case, which an exact string lookup would miss. The
  // reservation is never erased, so the burn-in stays away until it is cancelled at 6 s.
  env->at(5, [this] { gpus->insert("gpu-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"); });
  cancel_at(6);
  run();
  EXPECT_THAT(steps(), ElementsAreArray({"open@0", "claim@0", "close@5", "release@5"}));
}

TEST_F(BurnInRig, YieldsToAWorkloadUntilAMinuteAfterItsRelease) {
  env->at(5, [] { register_workload_gpus("engine-1", WorkloadKind::Container, {VirtualReintegrationEnv::kGpuIndex}); });
  // The release is stamped with the virtual clock, so the minute runs from 8 s to 68 s whatever
  // the real time is.
  env->at(8, [this] { mark_workload_released("engine-1", env->time_point()); });
  // Another GPU's workload and the tests' own claims never count.
  register_workload_gpus("engine-2", WorkloadKind::Container, {VirtualReintegrationEnv::kGpuIndex + 1});
  // This claim is on the burn-in's own GPU for the whole run, yet the burn-in still opens at 0 s.
  register_workload_gpus("gpuz-reintegration-torture-x-1", WorkloadKind::Process, {VirtualReintegrationEnv::kGpuIndex});
  cancel_at(70.25);
  run();
  // Released at 8 s: still counted at 68 s exactly, free at the next turn.
  EXPECT_THAT(steps(), ElementsAreArray({"open@0", "claim@0", "close@5", "release@5", "open@68.25", "claim@68.25",
                                         "close@70.25", "release@70.25"}));
  expect_flag_cleared_last();
}

TEST_F(BurnInRig, YieldsToAForeignProcessUntilItIsGone) {
  // These processes appear once the session is open and form the baseline that later listings are
  // compared with.
  env->pids_after_open = std::vector<std::uint32_t>{VirtualReintegrationEnv::kOwnPid, 4242};
  env->at(5, [this] { env->pids = std::vector<std::uint32_t>{VirtualReintegrationEnv::kOwnPid, 4242, 999}; });
  // Unlike a workload's release, a foreign process leaves no waiting time behind: the burn-in is
  // back at 9 s, the moment the list is empty.
  env->at(9, [this] { env->pids = std::vector<std::uint32_t>{}; });
  cancel_at(10);
  run();
  // 4242 came with our session and never counted; 999 did at once.
  EXPECT_THAT(steps(), ElementsAreArray({"open@0", "claim@0", "close@5", "release@5", "open@9", "claim@9",
                                         "close@10", "release@10"}));
  expect_flag_cleared_last();
}

TEST_F(BurnInRig, AListingErrorReleasesAndAsksAgainEachSecondWithoutALogLine) {
  test::LogCapture log;
  env->at(3, [this] { env->pids = Err{std::string("NVML compute processes failed: Unknown Error")}; });
  // The listing recovers between two looks. After the error at 3 s the burn-in asks again at 4, 5
  // and 6 s, so it returns at 6 s and not at 5.5 s.
  env->at(5.5, [this] { env->pids = std::vector<std::uint32_t>{}; });
  cancel_at(7);
  run();
  EXPECT_THAT(steps(), ElementsAreArray({"open@0", "claim@0", "close@3", "release@3", "open@6", "claim@6",
                                         "close@7", "release@7"}));
  EXPECT_EQ(log.count({"burn-in"}), 0u) << log.text();
}

TEST_F(BurnInRig, AnOpenFailureWarnsOncePerThirtySecondsAndClaimsNothing) {
  test::LogCapture log;
  env->open_error = "CUDA driver library (libcuda.so.1) not available: libcuda.so.1: cannot open shared object file";
  // Attempts fall at 0, 30, 60 and 90 s, each with one warning. The cancel at 95 s ends the wait
  // for the next one, due at 120 s.
  cancel_at(95);
  run();
  EXPECT_THAT(steps(), ElementsAreArray({"open failed@0", "open failed@30", "open failed@60", "open failed@90"}));
  EXPECT_EQ(log.count({"burn-in could not open the GPU", kUuid, "libcuda.so.1) not available"}), 4u) << log.text();
  // Since no open succeeded, the hold flag must never have been raised, not even briefly during an
  // attempt.
  for (const auto& c : env->trace) EXPECT_FALSE(c.hold_flag);
}

TEST_F(BurnInRig, AKernelFailureWarnsReleasesAndWaitsThirtySeconds) {
  test::LogCapture log;
  env->at(3, [this] { env->burn_error = "cuLaunchKernel failed (CUresult 700: an illegal memory access)"; });
  // The kernel works again after one second, but the pause is fixed: the failure at 3 s plus 30 s
  // gives the return at 33 s, without an earlier try.
  env->at(4, [this] { env->burn_error.reset(); });
  cancel_at(34);
  run();
  EXPECT_THAT(steps(), ElementsAreArray({"open@0", "claim@0", "close@3", "release@3", "open@33", "claim@33",
                                         "close@34", "release@34"}));
  EXPECT_EQ(log.count({"burn-in kernel failed", kUuid, "CUresult 700"}), 1u) << log.text();
  expect_flag_cleared_last();
}

}  // namespace
