// The LAN discovery relay: a worker on the host network answers other workers'
// discovery queries on the controller's behalf, announcing the controller's
// mutual-TLS address, CA pin and enrollment mode. The controller switches it on,
// off or to new settings; a background task owns the UDP socket and reports back.
#pragma once

#include "base/latest.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpuz::modules::discovery_relay {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kLanDiscoveryConfigCommand = "cmd:lan_discovery_config";
inline constexpr auto kRelayActivationTimeout = std::chrono::seconds(2);

// The payload of "cmd:lan_discovery_config".
struct LanDiscoveryConfig {
  bool enabled = false;
  std::string cluster = "default";
  std::string host;
  bool host_detected = false;
  std::uint16_t mtls_port = 8443;
  std::string spki_pin;
  std::string enrollment_mode = "disabled";
  std::optional<std::string> enrollment_expires_at;
  std::vector<std::string> directed_authorities;
  std::uint16_t discovery_port = 48700;
  bool operator==(const LanDiscoveryConfig&) const = default;
};

// Reads the payload (unknown keys ignored, a key given twice refused); the reader's
// message on failure.
Result<LanDiscoveryConfig, std::string> read_lan_discovery_config(const Json& payload);
// The first rule the settings break, in the order the controller is told about them.
std::optional<std::string> validate_lan_discovery_config(const LanDiscoveryConfig& c);

// What the handler hands to the relay task.
struct RelayConfig {
  LanDiscoveryConfig settings;
  std::uint64_t generation = 0;
};

// What the relay task reports back for one generation.
struct RelayStatus {
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  bool active = false;
};

// The failure of a relay command, rendered by the module framework.
struct RelayCommandError {
  enum class Kind { BadPayload, Failed };
  Kind kind;
  std::string text;
};

// One relay per controller session: the slots shared by the command handler and the
// relay task.
class DiscoveryRelay {
 public:
  DiscoveryRelay();

  // Validates the settings, hands them to the relay task and waits (at most 2 s) for
  // its report: {"enabled", "discoveryPort", "active", "error"}.
  awaitable<Result<Json, RelayCommandError>> handle(std::string_view command, Json payload);

  // The body of the relay task of this session (only the first call gives one that
  // serves). The task does not keep the relay alive: it ends when the relay is
  // dropped, or when it is aborted.
  awaitable<void> task();

 private:
  LatestValue<RelayConfig>::Writer config_;
  std::mutex start_m_;
  std::optional<LatestValue<RelayConfig>::Reader> config_reader_;  // handed to the task
  std::optional<LatestValue<RelayStatus>::Writer> status_writer_;  // handed to the task
  LatestValue<RelayStatus>::Reader status_;                         // copied by each handler
  std::atomic<std::uint64_t> next_generation_{1};
};

// The relay's answer datagram (compact JSON): the announcement with this worker's
// build id and build record (`build_info` may be null) and the time it was built.
std::string encode_relay_announce(const LanDiscoveryConfig& c, std::string_view host, const Json& build_info);

// A discovery query for the relay's cluster; nothing for a malformed or foreign one.
struct RelayQuery {
  std::optional<std::string> directed_to;
};
std::optional<RelayQuery> parse_relay_query(std::string_view datagram, std::string_view cluster);

// Whether a query is answered: always without `directed_to`; with one, only when it
// names (blanks trimmed, ASCII case ignored) one of the authorities or the host
// the answer would announce.
bool relay_answers(const RelayQuery& q, const LanDiscoveryConfig& c, std::string_view announced_host);

}  // namespace gpuz::modules::discovery_relay
