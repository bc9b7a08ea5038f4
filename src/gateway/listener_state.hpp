// The published state of the model-transfer listener, which the status command
// reports: where the listener stands, its ports, why it is not ready, and its
// connection limit (and the connection counts at its last change).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::gateway {

inline constexpr std::string_view kListenerWaitingForCredentials = "waiting_for_credentials";
inline constexpr std::string_view kListenerStarting = "starting";
inline constexpr std::string_view kListenerReady = "ready";
inline constexpr std::string_view kListenerBindFailed = "bind_failed";

struct ListenerState {
  std::string state;
  std::uint16_t configured_port = 0;
  std::optional<std::uint16_t> bound_port;  // only in "ready"
  std::optional<std::string> detail;
  std::uint64_t active_connections = 0;    // at the last change
  std::uint64_t rejected_connections = 0;  // at the last change
  std::uint64_t max_connections = 0;
};

// Replaces the state as a whole, with the current counts and the connection limit.
void set_model_transfer_listener_state(std::string_view state, std::uint16_t configured_port,
                                       std::optional<std::uint16_t> bound_port, std::optional<std::string> detail);

// The current state ("waiting_for_credentials" with the configured port before the
// listener wrote any); nothing when a writer failed while holding the lock.
std::optional<ListenerState> read_model_transfer_listener_state();

}  // namespace gpuz::gateway
