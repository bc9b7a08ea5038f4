#include "module/outbound.hpp"

#include "base/log.hpp"


namespace gpuz {

bool OutboundSender::closed() const { return s_.closed(); }

void OutboundSender::offer(WsMessage m) const {
  auto r = try_send(m);
  if (r == SendError::Full) {
    log::warn(kConnectionTarget, "outbound WS channel full \u2014 dropping event", {{"event", m.type}});
  }
}

std::pair<OutboundSender, OutboundReceiver> OutboundQueue::make(std::size_t capacity) {
  auto [sender, receiver] = make_channel<WsMessage>(capacity);
  return {OutboundSender(std::move(sender)), std::move(receiver)};
}

void emit_handover_complete_event(const OutboundSender& out, const HandoverCompletion& c) {
  Json p = Json::object();
  p["nodeId"] = c.node_id;
  p["generation"] = c.generation;
  if (c.aborted) p["aborted"] = *c.aborted;
  p["systemdBarrierFailures"] = c.systemd_barrier_failures;
  out.offer(make_event("worker:handover_complete", std::move(p)));
}

}  // namespace gpuz
