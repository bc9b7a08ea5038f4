// The waits between controller sessions. Pure bookkeeping, so the whole sequence
// can be checked without a clock: the run loop feeds in how the last session ended
// and the current epoch milliseconds, and sleeps for what it gets back.
#pragma once

#include "connection/connection_end.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gpuz {

using Millis = std::chrono::milliseconds;

inline constexpr Millis kFirstReconnectDelay{1000};
inline constexpr Millis kMaxReconnectDelay{30000};

// delay after a wait: twice the delay just waited plus the jitter (the epoch
// milliseconds modulo 1000), at most 30 s.
Millis next_reconnect_delay(Millis waited, std::uint64_t epoch_millis);

class ReconnectSchedule {
 public:
  // The configured controller address this attempt uses (index modulo the count);
  // nothing when none is configured.
  std::optional<std::string> configured_address(const std::vector<std::string>& addresses) const;

  // A redirect: taken by the next attempt instead of a configured address. The
  // caller waits kRedirectDelay; neither the delay nor the rotation changes.
  void set_redirect(std::string url) { redirect_ = std::move(url); }
  std::optional<std::string> take_redirect();
  bool redirect_pending() const { return redirect_.has_value(); }

  // One wait between attempts. `base` replaces the current delay when the session
  // ended for a reason with a base delay; after a failed attempt it is nothing and
  // the current delay is kept. Rotates to the next address when no redirect is
  // pending and two or more are configured. Returns how long to sleep now and
  // doubles (with jitter, capped) the delay for the wait after this one.
  Millis begin_wait(std::optional<Millis> base, std::size_t address_count, std::uint64_t epoch_millis);

  // The next attempt starts at once with the delay back at its first value (after a
  // re-enrollment or a handover step).
  void reset_delay() { delay_ = kFirstReconnectDelay; }

  Millis delay() const { return delay_; }
  std::uint64_t index() const { return index_; }

 private:
  Millis delay_ = kFirstReconnectDelay;
  std::uint64_t index_ = 0;
  std::optional<std::string> redirect_;
};

}  // namespace gpuz
