// Re-enrollment when the node's identity has become useless in a way that retrying
// cannot repair: the controller refused the node's certificate, or it no longer
// presents the CA the node pinned at enrollment (its worker CA was replaced). The
// connection loop runs these between sessions.
#pragma once

#include "base/runtime.hpp"
#include "config.hpp"
#include "error.hpp"
#include "gpu/gpu_backend.hpp"
#include "identity.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace gpuz {

// How long the directed discovery of the dead-CA recovery listens.
inline constexpr std::chrono::seconds kReenrollDiscoveryWindow{5};

// Enrolls again with the token the controller publishes into the self-enroll file,
// unless that token still carries `dead_pin`. True when a new identity was persisted.
awaitable<bool> local_reenroll_after_ca_replacement(WorkerConfig config, std::string controller_url,
                                                    std::optional<std::string> dead_pin);

// A session failure that means the controller no longer presents the pinned CA.
bool is_dead_ca_error(const WorkerError& error);

// The pin of the CA the node trusts: of the first certificate of "ca.pem", else the
// pin "identity.json" records.
std::string dead_ca_pin(const WorkerIdentity& identity);

enum class DeadCaRecovery {
  Reenrolled,  // a new identity is persisted: reconnect at once
  Kept,        // the old identity stays: back off 30 s
  Stopped,     // the controller demands a token: no further connection attempt
};

// The recovery after a session failed the pin check: the controller-managed local
// token first, then a directed LAN discovery of the session's controller and, when
// it announces a new CA and allows it, LAN enrollment.
awaitable<DeadCaRecovery> recover_from_dead_ca(WorkerConfig config, std::string session_url, std::string dead_pin,
                                               gpu::SharedGpuBackend gpu, std::string error_text);

}  // namespace gpuz
