#include "connection/outbound_writer.hpp"

#include "base/log.hpp"

namespace gpuz {

namespace {

// One send within the write timeout; false (after the warning) when it failed.
awaitable<bool> timed_send(awaitable<Result<void, std::string>> send, Clock::duration limit) {
  auto r = co_await with_timeout(limit, std::move(send));
  if (r && r->ok()) co_return true;
  log::warn(kConnectionTarget, "controller WebSocket write failed or timed out; reconnecting",
            {{"error", !r ? std::string("timed out") : r->error()}});
  co_return false;
}

}  // namespace

awaitable<void> run_outbound_writer(std::shared_ptr<net::ControlSocket> sink, OutboundReceiver queue,
                                    Clock::duration period) {
  // However the writer ends, nothing queued goes out any more: the queue refuses new
  // messages and what it still holds is dropped now, so that whoever waits for the
  // delivery of one of them learns at once that it is lost, not only once the last
  // sender is gone.
  struct DropTheRest {
    OutboundReceiver& queue;
    ~DropTheRest() {
      queue.close();
      while (queue.try_receive()) {
      }
    }
  } drop_the_rest{queue};
  const Clock::duration write_timeout = period * 3;
  Clock::time_point next_ping = Clock::now() + period;
  for (;;) {
    // The ping timer is checked before the queue when both are ready.
    if (auto tick = Clock::now(); tick >= next_ping) {
      next_ping = tick + period;  // a late tick is not made up: count from it
      if (!co_await timed_send(sink->send_ping(), write_timeout)) co_return;
      continue;
    }
    std::optional<WsMessage> m;
    auto w = co_await queue.receive_until(next_ping, m);
    if (w == OutboundReceiver::Wait::Closed) co_return;
    if (w == OutboundReceiver::Wait::Deadline) continue;
    auto text = encode_ws_message(*m);
    if (!text) {
      // Text that is not UTF-8 somewhere in the message: it cannot be sent, and a
      // silent drop would hide why the controller never heard of it.
      log::warn(kConnectionTarget, "outbound message cannot be encoded as JSON \u2014 dropped", {{"event", m->type}});
      continue;
    }
    if (!co_await timed_send(sink->send_text(std::move(*text)), write_timeout)) co_return;
    if (m->delivery) m->delivery->written();
  }
}

}  // namespace gpuz
