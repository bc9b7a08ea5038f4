// The link's watch on the dates of the node's client certificate: what it says,
// after which failed attempts, judged at the time it is handed (the host's clock).
#include "connection/certificate_dates.hpp"

#include "support/controller/test_controller.hpp"

#include <gtest/gtest.h>

#include <ctime>

using namespace gpuz;

namespace {

// The set is built on the first call and kept for the life of the process, so both tests share it.
// The lapsed and future dates are laid out around the moment it is made, which is why the tests
// measure from the current clock rather than from fixed dates.
const test::TestPki& dated_pki() {
  static test::TestPki p(nlohmann::json::array({
      {{"name", "ca"}, {"ca", true}},
      {{"name", "current"}, {"issuer", "ca"}, {"eku", "client"}},
      {{"name", "expired"}, {"issuer", "ca"}, {"eku", "client"}, {"validity", "expired"}},
      {{"name", "future"}, {"issuer", "ca"}, {"eku", "client"}, {"validity", "future"}},
  }));
  return p;
}

constexpr std::int64_t kDay = 24 * 3600;

}  // namespace

// One watch goes through all the rows in order, and each row relies on what the rows before it
// left behind. Moving, adding or dropping a row can change what the later ones should say.
TEST(CertificateDates, EachLapseIsSaidOnceUntilItEnds) {
  const auto& pki = dated_pki();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  using S = CertificateDateState;
  struct Step {
    const char* what;
    std::string cert;
    std::int64_t at;
    std::optional<S> said;  // nothing: the attempt is passed over in silence
    // Tells the watch of an established session just before this attempt.
    bool session_before = false;
  };
  // A lapse is remembered by certificate as well as by state: the current certificate a year ahead
  // is reported as expired although the row before already reported that state for another one.
  // The future certificate runs from one day on to 30 days on, so at two days on it is within its
  // dates, and that silent row ends the lapse.
  const std::vector<Step> steps = {
      {"within its dates", pki.at("current").cert_pem, now, std::nullopt},
      {"expired", pki.at("expired").cert_pem, now, S::Expired},
      {"expired, a retry", pki.at("expired").cert_pem, now + 30, std::nullopt},
      {"expired, a later retry", pki.at("expired").cert_pem, now + 600, std::nullopt},
      {"not valid yet (a new certificate)", pki.at("future").cert_pem, now, S::NotYetValid},
      {"not valid yet, a retry", pki.at("future").cert_pem, now + 1, std::nullopt},
      {"within its dates once the clock reached them", pki.at("future").cert_pem, now + 2 * kDay, std::nullopt},
      {"expired again", pki.at("expired").cert_pem, now, S::Expired},
      {"a certificate that cannot be read ends the lapse", "garbage\n", now, std::nullopt},
      {"expired after that", pki.at("expired").cert_pem, now, S::Expired},
      {"expired after a session was established", pki.at("expired").cert_pem, now, S::Expired, true},
      {"the current one, the clock a year ahead", pki.at("current").cert_pem, now + 365 * kDay, S::Expired},
      {"the current one, the clock a day behind", pki.at("current").cert_pem, now - kDay, S::NotYetValid},
  };
  CertificateDateWatch watch;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    // A session ends the remembered lapse. Without this call the row would be silent, as the same
    // certificate was reported as expired just before.
    if (step.session_before) watch.after_session();
    auto said = watch.after_failed_attempt(step.cert, step.at);
    ASSERT_EQ(said.has_value(), step.said.has_value());
    // The assertion above has shown that both sides agree, so past this line the expected state is
    // there to be dereferenced.
    if (!said) continue;
    EXPECT_EQ(said->state, *step.said);
    // The dates given are the certificate's, and put the time handed in outside them.
    auto dates = first_certificate_validity(step.cert);
    ASSERT_TRUE(dates);
    EXPECT_EQ(said->validity.not_before, dates->not_before);
    EXPECT_EQ(said->validity.not_after, dates->not_after);
    if (*step.said == S::Expired) {
      EXPECT_GT(step.at, said->validity.not_after);
    } else {
      EXPECT_LT(step.at, said->validity.not_before);
    }
  }
}

TEST(CertificateDates, DatesAreReadFromTheCertificate) {
  const auto& pki = dated_pki();
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // test_pki.py: expired = 30 days ago to a day ago, future = a day on to 30 days on.
  auto expired = first_certificate_validity(pki.at("expired").cert_pem);
  ASSERT_TRUE(expired);
  // Ten minutes of slack cover the time between making the certificates and reading the clock
  // here.
  EXPECT_NEAR(static_cast<double>(expired->not_before), static_cast<double>(now - 30 * kDay), 600);
  EXPECT_NEAR(static_cast<double>(expired->not_after), static_cast<double>(now - kDay), 600);
  // With two certificates in one text the dates must come from the first, here the leaf and not
  // its issuer.
  auto future = first_certificate_validity(pki.at("future").cert_pem + pki.at("ca").cert_pem);
  ASSERT_TRUE(future);
  EXPECT_NEAR(static_cast<double>(future->not_before), static_cast<double>(now + kDay), 600);
  EXPECT_NEAR(static_cast<double>(future->not_after), static_cast<double>(now + 30 * kDay), 600);
  EXPECT_FALSE(first_certificate_validity("garbage\n"));

  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_text(1'700'000'000), "2023-11-14T22:13:20Z");
  // A leap day in a century year, which exists only because 2000 is divisible by 400.
  EXPECT_EQ(utc_text(951'782'400), "2000-02-29T00:00:00Z");
}
