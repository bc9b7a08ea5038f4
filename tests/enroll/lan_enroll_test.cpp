#include "enroll/lan_enroll.hpp"

#include "base/runtime.hpp"
#include "support/controller/temp_identity.hpp"
#include "support/controller/test_controller.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

std::string public_key_pem_of_cert(const std::string& cert_pem) {
  return test::shell_output("printf '%s' '" + cert_pem + "' | openssl x509 -noout -pubkey");
}
std::string public_key_pem_of_key(const std::string& key_pem) {
  return test::shell_output("printf '%s' '" + key_pem + "' | openssl pkey -pubout");
}
std::string public_key_pem_of_csr(const std::string& csr_pem) {
  return test::shell_output("printf '%s' '" + csr_pem + "' | openssl req -noout -pubkey");
}

const LanEnrollmentMetadata kMetadata{"gpu-node-7", "Rack 7 node", "8 GPU(s)"};
// Claims a few milliseconds apart, where the pace of the claims is not the point.
constexpr ClaimBackoff kQuickClaims{20ms, 40ms};

// LAN enrollment against the test controller on the host's loopback, in this process.
class LanEnrollment : public ::testing::Test {
 protected:
  std::unique_ptr<test::TestController> start(nlohmann::json config) {
    test::TestControllerOptions opts;
    opts.config = std::move(config);
    opts.own_netns = false;
    return std::make_unique<test::TestController>(opts);
  }
  static DiscoveredController announced(const test::TestController& ctl,
                                        EnrollmentMode mode = EnrollmentMode::Approval) {
    return DiscoveredController{"127.0.0.1", ctl.ca_pin(), std::nullopt, ctl.port(), mode};
  }
  static std::vector<nlohmann::json> paths(const test::TestController& ctl) {
    std::vector<nlohmann::json> out;
    for (const auto& r : ctl.requests()) out.push_back(r["path"]);
    return out;
  }
  test::TempIdentityEnv env_;
};

}  // namespace

TEST_F(LanEnrollment, AutomaticControllerEnrollsAtOnce) {
  auto ctl = start({{"lan", {{"mode", "automatic"}}}});
  auto r = block_on(
      enroll_via_lan_discovery(env_.paths(), announced(*ctl, EnrollmentMode::Automatic), "gpu-a", kMetadata));
  ASSERT_TRUE(r) << r.error().message() << "\n" << ctl->log();
  auto id = load_worker_identity(env_.identity_dir());
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->meta.spki_pin, ctl->ca_pin());
  EXPECT_EQ(id->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", ctl->port()));

  auto requests = ctl->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/enroll/discovery");
  const std::string body = requests[0]["body"];
  auto sent = nlohmann::ordered_json::parse(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"csr", "cluster", "installation_id", "metadata"}));
  EXPECT_THAT(body, ::testing::StartsWith(R"({"csr":"-----BEGIN CERTIFICATE REQUEST-----\n)"));
  EXPECT_EQ(sent["cluster"], "gpu-a");
  EXPECT_EQ(sent["installation_id"], *validate_machine_id(env_.machine_id_file()));
  EXPECT_EQ(sent["metadata"].dump(),
            R"j({"hostname":"gpu-node-7","display_name":"Rack 7 node","gpu_summary":"8 GPU(s)"})j");
  EXPECT_EQ(public_key_pem_of_key(id->key_pem), public_key_pem_of_csr(sent["csr"]));
}

TEST_F(LanEnrollment, PendingRequestIsClaimedWithBackoffUntilApproved) {
  auto ctl = start({{"lan", {{"mode", "approval"}, {"pending_answers", 3}, {"approved_answers", 1}}}});
  // The service's 1 s doubling to 10 s, scaled down: 0.2 s doubling to 0.8 s.
  auto r = block_on(
      enroll_via_lan_discovery(env_.paths(), announced(*ctl), "default", kMetadata, ClaimBackoff{200ms, 800ms}));
  ASSERT_TRUE(r) << r.error().message() << "\n" << ctl->log();
  ASSERT_TRUE(env_.enrolled());

  auto requests = ctl->requests();
  ASSERT_EQ(requests.size(), 6u) << ctl->log();
  EXPECT_EQ(requests[0]["path"], "/enroll/discovery");
  const std::string claim = requests[1]["path"];
  EXPECT_THAT(claim, ::testing::MatchesRegex("/enroll/requests/[0-9a-f]+/claim"));
  // Waits of 0.2, 0.4, 0.8 and, held at the maximum, 0.8 and 0.8 s before the five
  // claims ("pending" three times, "approved", then the certificate); each claim
  // carries only the secret.
  const double expected[] = {0.2, 0.4, 0.8, 0.8, 0.8};
  for (int i = 1; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i]["path"], claim);
    auto body = nlohmann::json::parse(requests[i]["body"].get<std::string>());
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains("claim_secret"));
    double gap = requests[i]["time"].get<double>() - requests[i - 1]["time"].get<double>();
    EXPECT_GE(gap, expected[i - 1] - 0.005);
    // At the maximum the next wait would be 1.6 s without it.
    EXPECT_LT(gap, expected[i - 1] + 0.7);
  }
  // The key generated for the discovery request is the one persisted with the
  // certificate the last claim delivered.
  auto id = load_worker_identity(env_.identity_dir());
  ASSERT_TRUE(id);
  auto sent = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  EXPECT_EQ(public_key_pem_of_cert(id->cert_pem), public_key_pem_of_csr(sent["csr"]));
  EXPECT_EQ(public_key_pem_of_key(id->key_pem), public_key_pem_of_csr(sent["csr"]));
}

TEST_F(LanEnrollment, RefusalsEndWithTheirErrorAndNothingPersisted) {
  test::TestPki foreign(nlohmann::json::array({{{"name", "ca"}, {"ca", true}}}));
  const std::string other_pin = foreign.at("ca").pin;
  const auto claim_sequence = [](nlohmann::json entry) {
    return nlohmann::json{{"/enroll/requests/claim", {{"sequence", nlohmann::json::array({entry})}}}};
  };
  struct Case {
    const char* what;
    nlohmann::json config;
    WorkerError::Kind kind;
    std::string text;
    std::size_t requests;  // sent before the error
  };
  std::vector<Case> cases = {
      {"rejected with a reason",
       {{"lan", {{"pending_answers", 0}, {"outcome", "rejected"}, {"reason", "not in inventory"}}}},
       WorkerError::Kind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: not in inventory", 2},
      {"rejected without a reason", {{"lan", {{"pending_answers", 1}, {"outcome", "rejected"}}}},
       WorkerError::Kind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: rejected", 3},
      {"expired", {{"lan", {{"pending_answers", 0}, {"outcome", "expired"}}}}, WorkerError::Kind::EnrollHttp,
       "enroll HTTP 403: expired", 2},
      {"unknown claim status", {{"lan", {{"pending_answers", 0}, {"outcome", "withdrawn"}}}},
       WorkerError::Kind::IdentityStore, "identity store: unknown enrollment claim status: withdrawn", 2},
      {"claim answered 201", {{"lan", {{"pending_answers", 0}}}, {"routes", claim_sequence({{"status", 201}})}},
       WorkerError::Kind::EnrollHttp, "enroll HTTP 201: ", 2},
      {"claim answer no ClaimStatusResponse",
       {{"lan", {{"pending_answers", 0}}}, {"routes", claim_sequence({{"status", 202}, {"body", "{\"state\":1}"}})}},
       WorkerError::Kind::IdentityStore, "identity store: claim response: missing field `status`", 2},
      {"source address blocked", {{"lan", {{"blocked", true}}}}, WorkerError::Kind::TokenlessRefused,
       "tokenless enrollment refused; an explicit enrollment token is required: this source IP was rejected by "
       "the controller",
       1},
      {"other 403", {{"routes", {{"/enroll/discovery", {{"status", 403}, {"body", "{\"error\":{\"code\":\"x\"}}"}}}}}},
       WorkerError::Kind::EnrollHttp, "enroll HTTP 403: {\"error\":{\"code\":\"x\"}}", 1},
      {"pending answer names another pin",
       {{"routes", {{"/enroll/discovery", {{"fields", {{"spki_pin", other_pin}}}}}}}},
       WorkerError::Kind::PinVerification,
       "pin verification failed: pending enrollment response changed the discovery CA pin", 1},
      {"pending answer already approved",
       {{"routes", {{"/enroll/discovery", {{"fields", {{"status", "approved"}}}}}}}},
       WorkerError::Kind::PinVerification,
       "pin verification failed: pending enrollment response changed the discovery CA pin", 1},
      {"pending answer incomplete",
       {{"routes", {{"/enroll/discovery", {{"status", 202}, {"body", "{\"request_id\":\"r\"}"}}}}}},
       WorkerError::Kind::IdentityStore,
       "identity store: pending enrollment response: missing field `claim_secret` \u2014 body={\"request_id\":\"r\"}", 1},
      {"request id with a slash", {{"lan", {{"request_id", "abc/../../renew"}}}}, WorkerError::Kind::IdentityStore,
       "identity store: pending enrollment response: request_id \"abc/../../renew\" is not a plain path segment; "
       "refusing to claim it",
       1},
      {"request id with a line break", {{"lan", {{"request_id", "abc\r\nX-Injected: 1"}}}},
       WorkerError::Kind::IdentityStore,
       "identity store: pending enrollment response: request_id \"abc\\r\\nX-Injected: 1\" is not a plain path "
       "segment; refusing to claim it",
       1},
      {"automatic answer with another CA",
       {{"lan", {{"mode", "automatic"}}}, {"routes", {{"/enroll/discovery", {{"fields", {{"ca", foreign.at("ca").cert_pem}}}}}}}},
       WorkerError::Kind::PinVerification, "pin verification failed: returned CA PEM does not hash to the discovery pin",
       1},
      {"automatic answer states another pin",
       {{"lan", {{"mode", "automatic"}}}, {"routes", {{"/enroll/discovery", {{"fields", {{"spki_pin", other_pin}}}}}}}},
       WorkerError::Kind::PinVerification,
       "pin verification failed: controller returned a different CA than the discovery pin", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctl = start(c.config);
    auto r = block_on(enroll_via_lan_discovery(env_.paths(), announced(*ctl), "default", kMetadata, kQuickClaims));
    ASSERT_FALSE(r) << ctl->log();
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_THAT(r.error().message(), ::testing::StartsWith(c.text));
    EXPECT_EQ(ctl->requests().size(), c.requests);
    EXPECT_FALSE(env_.enrolled());
  }
}

TEST_F(LanEnrollment, DisabledAnnouncementFailsBeforeAnythingIsCreated) {
  auto ctl = start(nlohmann::json::object());
  auto r = block_on(
      enroll_via_lan_discovery(env_.paths(), announced(*ctl, EnrollmentMode::Disabled), "default", kMetadata));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "enroll HTTP 403: controller discovery enrollment is disabled");
  EXPECT_TRUE(ctl->requests().empty());
  EXPECT_FALSE(fs::exists(env_.machine_id_file()));
}

TEST_F(LanEnrollment, AnnouncedPinMustMatchTheControllersChain) {
  // An announcement whose pin is not the controller's CA: the TLS handshake refuses
  // the controller before anything is sent.
  test::TestPki foreign(nlohmann::json::array({{{"name", "ca"}, {"ca", true}}}));
  auto ctl = start({{"lan", {{"mode", "automatic"}}}});
  auto a = announced(*ctl, EnrollmentMode::Automatic);
  a.spki_pin = foreign.at("ca").pin;
  auto r = block_on(enroll_via_lan_discovery(env_.paths(), a, "default", kMetadata));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Tls);
  EXPECT_THAT(r.error().message(), HasSubstr("SPKI pin not found in server chain"));
  EXPECT_TRUE(ctl->requests().empty());
}

TEST(LanEnrollmentRecords, ClaimPathsTakeOnlyPlainSegments) {
  struct Case {
    std::string id;
    bool plain;
  };
  std::vector<Case> cases = {
      {"3f2a9c1e-77b0-4c1d-9a55-0d2f6b1e8c41", true},
      {"req_01:A~b.c@d!$&'()*+,;=", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%2Fb", false},
      {"a\rb", false},
      {"a\nb", false},
      {"a\tb", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_plain_path_segment(c.id), c.plain);
    auto path = claim_path(c.id);
    EXPECT_EQ(path.ok(), c.plain);
    if (c.plain) {
      EXPECT_EQ(*path, "/enroll/requests/" + c.id + "/claim");
    }
  }
}

TEST(LanEnrollmentRecords, AnswersDecodeInBothForms) {
  auto pending = decode_pending_enroll_response(R"(["r1","s1","pending","2030-01-01T00:00:00Z","p1"])");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_EQ(pending->request_id, "r1");
  EXPECT_EQ(pending->spki_pin, "p1");
  auto dup = decode_pending_enroll_response(
      R"({"request_id":"a","request_id":"b","claim_secret":"s","status":"pending","expires_at":"x","spki_pin":"p"})");
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error(), HasSubstr("duplicate field `request_id`"));

  struct Case {
    std::string json;
    std::optional<std::string> status;  // none: refused
    std::optional<std::string> reason;
  };
  std::vector<Case> cases = {
      {R"({"status":"pending"})", "pending", std::nullopt},
      {R"({"status":"rejected","reason":null,"extra":1})", "rejected", std::nullopt},
      {R"({"status":"rejected","reason":"no"})", "rejected", "no"},
      {R"(["expired","late"])", "expired", "late"},
      {R"({"reason":"no"})", std::nullopt, std::nullopt},
      {R"({"status":5})", std::nullopt, std::nullopt},
      {R"({"status":"a","status":"b"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = decode_claim_status_response(c.json);
    ASSERT_EQ(r.ok(), c.status.has_value());
    if (!r) continue;
    EXPECT_EQ(r->status, *c.status);
    EXPECT_EQ(r->reason, c.reason);
  }
  EXPECT_EQ(next_claim_backoff(1s), 2s);
  EXPECT_EQ(next_claim_backoff(8s), 10s);
  EXPECT_EQ(next_claim_backoff(10s), 10s);
  EXPECT_EQ(next_claim_backoff(300ms, 500ms), 500ms);
}
