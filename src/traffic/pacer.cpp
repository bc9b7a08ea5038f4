#include "traffic/pacer.hpp"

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

awaitable<void> TransferPacer::pace(std::uint64_t bytes) {
  std::optional<std::uint64_t> pressure = co_await gate_.await_allowance();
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

std::shared_ptr<TransferPacer> new_transfer_pacer(std::optional<std::uint64_t> limit) {
  return std::make_shared<TransferPacer>(limit, inference_traffic_gate(), PacerClock::steady());
}

}  // namespace gpuz::traffic
