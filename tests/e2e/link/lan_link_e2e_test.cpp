// The daemon driven from outside through what happens around its controller
// session: enrollment at start-up over the LAN, certificate renewal, the discovery
// relay and re-enrollment after the controller's CA was replaced. Every daemon and
// controller runs in network namespaces the test makes (and deletes) itself.
#include "support/fixed_paths.hpp"
#include "support/process/daemon_end.hpp"
#include "support/process/e2e_daemon.hpp"
#include "support/process/netns.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <signal.h>

using namespace gpuz;
using ::testing::HasSubstr;
using JsonV = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkerBody = R"({"status":"healthy","mode":"worker"})";
constexpr const char* kExplicitTokenBody =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";

// How long a step of the daemon may take before the test calls it hung: a
// sanitized daemon on a loaded machine can take a minute to start and connect.
constexpr auto kStepLimit = 180s;

// The lifetime of a certificate that is to be renewed during a test. The daemon
// renews at two thirds of what is left, so a quiet run waits about 40 s; but the
// certificate must still be valid when the daemon first connects, and between the
// enrollment and that first handshake a loaded machine can spend half a minute
// (the enrollment's exit, the sanitized daemon's start). An expired certificate is
// refused at the handshake, renewal included, and the test would see only that.
constexpr int kShortCertLifetimeS = 60;

// Polls `pred` every 50 ms until it holds or the time is up.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

std::vector<JsonV> requests_to(const test::TestController& ctl, const std::string& path_prefix) {
  std::vector<JsonV> out;
  for (const auto& r : ctl.requests()) {
    if (r["path"].get<std::string>().rfind(path_prefix, 0) == 0) out.push_back(r);
  }
  return out;
}

// The worker's text frames of one WebSocket session.
std::vector<JsonV> session_texts(const test::TestController& ctl, int session) {
  std::vector<JsonV> out;
  for (const auto& e : ctl.ws_events()) {
    if (e["session"] == session && e["event"] == "frame" && e["kind"] == "text") {
      out.push_back(JsonV::parse(e["data"].get<std::string>()));
    }
  }
  return out;
}

class LanLink : public ::testing::Test {
 protected:
  void TearDown() override { daemon_.reset(); }

  std::map<std::string, std::string> env() const {
    const std::string root = root_.path.string();
    return {{"GPUZ_IDENTITY_DIR", root + "/identity"},
            {"GPUZ_MACHINE_ID_FILE", root + "/machine-id"},
            {"GPUZ_MANIFEST_PATH", root + "/manifest.json"},
            {"GPUZ_RUNTIME_DIR", root + "/run"},
            {"NODE_ID", "lan-e2e-node"},
            {"GPUZ_LOG", log_filter_}};
  }
  test::ProcessOptions options() const {
    test::ProcessOptions opts;
    opts.own_netns = false;  // the test's own namespaces
    opts.timeout_seconds = static_cast<int>(kStepLimit.count());  // an enrollment's run
    opts.env = env();
    opts.unset = {"GPUZ_CONTROLLER_URLS", "GPUZ_HEALTH_BIND", "GPUZ_WORKER_HEALTH_PORT", "DISCOVERY_ENABLED",
                  "GPUZ_SELF_ENROLL_FILE", "GPUZ_CLUSTER", "GPUZ_DISCOVERY_PORT"};
    return opts;
  }
  // `gpu-zorvane-worker enroll` with the controller's token, from inside `ns`.
  void enroll(const test::TestNetns& ns, const test::TestController& ctl) {
    auto args = ns.exec_prefix();
    for (const auto& a : {test::worker_bin(), std::string("enroll"), std::string("--controller"), ctl.address(),
                          std::string("--token"), ctl.token()})
      args.push_back(a);
    auto r = test::run_process(args, options());
    ASSERT_EQ(r.exit_code, 0) << r.err << ctl.log();
  }
  // The daemon inside `ns`, with a private /run/lock for its node lock.
  void start_daemon(const test::TestNetns& ns) {
    auto args = ns.exec_prefix();
    for (const auto& a : {std::string("unshare"), std::string("-m"), std::string("sh"), std::string("-c"),
                          test::cover_node_folders() + " && exec \"$@\"", std::string("sh"),
                          test::worker_bin(), std::string("run")})
      args.push_back(a);
    daemon_ = std::make_unique<test::Daemon>(args, options());
  }
  std::string health(const test::TestNetns& ns) const {
    test::ProcessOptions opts;
    opts.own_netns = false;
    auto args = ns.exec_prefix();
    for (const auto& a : {"curl", "-s", "--max-time", "2", "http://127.0.0.1:8001/"}) args.push_back(a);
    return test::run_process(args, opts).out;
  }
  std::string identity_file(const char* name) const {
    return test::slurp(root_.path / "identity" / name);
  }
  bool session_open(const test::TestController& ctl, int session) const {
    for (const auto& e : ctl.ws_events()) {
      if (e["session"] == session && e["event"] == "open") return true;
    }
    return false;
  }
  std::string daemon_err() const { return daemon_ ? daemon_->err() : std::string(); }

  // A controller that refuses the renewal (403) ends the daemon with status 1, the
  // refusal its last line.
  void expect_a_refused_renewal_to_end_the_daemon(const char* netns) {
    test::TestNetns ns(netns);
    test::TestControllerOptions o;
    o.netns = ns.name();
    o.config = {{"cert_lifetime_s", kShortCertLifetimeS},
                {"routes", {{"/renew", {{"status", 403}, {"body", "{\"error\":\"node revoked\"}"}}}}},
                {"ws_sessions", JsonV::array({JsonV::array({{{"hold", true}}})})}};
    test::TestController ctl(o);
    enroll(ns, ctl);
    start_daemon(ns);
    auto rc = daemon_->wait(static_cast<int>(std::chrono::milliseconds(kStepLimit).count()));
    EXPECT_TRUE(test::ended_as(rc, daemon_err(),
                               {1, {"ERROR", "cert renewal refused \u2014 exiting, re-enroll required", "node revoked"}}));
    EXPECT_EQ(requests_to(ctl, "/renew").size(), 1u);
  }

  std::string log_filter_ = "info";
  test::TempDir root_;
  std::unique_ptr<test::Daemon> daemon_;
};

}  // namespace

// A daemon without identity on one side of a veth pair finds the controller on the
// other side by broadcast, waits through two pending claim answers, enrolls,
// connects and registers.
TEST_F(LanLink, UnenrolledDaemonFindsTheControllerByBroadcastAndEnrollsAfterApproval) {
  test::TestNetns ctl_ns("lan-ctl");
  test::TestNetns node_ns("lan-node");
  test::link_veth(ctl_ns, "10.231.50.1/24", node_ns, "10.231.50.2/24");
  test::TestControllerOptions o;
  o.netns = ctl_ns.name();
  o.host = "10.231.50.1";
  o.port = 8443;
  o.config = {{"lan", {{"mode", "approval"}, {"pending_answers", 2}}},
              {"discovery", {{"port", 48700}, {"bind", "0.0.0.0"}, {"host", "10.231.50.1"}}},
              {"ws_sessions", JsonV::array({JsonV::array({{{"expect_frames", 1}}, {{"hold", true}}})})}};
  test::TestController ctl(o);
  start_daemon(node_ns);

  ASSERT_TRUE(eventually([&] { return session_open(ctl, 0) && !session_texts(ctl, 0).empty(); }, kStepLimit))
      << daemon_err() << ctl.log();
  auto first = session_texts(ctl, 0).front();
  EXPECT_EQ(first["type"], "worker:register");

  // The query was a broadcast from the node's link address.
  auto queries = ctl.discovery_queries();
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0]["from"][0], "10.231.50.2");
  EXPECT_FALSE(JsonV::parse(queries[0]["data"].get<std::string>()).contains("directed_to"));
  // One discovery request, then claims: two "pending", then the certificate.
  auto lan = requests_to(ctl, "/enroll");
  ASSERT_EQ(lan.size(), 4u) << ctl.log();
  EXPECT_EQ(lan[0]["path"], "/enroll/discovery");
  for (int i = 1; i < 4; ++i) EXPECT_THAT(lan[i]["path"].get<std::string>(), ::testing::EndsWith("/claim"));

  auto meta = JsonV::parse(identity_file("identity.json"));
  EXPECT_EQ(meta["spki_pin"], ctl.ca_pin());
  EXPECT_EQ(meta["controller_url"], "wss://10.231.50.1:8443/ws/worker");
  EXPECT_EQ(health(node_ns), kWorkerBody);
  EXPECT_THAT(daemon_err(), HasSubstr("LAN enrollment accepted and persisted"));

  test::stop_daemon(*daemon_);
}

// A controller that rejects the tokenless request: the node says on its health
// endpoint that it needs an explicit token, tries nothing else, and a SIGTERM ends
// it successfully without the "shutting down" line.
TEST_F(LanLink, ARejectedTokenlessEnrollmentWaitsInTheExplicitTokenState) {
  test::TestNetns ns("lan-reject");
  test::TestControllerOptions o;
  o.netns = ns.name();
  o.config = {{"lan", {{"mode", "approval"}, {"pending_answers", 0}, {"outcome", "rejected"}, {"reason", "unknown node"}}},
              {"discovery", {{"port", 48700}}}};
  test::TestController ctl(o);
  start_daemon(ns);

  ASSERT_TRUE(eventually([&] { return health(ns) == kExplicitTokenBody; }, kStepLimit)) << daemon_err() << ctl.log();
  EXPECT_THAT(daemon_err(), HasSubstr("tokenless LAN enrollment was rejected; waiting for explicit token enrollment"));
  EXPECT_THAT(daemon_err(), HasSubstr("unknown node"));
  // One discovery pass (a query a second through its 5 s window) and nothing after.
  const auto queries = ctl.discovery_queries().size();
  EXPECT_LE(queries, 6u);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(ctl.discovery_queries().size(), queries);
  EXPECT_EQ(requests_to(ctl, "/enroll/discovery").size(), 1u);
  EXPECT_FALSE(fs::exists(root_.path / "identity" / "identity.json"));

  test::stop_daemon(*daemon_);
  EXPECT_THAT(daemon_err(), ::testing::Not(HasSubstr("shutting down")));
}

// A certificate that expires a minute after enrollment is renewed before it does;
// the next session presents the renewed certificate.
TEST_F(LanLink, AShortLivedCertificateIsRenewedAndTheNextSessionUsesIt) {
  test::TestNetns ns("lan-renew");
  test::TestControllerOptions o;
  o.netns = ns.name();
  // Session 0 ends once the test has seen the renewal.
  const fs::path renewed = root_.path / "renewal-seen";
  o.config = {{"cert_lifetime_s", kShortCertLifetimeS},
              {"ws_sessions", JsonV::array({JsonV::array({{{"expect_frames", 1}},
                                                          {{"await_file", renewed.string()}},
                                                          {{"close", 1000}}}),
                                           JsonV::array({{{"expect_frames", 1}}, {{"hold", true}}})})}};
  test::TestController ctl(o);
  enroll(ns, ctl);
  const std::string enrolled_cert = identity_file("cert.pem");
  const std::string enrolled_key = identity_file("key.pem");
  start_daemon(ns);

  ASSERT_TRUE(eventually([&] { return !requests_to(ctl, "/renew").empty(); }, kStepLimit)) << daemon_err() << ctl.log();
  auto renew = requests_to(ctl, "/renew").front();
  EXPECT_EQ(renew["peer_cert"], enrolled_cert);
  ASSERT_TRUE(eventually([&] { return identity_file("cert.pem") != enrolled_cert; }, kStepLimit)) << daemon_err();
  EXPECT_EQ(identity_file("key.pem"), enrolled_key);
  // The new certificate is on disk a moment before the renewal is logged.
  ASSERT_TRUE(eventually([&] { return daemon_err().find("client cert renewed") != std::string::npos; }, kStepLimit))
      << daemon_err();

  // The session after the first presents the renewed certificate.
  std::ofstream(renewed) << "seen\n";
  ASSERT_TRUE(eventually([&] { return session_open(ctl, 1); }, kStepLimit)) << daemon_err() << ctl.log();
  std::vector<JsonV> ws_requests = requests_to(ctl, "/ws/worker");
  ASSERT_GE(ws_requests.size(), 2u);
  EXPECT_EQ(ws_requests.front()["peer_cert"], enrolled_cert);
  EXPECT_EQ(ws_requests.back()["peer_cert"], identity_file("cert.pem"));
}

TEST_F(LanLink, ARefusedRenewalEndsTheDaemonWithStatusOne) {
  expect_a_refused_renewal_to_end_the_daemon("lan-refuse");
}

// The same under a log filter that follows the connection alone: the reason the
// daemon ends is still written, and last.
TEST_F(LanLink, ARefusedRenewalUnderAConnectionFilterStillEndsWithTheReason) {
  log_filter_ = "gpu_zorvane_worker::connection";
  expect_a_refused_renewal_to_end_the_daemon("lan-refuse-tf");
  // The filter was in force: the connection's lines went out, the start-up's did not.
  EXPECT_THAT(daemon_err(), HasSubstr("gpu_zorvane_worker::connection:"));
  EXPECT_EQ(daemon_err().find("worker starting"), std::string::npos) << daemon_err();
}

// The controller switches the relay on; a discovery query sent with socat gets an
// announcement naming the controller.
TEST_F(LanLink, TheRelayAnswersQueriesForTheController) {
  test::TestNetns ns("lan-relay");
  const std::string pin = "relay-pin-" + std::string(33, 'p');
  JsonV relay_config = {{"enabled", true},           {"cluster", "default"},  {"host", "controller.lan"},
                       {"hostDetected", false},     {"mtlsPort", 8443},      {"spkiPin", pin},
                       {"enrollmentMode", "approval"}, {"enrollmentExpiresAt", nullptr},
                       {"directedAuthorities", JsonV::array({"controller.lan"})}, {"discoveryPort", 48700}};
  test::TestControllerOptions o;
  o.netns = ns.name();
  o.config = {{"ws_sessions",
               JsonV::array({JsonV::array({{{"expect_frames", 1}},
                                         {{"send", {{"type", "cmd:lan_discovery_config"},
                                                    {"requestId", "relay-1"},
                                                    {"payload", relay_config}}}},
                                         {{"await_response", "relay-1"}},
                                         {{"hold", true}}})})}};
  test::TestController ctl(o);
  enroll(ns, ctl);
  start_daemon(ns);

  // The answer's members in the order the controller reads them.
  auto response = [&]() -> std::optional<nlohmann::ordered_json> {
    for (const auto& e : ctl.ws_events()) {
      if (e["event"] != "frame" || e["kind"] != "text") continue;
      auto t = nlohmann::ordered_json::parse(e["data"].get<std::string>());
      if (t["type"] == "worker:command_response" && t["payload"]["requestId"] == "relay-1") return t["payload"];
    }
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return response().has_value(); }, kStepLimit)) << daemon_err() << ctl.log();
  EXPECT_EQ((*response())["data"].dump(), R"({"enabled":true,"discoveryPort":48700,"active":true,"error":null})");

  test::ProcessOptions opts;
  opts.own_netns = false;
  opts.stdin_data = R"({"v":2,"kind":"duvevodive.query","cluster":"default","directed_to":"Controller.LAN","ts":1})";
  auto args = ns.exec_prefix();
  for (const auto& a : {"timeout", "10", "socat", "-t", "3", "-T", "3", "-", "UDP:127.0.0.1:48700"}) args.push_back(a);
  auto r = test::run_process(args, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << daemon_err();
  auto answer = JsonV::parse(r.out);
  EXPECT_EQ(answer["kind"], "duvevodive.announce");
  EXPECT_EQ(answer["host"], "controller.lan");
  EXPECT_EQ(answer["mtls_port"], 8443);
  EXPECT_EQ(answer["spki_pin"], pin);
  EXPECT_EQ(answer["enrollment_mode"], "approval");
}

// The controller comes back with a new CA on the same address: the pinned
// handshake fails, the node asks the controller by directed discovery for its new
// pin and re-enrolls over the LAN, then connects with the new identity.
TEST_F(LanLink, AfterTheControllersCaIsSwappedTheNodeReenrollsOverTheLan) {
  test::TestNetns ns("lan-swap");
  test::TestControllerOptions first;
  first.netns = ns.name();
  first.port = 8443;
  first.config = {{"ws_sessions", JsonV::array({JsonV::array({{{"expect_frames", 1}}, {{"hold", true}}})})}};
  auto old_ctl = std::make_unique<test::TestController>(first);
  enroll(ns, *old_ctl);
  const std::string old_pin = old_ctl->ca_pin();
  start_daemon(ns);
  ASSERT_TRUE(eventually([&] { return !session_texts(*old_ctl, 0).empty(); }, kStepLimit)) << daemon_err();
  old_ctl.reset();

  test::TestControllerOptions second;
  second.netns = ns.name();
  second.port = 8443;
  second.config = {{"lan", {{"mode", "approval"}, {"pending_answers", 1}}},
                   {"discovery", {{"port", 48700}}},
                   {"ws_sessions", JsonV::array({JsonV::array({{{"expect_frames", 1}}, {{"hold", true}}})})}};
  test::TestController new_ctl(second);
  ASSERT_NE(new_ctl.ca_pin(), old_pin);

  ASSERT_TRUE(eventually([&] { return !session_texts(new_ctl, 0).empty(); }, kStepLimit)) << daemon_err() << new_ctl.log();
  EXPECT_THAT(daemon_err(), HasSubstr("this identity's trust anchor is dead"));
  EXPECT_THAT(daemon_err(), HasSubstr("LAN re-enrollment persisted; reconnecting with the replacement CA"));
  auto meta = JsonV::parse(identity_file("identity.json"));
  EXPECT_EQ(meta["spki_pin"], new_ctl.ca_pin());
  auto q = JsonV::parse(new_ctl.discovery_queries().at(0)["data"].get<std::string>());
  EXPECT_EQ(q["directed_to"], "127.0.0.1");
  EXPECT_EQ(session_texts(new_ctl, 0).front()["type"], "worker:register");
  EXPECT_EQ(health(ns), kWorkerBody);
}

// The controller refuses the node's certificate (close code 4401); the node enrolls
// again with the token the controller published into the self-enroll file and
// connects at once with the new certificate.
TEST_F(LanLink, ARefusedCertificateIsReplacedFromThePublishedToken) {
  test::TestNetns ns("lan-refused");
  test::TestControllerOptions o;
  o.netns = ns.name();
  o.config = {{"ws_sessions", JsonV::array({JsonV::array({{{"expect_frames", 1}}, {{"close", 4401}, {"reason", "revoked"}}}),
                                           JsonV::array({{{"expect_frames", 1}}, {{"hold", true}}})})}};
  test::TestController ctl(o);
  enroll(ns, ctl);
  const std::string first_cert = identity_file("cert.pem");
  const fs::path token_file = root_.path / "published-token";
  std::ofstream(token_file) << ctl.token() << "\n";
  auto args = ns.exec_prefix();
  for (const auto& a : {std::string("unshare"), std::string("-m"), std::string("sh"), std::string("-c"),
                        test::cover_node_folders() + " && exec \"$@\"", std::string("sh"),
                        test::worker_bin(), std::string("run")})
    args.push_back(a);
  auto opts = options();
  opts.env["GPUZ_SELF_ENROLL_FILE"] = token_file.string();
  opts.unset.erase(std::find(opts.unset.begin(), opts.unset.end(), "GPUZ_SELF_ENROLL_FILE"));
  daemon_ = std::make_unique<test::Daemon>(args, opts);

  ASSERT_TRUE(eventually([&] { return session_open(ctl, 1); }, kStepLimit)) << daemon_err() << ctl.log();
  EXPECT_THAT(daemon_err(), HasSubstr("local worker re-enrolled; reconnecting with the replacement certificate"));
  EXPECT_EQ(requests_to(ctl, "/enroll").size(), 2u);  // the enroll subcommand, then the re-enrollment
  auto ws_requests = requests_to(ctl, "/ws/worker");
  ASSERT_EQ(ws_requests.size(), 2u);
  EXPECT_EQ(ws_requests[0]["peer_cert"], first_cert);
  EXPECT_EQ(ws_requests[1]["peer_cert"], identity_file("cert.pem"));
  EXPECT_NE(identity_file("cert.pem"), first_cert);
  // Re-enrolled: the next attempt came at once, not after the 30 s back-off.
  auto events = ctl.ws_events();
  double closed = 0, reopened = 0;
  for (const auto& e : events) {
    if (e["session"] == 0 && e["event"] == "end") closed = e["t"];
    if (e["session"] == 1 && e["event"] == "open") reopened = e["t"];
  }
  // Well under the back-off, with room for a re-enrollment on a loaded machine.
  EXPECT_LT(reopened - closed, 20.0);
}

// An identity that names no controller and no configured address: each attempt
// first looks for one with a LAN discovery pass (here answered on the loopback).
TEST_F(LanLink, WithoutAnyAddressTheRunLoopFindsTheControllerByDiscovery) {
  test::TestNetns ns("lan-find");
  test::TestControllerOptions o;
  o.netns = ns.name();
  o.config = {{"discovery", {{"port", 48700}}},
              {"ws_sessions", JsonV::array({JsonV::array({{{"expect_frames", 1}}, {{"hold", true}}})})}};
  test::TestController ctl(o);
  enroll(ns, ctl);
  const fs::path meta_path = root_.path / "identity" / "identity.json";
  auto meta = nlohmann::ordered_json::parse(test::slurp(meta_path));
  meta["controller_url"] = "";
  std::ofstream(meta_path, std::ios::trunc) << meta.dump(2);
  start_daemon(ns);

  ASSERT_TRUE(eventually([&] { return !session_texts(ctl, 0).empty(); }, kStepLimit)) << daemon_err() << ctl.log();
  EXPECT_THAT(daemon_err(), HasSubstr(fmt::format("wss://127.0.0.1:{}/ws/worker", ctl.port())));
  auto q = JsonV::parse(ctl.discovery_queries().at(0)["data"].get<std::string>());
  EXPECT_FALSE(q.contains("directed_to"));
}
