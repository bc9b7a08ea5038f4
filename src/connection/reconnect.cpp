/*
 * Computes the growing waits between connection attempts and rotates through the configured
 * addresses, holding the rotation while a redirect is pending.
 */
#include "connection/reconnect.hpp"

#include <algorithm>

namespace gpuz {

Millis next_reconnect_delay(Millis waited, std::uint64_t epoch_millis) {
  // Saturate before doubling so that no delay, however long, can overflow.
  if (waited >= kMaxReconnectDelay) return kMaxReconnectDelay;
  // 1000 ms waited at an epoch ending in 250 gives 2250 ms; 20000 ms gives 40250, cut to 30000.
  Millis next = waited * 2 + Millis(static_cast<std::int64_t>(epoch_millis % 1000));
  return std::min(next, kMaxReconnectDelay);
}

std::optional<std::string> ReconnectSchedule::configured_address(const std::vector<std::string>& addresses) const {
  if (addresses.empty()) return std::nullopt;
  return addresses[index_ % addresses.size()];
}

std::optional<std::string> ReconnectSchedule::take_redirect() {
  auto r = std::move(redirect_);
  // Moving from an optional leaves it engaged, so this reset is what ends the redirect.
  redirect_.reset();
  return r;
}

Millis ReconnectSchedule::begin_wait(std::optional<Millis> base, std::size_t address_count,
                                     std::uint64_t epoch_millis) {
  if (base) delay_ = *base;
  if (!redirect_ && address_count >= 2) ++index_;
  Millis wait = delay_;
  delay_ = next_reconnect_delay(wait, epoch_millis);
  return wait;
}

}  // namespace gpuz
