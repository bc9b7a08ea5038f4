// GPU reintegration seen from the test controller: an enrolled daemon in its own
// network namespace, with the management-library and CUDA driver stand-ins (one
// GPU with 1 GiB free), runs a whole 60 s torture test, refuses a second start,
// ends a cancelled one, and fails one whose kernels the driver refuses.
#include "support/process/e2e_daemon.hpp"
#include "support/gpu/fake_cuda.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

using namespace gpuz;
using ::testing::StartsWith;
using JsonV = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kGpu = "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";

JsonV await_results(int n, double timeout_s) {
  return {{"await_type", "worker:gpu_torture_result"}, {"count", n}, {"timeout_s", timeout_s}};
}

std::vector<OJson> frames(const test::TestController& ctl) {
  std::vector<OJson> out;
  for (const auto& e : ctl.ws_events())
    if (e["session"] == 0 && e["event"] == "frame" && e["kind"] == "text")
      out.push_back(OJson::parse(e["data"].get<std::string>()));
  return out;
}

class GpuReintegrationDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    ::chmod(root_.c_str(), 0755);
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }
  std::string root_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(GpuReintegrationDaemon, TortureTestPassesRefusesASecondStartIsCancelledAndReportsARefusedJit) {
  test::FakeNvml nvml;
  auto gpu = test::fake_gpu_json(0);
  gpu["uuid"] = kGpu;
  nvml.write_gpus({gpu});
  test::FakeCuda cuda;
  // The third kernel compilation fails with a compiler log far longer than a
  // result detail may be.
  cuda.write({{"jit_log", "ptxas fatal   : " + std::string(3000, 'e')},
              {"jit_log_after", 2},
              {"devices", {{{"uuid", kGpu}, {"pci_bus_id", "0000:10:00.0"}, {"sm_count", 1}, {"total_mib", 2048},
                            {"free_mib", 1024}}}}});

  const JsonV start = {{"gpuUuid", kGpu}, {"durationSec", 60}};
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({JsonV::array({
      {{"expect_frames", 2}, {"timeout_s", 60}},
      test::command_step("cmd:gpu_torture_start", "full", start),
      {{"await_response", "full"}, {"timeout_s", 30}},
      test::command_step("cmd:gpu_torture_start", "second", start),
      {{"await_response", "second"}, {"timeout_s", 30}},
      await_results(1, 180),
      test::command_step("cmd:gpu_torture_start", "to-cancel", start),
      {{"await_response", "to-cancel"}, {"timeout_s", 30}},
      {{"sleep_s", 2}},
      test::command_step("cmd:gpu_torture_cancel", "cancel", {{"gpuUuid", kGpu}}),
      {{"await_response", "cancel"}, {"timeout_s", 30}},
      await_results(2, 60),
      test::command_step("cmd:gpu_torture_start", "jit", start),
      {{"await_response", "jit"}, {"timeout_s", 30}},
      await_results(3, 60),
      {{"hold", true}},
  })});
  test::TestController ctl(o);
  auto env = nvml.env();
  for (const auto& [k, v] : cuda.env()) env[k] = v;
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir() + ":" + test::fake_cuda_dir();
  test::enroll_and_run_daemon(ctl, root_, "reintegration-e2e", env, {}, daemon_);
  ASSERT_TRUE(daemon_);

  // Everything is in once the third result has come.
  std::vector<OJson> all;
  std::vector<OJson> results;
  auto until = std::chrono::steady_clock::now() + 300s;
  while (std::chrono::steady_clock::now() < until) {
    all = frames(ctl);
    results.clear();
    for (const auto& f : all)
      if (f["type"] == "worker:gpu_torture_result") results.push_back(f["payload"]);
    if (results.size() >= 3 || daemon_->wait(0)) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(results.size(), 3u) << daemon_->err() << ctl.log();
  std::map<std::string, OJson> responses;
  std::vector<OJson> progress;
  for (const auto& f : all) {
    if (f["type"] == "worker:command_response") responses[f["payload"]["requestId"]] = f["payload"];
    if (f["type"] == "worker:gpu_torture_progress") progress.push_back(f["payload"]);
  }

  EXPECT_EQ(responses["full"].dump(), R"({"requestId":"full","success":true,"data":{"started":true}})");
  EXPECT_EQ(responses["second"]["success"], false);
  EXPECT_EQ(responses["second"]["error"], "gpu_busy: a torture test already runs on this GPU");

  // The 60 s test: 512 MiB under test (1 GiB free less the driver's 512 MiB), then
  // compute; it passes.
  const OJson& full = results[0];
  EXPECT_EQ(full.begin().key(), "gpuUuid");
  EXPECT_FALSE(full.contains("nodeId"));
  EXPECT_EQ(full["passed"], true) << full.dump();
  std::smatch m;
  std::string detail = full["detail"];
  ASSERT_TRUE(std::regex_match(detail, m, std::regex(R"(0\.5 GiB tested over (\d+) memory pass\(es\), then sustained compute)")))
      << detail;
  EXPECT_GE(std::stoi(m[1]), 1);
  EXPECT_GE(full["endedAt"].get<std::uint64_t>() - full["startedAt"].get<std::uint64_t>(), 60000u);
  EXPECT_EQ(full["eccBefore"].dump(), R"({"corrected":0,"uncorrected":0,"retiredPending":false})");

  // Its progress: "memory" from the start, then "compute" from 24 s on, at least
  // 5 s apart within a phase.
  std::vector<OJson> first_run;
  for (const auto& p : progress)
    if (p["at"].get<std::uint64_t>() <= full["endedAt"].get<std::uint64_t>()) first_run.push_back(p);
  ASSERT_GE(first_run.size(), 4u);
  EXPECT_EQ(first_run.front()["phase"], "memory");
  EXPECT_EQ(first_run.front().begin().key(), "gpuUuid");
  bool computing = false;
  std::uint64_t last = 0;
  for (std::size_t i = 0; i < first_run.size(); ++i) {
    const auto& p = first_run[i];
    SCOPED_TRACE(p.dump());
    std::uint64_t at = p["elapsedSec"];
    if (p["phase"] == "compute") {
      if (!computing) {
        EXPECT_GE(at, 24u);
        computing = true;
      } else {
        EXPECT_GE(at - last, 5u);
      }
    } else {
      EXPECT_FALSE(computing) << "memory after compute";
      if (i > 0) {
        EXPECT_GE(at - last, 5u);
      }
    }
    EXPECT_LE(p["progress"].get<double>(), 1.0);
    last = at;
  }
  EXPECT_TRUE(computing);

  EXPECT_EQ(responses["cancel"]["data"].dump(), R"({"cancelled":true})");
  EXPECT_EQ(results[1]["failure"], "cancelled");
  EXPECT_EQ(results[1]["detail"], "cancelled");

  const std::string jit_detail = results[2]["detail"];
  EXPECT_EQ(results[2]["failure"], "cuda_error");
  EXPECT_THAT(jit_detail, StartsWith("cuModuleLoadDataEx failed (CUresult 218"));
  EXPECT_THAT(jit_detail, ::testing::HasSubstr("ptxas fatal"));
  EXPECT_EQ(jit_detail.size(), 499 + std::string("\u2026").size());
  EXPECT_THAT(jit_detail, ::testing::EndsWith("\u2026"));

  test::stop_daemon(*daemon_, 60'000);
}

}  // namespace
