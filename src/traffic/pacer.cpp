#include "traffic/pacer.hpp"

#include "base/log.hpp"

#include <algorithm>

namespace gpuz::traffic {

namespace {
constexpr double kLongestSlotSeconds = 365.0 * 24 * 3600;
}  // namespace

PacerClock PacerClock::steady() {
  return PacerClock{[] { return Clock::now(); },
                    [](Clock::time_point t) -> awaitable<void> { co_await sleep_for(t - Clock::now()); }};
}

TransferPacer::TransferPacer(std::optional<std::uint64_t> limit, InferenceTrafficGate& gate, PacerClock clock)
    : limit_(limit.value_or(0)), gate_(gate), clock_(std::move(clock)), next_free_(clock_.now()) {
  lock_.raise();  // the lock starts free
}

void TransferPacer::set_operation(std::string operation_id) {
  std::lock_guard lk(said_m_);
  operation_ = std::move(operation_id);
}

awaitable<void> TransferPacer::pace(std::uint64_t bytes) {
  // A pause can last as long as an engine serves: the operator learns that the
  // staging waits, and why, once per operation instead of guessing at a stall.
  bool paused_here = false;
  if (gate_.current().kind == TransferAllowance::Kind::Paused) {
    std::lock_guard lk(said_m_);
    if (!said_paused_) {
      said_paused_ = true;
      paused_here = true;
      const char* why = gate_.active_streams() > 0 ? "inference streams are in flight"
                        : gate_.pressure_active()  ? "the controller reports inference pressure with no floor rate"
                        : gate_.pressure_configured()
                            ? "inference pressure with no floor rate"
                            : "a local engine is routed and the controller has sent no inference pressure yet";
      log::info("gpu_zorvane_worker::staging", "staging paused for inference traffic",
                {{"operation_id", operation_}, {"reason", why}});
    }
  }
  std::optional<std::uint64_t> pressure = co_await gate_.await_allowance();
  if (paused_here) {
    std::lock_guard lk(said_m_);
    if (!said_resumed_) {
      said_resumed_ = true;
      log::info("gpu_zorvane_worker::staging", "staging resumed after the inference traffic pause",
                {{"operation_id", operation_}});
    }
  }
  std::optional<std::uint64_t> rate;
  if (pressure && *pressure > 0) rate = *pressure;
  const std::uint64_t own = limit();
  if (own > 0) rate = rate ? std::min(*rate, own) : own;
  if (!rate) co_return;

  Clock::time_point now = clock_.now();
  co_await lock_.wait();
  // Idle time earns no credit: a slot never starts before now.
  Clock::time_point start = std::max(next_free_, now);
  double seconds = static_cast<double>(bytes) / static_cast<double>(*rate);
  // A slot past a year only says "far later"; beyond that the conversion to clock
  // ticks would overflow.
  seconds = std::min(seconds, kLongestSlotSeconds);
  next_free_ = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  lock_.raise();
  if (start > now) co_await clock_.sleep_until(start);
}

awaitable<void> TransferPacer::reset_next_slot() {
  co_await lock_.wait();
  next_free_ = clock_.now();
  lock_.raise();
}

std::shared_ptr<TransferPacer> new_transfer_pacer(std::optional<std::uint64_t> limit, std::string operation_id) {
  auto pacer = std::make_shared<TransferPacer>(limit, inference_traffic_gate(), PacerClock::steady());
  pacer->set_operation(std::move(operation_id));
  return pacer;
}

}  // namespace gpuz::traffic
