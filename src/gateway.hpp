// The worker's own listeners for other nodes: the plain model-transfer listener,
// which serves cached model files to peers under transfer grants, and the TLS data
// gateway, which relays authorised requests to the local inference engines. One
// task runs each for as long as the controller link lets it; the connections they
// admit run in the group the caller hands in, so stopping a listener frees its
// port while what it admitted finishes.
#pragma once

#include "base/repeated_failure.hpp"
#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "gateway/peer_files.hpp"
#include "gateway/tls_connection.hpp"
#include "traffic/pacer.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

namespace gpuz::gateway {

struct ModelTransferListenerOptions {
  std::filesystem::path identity_dir;
  std::filesystem::path manifest_path;
  // Where every admitted connection runs; it outlives any one listener start.
  std::shared_ptr<TaskGroup> connections;
  // Raised by the controller link after it wrote a new token.
  Signal* credentials_wake = nullptr;  // none: the process-wide notifier
  // The port, read once per task start.
  std::function<std::uint16_t()> port;  // none: configured_model_transfer_port
  Clock::duration token_poll = std::chrono::milliseconds(250);
  Clock::duration identity_retry = std::chrono::seconds(3);
  Clock::duration bind_retry = std::chrono::seconds(5);
  // An identity or bind failure that repeats is logged at most once per window.
  RepeatLogWindow failure_log;
  Clock::duration watch_interval = std::chrono::seconds(30);
  PlainServeLimits limits;
  traffic::PacerClock clock = traffic::PacerClock::steady();
  AllowanceSource allowance;  // none: the process-wide inference-traffic gate
};

// Waits for the model-transfer token, loads the worker identity, binds 0.0.0.0 on
// the port and serves; retries an identity failure after 3 s and a bind failure
// after 5 s, publishing each state. The same failure again (an identity that stays
// unreadable, a port that stays held) is logged once a minute with the attempts
// that failed since, and the line of the bound listener
// says how many failed before it. Never returns; stopping its task closes the
// listening socket and stops its credential watcher.
awaitable<void> run_model_transfer_listener(ModelTransferListenerOptions opts);

struct DataGatewayOptions {
  std::filesystem::path identity_dir;
  std::filesystem::path manifest_path;
  // Where every admitted connection runs; it outlives any one gateway start.
  std::shared_ptr<TaskGroup> connections;
  // Raised by the controller link after it wrote gateway credentials.
  Signal* credentials_wake = nullptr;  // none: the process-wide notifier
  // The port, read once per task; none: data_gateway_port.
  std::function<std::uint16_t()> port;
  Clock::duration identity_poll = std::chrono::seconds(3);
  Clock::duration restart_pause = std::chrono::seconds(5);
  // A failed start that repeats is logged at most once per window.
  RepeatLogWindow failure_log;
  Clock::duration reload_interval = std::chrono::seconds(30);
  TlsServeLimits limits;
  // The engine of a host port; none: the process-wide route table.
  std::function<std::optional<EngineRoute>(std::uint16_t)> engine_route;
  // Where the LAN registry reads images from; none: the engine's containerd.
  std::shared_ptr<const RegistryStore> registry_store;
  // What relayed request bodies held at once may cost; none: the process-wide budget.
  std::shared_ptr<BodyBudget> body_budget;
};

// Unless "GPUZ_DATA_GATEWAY" is "off": waits silently for the gateway identity
// (polled every 3 s), builds the TLS set-up, binds 0.0.0.0 on the port, publishes
// the bound port and serves, its credentials reloaded under it. A start that fails
// is retried after 5 s and logged, the same failure again once a minute with the
// attempts that failed since; the line of the bound gateway says how many failed
// before it. Returns only when the gateway is off.
awaitable<void> run_data_gateway(DataGatewayOptions opts);

}  // namespace gpuz::gateway
