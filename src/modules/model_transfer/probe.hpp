// Whether this node reaches another node's model-transfer listener: one raw
// request for the probe path, and a short outcome for the controller.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "module/envelope.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz::modules::model_transfer {

inline constexpr std::uint64_t kProbeMinTimeoutMs = 100;
inline constexpr std::uint64_t kProbeMaxTimeoutMs = 10000;
inline constexpr std::size_t kProbeHeadLimit = 4096;

struct ProbeRequest {
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t timeoutMs = 0;
};

// The payload as a ProbeRequest: exactly the three keys, each of its type.
Result<ProbeRequest, std::string> read_probe_request(const Json& payload);

// The host as probed (trimmed, brackets of an IPv6 address dropped), or nothing
// when it is not a bare address or DNS name.
std::optional<std::string> probe_host(std::string_view raw);
// The timeout held to 100..10000 ms.
std::uint64_t effective_probe_timeout_ms(std::uint64_t requested);
// "[host]:port" for a host holding ":", else "host:port".
std::string probe_address_text(std::string_view host, std::uint16_t port);
// The status code of an answer's first line, when it has a readable one.
std::optional<std::uint16_t> probe_status(std::string_view answer);

struct ProbeOutcome {
  std::string code;
  std::string detail;
  std::uint64_t latencyMs = 0;
  std::optional<std::uint16_t> httpStatus;
};
Json probe_outcome_json(const ProbeOutcome& o);

// Runs the probe; every network condition is an outcome.
awaitable<ProbeOutcome> probe_model_transfer(const ProbeRequest& request);

}  // namespace gpuz::modules::model_transfer
