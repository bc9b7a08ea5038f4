#include "enroll/reenroll.hpp"

#include "base/runtime.hpp"
#include "health.hpp"
#include "support/controller/temp_identity.hpp"
#include "support/controller/test_controller.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace gpuz;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kAwaiting = R"({"status":"healthy","mode":"awaiting_enrollment"})";
constexpr const char* kExplicitToken =
    R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
constexpr const char* kWorker = R"({"status":"healthy","mode":"worker"})";

// The node trusts a CA the controller no longer has (`old_ca_`); the controller on
// the host's loopback runs with a new one and announces it.
class Reenrollment : public ::testing::Test {
 protected:
  void SetUp() override { set_health_mode(false); }
  void start(nlohmann::json config) {
    test::TestControllerOptions opts;
    opts.own_netns = false;
    opts.config = std::move(config);
    if (opts.config.contains("discovery")) opts.config["discovery"]["host"] = "127.0.0.1";
    ctl_ = std::make_unique<test::TestController>(opts);
    config_.discovery_port = ctl_->discovery_port();
  }
  std::string session_url() const { return ctl_->address() + "/ws/worker"; }
  std::string dead_pin() const { return old_ca_.at("ca").pin; }
  std::string write_token(const std::string& text) {
    const std::string path = env_.root() + "/published-token";
    std::ofstream(path) << text;
    config_.self_enroll_file = path;
    return path;
  }
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : ctl_->requests()) n += r["path"] == path;
    return n;
  }
  std::string persisted_pin() const {
    auto id = load_worker_identity(env_.identity_dir());
    return id ? id->meta.spki_pin : std::string("(none: ") + id.error().message() + ")";
  }

  test::TempIdentityEnv env_;
  test::TestPki old_ca_{nlohmann::json::array({{{"name", "ca"}, {"ca", true}}})};
  WorkerConfig config_ = env_.config();
  std::unique_ptr<test::TestController> ctl_;
};

}  // namespace

TEST(DeadCa, RecognisedByThePinRefusalAndNamedByTheTrustedCa) {
  EXPECT_TRUE(is_dead_ca_error(WorkerError::tls(
      "error sending request for url (https://h:1/): tls handshake: certificate verify failed: SPKI pin not found in "
      "server chain")));
  EXPECT_FALSE(is_dead_ca_error(WorkerError::tls("certificate has expired")));
  EXPECT_FALSE(is_dead_ca_error(WorkerError::websocket("SPKI pin not found in server chain")));

  test::TestPki pki(nlohmann::json::array({{{"name", "ca"}, {"ca", true}}}));
  WorkerIdentity id;
  id.meta.spki_pin = "recorded-pin";
  id.ca_pem = pki.at("ca").cert_pem;
  EXPECT_EQ(dead_ca_pin(id), pki.at("ca").pin);
  id.ca_pem = "no certificate here";
  EXPECT_EQ(dead_ca_pin(id), "recorded-pin");
}

TEST_F(Reenrollment, LocalTokenIsUsedUnlessItIsMissingBlankOrStillDead) {
  start(nlohmann::json::object());
  // No self-enroll file: nothing to do, nothing changed.
  EXPECT_FALSE(block_on(local_reenroll_after_ca_replacement(config_, session_url(), dead_pin())));
  EXPECT_EQ(health_body(), kWorker);

  write_token(" \n\t");
  EXPECT_FALSE(block_on(local_reenroll_after_ca_replacement(config_, session_url(), std::nullopt)));
  EXPECT_EQ(health_body(), kAwaiting);

  // A token that still names the dead CA is never sent.
  const std::string secret(43, 's');
  write_token(std::string(kEnrollTokenPrefix) + secret + "_" + dead_pin() + "\n");
  EXPECT_FALSE(block_on(local_reenroll_after_ca_replacement(config_, session_url(), dead_pin())));
  EXPECT_TRUE(ctl_->requests().empty());

  // A malformed token is not judged before the enrollment, which refuses it.
  write_token("not-a-token");
  EXPECT_FALSE(block_on(local_reenroll_after_ca_replacement(config_, session_url(), dead_pin())));
  EXPECT_FALSE(env_.enrolled());

  write_token(ctl_->token() + "\n");
  EXPECT_TRUE(block_on(local_reenroll_after_ca_replacement(config_, session_url(), dead_pin())));
  EXPECT_EQ(persisted_pin(), ctl_->ca_pin());
  EXPECT_EQ(health_body(), kWorker);
  EXPECT_EQ(count("/enroll"), 1u);
}

TEST_F(Reenrollment, DeadCaRecoveryThroughLanEnrollment) {
  struct Case {
    const char* what;
    nlohmann::json config;
    DeadCaRecovery outcome;
    const char* health;
    std::size_t lan_requests;
  };
  const nlohmann::json approval = {{"mode", "approval"}, {"pending_answers", 0}};
  std::vector<Case> cases = {
      {"new CA announced, approval", {{"lan", approval}, {"discovery", nlohmann::json::object()}},
       DeadCaRecovery::Reenrolled, kWorker, 2},
      {"new CA announced, automatic", {{"lan", {{"mode", "automatic"}}}, {"discovery", nlohmann::json::object()}},
       DeadCaRecovery::Reenrolled, kWorker, 1},
      {"enrollment closed", {{"lan", {{"mode", "disabled"}}}, {"discovery", nlohmann::json::object()}},
       DeadCaRecovery::Kept, kAwaiting, 0},
      {"rejected", {{"lan", {{"mode", "approval"}, {"pending_answers", 0}, {"outcome", "rejected"}}},
                    {"discovery", nlohmann::json::object()}},
       DeadCaRecovery::Stopped, kExplicitToken, 2},
      {"controller busy", {{"lan", approval}, {"discovery", nlohmann::json::object()},
                           {"routes", {{"/enroll/discovery", {{"status", 503}}}}}},
       DeadCaRecovery::Kept, kAwaiting, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(env_.identity_dir());
    set_health_mode(false);
    start(c.config);
    auto outcome = block_on(recover_from_dead_ca(config_, session_url(), dead_pin(), nullptr, "pin refused"));
    EXPECT_EQ(outcome, c.outcome) << ctl_->log();
    EXPECT_EQ(health_body(), c.health);
    EXPECT_EQ(ctl_->requests().size(), c.lan_requests);
    EXPECT_EQ(env_.enrolled(), c.outcome == DeadCaRecovery::Reenrolled);
    if (env_.enrolled()) {
      EXPECT_EQ(persisted_pin(), ctl_->ca_pin());
    }
    // The one directed query named the session's host.
    auto queries = ctl_->discovery_queries();
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(queries[0]["data"].get<std::string>())["directed_to"], "127.0.0.1");
  }
}

TEST_F(Reenrollment, AnAnnouncementOfTheDeadPinKeepsTheIdentity) {
  start({{"lan", {{"mode", "automatic"}}},
         {"discovery", {{"answers", nlohmann::json::array({{{"spki_pin", dead_pin()}}})}}}});
  auto outcome = block_on(recover_from_dead_ca(config_, session_url(), dead_pin(), nullptr, "pin refused"));
  EXPECT_EQ(outcome, DeadCaRecovery::Kept);
  EXPECT_TRUE(ctl_->requests().empty());
}

TEST_F(Reenrollment, ThePublishedTokenComesBeforeTheLan) {
  start({{"lan", {{"mode", "automatic"}}}, {"discovery", nlohmann::json::object()}});
  write_token(ctl_->token());
  auto outcome = block_on(recover_from_dead_ca(config_, session_url(), dead_pin(), nullptr, "pin refused"));
  EXPECT_EQ(outcome, DeadCaRecovery::Reenrolled);
  EXPECT_EQ(count("/enroll"), 1u);
  EXPECT_TRUE(ctl_->discovery_queries().empty());
  EXPECT_EQ(persisted_pin(), ctl_->ca_pin());
}
