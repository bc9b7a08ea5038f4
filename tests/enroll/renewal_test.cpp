#include "enroll/renewal.hpp"

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "enroll.hpp"
#include "identity.hpp"
#include "support/controller/temp_identity.hpp"
#include "support/controller/test_controller.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDay = 86400;

}  // namespace

TEST(RenewalTiming, ExpiryTextsAreReadExactly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-03-01T00:00:00Z", 951868800},
      {"2024-02-29T12:34:56Z", 1709210096},
      {"2024-02-29T12:34:56.789Z", 1709210096},
      {"2038-01-19T03:14:08Z", 2147483648LL},
      {"9999-12-31T23:59:59Z", 253402300799LL},
      {"2023-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"1900-02-29T00:00:00Z", std::nullopt},  // century without leap day
      {"2000-02-29T00:00:00Z", 951782400},     // the 400-year rule
      {"2024-04-31T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-10T00:00:00Z", std::nullopt},
      {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T23:60:00Z", std::nullopt},
      {"2024-12-31T23:59:60Z", std::nullopt},  // leap second
      {"2024-01-01T00:00:00+00:00", std::nullopt},
      {"2024-01-01T00:00:00.12Z", std::nullopt},
      {"2024-01-01T00:00:00.1a3Z", std::nullopt},
      {"2024-01-01t00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00z", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"+024-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_expiry_text(c.text), c.seconds);
  }
}

TEST(RenewalTiming, WaitsAndRetryDelays) {
  const std::int64_t now = 1'700'000'000;
  EXPECT_EQ(renewal_wait(now + 90 * kDay, now, 1s), std::chrono::seconds(60 * kDay));
  EXPECT_EQ(renewal_wait(now + 3, now, 1s), 2s);
  EXPECT_EQ(renewal_wait(now + 1, now, 1s), 1s);
  EXPECT_EQ(renewal_wait(now - 100, now, 1s), 1s);
  EXPECT_EQ(renewal_wait(std::nullopt, now, 1s), 1s);
  // After a renewal the floor is the retry delay, whatever the expiry says.
  EXPECT_EQ(renewal_wait(std::nullopt, now, 30s), 30s);
  EXPECT_EQ(renewal_wait(now + 3, now, 30s), 30s);
  EXPECT_EQ(renewal_wait(now + 90 * kDay, now, 30s), std::chrono::seconds(60 * kDay));
  // An absurd but well-formed expiry does not overflow the timer.
  auto far = renewal_wait(*parse_expiry_text("9999-12-31T23:59:59Z"), now, 1s);
  EXPECT_GT(far, std::chrono::seconds(50LL * 365 * kDay));
  EXPECT_LT(std::chrono::duration_cast<std::chrono::nanoseconds>(far).count(), INT64_MAX / 2);

  // The wall clock is read again after at most a tenth of what is left of the
  // certificate and an hour, until the renewal is due; time really slept that a
  // floor asks for comes on top of the due instant.
  struct Step {
    std::optional<std::int64_t> expiry;
    std::int64_t due;
    std::chrono::seconds floor_left;
    std::chrono::seconds step;
  };
  const Step steps[] = {
      {now + 3000, now + 2000, 0s, 300s},
      {now + 1010, now + 10, 0s, 10s},
      {now + 90 * kDay, now + 60 * kDay, 0s, 3600s},
      {now + 3, now + 2, 0s, 1s},
      {now + 3000, now, 0s, 0s},        // due
      {now + 3000, now - 5, 0s, 0s},    // the clock jumped past the due instant
      {now - 100, now - 200, 0s, 0s},   // expired: renew at once
      {now + 3000, now, 30s, 30s},      // due by the clock, not yet by the floor
      {now + 3000, now + 2000, 600s, 600s},
      {std::nullopt, now, 30s, 30s},    // no expiry: the floor alone
      {std::nullopt, now + 50, 0s, 0s},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(::testing::Message() << (c.expiry ? *c.expiry - now : -1) << " " << c.due - now << " "
                                      << c.floor_left.count());
    EXPECT_EQ(renewal_sleep_step(c.expiry, c.due, now, c.floor_left), c.step);
  }

  std::vector<std::int64_t> delays;
  for (std::uint32_t n : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 11u, 12u, UINT32_MAX}) {
    delays.push_back(renewal_retry_delay(n).count());
  }
  EXPECT_THAT(delays, ElementsAre(30, 30, 60, 120, 240, 480, 600, 600, 600, 600, 600));
}

TEST(RenewalTiming, FailuresAreTransientOrRefused) {
  struct Case {
    WorkerError error;
    RenewalFailure expected;
  };
  std::vector<Case> cases = {
      {WorkerError::io("connection refused"), RenewalFailure::Transient},
      {WorkerError::tls("handshake"), RenewalFailure::Transient},
      {WorkerError::websocket("closed mid-message"), RenewalFailure::Transient},
      {WorkerError::enroll_http(408, ""), RenewalFailure::Transient},
      {WorkerError::enroll_http(429, ""), RenewalFailure::Transient},
      {WorkerError::enroll_http(500, ""), RenewalFailure::Transient},
      {WorkerError::enroll_http(503, ""), RenewalFailure::Transient},
      {WorkerError::enroll_http(201, ""), RenewalFailure::Transient},
      {WorkerError::enroll_http(302, ""), RenewalFailure::Transient},
      {WorkerError::enroll_http(400, ""), RenewalFailure::Refused},
      {WorkerError::enroll_http(401, ""), RenewalFailure::Refused},
      {WorkerError::enroll_http(403, ""), RenewalFailure::Refused},
      {WorkerError::enroll_http(499, ""), RenewalFailure::Refused},
      {WorkerError::identity_store("x"), RenewalFailure::Refused},
      {WorkerError::json("x"), RenewalFailure::Refused},
      {WorkerError::pin_verification("x"), RenewalFailure::Refused},
      {WorkerError::cert_gen("x"), RenewalFailure::Refused},
      {WorkerError::not_enrolled(), RenewalFailure::Refused},
      {WorkerError::config("x"), RenewalFailure::Refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(classify_renewal_failure(c.error), c.expected);
  }
}

// Renewal against the test controller on the host's loopback, in this process; the
// node is enrolled with a token first.
class RenewalAgainstController : public ::testing::Test {
 protected:
  void start(nlohmann::json config) {
    test::TestControllerOptions opts;
    opts.config = std::move(config);
    opts.own_netns = false;
    ctl_ = std::make_unique<test::TestController>(opts);
    auto r = block_on(enroll_with_token(env_.paths(), ctl_->address(), ctl_->token()));
    ASSERT_TRUE(r) << r.error().message() << ctl_->log();
  }
  WorkerIdentity identity() const {
    auto id = load_worker_identity(env_.identity_dir());
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : WorkerIdentity{};
  }
  std::vector<nlohmann::json> renew_requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : ctl_->requests()) {
      if (r["path"] == "/renew") out.push_back(r);
    }
    return out;
  }
  // A wall clock moved by hand: the real one, plus what the watchdog slept (nothing
  // really waits), plus how far it is set off (behind when negative).
  struct HandClock {
    std::int64_t slept = 0;
    std::int64_t off = 0;
    std::int64_t now() const { return static_cast<std::int64_t>(epoch_millis_now() / 1000) + slept + off; }
  };
  // Runs the watchdog's cycles on `clock`, each sleep moving it on at once.
  struct Cycles {
    WorkerError error;
    // The time slept after each renewal request before the next one (the first:
    // before any), in seconds.
    std::vector<std::int64_t> waits;
    std::vector<std::int64_t> sleeps;  // every sleep, in seconds
    std::string_view what;             // the line that ends the process
  };
  Cycles run_cycles(HandClock& clock, const std::function<void(HandClock&)>& after_sleep = {}) {
    Cycles out;
    RenewalSleep record = [&](Clock::duration d) -> awaitable<void> {
      const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
      out.sleeps.push_back(s);
      const std::size_t asked = renew_requests().size();
      if (out.waits.size() <= asked) out.waits.resize(asked + 1, 0);
      out.waits[asked] += s;
      clock.slept += s;
      if (after_sleep) after_sleep(clock);
      co_return;
    };
    RenewalEnd end = block_on(run_cert_renewal_cycles(env_.identity_dir(), record, [&clock] { return clock.now(); }));
    out.error = end.error;
    out.what = end.what;
    return out;
  }
  Cycles run_cycles() {
    HandClock clock;
    return run_cycles(clock);
  }
  static std::string public_key(const std::string& pem, const char* tool) {
    return test::shell_output("printf '%s' '" + pem + "' | openssl " + tool);
  }

  test::TempIdentityEnv env_;
  std::unique_ptr<test::TestController> ctl_;
};

TEST_F(RenewalAgainstController, RenewsWithTheClientCertificateAndKeepsTheKey) {
  start({{"renew_lifetime_s", 7200}});
  const WorkerIdentity before = identity();
  auto renewed = block_on(renew_client_certificate(env_.identity_dir()));
  ASSERT_TRUE(renewed) << renewed.error().message() << ctl_->log();
  auto requests = renew_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["Content-Type"], "application/json");
  // Mutual TLS with the enrolled certificate, and a request for the same key.
  EXPECT_EQ(requests[0]["peer_cert"], before.cert_pem);
  auto body = nlohmann::json::parse(requests[0]["body"].get<std::string>());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(public_key(body["csr"], "req -noout -pubkey"), public_key(before.key_pem, "pkey -pubout"));

  auto expiry = parse_expiry_text(renewed->not_after);
  ASSERT_TRUE(expiry) << renewed->not_after;
  EXPECT_NEAR(static_cast<double>(*expiry - static_cast<std::int64_t>(epoch_millis_now() / 1000)), 7200, 60);

  ASSERT_TRUE(store_renewed_certificate(env_.identity_dir(), *renewed));
  const WorkerIdentity after = identity();
  EXPECT_EQ(after.cert_pem, renewed->certificate);
  EXPECT_NE(after.cert_pem, before.cert_pem);
  EXPECT_EQ(after.key_pem, before.key_pem);
  EXPECT_EQ(after.ca_pem, before.ca_pem);
  IdentityMeta expected = before.meta;
  expected.not_after = renewed->not_after;
  EXPECT_EQ(after.meta.worker_id, expected.worker_id);
  EXPECT_EQ(after.meta.controller_url, expected.controller_url);
  EXPECT_EQ(after.meta.spki_pin, expected.spki_pin);
  EXPECT_EQ(after.meta.not_after, expected.not_after);
  // The next session can use the new certificate.
  auto again = block_on(renew_client_certificate(env_.identity_dir()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(renew_requests().back()["peer_cert"], after.cert_pem);
}

TEST_F(RenewalAgainstController, TransientFailuresBackOffAndARefusalEndsTheCycles) {
  // 503, 429, 500 and 201 are retried after 30, 60, 120 and 240 s (the count is
  // not reset by a different transient failure); then a renewal succeeds, the next
  // cycle sleeps two thirds of the new lifetime, and a 403 ends it.
  nlohmann::json seq = nlohmann::json::array(
      {{{"status", 503}}, {{"status", 429}}, {{"status", 500}}, {{"status", 201}}, nlohmann::json::object(),
       {{"status", 403}, {"body", "revoked"}}});
  start({{"cert_lifetime_s", 3000}, {"renew_lifetime_s", 30 * kDay}, {"routes", {{"/renew", {{"sequence", seq}}}}}});
  const auto began = static_cast<std::int64_t>(epoch_millis_now() / 1000);
  auto [error, waits, sleeps, what] = run_cycles();
  // The controller dates the renewed certificate by the real clock, somewhere in
  // the run: a loaded machine may take seconds over it.
  const auto took = static_cast<std::int64_t>(epoch_millis_now() / 1000) - began + 1;
  EXPECT_EQ(error.message(), "enroll HTTP 403: revoked");
  EXPECT_EQ(what, "cert renewal refused \u2014 exiting, re-enroll required");
  ASSERT_EQ(waits.size(), 6u) << ctl_->log();
  EXPECT_NEAR(waits[0], 2000, 5);
  EXPECT_THAT(std::vector<std::int64_t>(waits.begin() + 1, waits.begin() + 5), ElementsAre(30, 60, 120, 240));
  // Two thirds of what is left of the 30 days once the 2450 s above have passed.
  EXPECT_LE(waits[5], 20 * kDay - 2450 * 2 / 3 + 1);
  EXPECT_GE(waits[5], 20 * kDay - (2450 + took) * 2 / 3 - 1);
  EXPECT_EQ(renew_requests().size(), 6u);
  // The wall clock is read again at least every hour, and every tenth of what is
  // left of the certificate (300 s of the first one's 3000).
  EXPECT_LE(*std::max_element(sleeps.begin(), sleeps.end()), 3600);
  EXPECT_NEAR(sleeps.front(), 300, 1);
  // The successful answer was stored before the refusal.
  auto expiry = parse_expiry_text(identity().meta.not_after);
  ASSERT_TRUE(expiry);
  EXPECT_GT(*expiry, static_cast<std::int64_t>(epoch_millis_now() / 1000) + 29 * kDay);
}

TEST_F(RenewalAgainstController, UnusableExpiryAnswersNeverMakeRenewalRunEverySecond) {
  // A controller that answers an expiry that cannot be read, then one already past:
  // each is stored as received, and the next renewal waits the retry delay (30 s,
  // then 60 s) instead of one second.
  nlohmann::json seq = nlohmann::json::array({{{"fields", {{"not_after", "2023-02-29T00:00:00Z"}}}},
                                              {{"fields", {{"not_after", "2001-01-01T00:00:00Z"}}}},
                                              {{"status", 200}, {"body", "{\"certificate\":\"x\"}"}}});
  start({{"cert_lifetime_s", 30}, {"routes", {{"/renew", {{"sequence", seq}}}}}});
  auto [error, waits, sleeps, what] = run_cycles();
  // A 200 answer without `not_after` is a refusal.
  EXPECT_EQ(what, "cert renewal refused \u2014 exiting, re-enroll required");
  EXPECT_EQ(error.kind(), WorkerError::Kind::IdentityStore);
  EXPECT_THAT(error.message(), HasSubstr("renew response: missing field `not_after`"));
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_NEAR(waits[0], 20, 2);  // two thirds of the 30 s the enrolled certificate had
  EXPECT_EQ(waits[1], 30);
  EXPECT_EQ(waits[2], 60);
  EXPECT_EQ(identity().meta.not_after, "2001-01-01T00:00:00Z");
}

TEST_F(RenewalAgainstController, AnIdentityThatCannotBeReadEndsTheCycles) {
  start(nlohmann::json::object());
  fs::remove(env_.identity_dir() + "/identity.json");
  auto [error, waits, sleeps, what] = run_cycles();
  EXPECT_EQ(error.kind(), WorkerError::Kind::NotEnrolled);
  EXPECT_EQ(what, "renewal watchdog: cannot load identity");
  EXPECT_TRUE(waits.empty());

  // A key file that holds no usable key is refused at the attempt, named, and ends
  // the cycles as this node's identity, not as the controller's refusal.
  start({{"cert_lifetime_s", 30}});
  std::ofstream(env_.identity_dir() + "/key.pem") << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  auto attempt = block_on(renew_client_certificate(env_.identity_dir()));
  ASSERT_FALSE(attempt);
  EXPECT_EQ(attempt.error().message(),
            "identity store: key.pem: the \"RSA PRIVATE KEY\" block holds no RSA private key");
  EXPECT_EQ(classify_renewal_failure(attempt.error()), RenewalFailure::Refused);
  auto cycles = run_cycles();
  EXPECT_EQ(cycles.error.message(), "identity store: key.pem: the \"RSA PRIVATE KEY\" block holds no RSA private key");
  EXPECT_EQ(cycles.what, "renewal watchdog: cannot load identity");
  EXPECT_TRUE(renew_requests().empty());
}

// A re-enrollment (here to a second controller, as after a CA replacement) that
// brings a certificate much shorter than the one the watchdog is sleeping on: the
// wait starts over from the new certificate, and its renewal then works.
TEST_F(RenewalAgainstController, AReEnrollmentToAShorterCertificateReschedulesTheRenewal) {
  start({{"cert_lifetime_s", 30 * kDay}});
  nlohmann::json seq = nlohmann::json::array({nlohmann::json::object(), {{"status", 403}, {"body", "stop"}}});
  test::TestControllerOptions opts;
  opts.config = {{"cert_lifetime_s", 3000}, {"renew_lifetime_s", 30 * kDay}, {"routes", {{"/renew", {{"sequence", seq}}}}}};
  opts.own_netns = false;
  test::TestController second(opts);

  HandClock clock;
  std::vector<std::int64_t> sleeps;
  // The time slept by the renewals the second controller had been asked for.
  std::map<std::size_t, std::int64_t> waits;
  std::optional<bool> reenrolled;
  RenewalSleep sleep = [&](Clock::duration d) -> awaitable<void> {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    sleeps.push_back(s);
    if (sleeps.size() == 1) {
      auto r = co_await enroll_with_token(env_.paths(), second.address(), second.token());
      reenrolled = r.ok();
      // Long enough that only the replacement can end this wait in time; the
      // clock moves on only for a sleep that ran out.
      co_await sleep_for(30s);
    }
    clock.slept += s;
    std::size_t asked = 0;
    for (const auto& r : second.requests()) asked += r["path"] == "/renew" ? 1 : 0;
    waits[asked] += s;
  };
  RenewalEnd end =
      block_on(run_cert_renewal_cycles(env_.identity_dir(), sleep, [&clock] { return clock.now(); }));
  ASSERT_EQ(reenrolled, true) << second.log();
  EXPECT_EQ(end.error.message(), "enroll HTTP 403: stop");
  EXPECT_EQ(end.what, "cert renewal refused \u2014 exiting, re-enroll required");
  // The first look at the clock was due within the hour, 20 days before the renewal.
  EXPECT_EQ(sleeps.front(), 3600);
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_NEAR(waits[0], 2000, 5);  // two thirds of the new certificate's 3000 s
  EXPECT_NEAR(waits[1], 20 * kDay - 2000 * 2 / 3, 5);
  // The renewal went to the new controller with the new certificate, and what it
  // stored belongs to the new key.
  const WorkerIdentity now = identity();
  EXPECT_TRUE(certificate_matches_key(now.cert_pem, now.key_pem));
  auto expiry = parse_expiry_text(now.meta.not_after);
  ASSERT_TRUE(expiry);
  EXPECT_GT(*expiry, static_cast<std::int64_t>(epoch_millis_now() / 1000) + 29 * kDay);
  EXPECT_TRUE(renew_requests().empty());  // nothing went to the first controller
}

// A daemon started while the wall clock is behind, put right later (a dead RTC, NTP
// stepping the clock after the start): the renewal still comes before the
// certificate expires, since an expired one can no longer be renewed.
TEST_F(RenewalAgainstController, AClockPutRightAfterTheStartIsSeenBeforeTheCertificateExpires) {
  struct Row {
    const char* name;
    std::int64_t lifetime;         // of the certificate, from the enrollment
    std::int64_t behind;           // how far the clock is behind at the start
    std::int64_t put_right_after;  // time slept before it is put right
  };
  const Row rows[] = {
      {"a short certificate, ten minutes behind, put right after 30 s", 432, 600, 30},
      {"a short certificate, ten minutes behind, put right after 5 minutes", 432, 600, 300},
      {"half a year left, four months behind, put right after a day", 180 * kDay, 120 * kDay, kDay},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The controller refuses the renewal: the cycles end at the first attempt.
    start({{"cert_lifetime_s", row.lifetime}, {"routes", {{"/renew", {{"status", 403}, {"body", "stop"}}}}}});
    const auto expiry = parse_expiry_text(identity().meta.not_after);
    ASSERT_TRUE(expiry);
    const std::int64_t started = static_cast<std::int64_t>(epoch_millis_now() / 1000);
    const std::size_t before = renew_requests().size();
    HandClock clock;
    clock.off = -row.behind;
    auto cycles = run_cycles(clock, [&row](HandClock& c) {
      if (c.slept >= row.put_right_after) c.off = 0;
    });
    EXPECT_EQ(cycles.what, "cert renewal refused \u2014 exiting, re-enroll required");
    EXPECT_EQ(renew_requests().size(), before + 1);
    // The real time of the attempt: the start plus what was slept.
    EXPECT_LT(started + clock.slept, *expiry) << "renewal attempted " << started + clock.slept - *expiry
                                              << " s after the certificate expired";
  }
}

// A renewal answer that arrives after a re-enrollment replaced the key is refused:
// storing it would pair the old key's certificate with the new key.
TEST_F(RenewalAgainstController, ARenewedCertificateForAReplacedKeyIsRefused) {
  start({{"renew_lifetime_s", 7200}});
  auto renewed = block_on(renew_client_certificate(env_.identity_dir()));
  ASSERT_TRUE(renewed) << renewed.error().message();
  ASSERT_TRUE(block_on(enroll_with_token(env_.paths(), ctl_->address(), ctl_->token())));
  const WorkerIdentity reenrolled = identity();
  ASSERT_FALSE(certificate_matches_key(renewed->certificate, reenrolled.key_pem));

  auto stored = store_renewed_certificate(env_.identity_dir(), *renewed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().kind(), WorkerError::Kind::IdentityStore);
  EXPECT_THAT(stored.error().message(), HasSubstr(kRenewedForAnotherKeyText));
  const WorkerIdentity after = identity();
  EXPECT_EQ(after.cert_pem, reenrolled.cert_pem);
  EXPECT_EQ(after.meta.not_after, reenrolled.meta.not_after);

  // A certificate for the current key is stored.
  auto fresh = block_on(renew_client_certificate(env_.identity_dir()));
  ASSERT_TRUE(fresh) << fresh.error().message();
  ASSERT_TRUE(store_renewed_certificate(env_.identity_dir(), *fresh));
  EXPECT_EQ(identity().cert_pem, fresh->certificate);
}
