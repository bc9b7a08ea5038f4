/*
 * Compares the validity dates of a PEM certificate with a given time, and remembers the last
 * finding it returned so that a run of failed attempts yields one warning per state and pair of
 * dates.
 */
#include "connection/certificate_dates.hpp"

#include <time.h>

namespace gpuz {

std::optional<CertificateDateFinding> judge_certificate_dates(std::string_view cert_pem, std::int64_t now) {
  auto validity = first_certificate_validity(cert_pem);
  if (!validity) return std::nullopt;
  CertificateDateFinding f;
  f.validity = *validity;
  // Both limits count as valid: with dates 100 to 200, a `now` of 100 or 200 stays Valid, 201 is
  // Expired and 99 is NotYetValid.
  if (now > validity->not_after) {
    f.state = CertificateDateState::Expired;
  } else if (now < validity->not_before) {
    f.state = CertificateDateState::NotYetValid;
  }
  return f;
}

std::optional<CertificateDateFinding> CertificateDateWatch::after_failed_attempt(std::string_view cert_pem,
                                                                                std::int64_t now) {
  auto found = judge_certificate_dates(cert_pem, now);
  // An unreadable certificate clears the memory too, so the same finding is returned again once it
  // can be read.
  if (!found || found->state == CertificateDateState::Valid) {
    said_.reset();
    return std::nullopt;
  }
  if (said_ && *said_ == *found) return std::nullopt;
  said_ = *found;
  return found;
}

std::string utc_text(std::int64_t seconds) {
  const auto t = static_cast<time_t>(seconds);
  struct tm tm {};
  // A year too large for `struct tm` makes the conversion fail; the bare number is returned then.
  if (!::gmtime_r(&t, &tm)) return std::to_string(seconds);
  char buf[64];
  const auto n = ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace gpuz
