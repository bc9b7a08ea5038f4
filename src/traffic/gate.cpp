/*
 * Decides from open streams, reported pressure and routed engines whether transfers run freely, at
 * a floor rate or not at all. Paused transfers sleep in await_allowance; changes that can lift a
 * pause call wake, and each waiter then evaluates current again.
 */
#include "traffic/gate.hpp"

#include "workloads/engine_routes.hpp"

namespace gpuz::traffic {

TransferAllowance InferenceTrafficGate::current() const {
  bool busy = streams_.load(std::memory_order_relaxed) > 0 || active_.load(std::memory_order_relaxed);
  // Routes matter only while nothing else is busy and no pressure is configured. A missing routes_
  // counts as zero routes, an unreadable table as busy. Two routes with floor 0 give paused, with
  // floor 500 limited to 500.
  if (!busy && !configured_.load(std::memory_order_relaxed)) {
    auto routes = routes_ ? routes_() : std::optional<std::size_t>(0);
    busy = !routes || *routes > 0;
  }
  if (!busy) return TransferAllowance::unrestricted();
  std::uint64_t floor = floor_.load(std::memory_order_relaxed);
  return floor == 0 ? TransferAllowance::paused() : TransferAllowance::limited(floor);
}

awaitable<std::optional<std::uint64_t>> InferenceTrafficGate::await_allowance() {
  for (;;) {
    TransferAllowance a = current();
    if (a.kind == TransferAllowance::Kind::Unrestricted) co_return std::nullopt;
    if (a.kind == TransferAllowance::Kind::Limited) co_return a.bytes_per_second;
    // The ticket is taken before the final check, so a wake-up in between counts.
    Notify::Ticket ticket = wake_.ticket();
    if (current().kind != TransferAllowance::Kind::Paused) continue;
    co_await wake_.wait(ticket);
  }
}

void InferenceTrafficGate::set_pressure(bool active, std::uint64_t floor_bytes_per_second) {
  floor_.store(floor_bytes_per_second, std::memory_order_relaxed);
  // A new nonzero floor alone turns a pause into a limited rate, so waiters re-check even when
  // active stays true.
  wake();
  active_.store(active, std::memory_order_relaxed);
  configured_.store(true, std::memory_order_relaxed);
  // This wake must follow both stores: a waiter that re-checked earlier may have seen the old
  // values and gone back to sleep.
  if (!active) wake();
}

void InferenceTrafficGate::clear_configured() {
  configured_.store(false, std::memory_order_relaxed);
  // Waiters re-check; whatever is still busy under the conservative rule stays paused.
  wake();
}

void InferenceTrafficGate::begin_stream() { streams_.fetch_add(1, std::memory_order_relaxed); }

void InferenceTrafficGate::release_stream() {
  std::uint32_t c = streams_.load(std::memory_order_relaxed);
  // A failed exchange reloads c, a successful one leaves the old count in it, so c <= 1 below
  // means that no stream remains.
  while (c > 0 && !streams_.compare_exchange_weak(c, c - 1, std::memory_order_relaxed)) {
  }
  if (c <= 1) wake();
}

InferenceTrafficGate& inference_traffic_gate() {
  // The gate is never deleted, so the pointer captured by the route table's callback stays valid.
  static auto* gate = [] {
    auto* g = new InferenceTrafficGate([] { return engine_route_table().count(); });
    // A transfer paused only because an engine was routed must learn that the last
    // one went; otherwise it would wait for an unrelated pressure update.
    engine_route_table().set_on_emptied([g] { g->wake(); });
    return g;
  }();
  return *gate;
}

TransferAllowance current_transfer_allowance() { return inference_traffic_gate().current(); }
awaitable<std::optional<std::uint64_t>> await_transfer_allowance() { return inference_traffic_gate().await_allowance(); }
void set_inference_pressure(bool active, std::uint64_t floor) { inference_traffic_gate().set_pressure(active, floor); }
void clear_inference_pressure_configured() { inference_traffic_gate().clear_configured(); }
void begin_inference_stream() { inference_traffic_gate().begin_stream(); }
void release_inference_stream() { inference_traffic_gate().release_stream(); }

}  // namespace gpuz::traffic
