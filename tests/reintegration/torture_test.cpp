// The torture test on a virtual clock with a scripted session: its phases, its
// progress, every verdict and the order of its last steps.
#include "reintegration/torture.hpp"

#include "support/gpu/virtual_reintegration_env.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::reintegration;
using test::VirtualReintegrationEnv;
using ::testing::ElementsAreArray;

namespace {

constexpr const char* kTortureUuid = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
// Passed in as an input and expected back unchanged on both the claim and the release, so the run
// must use the name it is given.
constexpr const char* kTortureClaim = "gpuz-reintegration-torture-GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9-0";
// 2^30 bytes. The rows build sizes from it: 79 * kGiB + kGiB / 2 is exactly 79.5 GiB, which the
// detail text prints with one decimal.
constexpr std::uint64_t kGiB = 1ull << 30;

struct Progress {
  std::string phase;
  std::uint64_t elapsed_sec;
};

// One test on the virtual environment, with the events it sent.
struct TortureRig {
  std::shared_ptr<VirtualReintegrationEnv> env = std::make_shared<VirtualReintegrationEnv>();
  std::shared_ptr<TortureGpus> gpus = std::make_shared<TortureGpus>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::vector<WsMessage> progress;
  std::vector<WsMessage> results;
  // Starts true so that the check in the row loop can pass only when the result callback ran and
  // found the GPU no longer reserved.
  bool reserved_when_result_sent = true;

  // Sets the healthy baseline that each row then changes: a sample without throttle bits, known
  // zero ECC counts before and after, 3 GiB tested and 2 s to open the session. The memory
  // temperature stays unset, which is why the full result in the first row prints maxMemoryC as
  // null.
  TortureRig() {
    gpu::GpuThermalSample t;
    t.gpu_temperature_c = 61;
    t.power_w = 250.5;
    env->thermal = t;
    env->ecc_before = env->ecc_after = EccCounters{0, 0, false};
    env->tested = 3 * kGiB;
    env->open_seconds = 2;
    // A test that overran its script is stopped and ends "cancelled", never hangs.
    env->stop_flag = cancel;
  }

  // Reserves the GPU, moves the reservation into the inputs and runs the whole test before
  // returning, so the callers read progress and results straight afterwards. A failed ASSERT
  // leaves just this method; the row loop's check for exactly one result then ends the test.
  void run(std::uint64_t duration_sec) {
    auto reservation = TortureReservation::take(gpus, kTortureUuid);
    ASSERT_TRUE(reservation);
    run_torture_test(TortureInputs{
        .gpu_uuid = kTortureUuid,
        .duration_sec = duration_sec,
        .env = env,
        .claim_name = kTortureClaim,
        .cancel = cancel,
        .reservation = std::move(*reservation),
        .send_event =
            [this](WsMessage m) {
              if (m.type == kTortureResultEvent) {
                // Sampled while the result is being delivered. Looking after the run could not
                // tell whether the reservation was dropped before or after the event went out.
                reserved_when_result_sent = gpus->contains(kTortureUuid);
                results.push_back(std::move(m));
              } else {
                // Events of any other type land here, so a stray one shows up as a mismatch in the
                // rows that compare the exact progress list.
                progress.push_back(std::move(m));
              }
            },
    });
  }

  // Throws through at() when no result was sent, so the row loop asserts the count before it reads
  // this.
  const Json& result() const { return results.at(0).payload; }
  std::vector<Progress> progress_points() const {
    std::vector<Progress> out;
    for (const auto& m : progress) out.push_back({m.payload["phase"], m.payload["elapsedSec"]});
    return out;
  }
  std::vector<std::string> passes() const {
    std::vector<std::string> out;
    for (const auto& c : env->calls("pass")) out.push_back(c.detail);
    return out;
  }
  // Seconds from the virtual wall start to endedAt. It follows the wall clock, not the test clock:
  // in the row that sets the clock back, the two differ, and that row compares the raw stamps
  // instead.
  double ended_s() const {
    return static_cast<double>(result()["endedAt"].get<std::uint64_t>() - VirtualReintegrationEnv::kWallStartMs) /
           1000.0;
  }
};

// Equality and PrintTo sit in the namespace of Progress so that the matchers find them by
// argument-dependent lookup. PrintTo makes a failed list read like "memory@7" instead of raw
// bytes.
bool operator==(const Progress& a, const Progress& b) { return a.phase == b.phase && a.elapsed_sec == b.elapsed_sec; }
void PrintTo(const Progress& p, std::ostream* os) { *os << p.phase << "@" << p.elapsed_sec; }

// Both ends are included when the span is a multiple of 5: from 2 to 27 gives 2, 7, 12, 17, 22,
// 27. Otherwise the list stops at the last step before the end.
std::vector<Progress> every_5s(const std::string& phase, std::uint64_t from, std::uint64_t to) {
  std::vector<Progress> out;
  for (std::uint64_t t = from; t <= to; t += 5) out.push_back({phase, t});
  return out;
}

struct Row {
  const char* name;
  std::uint64_t duration = 60;
  // Called without a test for an empty function, so a row that needs no preparation must pass an
  // empty lambda, not nullptr.
  std::function<void(TortureRig&)> setup;
  std::optional<std::string> failure;  // absent: passed
  std::string detail;
  // May be nullptr, unlike setup; the shared checks in the loop still apply to such a row.
  std::function<void(const TortureRig&)> check;
};

// The rows rest on one timing rule: a memory pass may begin during the first 40 % of the duration
// (24 s of 60, 1440 s of 3600), and a pass once begun runs to its end. Compute then fills the rest
// in 1 s slices, and trouble is noticed between passes or slices, so the expected end times are
// pass or slice boundaries.
TEST(TortureTest, PhasesProgressAndVerdicts) {
  // Captured by the row with the long compiler log, which also uses its length: prefix plus filler
  // make 499 characters, and the ellipsis brings the detail to 500.
  const std::string jit_prefix = "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): ptxas ";
  const Row rows[] = {
      {"60 s: memory passes until 24 s, then compute until 60 s in 1 s slices",
       60,
       [](TortureRig&) {},
       std::nullopt,
       "3.0 GiB tested over 5 memory pass(es), then sustained compute",
       [](const TortureRig& r) {
         // Opening the session took 2 s of test time; the pass begun at 22 s ran to 27 s.
         EXPECT_THAT(r.passes(),
                     ElementsAreArray({"0/00000000", "0/FFFFFFFF", "0/AAAAAAAA", "0/55555555", "1/00000000"}));
         // Second 27 appears twice, once as the end of the last memory pass and once as the start
         // of compute.
         auto expected = every_5s("memory", 2, 27);
         for (auto p : every_5s("compute", 27, 57)) expected.push_back(p);
         EXPECT_THAT(r.progress_points(), ElementsAreArray(expected));
         auto burns = r.env->calls("burn");
         // Compute runs from 27 s to 60 s, hence 33 slices of 1000 ms.
         ASSERT_EQ(burns.size(), 33u);
         for (const auto& b : burns) EXPECT_EQ(b.detail, "1000");
         EXPECT_EQ(r.ended_s(), 60.0);
         // Entry 0 is sent at 2 s, once the session is open; entry 1 follows the pass from 2 s to
         // 7 s. The fraction is printed through Json so that its digits match those of the
         // payload.
         EXPECT_EQ(r.progress[1].payload.dump(),
                   fmt::format(R"({{"gpuUuid":"{}","phase":"memory","progress":{},"elapsedSec":7,"at":{}}})", kTortureUuid,
                               Json(7.0 / 60).dump(), VirtualReintegrationEnv::kWallStartMs + 7000));
         // Comparing the whole text also fixes the key order, the explicit nulls and the
         // difference between 61.0 and 61, which field-by-field checks would let through.
         EXPECT_EQ(r.result().dump(),
                   fmt::format(R"({{"gpuUuid":"{}","passed":true,"failure":null,)"
                               R"("detail":"3.0 GiB tested over 5 memory pass(es), then sustained compute",)"
                               R"("startedAt":{},"endedAt":{},"bootId":"boot-1","driverVersion":"550.54.15",)"
                               R"("eccBefore":{{"corrected":0,"uncorrected":0,"retiredPending":false}},)"
                               R"("eccAfter":{{"corrected":0,"uncorrected":0,"retiredPending":false}},)"
                               R"("thermal":{{"maxCoreC":61.0,"maxMemoryC":null,"maxPowerW":250.5,)"
                               R"("hwThermalSlowdown":false}},"xidCodes":[],"patternErrors":0}})",
                               kTortureUuid, VirtualReintegrationEnv::kWallStartMs,
                               VirtualReintegrationEnv::kWallStartMs + 60000));
       }},
      {"3600 s: the phase switches after 1440 s",
       3600,
       [](TortureRig& r) {
         r.env->open_seconds = 0;
         // Passes begin at 0, 100, ... 1400 s. The fifteenth begins before 1440 s and ends at 1500
         // s, where compute starts.
         r.env->pass_seconds = 100;
       },
       std::nullopt,
       "3.0 GiB tested over 15 memory pass(es), then sustained compute",
       [](const TortureRig& r) {
         auto passes = r.passes();
         ASSERT_EQ(passes.size(), 15u);
         // The first row shows entries 0 to 4 and index 11 shows entry 5, so the table has six
         // entries and index 6 is the first one again.
         EXPECT_EQ(passes[6], "0/00000000");  // the table cycles
         EXPECT_EQ(passes[11], "1/FFFFFFFF");
         auto expected = std::vector<Progress>{};
         for (std::uint64_t t = 0; t <= 1500; t += 100) expected.push_back({"memory", t});
         // The last slice ends at 3600 s, 5 s after the previous progress.
         for (auto p : every_5s("compute", 1500, 3600)) expected.push_back(p);
         EXPECT_THAT(r.progress_points(), ElementsAreArray(expected));
         // One slice per second from 1500 s to 3600 s.
         EXPECT_EQ(r.env->calls("burn").size(), 2100u);
         EXPECT_EQ(r.progress.back().payload["progress"], Json(1.0));
       }},
      {"cancelled during the memory phase: after the running pass",
       60,
       [](TortureRig& r) { r.env->at(8, [&r] { r.cancel->store(true); }); },
       "cancelled",
       "cancelled",
       [](const TortureRig& r) {
         // The flag is set at 8 s, inside the second pass (7 s to 12 s). That pass completes and
         // the test ends at 12 s without any compute slice.
         EXPECT_EQ(r.passes().size(), 2u);
         EXPECT_TRUE(r.env->calls("burn").empty());
         EXPECT_EQ(r.ended_s(), 12.0);
       }},
      {"Xid codes and a thermal slowdown: the Xid ranks first",
       60,
       [](TortureRig& r) {
         constexpr auto t0 = VirtualReintegrationEnv::kWallStartMs;
         // The result lists each code once, in order of first appearance, so the second 79 is
         // dropped. The event stamped 1 ms before the start belongs to an earlier time and must
         // not appear.
         r.env->xid_events = {{t0 + 9000, 79}, {t0 + 9500, 48}, {t0 + 9900, 79}, {t0 - 1, 13}};
         r.env->at(9, [&r] {
           gpu::GpuThermalSample hot;
           hot.gpu_temperature_c = 90;
           hot.memory_temperature_c = 95.5;
           hot.power_w = 300;
           // The compute-phase row below sets 0x40 alone and gets the slowdown verdict. Here the
           // slowdown is recorded in the thermal block too, but the failure is still "xid".
           hot.throttle_bits = 0x40 | 0x4;
           r.env->thermal = hot;
         });
       },
       "xid",
       "Xid 79, 48 reported during the test",
       [](const TortureRig& r) {
         EXPECT_EQ(r.passes().size(), 2u);  // seen at the checkpoint after the pass that ran at 9 s
         EXPECT_EQ(r.result()["thermal"].dump(),
                   R"({"maxCoreC":90.0,"maxMemoryC":95.5,"maxPowerW":300.0,"hwThermalSlowdown":true})");
         EXPECT_EQ(r.result()["xidCodes"].dump(), "[79,48]");
       }},
      {"uncorrected ECC count rising from 3 to 5",
       60,
       [](TortureRig& r) {
         r.env->ecc_before = EccCounters{1, 3, false};
         r.env->ecc_after = EccCounters{1, 5, false};
       },
       "ecc_uncorrected",
       "uncorrectable ECC errors rose from 3 to 5",
       [](const TortureRig& r) {
         // All 33 slices ran, so the rise from 3 to 5 did not cut the test short.
         EXPECT_EQ(r.env->calls("burn").size(), 33u);  // judged only at the end
         EXPECT_EQ(r.result()["eccAfter"].dump(), R"({"corrected":1,"uncorrected":5,"retiredPending":false})");
       }},
      {"an unknown uncorrected count before never fails on ECC",
       60,
       [](TortureRig& r) {
         // Default counters hold no values, as the nulls in eccBefore show. Without a count to
         // compare with, the 5 read afterwards is no proof of a rise.
         r.env->ecc_before = EccCounters{};
         r.env->ecc_after = EccCounters{1, 5, false};
       },
       std::nullopt,
       "3.0 GiB tested over 5 memory pass(es), then sustained compute",
       [](const TortureRig& r) {
         EXPECT_EQ(r.result()["eccBefore"].dump(), R"({"corrected":null,"uncorrected":null,"retiredPending":null})");
       }},
      {"pages pending retirement after the test",
       60,
       [](TortureRig& r) { r.env->ecc_after = EccCounters{0, 0, true}; },
       "retirement_pending",
       "memory pages are pending retirement: reboot the node before retrying",
       nullptr},
      {"a hardware thermal slowdown at 87 °C in the compute phase",
       60,
       [](TortureRig& r) {
         // 30.5 s lies inside the slice from 30 s to 31 s, so the slowdown is noticed at 31 s. The
         // 87.4 °C reading is printed as 87.
         r.env->at(30.5, [&r] {
           gpu::GpuThermalSample hot;
           hot.gpu_temperature_c = 87.4;
           hot.power_w = 410;
           hot.throttle_bits = 0x40;
           r.env->thermal = hot;
         });
       },
       "thermal_slowdown",
       "HW thermal slowdown asserted at 87 \u00b0C",
       [](const TortureRig& r) { EXPECT_EQ(r.ended_s(), 31.0); }},
      {"a foreign process in the compute phase; the PIDs that came with our session are ours",
       60,
       [](TortureRig& r) {
         // The list is empty before the session opens and holds 4242 and our own PID right after,
         // so both count as ours. Of the four PIDs listed from 40.2 s on, 555 and 556 remain
         // foreign, and the slice ending at 41 s is the last.
         r.env->pids = std::vector<std::uint32_t>{};
         r.env->pids_after_open = std::vector<std::uint32_t>{4242, VirtualReintegrationEnv::kOwnPid};
         r.env->at(40.2, [&r] { r.env->pids = std::vector<std::uint32_t>{4242, 555, 100, 556}; });
       },
       "gpu_busy",
       "another process started computing on the GPU (PID 555, 556)",
       [](const TortureRig& r) { EXPECT_EQ(r.ended_s(), 41.0); }},
      {"a foreign process at the start: no session, no claim",
       60,
       [](TortureRig& r) { r.env->pids = std::vector<std::uint32_t>{100, 77}; },
       "gpu_busy",
       "another process started computing on the GPU (PID 77)",
       [](const TortureRig& r) {
         EXPECT_TRUE(r.env->calls("open").empty());
         EXPECT_TRUE(r.progress.empty());
         // The process list is checked before the session opens; had it been checked afterwards,
         // the 2 s of opening would show in the end time.
         EXPECT_EQ(r.ended_s(), 0.0);
       }},
      {"a listing error at the start counts as no process",
       60,
       [](TortureRig& r) {
         r.env->pids = Err{std::string("NVML compute processes failed: Unknown Error")};
         // The single pass runs from 2 s to 32 s, beyond the 24 s limit, so no second one begins.
         r.env->pass_seconds = 30;
       },
       std::nullopt,
       "3.0 GiB tested over 1 memory pass(es), then sustained compute",
       nullptr},
      {"a mismatch stops the test after its pass",
       60,
       [](TortureRig& r) {
         r.env->tested = 79 * kGiB + kGiB / 2;
         // The pass number k counts from 1, so the second pass returns 3 wrong words and exactly
         // two passes are on record.
         r.env->pass_result = [](std::uint64_t k) { return Result<std::uint64_t, std::string>(k == 2 ? 3u : 0u); };
       },
       "pattern_mismatch",
       "3 memory word(s) read back wrong over 79.5 GiB",
       [](const TortureRig& r) {
         EXPECT_EQ(r.passes().size(), 2u);
         EXPECT_EQ(r.result()["patternErrors"], 3);
       }},
      {"a CUDA error in a pass",
       60,
       [](TortureRig& r) {
         r.env->pass_result = [](std::uint64_t k) {
           // The third pass fails and is itself on record, which makes three. The CUDA text
           // becomes the detail unchanged.
           if (k == 3) return Result<std::uint64_t, std::string>(Err{std::string("cuLaunchKernel failed (CUresult 700)")});
           return Result<std::uint64_t, std::string>(0u);
         };
       },
       "cuda_error",
       "cuLaunchKernel failed (CUresult 700)",
       [](const TortureRig& r) { EXPECT_EQ(r.passes().size(), 3u); }},
      {"79.5 GiB over 7 passes",
       60,
       [](TortureRig& r) {
         r.env->tested = 79 * kGiB + kGiB / 2;
         r.env->open_seconds = 0;
         // Passes begin at 0, 3.5, ... 21 s; the seventh ends at 24.5 s, just past the limit.
         r.env->pass_seconds = 3.5;
       },
       std::nullopt,
       "79.5 GiB tested over 7 memory pass(es), then sustained compute",
       nullptr},
      {"a JIT failure with a long compiler log",
       60,
       [jit_prefix](TortureRig& r) { r.env->open_error = jit_prefix + std::string(2000, 'x'); },
       "cuda_error",
       jit_prefix + std::string(499 - jit_prefix.size(), 'x') + "\u2026",
       [](const TortureRig& r) { EXPECT_TRUE(r.env->calls("claim").empty()); }},
      {"a wall clock set back during the test",
       60,
       [](TortureRig& r) { r.env->at(5, [&r] { r.env->wall_shift_ms = -3'600'000; }); },
       std::nullopt,
       "3.0 GiB tested over 5 memory pass(es), then sustained compute",
       [](const TortureRig& r) { EXPECT_EQ(r.result()["endedAt"], r.result()["startedAt"]); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so a changed clock, flag or reservation cannot leak into the next.
    // The scheduled callbacks hold it by reference, so it must outlive the run.
    TortureRig r;
    row.setup(r);
    r.run(row.duration);
    // Stops the whole test, later rows included, because everything below reads the first result.
    ASSERT_EQ(r.results.size(), 1u);
    const Json& res = r.result();
    EXPECT_EQ(res["passed"], !row.failure.has_value());
    EXPECT_EQ(res["failure"], row.failure ? Json(*row.failure) : Json(nullptr));
    EXPECT_EQ(res["detail"], row.detail);
    // Holds only while the payload keeps insertion order; with sorted keys, bootId would come
    // first.
    EXPECT_EQ(res.begin().key(), "gpuUuid");
    EXPECT_FALSE(res.contains("nodeId"));
    EXPECT_FALSE(r.reserved_when_result_sent) << "the reservation is dropped before the result is offered";
    EXPECT_FALSE(r.gpus->contains(kTortureUuid));
    // The claim is held exactly while the session is open, and the session is
    // closed before the claim goes.
    std::vector<std::string> lifecycle;
    // Passes and slices are left out because their number differs from row to row, while the four
    // remaining steps must match exactly.
    for (const auto& c : r.env->trace)
      if (c.what != "pass" && c.what != "burn") lifecycle.push_back(c.what);
    // The rows with a foreign process at the start and with a failing open take the other branch:
    // without a session there must be no claim either.
    if (!r.env->calls("open").empty()) {
      EXPECT_THAT(lifecycle, ElementsAreArray({"open", "claim", "close", "release"}));
      EXPECT_EQ(r.env->calls("claim")[0].detail, kTortureClaim);
      EXPECT_EQ(r.env->calls("release")[0].detail, kTortureClaim);
    } else {
      EXPECT_TRUE(r.env->calls("claim").empty());
    }
    if (row.check) row.check(r);
  }
}

// The limit counts characters, and the ellipsis is one of them: 500 two-byte letters (1000 bytes
// in UTF-8) stay whole, while 501 characters become 499 plus the ellipsis.
TEST(TortureDetail, CutToFiveHundredCharactersNotBytes) {
  struct Case {
    std::string in;
    std::string out;
  };
  std::string e500, e499;
  for (int i = 0; i < 500; ++i) e500 += "\u00e9";
  for (int i = 0; i < 499; ++i) e499 += "\u00e9";
  const Case cases[] = {
      {e500, e500},
      {e500 + "x", e499 + "\u2026"},
      {std::string(501, 'a'), std::string(499, 'a') + "\u2026"},
      {"short", "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_to_chars(c.in, kMaxDetailChars), c.out);
}

}  // namespace
