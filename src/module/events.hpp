// The ways a module hands an event to the session's queue: a bounded send, a
// must-deliver event that reconnects the session when it cannot be queued, and the
// container events.
#pragma once

#include "module.hpp"

#include <chrono>
#include <string>

namespace gpuz {

inline constexpr auto kTerminalSendLimit = std::chrono::seconds(2);

// The send with a deadline of 2 s from the moment it is created (the call), not from
// its first resumption. True when the message was queued; on failure it is dropped.
awaitable<bool> begin_bounded_send(const OutboundSender& out, WsMessage m);

// Queues one must-deliver event. When it cannot be queued within 2 s (or the queue is
// closed, or the payload cannot be encoded) it warns and raises the session's
// reconnect signal: the controller then sees the worker reconnect. The event carries
// `delivery` when given.
awaitable<void> send_terminal_event(const ModuleContext& ctx, std::string type, Json payload,
                                    std::shared_ptr<DeliveryReport> delivery = nullptr);

struct ContainerEvent {
  std::string node_id;
  std::string event;
  std::string container_id;
  std::string container_name;
};
// Offers one "worker:container_event" without waiting.
void emit_container_event(const OutboundSender& out, const ContainerEvent& e);

}  // namespace gpuz
