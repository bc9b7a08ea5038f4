/*
 * Checks the monitor module from its commands and background tasks down to the events that reach
 * the session. The fixture wraps a mock GPU backend with four devices in a module context, so the
 * module runs its real code on fixed readings. Commands are run to completion and judged by their
 * result, while the periodic tasks are judged by the events read from the outbound queue. Periods
 * are shortened so that the tasks show their effect within a fraction of a second. GPU ownership
 * comes from a process-wide table, which the fixture clears around each test.
 */
#include "modules/monitor.hpp"

#include "modules/module_list.hpp"
#include "modules/monitor/tasks.hpp"
#include "support/gpu/mock_gpu_backend.hpp"
#include "support/modules/module_fixture.hpp"
#include "workloads/workload_gpus.hpp"
#include "monitor/xid_journal.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace gpuz::modules;
using namespace std::chrono_literals;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

namespace {

// The clock of 1000 differs from the 700 in the mock's throttle samples, so a test can tell which
// of the two ended up in the output.
gpu::GpuStats stats_of(std::uint32_t index) {
  gpu::GpuStats s;
  s.index = index;
  s.name = "GPU";
  s.clock_sm_mhz = 1000;
  return s;
}

struct MonitorFixture : ::testing::Test {
  std::shared_ptr<NiceMock<test::MockGpuBackend>> gpu = std::make_shared<NiceMock<test::MockGpuBackend>>();
  test::ContextFixture fx;
  std::shared_ptr<const ModuleContext> ctx;

  void SetUp() override {
    // The backend is swapped in a copy of the prepared context. The fixture's own context is then
    // released, leaving ctx as the one the tests use.
    ModuleContext c = *fx.ctx;
    c.gpu = std::make_shared<gpu::AsyncGpuBackend>(gpu);
    ctx = std::make_shared<const ModuleContext>(std::move(c));
    fx.ctx.reset();
    // These are defaults, not expectations: a test that needs a failure or another count overrides
    // just the call it cares about.
    ON_CALL(*gpu, device_count()).WillByDefault(Return(gpu::GpuResult<std::uint32_t>(4u)));
    ON_CALL(*gpu, gpu_stats())
        .WillByDefault(Return(gpu::GpuResult<std::vector<gpu::GpuStats>>(
            std::vector<gpu::GpuStats>{stats_of(0), stats_of(1), stats_of(2), stats_of(3)})));
    ON_CALL(*gpu, throttle_samples(_)).WillByDefault([](std::span<const std::uint32_t> idx) {
      std::vector<gpu::GpuThrottleSample> out;
      for (auto i : idx) out.push_back(gpu::GpuThrottleSample{i, {}, 700, 0});
      return gpu::GpuResult<std::vector<gpu::GpuThrottleSample>>(out);
    });
    ON_CALL(*gpu, health_samples(_)).WillByDefault([](std::span<const std::uint32_t> idx) {
      std::vector<gpu::GpuHealthSample> out;
      for (auto i : idx) out.push_back(gpu::GpuHealthSample{i, 5});
      return gpu::GpuResult<std::vector<gpu::GpuHealthSample>>(out);
    });
    std::vector<gpu::GpuInventoryEntry> inv(4);
    for (std::uint32_t i = 0; i < 4; ++i) {
      inv[i].index = i;
      inv[i].gpu_uuid = "GPU-" + std::to_string(i);
    }
    // GPU 1 is a MIG instance with a parent, so that the journal lookup has to replace the
    // instance's UUID with that of its GPU.
    inv[1].gpu_uuid_kind = gpu::GpuUuidKind::Mig;
    inv[1].gpu_uuid = "MIG-1";
    inv[1].parent_gpu_uuid = "GPU-parent";
    ON_CALL(*gpu, gpu_inventory()).WillByDefault(Return(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>>(inv)));
    // The table of workload GPUs outlives a test, and a leftover entry would turn an expected
    // "ours": false into true.
    clear_workload_gpus();
  }
  void TearDown() override { clear_workload_gpus(); }

  ModuleResult run(const MonitorModule& m, std::string_view cmd, Json payload = Json::object()) {
    return block_on(m.handle(cmd, std::move(payload), *ctx));
  }

  // The next event of the given type within the wait, skipping others.
  std::optional<WsMessage> next_event(std::string_view type, Clock::duration wait = 3s) {
    // The deadline covers the whole search, not each receive, so a stream of other events cannot
    // stretch the wait. Skipped events are consumed, so a test must ask for event types in the
    // order in which they come.
    const auto deadline = Clock::now() + wait;
    for (int i = 0; i < 1000; ++i) {
      std::optional<WsMessage> m;
      auto w = block_on(fx.rx().receive_until(deadline, m));
      if (w != OutboundReceiver::Wait::Message) return std::nullopt;
      if (m->type == type) return m;
    }
    return std::nullopt;
  }
};

}  // namespace

TEST(CrashDiagnosticSelection, OnlyIntegersInUnsigned32Range) {
  struct Case {
    Json payload;
    std::vector<std::uint32_t> want;
  };
  // Entries that do not qualify are skipped one by one and do not spoil the rest: 4294967296 is
  // one past the 32-bit range, and 1.0 is a JSON float even though its value is whole. A payload
  // without an array selects nothing.
  const std::vector<Case> cases = {
      {Json::parse(R"({"gpuIds":[1,"2",-1,4294967296,3]})"), {1, 3}},
      {Json::parse(R"({"gpuIds":[1.0,0,4294967295,null,true]})"), {0, 4294967295u}},
      {Json::parse(R"({"gpuIds":"1"})"), {}},
      {Json::object(), {}},
      {Json(nullptr), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(crash_diagnostic_selection(c.payload), c.want) << c.payload.dump();
}

TEST(XidJournalQueryPayload, ElementsCheckedBeforeTheCount) {
  struct Case {
    const char* payload;
    std::optional<std::string> error;
  };
  const std::string many = [] {
    std::string s = R"({"since":0,"gpuUuids":[)";
    for (int i = 0; i < 65; ++i) s += (i ? ",\"" : "\"") + std::string("GPU-") + std::to_string(i) + "\"";
    return s + "]}";
  }();
  // 65 valid strings and a number make 66 entries, wrong in both count and content. The expected
  // error is the one about the content, which shows that the elements are checked first.
  const std::string many_bad = [] {
    std::string s = R"({"since":0,"gpuUuids":[)";
    for (int i = 0; i < 65; ++i) s += "\"GPU\",";
    return s + "7]}";
  }();
  const std::string long_uuid = R"({"since":0,"gpuUuids":[")" + std::string(129, 'u') + "\"]}";
  // 132 characters as sent, but 128 after trimming, which is the longest accepted. The limit
  // applies to the trimmed text.
  const std::string max_uuid = R"({"since":0,"gpuUuids":["  )" + std::string(128, 'u') + "  \"]}";
  // The rows hold plain pointers, so the strings built above must stay alive as named locals until
  // the loop is done.
  const std::vector<Case> cases = {
      {R"({"gpuUuids":[" GPU-a "],"since":5})", std::nullopt},
      {R"({"since":5})", "gpuUuids must be an array"},
      {R"({"gpuUuids":"GPU-a","since":5})", "gpuUuids must be an array"},
      {R"({"gpuUuids":[],"since":5})", "gpuUuids must hold 1..=64 entries"},
      {R"({"gpuUuids":[""],"since":5})", "gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids":["   "],"since":5})", "gpuUuids holds an invalid UUID"},
      {R"({"gpuUuids":[7],"since":5})", "gpuUuids holds an invalid UUID"},
      {many.c_str(), "gpuUuids must hold 1..=64 entries"},
      {many_bad.c_str(), "gpuUuids holds an invalid UUID"},
      {long_uuid.c_str(), "gpuUuids holds an invalid UUID"},
      {max_uuid.c_str(), std::nullopt},
      {R"({"gpuUuids":["a"]})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["a"],"since":-1})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["a"],"since":1.5})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["a"],"since":"5"})", "since must be a non-negative epoch-ms"},
      {R"({"gpuUuids":["a"],"since":0})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto q = parse_xid_journal_query(Json::parse(c.payload));
    if (c.error) {
      ASSERT_FALSE(q) << c.payload;
      EXPECT_EQ(q.error(), *c.error) << c.payload;
    } else {
      EXPECT_TRUE(q) << c.payload << ": " << q.error();
    }
  }
  auto q = parse_xid_journal_query(Json::parse(R"({"gpuUuids":[" GPU-a\t"],"since":5})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(q->uuids, std::vector<std::string>{"GPU-a"});
  EXPECT_EQ(q->since, 5);
}

TEST_F(MonitorFixture, StatusFollowsTheDeviceCount) {
  MonitorModule m;
  // The three answers are used up in order, one for each status call below. A count of 0 still
  // means the monitor is available, and only a backend error makes it unavailable, with the error
  // text as the detail.
  EXPECT_CALL(*gpu, device_count())
      .WillOnce(Return(gpu::GpuResult<std::uint32_t>(0u)))
      .WillOnce(Return(gpu::GpuResult<std::uint32_t>(Err{std::string("NVML init failed: no library")})))
      .WillOnce(Return(gpu::GpuResult<std::uint32_t>(4u)));
  auto s = m.status(*ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "0 GPU(s)");
  s = m.status(*ctx);
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.detail, "NVML init failed: no library");
  s = m.status(*ctx);
  EXPECT_TRUE(s.available);
  EXPECT_EQ(s.detail, "4 GPU(s)");
}

TEST_F(MonitorFixture, CrashDiagnosticOfSelectedGpus) {
  MonitorModule m;
  // Of the five entries only 1 and 3 pass the selection, so gpus, health and the journal must each
  // hold exactly those two, in that order.
  auto r = run(m, kGpuCrashDiagnosticCommand, Json::parse(R"({"gpuIds":[1,"2",-1,4294967296,3]})"));
  ASSERT_TRUE(r) << r.error().display();
  const Json& j = r.value();
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order of the keys is part of the check. driverVersion is absent because a missing version
  // is left out, not written as null.
  std::vector<std::string> want = {"sampledAt", "gpus", "health", "xidJournal"};
  // The mock has no driver version; the boot id is this host's, when it has one.
  auto boot = read_boot_id();
  if (boot) want.push_back("bootId");
  EXPECT_EQ(keys, want);
  if (boot) {
    EXPECT_EQ(j["bootId"], *boot);
  }
  ASSERT_EQ(j["gpus"].size(), 2u);
  EXPECT_EQ(j["gpus"][0]["index"], 1);
  EXPECT_EQ(j["gpus"][1]["index"], 3);
  // No workload is registered in this test, so no GPU is ours.
  EXPECT_EQ(j["gpus"][0]["ours"], false);
  EXPECT_EQ(j["gpus"][0]["clock_sm_mhz"], 700);
  EXPECT_EQ(j["gpus"][0]["throttle_at"], 0) << "the diagnostic writes a sample time of 0";
  ASSERT_EQ(j["health"].size(), 2u);
  EXPECT_EQ(j["health"][1]["gpuIndex"], 3);
  ASSERT_EQ(j["xidJournal"]["gpus"].size(), 2u);
  EXPECT_EQ(j["xidJournal"]["gpus"][0]["uuid"], "GPU-parent") << "a MIG instance is journaled under its GPU";
  EXPECT_EQ(j["xidJournal"]["gpus"][1]["uuid"], "GPU-3");

  // A selection that matches no device gives empty lists and not an error, and it does not fall
  // back to all GPUs. That happens only when nothing is selected, as in the run without gpuIds
  // below.
  auto none = run(m, kGpuCrashDiagnosticCommand, Json::parse(R"({"gpuIds":[7]})"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none.value()["gpus"], Json::array());
  EXPECT_EQ(none.value()["health"], Json::array());
  EXPECT_EQ(none.value()["xidJournal"]["gpus"], Json::array());

  ON_CALL(*gpu, driver_version()).WillByDefault(Return(std::optional<std::string>("550.1")));
  auto all = run(m, kGpuCrashDiagnosticCommand);
  ASSERT_TRUE(all);
  EXPECT_EQ(all.value()["gpus"].size(), 4u);
  EXPECT_EQ(all.value()["driverVersion"], "550.1");

  EXPECT_CALL(*gpu, gpu_stats())
      .WillOnce(Return(gpu::GpuResult<std::vector<gpu::GpuStats>>(Err{std::string("NVML gpu_stats failed: x")})));
  auto failed = run(m, kGpuCrashDiagnosticCommand);
  // Failing stats fail the whole command, with the backend's text passed on unchanged.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "NVML gpu_stats failed: x");
}

TEST_F(MonitorFixture, XidJournalCommandAnswersOrRefuses) {
  MonitorModule m;
  // The two spellings are equal once trimmed, so they must be merged after the trim and not before
  // it.
  auto ok = run(m, kGpuXidJournalCommand, Json::parse(R"({"gpuUuids":[" GPU-a ","GPU-a"],"since":0})"));
  ASSERT_TRUE(ok) << ok.error().display();
  ASSERT_EQ(ok.value()["gpus"].size(), 1u) << "repeated UUIDs are one entry";
  EXPECT_EQ(ok.value()["gpus"][0]["uuid"], "GPU-a");
  auto bad = run(m, kGpuXidJournalCommand, Json::parse(R"({"gpuUuids":[],"since":0})"));
  ASSERT_FALSE(bad);
  // The command puts "bad payload: " in front of the parser's own message.
  EXPECT_EQ(bad.error().display(), "bad payload: gpuUuids must hold 1..=64 entries");
}

TEST_F(MonitorFixture, LiveStartStopKeepsOneTask) {
  MonitorModule::Periods p;
  p.live = 100ms;
  MonitorModule m(p, engine_metrics_http_fetch());
  // Claims GPU 2 for a workload, which is what sets "ours" on that entry of the live stats.
  register_workload_gpus("w", WorkloadKind::Container, {2});

  // Stopping with nothing running is not an error; the answer just says that nothing was stopped.
  EXPECT_EQ(run(m, kGpuLiveStopCommand).value(), Json({{"stopped", false}}));
  EXPECT_EQ(run(m, kGpuLiveStartCommand).value(), Json({{"started", true}}));
  auto first = next_event("worker:gpu_stats");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->payload["gpus"].size(), 4u);
  EXPECT_EQ(first->payload["nodeId"], "node-under-test");
  EXPECT_EQ(first->payload["gpus"][2]["ours"], true);
  EXPECT_EQ(first->payload["gpus"][1]["ours"], false);
  EXPECT_EQ(first->payload["gpus"][0]["throttle_reasons"], Json::array());
  EXPECT_FALSE(first->payload["gpus"][0].contains("throttle_at"));
  EXPECT_TRUE(first->payload["engineSamples"].is_array());

  // A second start while live must not leave two tasks behind. One stop has to end all live
  // events, and the next stop must find nothing left.
  EXPECT_EQ(run(m, kGpuLiveStartCommand).value(), Json({{"started", true}}));
  EXPECT_EQ(run(m, kGpuLiveStopCommand).value(), Json({{"stopped", true}}));
  EXPECT_EQ(run(m, kGpuLiveStopCommand).value(), Json({{"stopped", false}}));
  // Drain what was queued before the stop; after that, no more live events come.
  for (int i = 0; i < 100 && next_event("worker:gpu_stats", 300ms); ++i) {
  }
  // The loop above ends once 300 ms, three live periods, pass without an event. Its limit of 100
  // rounds keeps a surviving task from holding it forever, and such a task would then be caught
  // here, as 400 ms spans four periods.
  EXPECT_FALSE(next_event("worker:gpu_stats", 400ms)) << "a live task outlived the stop";
}

TEST_F(MonitorFixture, StartSpawnsHeartbeatDrainSampler) {
  MonitorModule::Periods p;
  // The second heartbeat should arrive well before the first timeline, due after 12 × 50 = 600 ms.
  // With a longer heartbeat period, the wait for it would swallow that timeline.
  p.heartbeat = 200ms;
  p.sampler = 50ms;
  MonitorModule m(p, engine_metrics_http_fetch());
  m.start(ctx);
  // Heartbeat, error-report drain and sampler run in the session's group.
  EXPECT_EQ(ctx->tasks->running(), 3u);
  auto hb0 = next_event("worker:heartbeat");
  ASSERT_TRUE(hb0);
  EXPECT_EQ(hb0->payload["seq"], 0);
  EXPECT_EQ(hb0->payload["gpuError"], nullptr);
  auto hb1 = next_event("worker:heartbeat");
  ASSERT_TRUE(hb1);
  EXPECT_EQ(hb1->payload["seq"], 1);
  // Twelve 50 ms cycles give the first timeline, with twelve samples per GPU and
  // one health sample each.
  auto tl = next_event("worker:gpu_timeline", 5s);
  ASSERT_TRUE(tl);
  // 12 cycles × 4 GPUs = 48 samples, while health is read once per GPU for the batch and gives 4.
  EXPECT_EQ(tl->payload["samples"].size(), 48u);
  EXPECT_EQ(tl->payload["health"].size(), 4u);
  // The tasks repeat on timers and use the mock backend, so the group is closed before the fixture
  // is torn down.
  block_on(ctx->tasks->close());
}

TEST(ModuleRegistryOrder, MonitorIsSecond) {
  auto reg = build_module_registry();
  ASSERT_GE(reg->modules().size(), 2u);
  EXPECT_EQ(reg->modules()[1]->name(), "monitor");
  // Looks the command up by its literal text, which pins the name used on the wire as well as the
  // owner.
  EXPECT_EQ(reg->find("cmd:gpu_xid_journal"), reg->modules()[1].get());
}
