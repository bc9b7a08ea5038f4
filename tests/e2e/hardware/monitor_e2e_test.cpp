// The monitor of a connected daemon, seen from the test controller: heartbeats,
// GPU events from changes made in the management-library stand-in, the first
// timeline, the live view and the monitor's commands; and a node without the
// library.
#include "support/gpu/fake_nvml.hpp"
#include "support/process/process.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <signal.h>

using namespace gpuz;
using ::testing::HasSubstr;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Frame = test::ControllerFrame;

// Runs one daemon against a scripted test controller and judges it by the frames of the
// controller's first session. A test puts the session steps in the controller options, calls
// start, and polls with wait_frames until the frames it needs are there. It then takes one list
// with frames and picks from it by type or by request id.
class MonitorDaemon : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  // The daemon object goes first, because the daemon works with files under root_.
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  void start(const test::TestController& ctl, const std::map<std::string, std::string>& extra_env) {
    test::enroll_and_run_daemon(ctl, root_, "monitor-e2e", extra_env, {}, daemon_);
  }

  static std::vector<Frame> frames(const test::TestController& ctl) { return test::received_frames(ctl, 0); }
  static std::vector<Frame> of_type(const std::vector<Frame>& fs, const std::string& type) {
    return test::frames_of_type(fs, type);
  }
  // Matches on requestId, the id that was given to command_step, and returns the first hit. No
  // answer yet is an empty optional, so test it before reading the message.
  static std::optional<Frame> response(const std::vector<Frame>& fs, const std::string& id) {
    for (const auto& f : fs)
      if (f.msg["type"] == "worker:command_response" && f.msg["payload"]["requestId"] == id) return f;
    return std::nullopt;
  }

  // Polls the session's frames until `pred` holds, for at most `limit`.
  bool wait_frames(const test::TestController& ctl, const std::function<bool(const std::vector<Frame>&)>& pred,
                   std::chrono::seconds limit) {
    // A steady clock keeps the limit right even if the host's wall clock is set during the wait.
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      // The predicate gets the whole list again on each poll, so it needs no state of its own and
      // also sees frames that came before the wait began.
      if (pred(frames(ctl))) return true;
      // A daemon that has exited sends nothing more, so the wait fails at once and does not use up
      // the limit.
      if (daemon_ && daemon_->wait(0)) return false;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

// An empty band accepts any band. The kind is compared first and the band read last, so events of
// another kind need not carry one: looking up an absent key through a const JSON reference is
// undefined.
bool has_gpu_event(const std::vector<Frame>& fs, const std::string& kind, int gpu, const std::string& band = "") {
  for (const auto& f : fs) {
    if (f.msg["type"] != "worker:gpu_event") continue;
    const auto& p = f.msg["payload"];
    if (p["kind"] == kind && p["gpuIndex"] == gpu && (band.empty() || p["band"] == band)) return true;
  }
  return false;
}

}  // namespace

TEST_F(MonitorDaemon, HeartbeatEventsTimelineLiveViewAndCommands) {
  test::FakeNvml fake;
  JsonV g0 = test::fake_gpu_json(0), g1 = test::fake_gpu_json(1);
  // Both GPUs start cool, with no event expected from this state; the exact list of four events
  // checked below depends on that.
  g0["temperature"] = 40;
  g1["temperature"] = 40;
  fake.write_gpus({g0, g1});

  test::TestControllerOptions o;
  // The diagnostic list mixes usable ids with a string, a negative number and 4294967296, one more
  // than 32 unsigned bits can hold. The live view stays on for about 3 + 4.5 = 7.5 seconds with a
  // second start in between, and is then stopped twice. The final hold keeps the session open for
  // the later events and the timeline.
  o.config["ws_sessions"] = JsonV::array({JsonV::array({
      {{"expect_frames", 2}},
      {{"sleep_s", 1}},
      test::command_step("cmd:gpu_crash_diagnostic", "diag", {{"gpuIds", JsonV::parse(R"([1, "2", -1, 4294967296, 3])")}}),
      {{"await_response", "diag"}},
      test::command_step("cmd:gpu_xid_journal", "xid", {{"gpuUuids", {" GPU-fake-0 "}}, {"since", 0}}),
      {{"await_response", "xid"}},
      test::command_step("cmd:gpu_live_start", "live1", nullptr),
      {{"await_response", "live1"}},
      {{"sleep_s", 3}},
      test::command_step("cmd:gpu_live_start", "live2", nullptr),
      {{"await_response", "live2"}},
      {{"sleep_s", 4.5}},
      test::command_step("cmd:gpu_live_stop", "stop1", nullptr),
      {{"await_response", "stop1"}},
      test::command_step("cmd:gpu_live_stop", "stop2", nullptr),
      {{"await_response", "stop2"}},
      {{"hold", true}},
  })});
  test::TestController ctl(o);
  auto env = fake.env();
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
  start(ctl, env);

  auto heartbeats = [](std::size_t n) {
    // n is captured by value, since the returned predicate outlives the call that made it.
    return [n](const std::vector<Frame>& fs) { return of_type(fs, "worker:heartbeat").size() >= n; };
  };
  ASSERT_TRUE(wait_frames(ctl, heartbeats(1), 180s)) << daemon_->err() << ctl.log();

  // Throttling on GPU 0 and heat on GPU 1, then both back to normal.
  g0["throttle_reasons"] = 4;
  g1["temperature"] = 85;
  fake.write_gpus({g0, g1});
  ASSERT_TRUE(wait_frames(ctl, [](const auto& fs) {
    return has_gpu_event(fs, "throttle_start", 0) && has_gpu_event(fs, "temp_band", 1, "hot");
  }, 120s)) << daemon_->err();
  g0["throttle_reasons"] = 0;
  // 76 is still far above the starting 40 but must count as normal, so the way back from hot lies
  // somewhere between 85 and 76.
  g1["temperature"] = 76;
  fake.write_gpus({g0, g1});
  ASSERT_TRUE(wait_frames(ctl, [](const auto& fs) {
    return has_gpu_event(fs, "throttle_end", 0) && has_gpu_event(fs, "temp_band", 1, "normal");
  }, 120s)) << daemon_->err();

  // The timeline is the slowest frame to come, so waiting for it also leaves time for the scripted
  // commands and several heartbeats.
  ASSERT_TRUE(wait_frames(ctl, [](const auto& fs) { return !of_type(fs, "worker:gpu_timeline").empty(); }, 240s))
      << daemon_->err();
  // All checks below use this one list, so their counts and times belong together even while the
  // daemon goes on sending.
  auto fs = frames(ctl);

  // Heartbeats: seq from 0, about ten seconds apart, no library error.
  auto hb = of_type(fs, "worker:heartbeat");
  ASSERT_GE(hb.size(), 2u);
  EXPECT_EQ(hb[0].msg["payload"]["seq"], 0);
  EXPECT_EQ(hb[1].msg["payload"]["seq"], 1);
  // Times are in seconds: a gap from 8 to 12 passes.
  EXPECT_NEAR(hb[1].t - hb[0].t, 10.0, 2.0);
  EXPECT_EQ(hb[0].msg["payload"]["gpuError"], nullptr);
  EXPECT_TRUE(hb[0].msg["payload"]["digests"]["cache"].is_string());

  // The events in order, with their reasons.
  std::vector<std::string> kinds;
  for (const auto& f : of_type(fs, "worker:gpu_event")) kinds.push_back(f.msg["payload"]["kind"]);
  // The exact list also rules out repeats: a state that lasts over several readings must be
  // reported once, when it begins.
  EXPECT_EQ(kinds, (std::vector<std::string>{"throttle_start", "temp_band", "throttle_end", "temp_band"}));
  for (const auto& f : of_type(fs, "worker:gpu_event")) {
    const auto& p = f.msg["payload"];
    if (p["kind"] == "throttle_start") {
      // The value 4 written to throttle_reasons above must come out as this one name.
      EXPECT_EQ(p["reasons"], JsonV::array({"sw_power_cap"}));
    } else if (p["kind"] == "throttle_end") {
      EXPECT_EQ(p["reasons"], JsonV::array());
    } else if (p["band"] == "hot") {
      EXPECT_EQ(p["temp"], 85.0);
    }
  }

  // The first timeline: about 55 s after the first cycle, twelve samples per GPU,
  // one health sample per GPU.
  const Frame tl = of_type(fs, "worker:gpu_timeline")[0];
  // Twelve samples have eleven gaps; at five seconds each that is 11 * 5 = 55 seconds from the
  // first to the last.
  EXPECT_NEAR(tl.t - hb[0].t, 55.0, 5.0);
  const auto& samples = tl.msg["payload"]["samples"];
  ASSERT_EQ(samples.size(), 24u) << tl.msg.dump();
  // Counted per GPU, because a total of 24 would also fit an uneven split such as 13 and 11.
  int per_gpu[2] = {0, 0};
  for (const auto& s : samples) per_gpu[s["gpuIndex"].get<int>()]++;
  EXPECT_EQ(per_gpu[0], 12);
  EXPECT_EQ(per_gpu[1], 12);
  ASSERT_EQ(tl.msg["payload"]["health"].size(), 2u);
  EXPECT_EQ(tl.msg["payload"]["engineSamples"], JsonV::array());
  EXPECT_TRUE(tl.msg["payload"]["ramUsedGb"].is_number());

  // Commands.
  auto diag = response(fs, "diag");
  ASSERT_TRUE(diag);
  ASSERT_EQ(diag->msg["payload"]["success"], true) << diag->msg.dump();
  const auto& d = diag->msg["payload"]["data"];
  ASSERT_EQ(d["gpus"].size(), 1u) << "GPUs 1 and 3 were asked for; the node has 0 and 1";
  EXPECT_EQ(d["gpus"][0]["index"], 1);
  // The journal inside the diagnostic must be narrowed to the same GPU, so its first entry is GPU
  // 1 and not GPU 0.
  EXPECT_EQ(d["xidJournal"]["gpus"][0]["uuid"], "GPU-fake-1");
  auto xid = response(fs, "xid");
  ASSERT_TRUE(xid);
  ASSERT_EQ(xid->msg["payload"]["success"], true) << xid->msg.dump();
  // The request had blanks around this UUID, so they must be trimmed before the lookup.
  EXPECT_EQ(xid->msg["payload"]["data"]["gpus"][0]["uuid"], "GPU-fake-0");

  // The live view: every two seconds while on, one task after the second start,
  // nothing after the stop.
  auto live1 = response(fs, "live1"), stop1 = response(fs, "stop1"), stop2 = response(fs, "stop2");
  ASSERT_TRUE(live1 && stop1 && stop2);
  EXPECT_EQ(response(fs, "live2")->msg["payload"]["data"], JsonV({{"started", true}}));
  EXPECT_EQ(stop1->msg["payload"]["data"], JsonV({{"stopped", true}}));
  // A stop with nothing running is still answered, with false in place of true.
  EXPECT_EQ(stop2->msg["payload"]["data"], JsonV({{"stopped", false}}));
  auto stats = of_type(fs, "worker:gpu_stats");
  // About 7.5 seconds at one frame every two seconds leaves room for three.
  ASSERT_GE(stats.size(), 3u);
  EXPECT_EQ(stats[0].msg["payload"]["gpus"].size(), 2u);
  for (std::size_t i = 1; i < stats.size(); ++i) {
    // The bound is well below the two-second period, so a gap shortened by the second start still
    // passes.
    EXPECT_GT(stats[i].t - stats[i - 1].t, 0.3) << "two live tasks were running at once";
  }
  // Half a second of slack covers a frame already on its way when the stop was answered.
  for (const auto& s : stats) EXPECT_LT(s.t, stop1->t + 0.5) << "live statistics after the stop";

  daemon_->signal(SIGTERM);
  // Only an exit within 60 seconds is required; the exit status is not compared.
  EXPECT_TRUE(daemon_->wait(60'000).has_value()) << daemon_->err();
}

TEST_F(MonitorDaemon, WithoutTheLibraryTheCommandsAreRefused) {
  test::TestControllerOptions o;
  std::vector<std::string> ids = {"a", "b", "c", "d"};
  // All four commands go out before the first await, so none depends on another's answer.
  JsonV steps = JsonV::array({{{"expect_frames", 2}},
                            test::command_step("cmd:gpu_live_start", "a", nullptr),
                            test::command_step("cmd:gpu_live_stop", "b", nullptr),
                            test::command_step("cmd:gpu_crash_diagnostic", "c", JsonV::object()),
                            test::command_step("cmd:gpu_xid_journal", "d", {{"gpuUuids", {"GPU-x"}}, {"since", 0}})});
  for (const auto& id : ids) steps.push_back({{"await_response", id}});
  steps.push_back({{"hold", true}});
  o.config["ws_sessions"] = JsonV::array({steps});
  test::TestController ctl(o);
  start(ctl, {{"LD_LIBRARY_PATH", root_ + "/no-library-here"}});
  ASSERT_TRUE(wait_frames(ctl, [](const auto& fs) {
    return response(fs, "d").has_value() && !of_type(fs, "worker:heartbeat").empty() &&
           !of_type(fs, "worker:gpu_event").empty();
  }, 180s)) << daemon_->err() << ctl.log();
  auto fs = frames(ctl);
  for (const auto& id : ids) {
    auto r = response(fs, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->msg["payload"]["success"], false);
    // Each command must give the cause of the failure, not just say that the monitor is
    // unavailable.
    EXPECT_THAT(r->msg["payload"]["error"].get<std::string>(),
                HasSubstr("capability unavailable: monitor \u2014 NVML init failed"))
        << id;
  }
  auto events = of_type(fs, "worker:gpu_event");
  // The failure is one event for the whole node, which is why its gpuIndex is null.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].msg["payload"]["kind"], "gpu_error");
  EXPECT_EQ(events[0].msg["payload"]["gpuIndex"], nullptr);
  EXPECT_THAT(events[0].msg["payload"]["error"].get<std::string>(), HasSubstr("NVML init failed"));
  auto hb = of_type(fs, "worker:heartbeat");
  // Heartbeats go on without the library and carry the error in the field that is null on a
  // healthy node.
  EXPECT_THAT(hb[0].msg["payload"]["gpuError"].get<std::string>(), HasSubstr("NVML init failed"));
  daemon_->signal(SIGTERM);
  EXPECT_TRUE(daemon_->wait(60'000).has_value()) << daemon_->err();
}
