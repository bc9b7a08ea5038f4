/*
 * Puts messages on the bounded queue without waiting and keeps the accounts around it. Copies of a
 * sender share one drop counter, so a full queue yields one warning per interval rather than one
 * per copy. A byte hold travels inside its message and returns its share on destruction, while a
 * delivery report travels the same way and resolves its watch as written or lost.
 */
#include "module/outbound.hpp"

#include "base/log.hpp"

#include <mutex>
#include <optional>
#include <utility>
#include <vector>


namespace gpuz {

bool OutboundSender::closed() const { return s_.closed(); }

// One warning per interval for a channel: a flood drops thousands of messages a
// minute, and a line for each would flood the node's own log in turn.
struct OutboundDropWarnings {
  std::mutex m;
  // Empty until the first drop, which therefore warns at once.
  std::optional<Clock::time_point> last;
  std::uint64_t dropped = 0;
};

OutboundSender::OutboundSender(Sender<WsMessage> s)
    : s_(std::move(s)), warnings_(std::make_shared<OutboundDropWarnings>()) {}

Clock::duration& outbound_drop_warning_interval() {
  static Clock::duration interval = std::chrono::seconds(10);
  return interval;
}

// With a 10 s interval, drops at 0 s, 3 s and 11 s give two warnings: the first counts 1, the
// second counts 2. The lock is released before logging, so other senders don't wait on the log.
void OutboundSender::offer(WsMessage m) const {
  auto r = try_send(m);
  if (r != SendError::Full || !warnings_) return;
  auto& w = *warnings_;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lk(w.m);
    ++w.dropped;
    const auto now = Clock::now();
    if (w.last && now - *w.last < outbound_drop_warning_interval()) return;
    w.last = now;
    dropped = std::exchange(w.dropped, 0);
  }
  log::warn(kConnectionTarget, "outbound WS channel full \u2014 dropping event",
            {{"event", m.type}, {"dropped", dropped}});
}

awaitable<Delivery> DeliveryWatch::wait() {
  // An empty result means the report went away without a call to `written()`, which counts as
  // lost.
  auto fate = co_await r_.receive();
  co_return fate.value_or(Delivery::Lost);
}

std::pair<std::shared_ptr<DeliveryReport>, std::shared_ptr<DeliveryWatch>> make_delivery_report() {
  auto [tx, rx] = ReplySlot<Delivery>::make();
  return {std::make_shared<DeliveryReport>(std::move(tx)), std::make_shared<DeliveryWatch>(std::move(rx))};
}

bool OutboundByteBudget::try_take(std::size_t bytes) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Subtracting from the limit avoids overflow in `used + bytes`. With a limit of 100 and 70
    // used, 30 fits and 31 is refused.
    if (bytes > limit_ || used > limit_ - bytes) return false;
    // A failed exchange reloads `used`, so the limit is tested again on the fresh value.
    if (used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed)) return true;
  }
}

std::shared_ptr<const void> OutboundByteBudget::take(
    std::size_t bytes, std::initializer_list<std::shared_ptr<OutboundByteBudget>> budgets) {
  std::vector<std::shared_ptr<OutboundByteBudget>> taken;
  for (const auto& b : budgets) {
    // Null budgets are skipped; if none remain, the hold is still non-null, since null means
    // refused.
    if (!b) continue;
    if (!b->try_take(bytes)) {
      for (const auto& t : taken) t->give_back(bytes);
      return nullptr;
    }
    taken.push_back(b);
  }
  // Built in place: a copy or a temporary would give the bytes back twice.
  struct Hold {
    Hold(std::vector<std::shared_ptr<OutboundByteBudget>> b, std::size_t n) : budgets(std::move(b)), bytes(n) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() {
      for (const auto& b : budgets) b->give_back(bytes);
    }
    std::vector<std::shared_ptr<OutboundByteBudget>> budgets;
    std::size_t bytes;
  };
  return std::make_shared<const Hold>(std::move(taken), bytes);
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
