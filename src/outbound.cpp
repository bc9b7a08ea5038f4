/*
 * Carries outgoing WebSocket messages from senders to a receiver through a bounded queue, whose
 * state both ends share and guard with one mutex. A sender appends at the back and wakes the
 * receiving side; the receiver takes from the front and wakes senders that wait for room. The
 * queue closes when the last counted sender lets go or when a receiver holding it is destroyed.
 * Messages queued before the close can still be taken, and only then is the close reported.
 */
#include "outbound.hpp"

#include "base/log.hpp"

#include <atomic>
#include <deque>
#include <mutex>

namespace gpuz {

namespace detail {

// The queue itself: a bounded FIFO whose waits never take a message they then
// lose, so the writer can race a message against its ping timer.
struct OutboundState {
  explicit OutboundState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex m;
  std::deque<WsMessage> items;
  bool closed = false;
  WaitList receivers;
  WaitList senders_waiting;
  std::atomic<std::size_t> senders{0};

  std::optional<SendError> try_send(WsMessage& v) {
    std::lock_guard lk(m);
    return put_locked(v);
  }
  // Needs `m` held. `v` is moved from only on success, so after Full the caller still owns the
  // message and can retry or log it.
  std::optional<SendError> put_locked(WsMessage& v) {
    if (closed) return SendError::Closed;
    if (items.size() >= capacity) return SendError::Full;
    items.push_back(std::move(v));
    receivers.wake_all();
    return std::nullopt;
  }
  void close() {
    std::lock_guard lk(m);
    closed = true;
    receivers.wake_all();
    senders_waiting.wake_all();
  }
};
}  // namespace detail

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundState> s) : s_(std::move(s)) {
  if (s_) ++s_->senders;
}

OutboundSender::OutboundSender(const OutboundSender& o) : s_(o.s_) {
  if (s_) ++s_->senders;
}

// The count stays as it is: `o` is left null, so its own release counts nothing down.
OutboundSender::OutboundSender(OutboundSender&& o) noexcept : s_(std::move(o.s_)) {}

OutboundSender& OutboundSender::operator=(const OutboundSender& o) {
  // Without this check, self-assignment would release the state and then copy a null pointer.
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

bool OutboundSender::closed() const {
  if (!s_) return true;
  std::lock_guard lk(s_->m);
  return s_->closed;
}

void OutboundSender::release() {
  // Decrement and test are one atomic step, so just one release sees zero: with two senders, 2 to
  // 1 leaves the queue open, 1 to 0 closes it.
  if (s_ && --s_->senders == 0) s_->close();
  s_.reset();
}

std::optional<SendError> OutboundSender::try_send(WsMessage& m) const {
  if (!s_) return SendError::Closed;
  return s_->try_send(m);
}

void OutboundSender::offer(WsMessage m) const {
  auto r = try_send(m);
  // Only a full queue is logged; on a closed one the message is dropped silently.
  if (r == SendError::Full) {
    log::warn(kConnectionTarget, "outbound WS channel full \u2014 dropping event", {{"event", m.type}});
  }
}

awaitable<std::optional<SendError>> OutboundSender::send_until(WsMessage& m, Clock::time_point deadline) const {
  if (!s_) co_return SendError::Closed;
  // Keep the state alive across the wait even if this sender is destroyed meanwhile.
  auto s = s_;
  std::unique_lock lk(s->m);
  for (;;) {
    auto r = s->put_locked(m);
    if (r != SendError::Full) co_return r;
    if (!co_await detail::wait_unlocked(lk, s->senders_waiting, deadline)) {
      // One last try at the deadline, so room freed just then is still used.
      r = s->put_locked(m);
      co_return r == SendError::Full ? std::optional<SendError>(SendError::TimedOut) : r;
    }
  }
}

OutboundReceiver::~OutboundReceiver() {
  if (s_) s_->close();
}

awaitable<OutboundReceiver::Wait> OutboundReceiver::receive_until(Clock::time_point deadline,
                                                                  std::optional<WsMessage>& out) {
  auto s = s_;
  std::unique_lock lk(s->m);
  for (;;) {
    if (!s->items.empty()) {
      // Taken and handed over without a suspension in between: a cancellation
      // can only hit the wait below, never a taken message.
      out.emplace(std::move(s->items.front()));
      s->items.pop_front();
      s->senders_waiting.wake_all();
      co_return Wait::Message;
    }
    if (s->closed) co_return Wait::Closed;
    if (!co_await detail::wait_unlocked(lk, s->receivers, deadline)) {
      // A message that arrived as the deadline passed is not left behind: the loop goes round and
      // takes it.
      if (s->items.empty()) co_return s->closed ? Wait::Closed : Wait::Deadline;
    }
  }
}

awaitable<std::optional<WsMessage>> OutboundReceiver::receive() {
  std::optional<WsMessage> out;
  // With no practical deadline, an empty result means closed and drained.
  co_await receive_until(Clock::time_point::max(), out);
  co_return out;
}

std::size_t OutboundReceiver::size() const {
  std::lock_guard lk(s_->m);
  return s_->items.size();
}

std::pair<OutboundSender, OutboundReceiver> OutboundQueue::make(std::size_t capacity) {
  auto s = std::make_shared<detail::OutboundState>(capacity);
  return {OutboundSender(s), OutboundReceiver(s)};
}

void emit_handover_complete_event(const OutboundSender& out, const HandoverCompletion& c) {
  Json p = Json::object();
  p["nodeId"] = c.node_id;
  p["generation"] = c.generation;
  // The key is left out when unset, not sent as null.
  if (c.aborted) p["aborted"] = *c.aborted;
  p["systemdBarrierFailures"] = c.systemd_barrier_failures;
  out.offer(make_event("worker:handover_complete", std::move(p)));
}

}  // namespace gpuz
