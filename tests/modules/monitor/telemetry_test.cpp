/*
 * Checks the telemetry logic that turns GPU readings into events, timeline batches and live stats,
 * without a backend or a clock. A SamplerState carries what must survive between cycles: the
 * temperature band and throttle state of each GPU, the last backend error, the cycle number and
 * the pending samples. note_gpu_readings compares a cycle with that state, returns the events and
 * appends one sample per GPU. take_timeline_batch later empties the pending samples on every
 * twelfth cycle. The order of calls on one state therefore matters, and independent cases start
 * from a fresh one.
 */
#include "modules/monitor/telemetry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace gpuz;
using namespace gpuz::modules::monitor;

namespace {

gpu::GpuStats gpu_at(std::uint32_t index, double temp) {
  gpu::GpuStats s;
  s.index = index;
  s.name = "GPU";
  s.temperature = temp;
  s.utilization = 50;
  s.vram_used = 1024;
  s.power_draw = 100.5;
  s.power_limit = 300;
  s.clock_sm_mhz = 1400;
  return s;
}

gpu::GpuThrottleSample throttle_of(std::uint32_t index, std::vector<std::string> reasons,
                                   std::optional<std::uint32_t> clock = std::nullopt) {
  return gpu::GpuThrottleSample{index, std::move(reasons), clock, 1000};
}

// Flattens events into text such as "temp_band@0:hot", joined by commas, so a single comparison
// covers kind, GPU, band and order. Events without a GPU or band leave that part out.
std::string kinds(const std::vector<GpuEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    if (!out.empty()) out += ",";
    out += e.kind;
    if (e.gpu_index) out += "@" + std::to_string(*e.gpu_index);
    if (e.band) out += ":" + *e.band;
  }
  return out;
}

}  // namespace

// A band is entered at 80 (hot) or 90 (critical) but left only below 77 or 87, so a reading that
// wavers around a limit does not raise an event each cycle. From 95, a reading of 87 stays
// critical, 86.9 drops to hot, and 76 goes straight to normal because it is below both exits. NaN
// leaves the band as it was.
TEST(TemperatureBands, HysteresisSequences) {
  struct Case {
    const char* what;
    std::vector<double> temps;
    std::vector<std::string> events;  // one per cycle, "" for none
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"hot and back", {85, 78, 76.9}, {"temp_band@0:hot", "", "temp_band@0:normal"}},
      {"90 is critical", {90.0}, {"temp_band@0:critical"}},
      {"89.9 is hot", {89.9}, {"temp_band@0:hot"}},
      {"critical holds at 87, hot at 86.9", {95, 87.0, 86.9}, {"temp_band@0:critical", "", "temp_band@0:hot"}},
      {"critical straight to normal", {95, 76}, {"temp_band@0:critical", "temp_band@0:normal"}},
      {"critical to hot at 77", {95, 77}, {"temp_band@0:critical", "temp_band@0:hot"}},
      {"hot holds at 77", {80, 77, 79.9}, {"temp_band@0:hot", "", ""}},
      {"hot to critical", {80, 90}, {"temp_band@0:hot", "temp_band@0:critical"}},
      {"NaN changes nothing", {85, nan, 76}, {"temp_band@0:hot", "", "temp_band@0:normal"}},
      {"normal stays quiet", {40, 79.9, 20}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    // The state lives through one row, since each reading is judged against the band left by the
    // one before.
    SamplerState st;
    for (std::size_t i = 0; i < c.temps.size(); ++i) {
      auto ev = note_gpu_readings(st, 1, {gpu_at(0, c.temps[i])}, {}, {});
      EXPECT_EQ(kinds(ev), c.events[i]) << c.what << " cycle " << i;
    }
  }
}

// Events mark the change between no reasons and some reasons. Going from sw_power_cap to
// hw_slowdown is still throttled and stays silent.
TEST(ThrottleEvents, OnlyTheSwitchIsAnnounced) {
  SamplerState st;
  const std::vector<std::vector<std::string>> seq = {{"sw_power_cap"}, {"sw_power_cap"}, {"hw_slowdown"}, {}, {}};
  const std::vector<std::string> want = {"throttle_start@1", "", "", "throttle_end@1", ""};
  for (std::size_t i = 0; i < seq.size(); ++i) {
    auto ev = note_gpu_readings(st, 1, {gpu_at(1, 40)}, {throttle_of(1, seq[i])}, {});
    EXPECT_EQ(kinds(ev), want[i]) << "cycle " << i;
    if (i == 0) {
      EXPECT_EQ(ev[0].reasons, (std::vector<std::string>{"sw_power_cap"}));
    }
    if (i == 3) {
      // The end event holds an empty list and not an absent one, which is why the payload shows
      // "reasons":[].
      ASSERT_TRUE(ev[0].reasons);
      EXPECT_TRUE(ev[0].reasons->empty());
      EXPECT_EQ(gpu_event_payload("n", ev[0], 9).dump(),
                R"({"nodeId":"n","gpuIndex":1,"kind":"throttle_end","reasons":[],"at":9})");
    }
  }
  // A GPU never seen throttled announces nothing when it is not.
  SamplerState quiet;
  EXPECT_TRUE(note_gpu_readings(quiet, 1, {gpu_at(2, 40)}, {}, {}).empty());
}

TEST(SamplerCycle, PerGpuThrottleBeforeBandInStatsOrder) {
  SamplerState st;
  // The throttle samples come in the opposite order to the stats, which proves that they are
  // matched by GPU index and not by position. The final list names the GPUs in use by our
  // workloads, here just GPU 1.
  auto ev = note_gpu_readings(st, 7, {gpu_at(3, 85), gpu_at(1, 95)},
                              {throttle_of(1, {"hw_slowdown"}), throttle_of(3, {"sw_power_cap"})}, {1});
  EXPECT_EQ(kinds(ev), "throttle_start@3,temp_band@3:hot,throttle_start@1,temp_band@1:critical");
  ASSERT_EQ(st.pending.size(), 2u);
  EXPECT_FALSE(st.pending[0].ours);
  EXPECT_TRUE(st.pending[1].ours);
  EXPECT_EQ(gpu_event_payload("n", ev[1], 5).dump(),
            R"({"nodeId":"n","gpuIndex":3,"kind":"temp_band","band":"hot","temp":85.0,"at":5})");
}

TEST(SamplerCycle, BackendEventsOnChangeOfTheErrorText) {
  SamplerState st;
  // A fresh state counts as having no error, so a healthy first cycle announces nothing.
  EXPECT_FALSE(note_backend_state(st, std::nullopt));
  auto e1 = note_backend_state(st, "NVML init failed: x");
  ASSERT_TRUE(e1);
  EXPECT_EQ(gpu_event_payload("n", *e1, 3).dump(),
            R"({"nodeId":"n","gpuIndex":null,"kind":"gpu_error","error":"NVML init failed: x","at":3})");
  EXPECT_FALSE(note_backend_state(st, "NVML init failed: x"));
  // A different text is announced as a new error, with no cleared event in between.
  auto e2 = note_backend_state(st, "NVML device_count failed: y");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->kind, "gpu_error");
  auto e3 = note_backend_state(st, std::nullopt);
  ASSERT_TRUE(e3);
  EXPECT_EQ(gpu_event_payload("n", *e3, 4).dump(), R"({"nodeId":"n","gpuIndex":null,"kind":"gpu_error_cleared","at":4})");
}

TEST(TimelineSample, ClockSmAndThrottleBits) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> stats_clock;
    std::optional<gpu::GpuThrottleSample> sample;
    const char* clock_json;
    std::uint64_t bits;
  };
  // The second row shows that sw_power_cap is worth 4 and that an unknown name adds nothing. The
  // first row's 12 therefore has 8 from hw_slowdown. The throttle sample's clock takes precedence
  // over the one in the stats.
  const std::vector<Case> cases = {
      {"sample clock wins", 1400, throttle_of(0, {"sw_power_cap", "hw_slowdown"}, 900), "900", 12},
      {"stats clock without sample clock", 1400, throttle_of(0, {"sw_power_cap", "made_up"}), "1400", 4},
      {"no clock at all", std::nullopt, std::nullopt, "null", 0},
      {"names match exactly", std::nullopt, throttle_of(0, {"SW_POWER_CAP"}), "null", 0},
  };
  for (const auto& c : cases) {
    SamplerState st;
    auto g = gpu_at(0, 40);
    g.clock_sm_mhz = c.stats_clock;
    std::vector<gpu::GpuThrottleSample> t;
    if (c.sample) t.push_back(*c.sample);
    note_gpu_readings(st, 1, {g}, t, {});
    ASSERT_EQ(st.pending.size(), 1u);
    auto j = gpu_timeline_sample_to_json(st.pending[0]);
    EXPECT_EQ(j["clockSm"].dump(), c.clock_json) << c.what;
    EXPECT_EQ(j["throttleBits"], c.bits) << c.what;
  }
  SamplerState st;
  // JSON has no NaN or infinity, so such readings must come out as null while the key stays
  // present.
  auto g = gpu_at(2, std::numeric_limits<double>::quiet_NaN());
  g.power_draw = std::numeric_limits<double>::infinity();
  note_gpu_readings(st, 42, {g}, {}, {2});
  EXPECT_EQ(gpu_timeline_sample_to_json(st.pending[0]).dump(),
            R"({"ts":42,"gpuIndex":2,"util":50.0,"utilMem":0.0,"vramUsed":1024,"ours":true,"temp":null,)"
            R"("power":null,"powerLimit":300.0,"clockSm":1400,"throttleBits":0})");
}

TEST(Timeline, EveryTwelfthCycleWithSomethingPending) {
  SamplerState st;
  std::vector<std::uint32_t> sent_at;
  for (std::uint32_t i = 0; i < 36; ++i) {
    // The caller advances the cycle, and the batch function only reads it.
    ++st.cycle;
    note_gpu_readings(st, st.cycle, {gpu_at(1, 40), gpu_at(0, 40)}, {}, {});
    if (auto b = take_timeline_batch(st)) {
      sent_at.push_back(st.cycle);
      // 12 cycles with 2 GPUs each give 24 samples. The indices come back sorted and without
      // repeats, although GPU 1 is read before GPU 0.
      EXPECT_EQ(b->samples.size(), 24u);
      EXPECT_EQ(b->indices, (std::vector<std::uint32_t>{0, 1}));
      EXPECT_TRUE(st.pending.empty());
    }
  }
  EXPECT_EQ(sent_at, (std::vector<std::uint32_t>{12, 24, 36}));

  // Without GPUs only engine samples make a timeline.
  SamplerState empty;
  empty.cycle = 12;
  EXPECT_FALSE(take_timeline_batch(empty));
  // The refused call above left the cycle at 12, so adding an engine sample is enough to make a
  // batch due.
  empty.pending_engine.push_back(EngineSample{1, "w", {}, 10.0, std::nullopt, std::nullopt});
  auto b = take_timeline_batch(empty);
  ASSERT_TRUE(b);
  // Unset engine values are left out of the JSON, unlike GPU values, which are written as null.
  // The health key is likewise absent when the list is empty.
  auto j = gpu_timeline_payload("n", *b, {}, HostMemory{15.6, 7.8, 7.8}, 99);
  EXPECT_EQ(j.dump(), R"({"nodeId":"n","samples":[],"engineSamples":[{"ts":1,"workloadId":"w","gpuIds":[],"kvCachePct":10.0}],)"
                      R"("ramUsedGb":7.8,"ramFreeGb":7.8,"resourcesSampledAt":99})");

  gpu::GpuHealthSample h;
  h.gpu_index = 0;
  auto with_health = gpu_timeline_payload("n", *b, {h}, HostMemory{}, 1);
  ASSERT_TRUE(with_health.contains("health"));
  EXPECT_EQ(with_health["health"][0]["gpuIndex"], 0);
}

TEST(LiveStats, ThrottleDataFillsTheStats) {
  std::vector<gpu::GpuStats> stats = {gpu_at(0, 40), gpu_at(1, 40), gpu_at(2, 40)};
  // GPU 0 was sampled but is not throttled and has no sample time, GPU 1 is throttled with its own
  // clock, and GPU 2 has no sample at all.
  std::vector<gpu::GpuThrottleSample> t = {{0, {}, std::nullopt, 0}, {1, {"sw_power_cap"}, 800, 55}};
  auto live = stats;
  apply_throttle_samples(live, t, false);
  Json j;
  serialize_gpu_stats(j, live);
  EXPECT_EQ(j["gpus"][0]["throttle_reasons"], Json::array());
  EXPECT_FALSE(j["gpus"][0].contains("throttle_at")) << "a sample time of 0 is not written";
  // Its sample has no clock, so the value from the stats is kept.
  EXPECT_EQ(j["gpus"][0]["clock_sm_mhz"], 1400);
  EXPECT_EQ(j["gpus"][1]["clock_sm_mhz"], 800);
  EXPECT_EQ(j["gpus"][1]["throttle_at"], 55);
  // An absent key means the GPU was not sampled, while the empty array of GPU 0 means it was
  // sampled and found unthrottled.
  EXPECT_FALSE(j["gpus"][2].contains("throttle_reasons"));

  auto diag = stats;
  // The last argument decides whether a sample time of 0 is stored or left unset.
  apply_throttle_samples(diag, t, true);
  EXPECT_EQ(diag[0].throttle_at, 0u) << "the crash diagnostic writes it anyway";
}
