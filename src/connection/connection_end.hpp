// Why an established controller session ended, and the base delay the run loop
// waits before its next attempt.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace gpuz {

struct ConnectionEnd {
  // The session ended without a reason of its own: a plain close, the end of the
  // stream, a failed read, the silence timeout or the reconnect signal.
  struct Closed {};
  // The registration was rejected without a leader address.
  struct Rejected {};
  // The controller closed with code 4401; `reason` is the close reason.
  struct Refused {
    std::string reason;
  };
  // The registration was rejected with a leader address, already turned into a
  // session URL. The run loop follows it after 250 ms instead of a base delay.
  struct Redirect {
    std::string url;
  };
  struct Release {
    std::string release_base;
    std::string build_id;
  };
  // The controller speaks another protocol revision (rejection or close 4412).
  struct ProtocolMismatch {
    std::string expected_revision;  // the controller's
    std::string received_revision;  // ours, as the controller saw it
    std::optional<Release> release;  // only when both parts were named and non-empty
  };

  std::variant<Closed, Rejected, Refused, Redirect, ProtocolMismatch> reason;
};

// The controller's redirect to its leader is followed after this wait.
inline constexpr std::chrono::milliseconds kRedirectDelay{250};

// Closed 1 s, Rejected and Refused 30 s, ProtocolMismatch 900 s. A Redirect has
// no base delay (it is followed after kRedirectDelay and leaves the delay as it is).
std::optional<std::chrono::seconds> reconnect_delay_for(const ConnectionEnd& end);

}  // namespace gpuz
