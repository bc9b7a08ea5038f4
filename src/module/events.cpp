#include "module/events.hpp"

#include "base/log.hpp"

#include <fmt/format.h>

namespace gpuz {

namespace {
awaitable<bool> bounded_send_until(OutboundSender out, WsMessage m, Clock::time_point deadline) {
  auto r = co_await out.send_until(m, deadline);
  co_return !r.has_value();
}
}  // namespace

awaitable<bool> begin_bounded_send(const OutboundSender& out, WsMessage m) {
  // The deadline is fixed here, when the send is created.
  return bounded_send_until(out, std::move(m), Clock::now() + kTerminalSendLimit);
}

namespace {
// A run's id in a terminal event, for the operator to tell which runs were lost.
std::optional<std::int64_t> run_id_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}
}  // namespace

awaitable<void> send_terminal_event(const ModuleContext& ctx, std::string type, Json payload,
                                    std::shared_ptr<DeliveryReport> delivery) {
  const auto benchmark_id = run_id_of(payload, "benchmarkId");
  const auto result_id = run_id_of(payload, "resultId");
  WsMessage m = make_event(type, std::move(payload));
  m.delivery = std::move(delivery);
  // A message that cannot be encoded would be dropped silently by the writer and its
  // requester would wait for ever: treat it like one that could not be queued.
  bool queued = false;
  if (encode_ws_message(m)) queued = co_await begin_bounded_send(ctx.outbound, std::move(m));
  if (!queued) {
    if (benchmark_id && result_id) {
      log::warn(kConnectionTarget, "terminal worker event could not be queued \u2014 reconnecting",
                {{"event", type}, {"benchmarkId", *benchmark_id}, {"resultId", *result_id}});
    } else {
      log::warn(kConnectionTarget, "terminal worker event could not be queued \u2014 reconnecting", {{"event", type}});
    }
    if (ctx.reconnect) ctx.reconnect->raise();
  }
}

void emit_container_event(const OutboundSender& out, const ContainerEvent& e) {
  Json p = Json::object();
  p["nodeId"] = e.node_id;
  p["event"] = e.event;
  p["containerId"] = e.container_id;
  p["containerName"] = e.container_name;
  out.offer(make_event("worker:container_event", std::move(p)));
}

}  // namespace gpuz
