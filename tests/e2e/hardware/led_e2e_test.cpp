// LED control driven from outside: the daemon as root in its own mount and network
// namespace, a prepared sysfs tree over /sys with an ENE board (chip on its second
// adapter) and an MSI second-generation board, the management-library stand-in
// listing two GPUs on those bus ids, and the simulated I2C bus preloaded.
#include "support/fixed_paths.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/gpu/fake_i2c.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/gpu/fake_sysfs.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/stat.h>

using namespace gpuz;
using JsonV = nlohmann::json;
using OJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kEneAdapter = 4;  // the ENE board's second adapter
constexpr std::uint32_t kMsiAdapter = 6;

class LedControl : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    ::chmod(root_.c_str(), 0755);
    test::FakeSysfs tree;
    tree.pci.push_back(test::FakePciFunction{"0000:01:00.0", "", 0x10DE, 0x2684, 0x1043, 0x889C, {3, kEneAdapter}});
    tree.pci.push_back(test::FakePciFunction{"0000:02:00.0", "", 0x10DE, 0x2684, 0x1462, 0x5101, {kMsiAdapter}});
    test::write_fake_sysfs(root_ + "/sys", tree);
    JsonV i2c = {{"adapters",
                  {{"3", JsonV::object()},
                   {std::to_string(kEneAdapter),
                    {{"devices",
                      {{"0x67", {{"family", "EneGpu"}, {"chip_name", "AUMA0-E6K5-0107"}, {"config", "00000004"}}}}}}},
                   {std::to_string(kMsiAdapter), {{"devices", {{"0x68", {{"family", "MsiGpuV2"}}}}}}}}}};
    std::ofstream(root_ + "/i2c.json") << i2c.dump();
    auto g0 = test::fake_gpu_json(0);
    g0["pci_bus_id"] = "00000000:01:00.0";
    auto g1 = test::fake_gpu_json(1);
    g1["pci_bus_id"] = "00000000:02:00.0";
    nvml_.write_gpus({g0, g1});
  }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  // The daemon in the controller's network namespace, with a private /run/lock and
  // the prepared tree seen as /sys.
  void run(const test::TestController& ctl) {
    std::vector<std::string> args = ctl.netns_prefix();
    for (const auto& a : {std::string("unshare"), std::string("-m"), std::string("sh"), std::string("-c"),
                          test::cover_node_folders() + " && mount --bind \"$0\" /sys && exec \"$@\"",
                          root_ + "/sys", test::worker_bin(), std::string("run")})
      args.push_back(a);
    test::ProcessOptions opts = test::node_options(root_, "e2e-node");
    opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_WORKER_HEALTH_PORT", "DISCOVERY_ENABLED",
                  "GPUZ_ENGINE_RUNTIME", "LD_LIBRARY_PATH"};
    for (const auto& [k, v] : nvml_.env()) opts.env[k] = v;
    opts.env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
    // In a sanitized build the sanitizer runtime must come before the stand-in, for
    // the shell and mount that start the daemon as much as for the daemon itself.
    opts.env["LD_PRELOAD"] = test::fake_i2c_dev_preload();
    opts.env["GPUZ_FAKE_I2C_STATE"] = root_ + "/i2c.json";
    opts.env["GPUZ_FAKE_I2C_LOG"] = root_ + "/i2c-log.jsonl";
    daemon_ = std::make_unique<test::Daemon>(args, opts);
  }

  // The messages the preloaded bus logged to `address` on `bus` that write to the
  // chip (a register select of the ENE chip, "00hhll", does not count).
  std::size_t writes_to(std::uint32_t bus, int address) const {
    std::ifstream in(root_ + "/i2c-log.jsonl");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      auto t = JsonV::parse(line, nullptr, false);
      if (t.is_discarded() || t["bus"] != bus) continue;
      for (const auto& m : t["msgs"]) {
        const std::string hex = m["hex"].get<std::string>();
        if (m["addr"] == address && m["read"] == false && hex.size() >= 4 && hex.rfind("00", 0) != 0) ++n;
      }
    }
    return n;
  }
  static OJson await(const std::string& id) { return {{"await_response", id}, {"timeout_s", 60}}; }

  const OJson* module_entry(const OJson& status, const std::string& name) {
    for (const auto& m : status["data"]["modules"]) {
      if (m["name"] == name) return &m;
    }
    return nullptr;
  }

  std::string root_;
  test::FakeNvml nvml_;
  std::unique_ptr<test::Daemon> daemon_;
};

TEST_F(LedControl, LocatesClearsAppliesAndPutsSavedEffectsBackAfterARestart) {
  OJson first = OJson::array({{{"expect_frames", 2}}, test::command_step("cmd:host_status", "status-1", nullptr),
                              await("status-1")});
  // The background discovery runs beside the session; later host statuses show it.
  for (const char* id : {"status-2", "status-3", "status-4"}) {
    first.push_back({{"sleep_s", 2}});
    first.push_back(test::command_step("cmd:host_status", id, nullptr));
    first.push_back(await(id));
  }
  for (const auto& step :
       {test::command_step("cmd:host_led", "locate", {{"intent", "locate"}, {"gpuIndex", 0}}),
        await("locate"),
        test::command_step("cmd:host_led", "effect-located",
                           {{"intent", "effect"}, {"gpuIndex", 0}, {"effect", "static"}, {"colors", {"00ff00"}}}),
        await("effect-located"),
        test::command_step("cmd:host_led", "clear", {{"intent", "clear"}, {"gpuIndex", 0}}),
        await("clear"),
        test::command_step("cmd:host_led", "batch",
                           {{"intent", "effect_batch"},
                            {"gpuIndices", {0, 1}},
                            {"effect", "chase"},
                            {"colors", {"ff0000"}},
                            {"speed", 40},
                            {"direction", "left"}}),
        await("batch"),
        OJson{{"hold", true}}}) {
    first.push_back(step);
  }
  OJson second = OJson::array(
      {{{"expect_frames", 2}}, test::command_step("cmd:host_status", "after", nullptr), await("after"), {{"hold", true}}});
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({first, second});
  test::TestController ctl(o);
  test::enroll_node(ctl, root_, "e2e-node");
  ASSERT_FALSE(HasFatalFailure());
  run(ctl);
  auto r = test::wait_for_responses(ctl, 0, 8, std::chrono::seconds(120), daemon_.get());
  ASSERT_EQ(r.size(), 8u) << daemon_->err() << ctl.log();

  const OJson* led = module_entry(r["status-1"], "led");
  ASSERT_NE(led, nullptr) << r["status-1"].dump();
  EXPECT_EQ((*led)["available"], true);
  EXPECT_EQ((*led)["detail"], "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)");
  EXPECT_EQ((*led)["discoveryPending"], true) << led->dump();
  EXPECT_EQ((*led)["activeLocateGpus"], OJson::array());

  const OJson* discovered = nullptr;
  for (const char* id : {"status-2", "status-3", "status-4"}) {
    const OJson* e = module_entry(r[id], "led");
    if (e && e->contains("controllableGpus")) {
      discovered = e;
      break;
    }
  }
  ASSERT_NE(discovered, nullptr) << r["status-4"].dump() << daemon_->err();
  EXPECT_EQ((*discovered)["controllableGpus"], OJson::array({0, 1}));
  EXPECT_FALSE(discovered->contains("discoveryPending"));
  EXPECT_EQ((*discovered)["gpuDiagnostics"].size(), 2u);

  EXPECT_EQ(r["locate"]["success"], true) << r["locate"].dump();
  EXPECT_EQ(r["locate"]["data"]["vendor"], "asus-ene");
  EXPECT_EQ(r["locate"]["data"]["color"], "cccccc");
  EXPECT_EQ(r["effect-located"].dump(),
            R"({"requestId":"effect-located","success":false,)"
            R"("error":"GPU 0 is being located; clear locate before applying an effect"})");
  EXPECT_EQ(r["clear"]["data"].dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear"})");

  // The MSI board has no "chase" effect: that card alone fails.
  const auto& batch = r["batch"]["data"];
  ASSERT_EQ(r["batch"]["success"], true) << r["batch"].dump();
  ASSERT_EQ(batch["results"].size(), 2u);
  EXPECT_EQ(batch["results"][0].dump(), R"({"gpuIndex":0,"ok":true,"applied":true,"durable":true})");
  EXPECT_EQ(batch["results"][1]["ok"], false);
  EXPECT_EQ(batch["results"][1]["applied"], false);
  EXPECT_EQ(batch["durable"], true);
  EXPECT_GT(writes_to(kEneAdapter, 0x67), 0u);
  EXPECT_GT(writes_to(kMsiAdapter, 0x68), 0u);
  EXPECT_EQ(writes_to(3, 0x67), 0u);
  test::stop_daemon(*daemon_);

  // The default preset went to both cards; the batch replaced the ENE card's entry.
  std::ifstream state_file(root_ + "/worker-state.json");
  auto state = JsonV::parse(state_file, nullptr, false);
  ASSERT_FALSE(state.is_discarded());
  ASSERT_EQ(state["ledEffects"].size(), 2u) << state.dump();
  EXPECT_EQ(state["ledEffects"][0]["effect"], "chase");
  EXPECT_EQ(state["ledEffects"][0]["pciBdf"], "0000:01:00.0");
  EXPECT_EQ(state["ledEffects"][1]["pciBdf"], "0000:02:00.0");
  EXPECT_EQ(state["ledEffects"][1]["colors"], JsonV::array({"0050ff"}));
  const std::string msi_preset = state["ledEffects"][1]["effect"];

  // After a restart the saved effects are back on both cards before the controller
  // connection starts.
  fs::remove(root_ + "/i2c-log.jsonl");
  run(ctl);
  auto after = test::wait_for_responses(ctl, 1, 1, std::chrono::seconds(90), daemon_.get());
  ASSERT_EQ(after.size(), 1u) << daemon_->err() << ctl.log();
  const OJson* restored = module_entry(after["after"], "led");
  ASSERT_NE(restored, nullptr);
  const std::string last = (*restored)["lastEffects"].dump();
  EXPECT_NE(last.find(R"({"gpuIndex":0,"effect":{"effect":"chase","colors":["ff0000"],"speed":40,"direction":"left"}})"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find(R"({"gpuIndex":1,"effect":{"effect":")" + msi_preset + R"(","colors":["0050ff"])"), std::string::npos)
      << last;
  test::stop_daemon(*daemon_);
  const std::string log = daemon_->err();
  const auto replayed = log.find("durable LED effects replayed");
  ASSERT_NE(replayed, std::string::npos) << log;
  EXPECT_NE(log.find("count=2", replayed), std::string::npos);
  EXPECT_GT(writes_to(kEneAdapter, 0x67), 0u);
  EXPECT_GT(writes_to(kMsiAdapter, 0x68), 0u);
}

}  // namespace
