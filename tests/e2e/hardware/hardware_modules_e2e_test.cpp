// The hardware, PCIe and host modules driven from outside: an enrolled daemon
// with the management-library and CUDA driver stand-ins on its library path
// answers the controller's commands in a scripted session.
#include "support/process/e2e_daemon.hpp"
#include "support/gpu/fake_cuda.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

using namespace gpuz;
using ::testing::HasSubstr;
using JsonV = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

class HardwareModules : public ::testing::Test {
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

std::string expected_aer_entry(unsigned index, const std::string& bdf) {
  std::string dir = "/sys/bus/pci/devices/" + bdf;
  if (!fs::is_directory(dir)) {
    return R"({"bdf":")" + bdf + R"(","exists":false,"index":)" + std::to_string(index) + R"(,"available":true})";
  }
  return "";  // a real device of this machine: checked by shape only
}

TEST_F(HardwareModules, AnswersDetailsWritesAerBandwidthAndHostFolders) {
  test::FakeNvml nvml;
  auto g0 = test::fake_gpu_json(0);  // an H100
  auto g1 = test::fake_gpu_json(1);
  g1["name"] = "NVIDIA A100-SXM4-80GB";
  g1["pcie"] = {{"gen", 4}, {"gen_max", 4}, {"width", 16}, {"width_max", 16}};
  nvml.write_gpus({g0, g1});
  test::FakeCuda cuda;
  cuda.write({{"devices",
               {{{"pci_bus_id", "0000:11:00.0"}, {"h2d_gbps", 8}, {"d2h_gbps", 2}},
                {{"pci_bus_id", "0000:10:00.0"}, {"h2d_gbps", 2}, {"d2h_gbps", 8}}}}});
  // The daemon runs as root; the stand-ins' files must be readable and writable by it.
  const std::string made = root_ + "/models/new";
  fs::create_directories(root_ + "/models");

  test::TestControllerOptions o;
  JsonV steps = JsonV::array({{{"expect_frames", 2}},
                              test::command_step("cmd:gpu_details", "details", nullptr),
                              test::command_step("cmd:host_nvidia", "bench", {{"gpuIndex", 0}, {"target", "bench"}}),
                              test::command_step("cmd:pcie_aer", "aer", nullptr),
                              test::command_step("cmd:pcie_bandwidth", "bw", JsonV::object()),
                              test::command_step("cmd:host_browse", "browse-usr", {{"path", "/usr"}}),
                              test::command_step("cmd:host_browse", "browse-blank", {{"path", ""}}),
                              test::command_step("cmd:host_mkdir", "mkdir-home", {{"path", "/home"}}),
                              test::command_step("cmd:host_mkdir", "mkdir-new", {{"path", made}}),
                              test::command_step("cmd:host_status", "status", nullptr)});
  for (const char* id : {"details", "bench", "aer", "bw", "browse-usr", "browse-blank", "mkdir-home", "mkdir-new",
                         "status"}) {
    steps.push_back({{"await_response", id}, {"timeout_s", 90}});
  }
  steps.push_back({{"hold", true}});
  o.config["ws_sessions"] = JsonV::array({steps});
  test::TestController ctl(o);
  auto env = nvml.env();
  for (const auto& [k, v] : cuda.env()) env[k] = v;
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir() + ":" + test::fake_cuda_dir();
  test::enroll_and_run_daemon(ctl, root_, "e2e-node", env, {"GPUZ_ENGINE_RUNTIME", "LD_LIBRARY_PATH"}, daemon_);
  ASSERT_TRUE(daemon_);
  auto r = test::wait_for_responses(ctl, 0, 9, std::chrono::seconds(120), daemon_.get());
  ASSERT_EQ(r.size(), 9u) << daemon_->err() << ctl.log();

  // Details of both GPUs, in index order, with the 25 keys.
  ASSERT_EQ(r["details"]["success"], true) << r["details"].dump();
  const auto& details = r["details"]["data"];
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0]["name"], "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(details[1]["pci_bus_id"], "00000000:11:00.0");
  EXPECT_EQ(details[0].size(), 25u);

  // "bench" on an H100: persistence on, then the clock locked at 1200 MHz.
  EXPECT_EQ(r["bench"].dump(),
            R"({"requestId":"bench","success":true,"data":{"ok":true,"gpuIndex":0,)"
            R"("applied":{"reset":false,"lockMinMhz":1200,"lockMaxMhz":1200,"powerW":null}}})");
  auto writes = nvml.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["fn"], "nvmlDeviceSetPersistenceMode");
  EXPECT_EQ(writes[0]["args"]["mode"], 1);
  EXPECT_EQ(writes[1]["fn"], "nvmlDeviceSetGpuLockedClocks");
  EXPECT_EQ(writes[1]["args"], (JsonV{{"min_mhz", 1200}, {"max_mhz", 1200}}));
  EXPECT_EQ(writes[1]["index"], 0);

  const auto& aer = r["aer"]["data"];
  EXPECT_EQ(aer["available"], true);
  ASSERT_EQ(aer["gpus"].size(), 2u) << aer.dump();
  for (unsigned i = 0; i < 2; ++i) {
    std::string bdf = "0000:1" + std::to_string(i) + ":00.0";
    EXPECT_EQ(aer["gpus"][i]["bdf"], bdf);
    EXPECT_EQ(aer["gpus"][i]["index"], i);
    std::string want = expected_aer_entry(i, bdf);
    if (!want.empty()) {
      EXPECT_EQ(aer["gpus"][i].dump(), want);
    }
  }

  const auto& bw = r["bw"]["data"];
  ASSERT_EQ(r["bw"]["success"], true);
  EXPECT_EQ(bw["image"], "in-process (libcuda)");
  EXPECT_EQ(bw["isolated"], false);  // the stand-in's GPUs have 2 GiB in use
  EXPECT_FALSE(bw.contains("error")) << bw.dump();
  ASSERT_EQ(bw["results"].size(), 2u) << bw.dump();
  const double figures[2][2] = {{2.0, 8.0}, {8.0, 2.0}};
  const unsigned links[2][2] = {{5, 16}, {4, 16}};
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& res = bw["results"][i];
    EXPECT_EQ(res["gpu"], i);
    EXPECT_TRUE(test::measured_at_rate(res["h2d_gbps"].get<double>(), figures[i][0]));
    EXPECT_TRUE(test::measured_at_rate(res["d2h_gbps"].get<double>(), figures[i][1]));
    EXPECT_EQ(res["link_gen_under_load"], links[i][0]);
    EXPECT_EQ(res["link_width_under_load"], links[i][1]);
    EXPECT_EQ(res["under_load"], true);
  }

  const std::string scope =
      R"("scope":{"root":"/","reason":"Sensitive system trees are excluded by the fixed node policy."})";
  EXPECT_EQ(r["browse-usr"]["data"].dump(),
            R"({"error":"\"/usr\" is at or under the system directory /usr",)" + scope + "}");
  const auto& top = r["browse-blank"]["data"];
  EXPECT_EQ(top["path"], "/");
  EXPECT_EQ(top["verdict"], "traversable");
  std::vector<std::string> names;
  for (const auto& d : top["dirs"]) names.push_back(d["name"]);
  EXPECT_THAT(names, ::testing::Contains("home"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("usr")));
  EXPECT_EQ(r["mkdir-home"].dump(),
            R"({"requestId":"mkdir-home","success":false,)"
            R"("error":"Browse to a specific subdirectory before selecting a cache folder."})");
  EXPECT_EQ(r["mkdir-new"]["data"].dump(),
            OJson({{"ok", true}, {"path", fs::canonical(made).string()}, {"exists", true}}).dump());

  // The three modules report their status in their registry slots.
  std::vector<std::string> modules;
  for (const auto& m : r["status"]["data"]["modules"]) modules.push_back(m["name"]);
  EXPECT_THAT(modules, ::testing::IsSupersetOf({"hwctl", "pcie", "host"}));
  for (const auto& m : r["status"]["data"]["modules"]) {
    if (m["name"] == "hwctl") {
      EXPECT_EQ(m["detail"], "2 GPU(s), NVML writes enabled");
    }
    if (m["name"] == "pcie") {
      EXPECT_EQ(m["detail"], "aer read; bandwidth in-process (libcuda)");
    }
    if (m["name"] == "host") {
      EXPECT_EQ(m["detail"], "fixed browse scope /; system paths excluded");
    }
  }
  test::stop_daemon(*daemon_);
}

TEST_F(HardwareModules, WithoutTheCudaDriverTheBandwidthReplySaysWhatIsMissing) {
  test::FakeNvml nvml;
  nvml.write_gpus({test::fake_gpu_json(0)});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({JsonV::array({{{"expect_frames", 2}},
                                                       test::command_step("cmd:pcie_bandwidth", "bw", {{"gpuIds", {0}}}),
                                                       {{"await_response", "bw"}, {"timeout_s", 60}},
                                                       {{"hold", true}}})});
  test::TestController ctl(o);
  auto env = nvml.env();
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
  test::enroll_and_run_daemon(ctl, root_, "e2e-node", env, {"GPUZ_ENGINE_RUNTIME", "LD_LIBRARY_PATH"}, daemon_);
  ASSERT_TRUE(daemon_);
  auto r = test::wait_for_responses(ctl, 0, 1, std::chrono::seconds(60), daemon_.get());
  ASSERT_EQ(r.size(), 1u) << daemon_->err() << ctl.log();
  EXPECT_EQ(r["bw"].dump(),
            R"({"requestId":"bw","success":true,"data":{"image":"","results":[],)"
            R"("error":"CUDA driver library (libcuda.so.1) not available: libcuda.so.1: cannot open shared object )"
            R"(file: No such file or directory )" "\u2014" R"( the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'"}})");
  test::stop_daemon(*daemon_);
}

}  // namespace
