// What the local clock says of the node's client certificate while the link cannot
// connect. A certificate the clock says has expired, or is not valid yet, is the
// likeliest reason the controller refuses every handshake, and the node would
// otherwise loop on connection errors without a word about it. It is said once for
// each such state (not at every retry), with the certificate's dates; the link
// keeps trying all the same: the clock may be what is wrong, so no date judged
// here ends the daemon.
#pragma once

#include "tls.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

enum class CertificateDateState { Valid, Expired, NotYetValid };

struct CertificateDateFinding {
  CertificateDateState state = CertificateDateState::Valid;
  CertificateValidity validity;
  bool operator==(const CertificateDateFinding& o) const {
    return state == o.state && validity.not_before == o.validity.not_before &&
           validity.not_after == o.validity.not_after;
  }
};

// The state of the first certificate of `cert_pem` at `now` (Unix seconds);
// nothing when it cannot be read (the identity check names that).
std::optional<CertificateDateFinding> judge_certificate_dates(std::string_view cert_pem, std::int64_t now);

class CertificateDateWatch {
 public:
  // After an attempt that failed with `cert_pem` at `now`: what to warn about when
  // the certificate is out of its dates and that was not said already of the same
  // state and dates; nothing otherwise. A certificate within its dates ends the
  // state, so a later lapse is said again.
  std::optional<CertificateDateFinding> after_failed_attempt(std::string_view cert_pem, std::int64_t now);
  // A session was established: whatever was said is over.
  void after_session() { said_.reset(); }

 private:
  std::optional<CertificateDateFinding> said_;
};

// "YYYY-MM-DDTHH:MM:SSZ" of Unix seconds.
std::string utc_text(std::int64_t seconds);

}  // namespace gpuz
