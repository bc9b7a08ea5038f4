// The connected daemon driven from outside: an enrolled worker in the test
// controller's network namespace (with a private /run/lock) connects to the
// controller's WebSocket endpoint, which plays a scripted session.
#include "support/process/e2e_daemon.hpp"
#include "support/gpu/fake_nvml.hpp"
#include "support/process/process.hpp"
#include "support/controller/test_controller.hpp"
#include "support/log_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <thread>

#include <signal.h>

using namespace gpuz;
using ::testing::HasSubstr;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class ControlLink : public ::testing::Test {
 protected:
  void SetUp() override { root_ = test::make_temp_dir(); }
  void TearDown() override {
    daemon_.reset();
    fs::remove_all(root_);
  }

  // Enrolls with the controller's token, then starts the daemon; the identity
  // names the controller, so no address is configured.
  void start(const test::TestController& ctl, const std::map<std::string, std::string>& extra_env = {}) {
    test::enroll_and_run_daemon(ctl, root_, "e2e-node", extra_env, {}, daemon_);
    ASSERT_TRUE(daemon_);
    worker_id_ = JsonV::parse(std::ifstream(root_ + "/identity/identity.json"))["worker_id"];
  }

  // How long a step of the daemon (its start, a session with its back-off) may
  // take before the test calls it hung: a sanitized daemon on a loaded machine is
  // slow to start and to connect.
  static constexpr std::chrono::seconds kStepLimit{180};

  // Polls the controller's WebSocket record until `pred` holds for it.
  bool wait_events(const test::TestController& ctl, const std::function<bool(const std::vector<JsonV>&)>& pred,
                   std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (pred(ctl.ws_events())) return true;
      if (daemon_ && daemon_->wait(0)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static std::optional<JsonV> find(const std::vector<JsonV>& events, int session, const std::string& event) {
    for (const auto& e : events)
      if (e["session"] == session && e["event"] == event) return e;
    return std::nullopt;
  }
  // The worker's text frames as sent, key order kept.
  static std::vector<nlohmann::ordered_json> texts(const std::vector<JsonV>& events, int session) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& e : events)
      if (e["session"] == session && e["event"] == "frame" && e["kind"] == "text")
        out.push_back(nlohmann::ordered_json::parse(e["data"].get<std::string>()));
    return out;
  }
  static double gap(const JsonV& from, const JsonV& to) { return to["t"].get<double>() - from["t"].get<double>(); }

  // SIGTERM ends the daemon with status 0 and the "shutting down" line.
  void stop_and_check() {
    test::stop_daemon(*daemon_);
    EXPECT_THAT(daemon_->err(), HasSubstr("shutting down"));
  }

  std::string root_;
  std::string worker_id_;
  std::unique_ptr<test::Daemon> daemon_;
};

// The time of the first daemon log line with `message`, in seconds since 1970, read
// from the line's own stamp ("2026-01-02T03:04:05.123456Z").
std::optional<double> log_stamp(const std::string& log, const std::string& message) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(": " + message) == std::string::npos) continue;
    std::tm tm{};
    std::istringstream date(line.substr(0, 19));
    date >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
    const auto z = line.find('Z');
    if (date.fail() || z == std::string::npos || z < 19) return std::nullopt;
    return static_cast<double>(::timegm(&tm)) + std::stod("0" + line.substr(19, z - 19));
  }
  return std::nullopt;
}

auto session_opened(int n) {
  return [n](const std::vector<JsonV>& ev) {
    for (const auto& e : ev)
      if (e["session"] == n && e["event"] == "open") return true;
    return false;
  };
}

}  // namespace

TEST_F(ControlLink, OpensWithRegistrationAnswersCommandsAndReconnectsAfterANormalClose) {
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({
      JsonV::array({{{"expect_frames", 2}},
                   {{"send", {{"type", "cmd:host_status"}, {"requestId", "hs-1"}, {"payload", nullptr}}}},
                   {{"send", {{"type", "cmd:nope"}, {"requestId", "n-1"}, {"payload", {{"token", "payload-s3cret"}}}}}},
                   {{"send", {{"type", "cmd:Host_Status"}, {"payload", nullptr}}}},
                   {{"await_response", "hs-1"}},
                   {{"await_response", "n-1"}},
                   {{"await_response", ""}},
                   {{"send",
                     {{"type", "controller:register_ack"},
                      {"payload", {{"dataGatewayCert", "GATEWAY CERT"}, {"dataToken", "data-tok"},
                                   {"modelTransferToken", "mt-tok"}}}}}},
                   {{"sleep_s", 0.5}},
                   {{"close", 1000}}}),
      JsonV::array({{{"hold", true}}}),
  });
  test::TestController ctl(o);
  start(ctl, {{"GPUZ_LOG", "debug"}});
  ASSERT_TRUE(wait_events(ctl, session_opened(1), kStepLimit)) << daemon_->err() << ctl.log();
  auto ev = ctl.ws_events();

  // Exactly the standard upgrade request.
  auto open = *find(ev, 0, "open");
  EXPECT_EQ(open["method"], "GET");
  EXPECT_EQ(open["path"], "/ws/worker");
  EXPECT_EQ(open["version"], "1.1");
  std::vector<std::string> names;
  for (const auto& h : open["raw_headers"]) names.push_back(h[0]);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                             "Sec-WebSocket-Key"}));
  EXPECT_EQ(open["raw_headers"][0][1], "127.0.0.1:" + std::to_string(ctl.port()));

  // The opening messages come first.
  auto frames = texts(ev, 0);
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames[0]["type"], "worker:register");
  EXPECT_EQ(frames[1]["type"], "worker:gpu_inventory");
  EXPECT_FALSE(frames[0].contains("requestId"));
  const auto& reg = frames[0]["payload"];
  EXPECT_EQ(reg["nodeId"], worker_id_);
  EXPECT_EQ(reg["controllerHost"], "127.0.0.1");
  EXPECT_EQ(reg["controllerPort"], ctl.port());
  EXPECT_EQ(reg["capabilities"]["gpuCount"], 0);
  EXPECT_FALSE(reg["serverInfo"]["arch"].get<std::string>().empty());
  EXPECT_EQ(frames[1]["payload"].dump(), nlohmann::ordered_json({{"nodeId", worker_id_}, {"gpus", JsonV::array()}}).dump());

  std::map<std::string, nlohmann::ordered_json> responses;
  for (const auto& f : frames)
    if (f["type"] == "worker:command_response") responses[f["payload"]["requestId"]] = f["payload"];
  ASSERT_EQ(responses.size(), 3u);
  const auto& hs = responses["hs-1"];
  EXPECT_EQ(hs["success"], true);
  std::vector<std::string> keys;
  for (auto it = hs["data"].begin(); it != hs["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "version", "buildInfo", "nvmlWriteSupported",
                                            "nvmlWriteBlocker", "manifest", "modules"}));
  EXPECT_EQ(hs["data"]["available"], true);
  EXPECT_EQ(hs["data"]["modules"][0].dump(),
            R"({"name":"discovery_relay","available":true,)"
            R"("detail":"host-network UDP responder controlled by the controller"})");
  // Every registered module answers, in registration order.
  std::vector<std::string> module_names;
  for (const auto& m : hs["data"]["modules"]) module_names.push_back(m["name"]);
  const std::vector<std::string> registry_order = {
      "discovery_relay", "monitor", "gpu_reintegration", "model_transfer", "docker", "hwctl", "pcie", "led",
      "host", "model_import", "registry", "appcontainer", "apps", "selfupdate", "staging", "bench"};
  std::vector<std::string> in_order;
  for (const auto& name : registry_order) {
    if (std::find(module_names.begin(), module_names.end(), name) != module_names.end()) in_order.emplace_back(name);
  }
  EXPECT_EQ(module_names, in_order);
  EXPECT_TRUE(hs["data"]["manifest"].is_null());
  EXPECT_EQ(hs["data"]["nvmlWriteSupported"], false);
  EXPECT_TRUE(hs["data"]["nvmlWriteBlocker"].is_string());
  EXPECT_EQ(hs["data"]["buildInfo"]["buildId"], hs["data"]["version"]);
  EXPECT_EQ(responses["n-1"].dump(), R"({"requestId":"n-1","success":false,"error":"not implemented: cmd:nope"})");
  EXPECT_EQ(responses[""]["error"], "not implemented: cmd:Host_Status");

  // About one second after the close the worker is back.
  double back = gap(*find(ev, 0, "end"), *find(ev, 1, "open"));
  EXPECT_GT(back, 0.8);
  EXPECT_LT(back, 3.0);
  // The acknowledgement's credentials are kept, owner-only, in the identity directory.
  for (auto [file, content] : std::vector<std::pair<std::string, std::string>>{
           {"data_gateway_cert.pem", "GATEWAY CERT"}, {"data_token", "data-tok"}, {"model_transfer_token", "mt-tok"}}) {
    std::ifstream in(root_ + "/identity/" + file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content) << file;
    EXPECT_EQ(fs::status(root_ + "/identity/" + file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }

  // The new session opens with its registration again.
  ASSERT_TRUE(wait_events(ctl, [](const std::vector<JsonV>& e) { return texts(e, 1).size() >= 2; }, kStepLimit));
  EXPECT_EQ(texts(ctl.ws_events(), 1)[0]["type"], "worker:register");
  stop_and_check();
  EXPECT_THAT(daemon_->err(), HasSubstr("connected (mTLS)"));
  EXPECT_THAT(daemon_->err(), HasSubstr("data-gateway credentials updated"));

  // At debug each command is named with its id when it arrives and when it is done;
  // a failed one at warn with its error. Never a payload.
  const std::string err = daemon_->err();
  const std::vector<std::vector<std::string>> lines = {
      {"DEBUG", "controller command received", "command=cmd:host_status", "request_id=hs-1"},
      {"DEBUG", "controller command succeeded", "command=cmd:host_status", "request_id=hs-1"},
      {"DEBUG", "controller command received", "command=cmd:nope", "request_id=n-1"},
      {"WARN", "controller command failed", "command=cmd:nope", "request_id=n-1", "error=not implemented: cmd:nope"},
      {"WARN", "controller command failed", "command=cmd:Host_Status", "error=not implemented: cmd:Host_Status"},
  };
  for (const auto& line : lines) EXPECT_EQ(test::lines_with_all(err, line), 1u) << line[1] << " " << line[2] << "\n" << err;
  EXPECT_EQ(test::lines_with_all(err, {"controller command succeeded", "command=cmd:nope"}), 0u) << err;
  EXPECT_EQ(err.find("payload-s3cret"), std::string::npos) << err;
}

TEST_F(ControlLink, RefusedNodeWaitsThirtySecondsBeforeTheNextAttempt) {
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({
      JsonV::array({{{"expect_frames", 2}}, {{"close", 4401}, {"reason", "node revoked"}}}),
      JsonV::array({{{"hold", true}}}),
  });
  test::TestController ctl(o);
  start(ctl, {{"GPUZ_LOG", "debug"}});
  ASSERT_TRUE(wait_events(ctl, session_opened(1), kStepLimit)) << daemon_->err() << ctl.log();
  auto ev = ctl.ws_events();
  double back = gap(*find(ev, 0, "end"), *find(ev, 1, "open"));
  EXPECT_GT(back, 29.5);
  EXPECT_LT(back, 33.0);
  stop_and_check();
  EXPECT_THAT(daemon_->err(), HasSubstr("controller refused the connection reason=node revoked"));
  EXPECT_THAT(daemon_->err(), HasSubstr("this node was removed or its certificate revoked"));
}

TEST_F(ControlLink, SilentControllerIsLeftAfterThreeKeepalives) {
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({
      JsonV::array({{{"expect_frames", 2}}, {{"silence", true}}}),
      JsonV::array({{{"hold", true}}}),
  });
  test::TestController ctl(o);
  start(ctl, {{"GPUZ_LOG", "debug"}});
  ASSERT_TRUE(wait_events(ctl, session_opened(1), kStepLimit)) << daemon_->err() << ctl.log();
  auto ev = ctl.ws_events();
  auto open0 = *find(ev, 0, "open"), end0 = *find(ev, 0, "end"), open1 = *find(ev, 1, "open");
  EXPECT_EQ(end0["how"], "worker dropped a silent connection");
  // Three keepalives of 10 s; a loaded machine notices late by seconds, but never
  // by a fourth keepalive.
  EXPECT_GT(gap(open0, end0), 29.0);
  EXPECT_LT(gap(open0, end0), 38.0);
  EXPECT_GT(gap(end0, open1), 0.5);
  EXPECT_LT(gap(end0, open1), 3.0);
  stop_and_check();
  EXPECT_THAT(daemon_->err(), HasSubstr("controller WebSocket silent for three keepalives; reconnecting"));
}

TEST_F(ControlLink, RedirectIsFollowedAtOnceAndARejectionBacksOff) {
  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({
      JsonV::array({{{"expect_frames", 2}},
                   {{"send", {{"type", "controller:register_rejected"}, {"payload", {{"leader_addr", "127.0.0.1:{port}"}}}}}}}),
      JsonV::array({{{"expect_frames", 2}},
                   {{"send", {{"type", "controller:register_rejected"}, {"payload", {{"reason", "node disabled"}}}}}}}),
      JsonV::array({{{"expect_frames", 2}}, {{"close", 4412}, {"reason", "protocol"}}}),
      JsonV::array({{{"hold", true}}}),
  });
  test::TestController ctl(o);
  start(ctl);
  ASSERT_TRUE(wait_events(ctl, session_opened(2), kStepLimit)) << daemon_->err() << ctl.log();
  ASSERT_TRUE(wait_events(ctl, [](const std::vector<JsonV>& ev) { return find(ev, 2, "end").has_value(); },
                          kStepLimit));
  auto ev = ctl.ws_events();
  double redirect = gap(*find(ev, 0, "end"), *find(ev, 1, "open"));
  EXPECT_GT(redirect, 0.2);
  EXPECT_LT(redirect, 1.5);
  double rejected = gap(*find(ev, 1, "end"), *find(ev, 2, "open"));
  EXPECT_GT(rejected, 29.5);
  EXPECT_LT(rejected, 33.0);
  // A protocol mismatch backs off for 15 minutes: no fourth session meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_FALSE(find(ctl.ws_events(), 3, "open").has_value()) << JsonV(ctl.ws_events()).dump(1);
  stop_and_check();
  const std::string err = daemon_->err();
  EXPECT_THAT(err, HasSubstr("following leader redirect url=wss://127.0.0.1:" + std::to_string(ctl.port()) + "/ws/worker"));
  EXPECT_THAT(err, HasSubstr("controller rejected registration reason=node disabled"));
  EXPECT_THAT(err, HasSubstr("registration rejected \u2014 backing off 30s"));
  EXPECT_THAT(err, HasSubstr("worker protocol mismatch \u2014 rebuild or update this worker before retrying"));
}

// A node whose management library describes two GPUs, the first split into a MIG
// device: the controller sees them in the inventory in device order, MIG child
// with its parent, and host status reports that hardware writes are possible.
TEST_F(ControlLink, ReportsTheGpusOfTheManagementLibrary) {
  test::FakeNvml fake;
  nlohmann::json g0 = test::fake_gpu_json(0);
  nlohmann::json g1 = test::fake_gpu_json(1);
  g1["name"] = "NVIDIA A100-SXM4-80GB";
  nlohmann::json mig = {{"uuid", "MIG-fake-0-1"},
                        {"name", "NVIDIA H100 80GB HBM3 MIG 1g.10gb"},
                        {"mig_parent", 0},
                        {"memory", {{"total", 9984ull << 20}, {"used", 0}}},
                        {"utilization", {{"gpu", 5}, {"memory", 1}}},
                        {"temperature", 44},
                        {"power_usage_mw", 90000},
                        {"power_limit_mw", 700000}};
  fake.write_gpus({g0, g1, mig});

  test::TestControllerOptions o;
  o.config["ws_sessions"] = JsonV::array({
      JsonV::array({{{"expect_frames", 2}},
                   {{"send", {{"type", "cmd:host_status"}, {"requestId", "hs-gpu"}, {"payload", nullptr}}}},
                   {{"await_response", "hs-gpu"}},
                   {{"hold", true}}}),
  });
  test::TestController ctl(o);
  auto env = fake.env();
  env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
  start(ctl, env);
  auto answered = [](const std::vector<JsonV>& ev) {
    for (const auto& f : texts(ev, 0))
      if (f["type"] == "worker:command_response") return true;
    return false;
  };
  ASSERT_TRUE(wait_events(ctl, answered, kStepLimit)) << daemon_->err() << ctl.log();
  auto frames = texts(ctl.ws_events(), 0);
  ASSERT_GE(frames.size(), 3u);
  ASSERT_EQ(frames[1]["type"], "worker:gpu_inventory");
  const auto& gpus = frames[1]["payload"]["gpus"];
  ASSERT_EQ(gpus.size(), 3u) << frames[1].dump();
  struct Row {
    int index;
    const char* uuid;
    const char* kind;
    JsonV parent;
  };
  const Row rows[] = {{0, "GPU-fake-0", "physical", nullptr},
                      {1, "GPU-fake-1", "physical", nullptr},
                      {2, "MIG-fake-0-1", "mig", "GPU-fake-0"}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].uuid);
    EXPECT_EQ(gpus[i]["index"], rows[i].index);
    EXPECT_EQ(gpus[i]["gpu_uuid"], rows[i].uuid);
    EXPECT_EQ(gpus[i]["gpu_uuid_kind"], rows[i].kind);
    EXPECT_EQ(gpus[i]["parent_gpu_uuid"], rows[i].parent);
  }
  EXPECT_EQ(gpus[1]["name"], "NVIDIA A100-SXM4-80GB");
  EXPECT_THAT(daemon_->err(), HasSubstr("gpu probe"));

  nlohmann::ordered_json hs;
  for (const auto& f : frames)
    if (f["type"] == "worker:command_response") hs = f["payload"];
  ASSERT_EQ(hs["requestId"], "hs-gpu");
  if (::geteuid() == 0) {
    EXPECT_EQ(hs["data"]["nvmlWriteSupported"], true) << hs.dump();
    EXPECT_TRUE(hs["data"]["nvmlWriteBlocker"].is_null());
  }
  stop_and_check();
}

// A management library slow to start (a driver waking its GPUs) does not hold the
// connection back, yet the controller hears nothing before the node's start-up is
// done (the saved LED effects back on the cards), and then the opening messages in
// their usual order, on that same connection. A start-up longer than the connection
// may stay silent gives that connection up, unspoken, and registers on a new one.
TEST_F(ControlLink, ConnectsBesideASlowGpuStartButSpeaksOnlyOnceTheStartUpIsDone) {
  struct Case {
    const char* what;
    int init_delay_ms;
    int speaking_session;  // the session that carries the registration
  };
  for (const Case& c : {Case{"a start-up within the silence limit", 1500, 0},
                        Case{"a start-up past the silence limit", 7000, 1}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    test::FakeNvml fake;
    fake.write({{"gpus", JsonV::array({test::fake_gpu_json(0)})}, {"init_delay_ms", c.init_delay_ms}});
    test::TestControllerOptions o;
    JsonV sessions = JsonV::array();
    for (int i = 0; i < c.speaking_session; ++i) sessions.push_back(JsonV::array({{{"hold", true}}}));
    sessions.push_back(JsonV::array({{{"expect_frames", 2}, {"timeout_s", 60}}, {{"hold", true}}}));
    o.config["ws_sessions"] = sessions;
    test::TestController ctl(o);
    auto env = fake.env();
    env["LD_LIBRARY_PATH"] = test::fake_nvml_dir();
    start(ctl, env);
    const int n = c.speaking_session;
    auto opening_sent = [n](const std::vector<JsonV>& ev) { return texts(ev, n).size() >= 2; };
    ASSERT_TRUE(wait_events(ctl, opening_sent, kStepLimit)) << daemon_->err() << ctl.log();
    auto ev = ctl.ws_events();
    const auto probed = log_stamp(daemon_->err(), "gpu probe");
    const auto replayed = log_stamp(daemon_->err(), "durable LED effects replayed");
    ASSERT_TRUE(probed && replayed) << daemon_->err();

    // The first connection opened while the library was still starting.
    auto first_open = find(ev, 0, "open");
    ASSERT_TRUE(first_open);
    EXPECT_LT((*first_open)["t"].get<double>(), *probed) << daemon_->err();
    // Its first word, or that of the one that replaced it, after the replay: the
    // last step before the link may speak.
    std::optional<JsonV> first_frame;
    for (const auto& e : ev)
      if (!first_frame && e["event"] == "frame") first_frame = e;
    ASSERT_TRUE(first_frame);
    EXPECT_EQ((*first_frame)["session"], n);
    EXPECT_GT((*first_frame)["t"].get<double>(), *replayed) << daemon_->err();
    auto frames = texts(ev, n);
    EXPECT_EQ(frames[0]["type"], "worker:register");
    EXPECT_EQ(frames[1]["type"], "worker:gpu_inventory");
    EXPECT_EQ(frames[1]["payload"]["gpus"].size(), 1u) << frames[1].dump();
    if (n > 0) {
      // The silent connection was the worker's to end, before the replacement opened.
      auto ended = find(ev, 0, "end");
      ASSERT_TRUE(ended) << ctl.log();
      EXPECT_LE((*ended)["t"].get<double>(), (*find(ev, n, "open"))["t"].get<double>());
      EXPECT_THAT(daemon_->err(),
                  HasSubstr("node start-up still running; reconnecting to the controller once it is done"));
    } else {
      EXPECT_FALSE(find(ev, 1, "open")) << ctl.log();
    }
    stop_and_check();
  }
}
