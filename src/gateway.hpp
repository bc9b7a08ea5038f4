// The worker's own listener for other nodes: the plain model-transfer listener,
// which serves cached model files to peers under transfer grants. One task runs it
// for as long as the controller link lets it; the connections it admits run in
// the group the caller hands in, so stopping the listener frees its port while
// transfers in flight finish.
#pragma once

#include "base/sync.hpp"
#include "base/task_group.hpp"
#include "gateway/peer_files.hpp"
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
  Clock::duration watch_interval = std::chrono::seconds(30);
  PlainServeLimits limits;
  traffic::PacerClock clock = traffic::PacerClock::steady();
  AllowanceSource allowance;  // none: the process-wide inference-traffic gate
};

// Waits for the model-transfer token, loads the worker identity, binds 0.0.0.0 on
// the port and serves; retries an identity failure after 3 s and a bind failure
// after 5 s, publishing each state. Never returns; stopping its task closes the
// listening socket and stops its credential watcher.
awaitable<void> run_model_transfer_listener(ModelTransferListenerOptions opts);

}  // namespace gpuz::gateway
