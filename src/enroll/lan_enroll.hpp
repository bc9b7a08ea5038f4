// LAN enrollment: a node without an identity asks a controller it found by LAN
// discovery to enroll it without a token. The controller issues the certificate at
// once or records a pending request that an administrator approves; the node then
// claims it with a secret until it is approved, rejected or expired. Every exchange
// is pinned to the announced CA pin, and the CA handed out must hash to it.
#pragma once

#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "config.hpp"
#include "discovery.hpp"
#include "error.hpp"
#include "identity.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace gpuz {

// What the controller's administrator sees of the node.
struct LanEnrollmentMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;  // "{} GPU(s)"
};

// The answer 202 to "/enroll/discovery".
struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;
  std::string status;  // "pending"
  std::string expires_at;
  std::string spki_pin;
};
// The object form or the array form; the decoder's message on failure.
Result<PendingEnrollResponse, std::string> decode_pending_enroll_response(std::string_view json);

// The answer 202 to a claim.
struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;
};
Result<ClaimStatusResponse, std::string> decode_claim_status_response(std::string_view json);

// True when `id` can stand as one segment of a request path as it is: not empty,
// not "." or "..", only letters, digits and "-._~!$&'()*+,;=:@". A controller's id
// with "/", "?", "#", "%", a blank or a line break would change the request.
bool is_plain_path_segment(std::string_view id);

// "/enroll/requests/{id}/claim"; IdentityStore when the id is no plain path segment.
WorkerResult<std::string> claim_path(std::string_view request_id);

// The claim back-off: 1 s, doubling after each "pending" or "approved" answer, at most 10 s.
inline constexpr std::chrono::seconds kFirstClaimBackoff{1};
inline constexpr std::chrono::seconds kMaxClaimBackoff{10};
struct ClaimBackoff {
  Clock::duration first = kFirstClaimBackoff;
  Clock::duration max = kMaxClaimBackoff;
};
Clock::duration next_claim_backoff(Clock::duration current, Clock::duration max = kMaxClaimBackoff);

// A successful enrollment answer checked against the discovery pin: the
// controller's statement of its pin and the pin of the CA it hands out.
WorkerResult<EnrollResponse> verify_discovery_ca_pin(std::string_view body, std::string_view pin);

// Enrolls through an announced controller and persists the identity. Polls the
// claim for as long as the controller answers "pending" or "approved"; a caller that
// wants a deadline drops the operation. A refusal that only a token can overcome is
// `TokenlessRefused`. The identity and the installation id go where `paths` names.
awaitable<WorkerResult<void>> enroll_via_lan_discovery(NodePaths paths, DiscoveredController announcement,
                                                       std::string cluster, LanEnrollmentMetadata metadata,
                                                       ClaimBackoff backoff = {});

}  // namespace gpuz
