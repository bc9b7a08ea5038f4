/*
 * Keeps one process-wide record of the model-transfer listener's latest state. Writers replace it
 * whole and readers get a copy, both under the same lock.
 */
#include "gateway/listener_state.hpp"

#include "base/poison.hpp"
#include "gateway/settings.hpp"
#include "gateway/serve.hpp"

namespace gpuz::gateway {

namespace {

ListenerState initial_listener_state(std::uint16_t port) {
  ListenerState s;
  s.state = std::string(kListenerWaitingForCredentials);
  s.configured_port = port;
  s.max_connections = model_transfer_max_connections();
  return s;
}

PoisonMutex<std::optional<ListenerState>>& listener_state_cell() {
  static auto* cell = new PoisonMutex<std::optional<ListenerState>>();
  return *cell;
}

}  // namespace

void set_model_transfer_listener_state(std::string_view state, std::uint16_t configured_port,
                                       std::optional<std::uint16_t> bound_port, std::optional<std::string> detail) {
  // The record is filled before the lock is taken, so only the move happens under it. The
  // connection counts are those of this moment and stay as they are until the next state is set.
  ListenerState next;
  next.state = std::string(state);
  next.configured_port = configured_port;
  next.bound_port = bound_port;
  next.detail = std::move(detail);
  const auto& counters = model_transfer_counters();
  next.active_connections = counters->active_connections.load();
  next.rejected_connections = counters->rejected_connections.load();
  next.max_connections = model_transfer_max_connections();
  auto g = listener_state_cell().lock();
  // A poisoned lock drops the update here and makes reads return nothing.
  if (g.poisoned()) return;
  *g = std::move(next);
}

std::optional<ListenerState> read_model_transfer_listener_state() {
  auto g = listener_state_cell().lock();
  if (g.poisoned()) return std::nullopt;
  // A read before any state was set stores the waiting state, with the port configured at that
  // time; later reads return that same record.
  if (!*g) *g = initial_listener_state(configured_model_transfer_port());
  return **g;
}

}  // namespace gpuz::gateway
