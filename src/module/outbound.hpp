// The session's outbound queue: every message the worker sends to the controller
// passes through it, and its single consumer is the session's writer.
#pragma once

#include "base/sync.hpp"
#include "module/envelope.hpp"

#include <atomic>
#include <initializer_list>
#include <memory>

namespace gpuz {

inline constexpr std::size_t kOutboundQueueCapacity = 2048;
inline constexpr std::string_view kConnectionTarget = "gpu_zorvane_worker::connection";

// One producer handle of the session's channel. Copies are further senders; when
// the last sender is gone the channel closes, so the writer drains what is left and
// ends. A default-constructed sender belongs to no channel: every put fails as
// closed.
struct OutboundDropWarnings;

class OutboundSender {
 public:
  OutboundSender() = default;
  explicit OutboundSender(Sender<WsMessage> s);

  // The put without waiting. On failure the message stays in `m`.
  std::optional<SendError> try_send(WsMessage& m) const { return s_.try_send(m); }

  // Offer, the way every ordinary event is put: a full queue drops the message with
  // a warning naming its type (at most one in `outbound_drop_warning_interval`,
  // with the count dropped since), a closed queue drops it silently. Never waits.
  void offer(WsMessage m) const;

  // True once the session's writer side is gone: nothing more is accepted. A sender
  // of no queue counts as closed.
  bool closed() const;

  // Waits for room until the deadline. On failure the message is handed back in `m`.
  awaitable<std::optional<SendError>> send_until(WsMessage& m, Clock::time_point deadline) const {
    return s_.send_until(m, deadline);
  }

 private:
  Sender<WsMessage> s_;
  // The drop warnings of this channel, shared by every copy of the sender.
  std::shared_ptr<OutboundDropWarnings> warnings_;
};

// The consumer end, owned by the writer. Dropping it closes the channel. A wait
// that is cancelled or gives up takes nothing from it, so the writer can race a
// message against its ping timer.
using OutboundReceiver = Receiver<WsMessage>;

// A number of bytes shared by messages waiting in the outbound queue: a message
// takes its share before it is offered and gives it back when it is gone (sent or
// dropped), so a flood from one source cannot fill the queue ahead of heartbeats
// and command answers.
class OutboundByteBudget {
 public:
  explicit OutboundByteBudget(std::size_t limit) : limit_(limit) {}
  OutboundByteBudget(const OutboundByteBudget&) = delete;
  OutboundByteBudget& operator=(const OutboundByteBudget&) = delete;

  // Takes `bytes` from every budget given, all or none; nothing when one of them
  // has not that much left. The hold gives the bytes back when its last copy goes.
  static std::shared_ptr<const void> take(std::size_t bytes,
                                          std::initializer_list<std::shared_ptr<OutboundByteBudget>> budgets);
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  bool try_take(std::size_t bytes);
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// The shortest time between two "outbound WS channel full" warnings; the next one
// counts the messages dropped since. Changeable for tests.
Clock::duration& outbound_drop_warning_interval();

struct OutboundQueue {
  static std::pair<OutboundSender, OutboundReceiver> make(std::size_t capacity = kOutboundQueueCapacity);
};

// What became of one message on its way to the controller.
enum class Delivery { Written, Lost };

// Travels with a message (`WsMessage::delivery`): the writer reports the message
// written once its frame is on the connection. When the last copy of the message
// goes without that (dropped, refused by a closed queue, left behind by a writer
// that ended), its watch learns at once that it was lost.
struct DeliveryReport {
  explicit DeliveryReport(ReplySlot<Delivery>::Sender s) : slot(std::move(s)) {}
  void written() { slot.send(Delivery::Written); }
  ReplySlot<Delivery>::Sender slot;
};

// The side that waits for one report; one waiter.
class DeliveryWatch {
 public:
  explicit DeliveryWatch(ReplySlot<Delivery>::Receiver r) : r_(std::move(r)) {}
  // Completes once the message was written or is lost.
  awaitable<Delivery> wait();

 private:
  ReplySlot<Delivery>::Receiver r_;
};

std::pair<std::shared_ptr<DeliveryReport>, std::shared_ptr<DeliveryWatch>> make_delivery_report();

// "worker:handover_complete": the completion of a handover, as seen by this process.
struct HandoverCompletion {
  std::string node_id;
  std::string generation;
  std::optional<bool> aborted;
  std::uint64_t systemd_barrier_failures = 0;
};
void emit_handover_complete_event(const OutboundSender& out, const HandoverCompletion& c);

}  // namespace gpuz
