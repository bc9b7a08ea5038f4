#include "outbound.hpp"

#include "base/log.hpp"

#include <atomic>

namespace gpuz {

namespace detail {
struct OutboundState {
  explicit OutboundState(std::size_t capacity) : queue(capacity) {}
  BoundedQueue<WsMessage> queue;
  std::atomic<std::size_t> senders{0};
};
}  // namespace detail

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundState> s) : s_(std::move(s)) {
  if (s_) ++s_->senders;
}

OutboundSender::OutboundSender(const OutboundSender& o) : s_(o.s_) {
  if (s_) ++s_->senders;
}

OutboundSender::OutboundSender(OutboundSender&& o) noexcept : s_(std::move(o.s_)) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& o) {
  if (this != &o) {
    release();
    s_ = o.s_;
    if (s_) ++s_->senders;
  }
  return *this;
}

OutboundSender& OutboundSender::operator=(OutboundSender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

void OutboundSender::release() {
  if (s_ && --s_->senders == 0) s_->queue.close();
  s_.reset();
}

std::optional<SendError> OutboundSender::try_send(WsMessage& m) const {
  if (!s_) return SendError::Closed;
  return s_->queue.try_send(m);
}

void OutboundSender::offer(WsMessage m) const {
  auto r = try_send(m);
  if (r == SendError::Full) {
    log::warn(kConnectionTarget, "outbound WS channel full \u2014 dropping event", {{"event", m.type}});
  }
}

awaitable<std::optional<SendError>> OutboundSender::send_until(WsMessage& m, Clock::time_point deadline) const {
  if (!s_) co_return SendError::Closed;
  // Keep the state alive across the wait even if this sender is destroyed meanwhile.
  auto s = s_;
  co_return co_await s->queue.send_until(m, deadline);
}

OutboundReceiver::~OutboundReceiver() {
  if (s_) s_->queue.close();
}

awaitable<std::optional<WsMessage>> OutboundReceiver::receive() { return s_->queue.receive(); }

std::size_t OutboundReceiver::size() const { return s_->queue.size(); }

std::pair<OutboundSender, OutboundReceiver> OutboundQueue::make(std::size_t capacity) {
  auto s = std::make_shared<detail::OutboundState>(capacity);
  return {OutboundSender(s), OutboundReceiver(s)};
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
