#include "enroll.hpp"

#include "base/files.hpp"
#include "base/runtime.hpp"
#include "connection/connection_end.hpp"
#include "discovery/controller_endpoint.hpp"
#include "support/process/process.hpp"
#include "support/scoped.hpp"
#include "support/controller/test_controller.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const std::string kSecret = "S3cr3t_-" + std::string(35, 'a');  // 43 base64url characters
const std::string kPin = "Pin_-" + std::string(38, 'B');        // 43 base64url characters

std::string write_temp(const std::string& dir, const std::string& name, const std::string& text) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

}  // namespace

TEST(EnrollmentToken, ParsesTheFormatAndNamesEachFault) {
  const std::string prefix(kEnrollTokenPrefix);
  struct Case {
    std::string token;
    const char* error;  // nullptr: parses
  };
  std::string sep_dash = prefix + kSecret + "-" + kPin;
  std::vector<Case> cases = {
      {prefix + kSecret + "_" + kPin, nullptr},
      {"gpuz-enr2." + kSecret + "_" + kPin, "missing gpuz-enr1. prefix"},
      {" " + prefix + kSecret + "_" + kPin, "missing gpuz-enr1. prefix"},
      {prefix + kSecret + "_" + kPin.substr(1), "wrong length"},
      {prefix + kSecret + "_" + kPin + "\n", "wrong length"},
      {sep_dash, "missing separator"},
      {prefix + kSecret.substr(0, 42) + "=" + "_" + kPin, "non-base64url content"},
      {prefix + kSecret + "_" + kPin.substr(0, 42) + "+", "non-base64url content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = parse_enrollment_token(c.token);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->secret, kSecret);  // "_" inside the secret is part of the alphabet
      EXPECT_EQ(r->ca_pin, kPin);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), std::string("enrollment token malformed: ") + c.error);
    }
  }
}

TEST(ControllerAddress, ValidationRefusesPathsQueriesAndFragments) {
  const std::string path_tail =
      " \u2014 expected authority only (scheme://host:port; the worker adds /ws/worker itself)";
  struct Case {
    std::string address;
    std::string error;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"wss://ctl.example:8443", ""},
      {"https://ctl.example:8443/", ""},
      {"ws://10.0.0.1:1/ws/worker", ""},
      {"http://10.0.0.1", ""},
      {"  10.0.0.1:8443  ", ""},
      {"wss://h:1/ws/worker/", "config: controller URL wss://h:1/ws/worker/ carries a path (/ws/worker/)" + path_tail},
      {"wss://h:1/api", "config: controller URL wss://h:1/api carries a path (/api)" + path_tail},
      {"wss://h:1?x=1", "config: controller URL wss://h:1?x=1 carries a query/fragment" + path_tail},
      {"wss://h:1/ws/worker#top", "config: controller URL wss://h:1/ws/worker#top carries a query/fragment" + path_tail},
      {"h:1/a?b", "config: controller URL h:1/a?b carries a query/fragment" + path_tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = validate_controller_url(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(ControllerAddress, SplitsHostAndPort) {
  struct Case {
    std::string address;
    std::string host;  // empty: error
    std::uint16_t port;
    std::string error;
  };
  std::vector<Case> cases = {
      {"wss://ctl.example:9443/ws/worker", "ctl.example", 9443, ""},
      {"ctl.example", "ctl.example", 8443, ""},
      {" https://10.0.0.7:+443 ", "10.0.0.7", 443, ""},
      {"ws://h:", "", 0, "config: bad port in ws://h:"},
      {"h:65536", "", 0, "config: bad port in h:65536"},
      {"https://:443", "", 0, "config: no host in https://:443"},
      {"wss://[::1]:8443", "", 0, "config: bad port in wss://[::1]:8443"},
      {"[fe80::1]", "", 0, "config: bad port in [fe80::1]"},
      // The authority ends at a query or a fragment as at a path.
      {"wss://ctl.example?x:1/ws/worker", "ctl.example", 8443, ""},
      {"ctl.example:9443#frag", "ctl.example", 9443, ""},
      {"https://?x:443", "", 0, "config: no host in https://?x:443"},
      // A password in the address never reaches the message.
      {"wss://user:pw@ctl.example:8443", "", 0, "config: bad port in wss://***@ctl.example:8443"},
      {"wss://user:pw@:8443", "", 0, "config: bad port in wss://***@:8443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = parse_controller_endpoint(c.address);
    if (!c.host.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  EXPECT_EQ(controller_ws_url("192.0.2.10", 8443), "wss://192.0.2.10:8443/ws/worker");
  EXPECT_EQ(controller_url_or_placeholder("https://leader.example:9000/"), "wss://leader.example:9000/ws/worker");
  EXPECT_EQ(controller_url_or_placeholder("leader:bad"), kPlaceholderSessionUrl);
  // The placeholder's host never resolves, so an attempt with it fails as a connection error.
  auto placeholder = parse_controller_endpoint(kPlaceholderSessionUrl);
  ASSERT_TRUE(placeholder);
  EXPECT_THAT(placeholder->host, ::testing::EndsWith(".invalid"));
}

TEST(ConnectionEnd, BaseDelays) {
  EXPECT_EQ(reconnect_delay_for({ConnectionEnd::Closed{}}), 1s);
  EXPECT_EQ(reconnect_delay_for({ConnectionEnd::Rejected{}}), 30s);
  EXPECT_EQ(reconnect_delay_for({ConnectionEnd::Refused{"drained"}}), 30s);
  EXPECT_EQ(reconnect_delay_for({ConnectionEnd::ProtocolMismatch{"7", "6", std::nullopt}}), 900s);
  EXPECT_EQ(reconnect_delay_for({ConnectionEnd::Redirect{"wss://l:1/ws/worker"}}), std::nullopt);
}

TEST(CertificateRequest, GeneratedKeyAndRequestVerifyWithOpenssl) {
  auto kc = generate_key_and_csr();
  ASSERT_TRUE(kc) << kc.error().message();
  EXPECT_THAT(kc->key_pem, ::testing::StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_THAT(kc->csr_pem, ::testing::StartsWith("-----BEGIN CERTIFICATE REQUEST-----\n"));
  std::string dir = test::make_temp_dir();
  auto key = write_temp(dir, "key.pem", kc->key_pem);
  auto csr = write_temp(dir, "csr.pem", kc->csr_pem);
  EXPECT_THAT(test::shell_output("openssl pkey -in " + key + " -noout -text"), HasSubstr("Private-Key: (2048 bit"));
  auto text = test::shell_output("openssl req -in " + csr + " -verify -noout -text 2>&1");
  EXPECT_THAT(text, HasSubstr("verify OK"));
  EXPECT_THAT(text, HasSubstr("Version: 1 (0x0)"));
  EXPECT_THAT(text, HasSubstr("Subject: CN = gpu-zorvane-worker"));
  EXPECT_THAT(text, HasSubstr("Signature Algorithm: sha256WithRSAEncryption"));
  EXPECT_THAT(text, HasSubstr("Attributes:\n            (none)"));
  // The attribute set is present and empty: no extension request at all.
  EXPECT_THAT(test::shell_output("openssl asn1parse -in " + csr), HasSubstr("l=   0 cons: cont [ 0 ]"));
  EXPECT_EQ(test::shell_output("openssl req -in " + csr + " -pubkey -noout"),
            test::shell_output("openssl pkey -in " + key + " -pubout"));
  fs::remove_all(dir);
}

TEST(CertificateRequest, FromKeyFilesOfEveryAcceptedKind) {
  struct Case {
    const char* what;
    std::string openssl;   // command printing the key
    std::string sig_alg;   // empty: refused
  };
  std::vector<Case> cases = {
      {"Ed25519 PKCS#8", "openssl genpkey -algorithm ed25519", "ED25519"},
      {"P-256 PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256", "ecdsa-with-SHA256"},
      {"P-384 PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384", "ecdsa-with-SHA384"},
      {"P-521 PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ecdsa-with-SHA512"},
      {"RSA PKCS#1", "openssl genrsa -traditional 2048 2>/dev/null", "sha256WithRSAEncryption"},
      {"P-256 in SEC1 form", "openssl ecparam -name prime256v1 -genkey -noout", ""},
      {"secp256k1 PKCS#8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1", ""},
  };
  std::string dir = test::make_temp_dir();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto csr = csr_from_key_pem(test::shell_output(c.openssl));
    if (c.sig_alg.empty()) {
      ASSERT_FALSE(csr);
      EXPECT_THAT(csr.error().message(), ::testing::StartsWith("certificate/key generation: load key: "));
      continue;
    }
    ASSERT_TRUE(csr) << csr.error().message();
    auto path = write_temp(dir, "csr.pem", *csr);
    auto text = test::shell_output("openssl req -in " + path + " -verify -noout -text 2>&1");
    EXPECT_THAT(text, HasSubstr("verify OK"));
    EXPECT_THAT(text, HasSubstr("Signature Algorithm: " + c.sig_alg));
  }
  EXPECT_EQ(csr_from_key_pem("no key here").error().message(),
            "certificate/key generation: load key: no PEM block found");
  fs::remove_all(dir);
}

TEST(DescribeErrorChain, MapsClientErrorsToWorkerErrors) {
  using K = net::HttpsErrorKind;
  struct Case {
    net::HttpsError error;
    WorkerError::Kind kind;
    std::string message;
  };
  std::vector<Case> cases = {
      {{K::Protocol, "tls handshake: SPKI pin not found in server chain", {}}, WorkerError::Kind::Tls,
       "tls: tls handshake: SPKI pin not found in server chain"},
      {{K::TooLarge, "response exceeds the limit", {}}, WorkerError::Kind::Io,
       "io: enrollment HTTPS response exceeds 1 MiB"},
      {{K::Os, "error trying to connect: Connection refused", std::make_error_code(std::errc::connection_refused)},
       WorkerError::Kind::Io, "io: error trying to connect: Connection refused"},
      {{K::Protocol, "reading response head: partial message", {}}, WorkerError::Kind::WebSocket,
       "websocket: reading response head: partial message"},
  };
  for (const auto& c : cases) {
    auto e = describe_error_chain(c.error);
    EXPECT_EQ(e.kind(), c.kind) << c.message;
    EXPECT_EQ(e.message(), c.message);
  }
  EXPECT_EQ(describe_error_chain(cases[2].error).os_error(), std::errc::connection_refused);
}

// Token enrollment against the test controller, in this process (the controller
// listens on the host's loopback).
class EnrollAgainstController : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir();
    paths_.identity_dir = root_ + "/identity";
    paths_.machine_id_file = root_ + "/machine-id";
  }
  void TearDown() override { fs::remove_all(root_); }
  NodePaths paths_;
  std::unique_ptr<test::TestController> start(nlohmann::json config) {
    test::TestControllerOptions opts;
    opts.config = std::move(config);
    opts.own_netns = false;
    return std::make_unique<test::TestController>(opts);
  }
  bool enrolled() const { return fs::exists(root_ + "/identity/identity.json"); }
  std::string root_;
};

TEST_F(EnrollAgainstController, PersistsWhatTheControllerIssued) {
  for (int status : {200, 201}) {
    SCOPED_TRACE(status);
    auto ctl = start({{"server_chain", "intermediate"}, {"routes", {{"/enroll", {{"status", status}}}}}});
    auto r = block_on(enroll_with_token(paths_, ctl->address(), ctl->token()));
    ASSERT_TRUE(r) << r.error().message() << "\n" << ctl->log();
    auto id = load_worker_identity(root_ + "/identity");
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(id->meta.spki_pin, ctl->ca_pin());
    EXPECT_EQ(id->meta.controller_url, fmt::format("wss://127.0.0.1:{}/ws/worker", ctl->port()));
    EXPECT_EQ(id->ca_pem, ctl->ca_pem());

    auto requests = ctl->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["path"], "/enroll");
    EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
    auto body = nlohmann::ordered_json::parse(requests[0]["body"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"csr", "token", "installation_id"}));
    EXPECT_EQ(body["token"], ctl->token());
    EXPECT_EQ(body["installation_id"], *validate_machine_id(root_ + "/machine-id"));
    // The issued certificate is for the key the worker kept.
    EXPECT_TRUE(build_pinned_client_config(ctl->ca_pin(), ClientIdentity{split_pem_certificates(id->cert_pem),
                                                                         *split_pem_private_key(id->key_pem)}));
    fs::remove_all(root_ + "/identity");
  }
}

TEST_F(EnrollAgainstController, EveryRefusalLeavesTheNodeNotEnrolled) {
  test::TestPki foreign(nlohmann::json::array({{{"name", "ca"}, {"ca", true}}}));
  struct Case {
    const char* what;
    nlohmann::json config;
    bool wrong_secret;
    WorkerError::Kind kind;
    std::string text;
  };
  std::vector<Case> cases = {
      {"controller chain from a foreign CA", {{"server_chain", "foreign"}}, false, WorkerError::Kind::Tls,
       "SPKI pin not found in server chain"},
      {"token the controller does not know", nlohmann::json::object(), true, WorkerError::Kind::EnrollHttp,
       "enroll HTTP 403: {\"error\": \"enrollment token rejected\"}"},
      {"accepted but not issued", {{"routes", {{"/enroll", {{"status", 202}, {"body", "queued"}}}}}}, false,
       WorkerError::Kind::EnrollHttp, "enroll HTTP 202: queued"},
      {"conflict", {{"routes", {{"/enroll", {{"status", 409}, {"body", "already enrolled"}}}}}}, false,
       WorkerError::Kind::EnrollHttp, "enroll HTTP 409: already enrolled"},
      {"answer is no EnrollResponse", {{"routes", {{"/enroll", {{"body", "{\"worker_id\":\"w\"}"}}}}}}, false,
       WorkerError::Kind::IdentityStore,
       "identity store: enroll response: missing field `org_id` \u2014 body={\"worker_id\":\"w\"}"},
      {"stated pin differs", {{"routes", {{"/enroll", {{"fields", {{"spki_pin", kPin}}}}}}}}, false,
       WorkerError::Kind::PinVerification,
       "pin verification failed: controller returned a different CA than the enrollment pin"},
      {"returned CA hashes elsewhere", {{"routes", {{"/enroll", {{"fields", {{"ca", foreign.at("ca").cert_pem}}}}}}}},
       false, WorkerError::Kind::PinVerification,
       "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
      {"returned CA without a certificate", {{"routes", {{"/enroll", {{"fields", {{"ca", "none"}}}}}}}}, false,
       WorkerError::Kind::PinVerification,
       "pin verification failed: returned CA PEM does not hash to the enrollment pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto ctl = start(c.config);
    std::string token = ctl->token();
    if (c.wrong_secret) token.replace(kEnrollTokenPrefix.size(), 5, "XXXXX");
    auto r = block_on(enroll_with_token(paths_, ctl->address(), token));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().message();
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
    EXPECT_FALSE(enrolled());
    EXPECT_TRUE(fs::exists(root_ + "/machine-id"));
  }
}

// The controller has taken the one-time token once it answers: an identity that
// cannot be written then names its folder and says that a new token is needed.
TEST_F(EnrollAgainstController, AWriteThatFailsAfterTheExchangeNamesTheFolderAndTheUsedToken) {
  auto ctl = start(nlohmann::json::object());
  // A regular file where a parent folder of the identity should be: every check
  // before the exchange passes, the folder cannot be made.
  std::ofstream(root_ + "/blocker") << "not a folder";
  paths_.identity_dir = root_ + "/blocker/identity";
  auto r = block_on(enroll_with_token(paths_, ctl->address(), ctl->token()));
  ASSERT_FALSE(r);
  EXPECT_EQ(ctl->requests().size(), 1u);
  EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io) << r.error().message();
  EXPECT_EQ(r.error().os_error(), std::errc::not_a_directory) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("cannot write the node identity into " + root_ + "/blocker/identity: "));
  EXPECT_THAT(r.error().message(), HasSubstr("the controller has used the enrollment token"));
  EXPECT_THAT(r.error().message(), HasSubstr("ask for a new token"));
}
