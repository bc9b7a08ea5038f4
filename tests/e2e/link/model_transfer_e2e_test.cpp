// Two enrolled daemons in the test controller's network namespace: the first gets
// its model-transfer token with "controller:register_ack" and serves its cache to
// curl under grants; the second probes the first's listener.
#include "base/clock.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/standins/file_peer.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <signal.h>

using namespace gpuz;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kTransferSecret = "e2e-transfer-secret";
constexpr const char* kRevisionE2e = "fedcba9876543210fedcba9876543210fedcba98";
constexpr int kServingPort = 18311;
// A sanitized daemon on a loaded machine may take minutes over its start: only a
// hang takes longer.
constexpr std::chrono::seconds kTransferStepLimit{180};

class ModelTransferE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    serving_ = test::make_temp_dir();
    probing_ = test::make_temp_dir();
  }
  void TearDown() override {
    for (auto* d : {&a_, &b_})
      if (*d) test::stop_daemon(**d);
    fs::remove_all(serving_);
    fs::remove_all(probing_);
  }

  std::string in_netns(const test::TestController& ctl, const std::string& command) {
    std::string prefix;
    for (const auto& p : ctl.netns_prefix()) prefix += p + " ";
    return test::shell_output(prefix + "sh -c '" + command + "'");
  }

  std::string serving_, probing_;
  std::unique_ptr<test::Daemon> a_, b_;
};

TEST_F(ModelTransferE2e, RegisterAckStartsTheListenerAndAPeerReachesIt) {
  const std::string snap = serving_ + "/cache/hub/models--org--name/snapshots/" + kRevisionE2e;
  fs::create_directories(snap);
  test::write_pattern_file(snap + "/model.safetensors", 5'000'003, 11);
  test::write_pattern_file(snap + "/big.bin", 64u << 20, 12);
  auto manifest = test::node_manifest(serving_, serving_ + "/cache");
  manifest["peerServe"] = {{"enabled", true}, {"maxSessions", 1}};
  test::write_node_manifest(serving_, manifest);

  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({
      JsonV::array({{{"expect_frames", 2}},
                   {{"send", {{"type", "controller:register_ack"},
                              {"payload", {{"modelTransferToken", kTransferSecret}}}}}},
                   // Asked once the test has seen the listener answer.
                   {{"await_file", serving_ + "/listening"}},
                   test::command_step("cmd:model_transfer_status", "status-1", JsonV::object()),
                   {{"await_response", "status-1"}},
                   {{"hold", true}}}),
      JsonV::array({{{"expect_frames", 2}},
                   test::command_step("cmd:probe_model_transfer", "probe-1",
                                      {{"host", "127.0.0.1"}, {"port", kServingPort}, {"timeoutMs", 10000}}),
                   {{"await_response", "probe-1"}},
                   {{"hold", true}}}),
  });
  test::TestController ctl(o);
  test::enroll_and_run_daemon(ctl, serving_, "serving-node",
                              {{"GPUZ_MODEL_TRANSFER_PORT", std::to_string(kServingPort)}}, {}, a_);
  ASSERT_TRUE(a_);
  // The status curl saw, "000" while nothing listens yet.
  auto code = [&](const std::string& args) {
    return in_netns(ctl, "curl -s -o /dev/null -w %{http_code} " + args + " || true");
  };
  const std::string probe_url = fmt::format("http://127.0.0.1:{}/__gpuz_model_transfer_probe__", kServingPort);
  ASSERT_TRUE(test::wait_until([&] { return code(probe_url) == "204" || a_->wait(0); }, kTransferStepLimit)) << a_->err();
  std::ofstream(serving_ + "/listening") << "seen\n";
  auto status = test::wait_for_responses(ctl, 0, 1, kTransferStepLimit, a_.get());
  ASSERT_TRUE(status.count("status-1")) << a_->err();
  const auto& s = status["status-1"]["data"];
  EXPECT_EQ(s["state"], "ready") << s.dump();
  EXPECT_EQ(s["boundPort"], kServingPort) << s.dump();
  EXPECT_EQ(s["configuredPort"], kServingPort);

  const std::string worker_id =
      JsonV::parse(std::ifstream(serving_ + "/identity/identity.json"))["worker_id"].get<std::string>();
  auto grant = [&](const std::string& dest) {
    JsonV g = {{"sourceNodeId", worker_id}, {"destNodeId", dest},         {"kind", "models"},
               {"hfRepo", "org/name"},      {"revision", kRevisionE2e},   {"expiresAt", epoch_millis_now() + 3600000}};
    return "-H \"Authorization: Bearer " + test::python_data_token(kTransferSecret, g.dump()) + "\"";
  };
  const std::string base = fmt::format("http://127.0.0.1:{}/files/models/models--org--name/", kServingPort);
  const std::string fetched = serving_ + "/fetched";
  EXPECT_EQ(in_netns(ctl, "curl -s -o " + fetched + " -w %{http_code} " + grant("node-x") + " " + base +
                              "model.safetensors"),
            "200");
  EXPECT_EQ(test::sha256sum_of(fetched), test::sha256sum_of(snap + "/model.safetensors"));
  EXPECT_EQ(code("-r 100-199 " + grant("node-x") + " " + base + "model.safetensors"), "206");

  // A second node while the first holds the only session.
  in_netns(ctl, "curl -s --limit-rate 1M -o /dev/null " + grant("node-x") + " " + base + "big.bin >/dev/null 2>&1 & "
                "echo $! > " + serving_ + "/slow.pid");
  EXPECT_TRUE(test::wait_until([&] { return code(grant("node-y") + " " + base + "model.safetensors") == "429"; },
                               kTransferStepLimit));
  ::kill(std::stoi(test::shell_output("cat " + serving_ + "/slow.pid")), SIGKILL);
  EXPECT_TRUE(test::wait_until([&] { return code(grant("node-y") + " " + base + "model.safetensors") == "200"; },
                               kTransferStepLimit));

  // Serving switched off: files refused, the probe still answered.
  manifest["peerServe"]["enabled"] = false;
  test::write_node_manifest(serving_, manifest);
  EXPECT_EQ(code(grant("node-y") + " " + base + "model.safetensors"), "403");
  EXPECT_EQ(code(probe_url), "204");

  // The second daemon's probe of the first one's listener.
  test::write_node_manifest(probing_, test::node_manifest(probing_, probing_ + "/cache"));
  test::enroll_and_run_daemon(ctl, probing_, "probing-node", {{"GPUZ_MODEL_TRANSFER_PORT", "18312"}}, {}, b_);
  ASSERT_TRUE(b_);
  auto probe = test::wait_for_responses(ctl, 1, 1, kTransferStepLimit, b_.get());
  ASSERT_TRUE(probe.count("probe-1")) << b_->err();
  EXPECT_EQ(probe["probe-1"]["data"]["code"], "available") << probe["probe-1"].dump();
  EXPECT_EQ(probe["probe-1"]["data"]["httpStatus"], 204);
}

}  // namespace
