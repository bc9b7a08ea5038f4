#include "connection/handover_steps.hpp"

#include "gateway/settings.hpp"
#include "handover/env.hpp"
#include "handover/prepare.hpp"

namespace gpuz {

namespace {

// The gateway's bind signal wakes one waiter; a short poll covers a wake-up taken
// by another waiter.
constexpr auto kBoundPortRecheck = std::chrono::milliseconds(250);

}  // namespace

void signal_handover_yield() {
  if (!handover::handover_active()) return;
  // Setting the flag wakes every waiter of the handover notifier.
  handover::set_connection_yielded(true);
}

awaitable<std::optional<WorkerError>> await_replacement_readiness(Clock::duration deadline,
                                                                  std::function<std::uint16_t()> bound_port) {
  if (!bound_port) bound_port = [] { return gateway::bound_gateway_port(); };
  const auto until = Clock::now() + deadline;
  while (bound_port() == 0) {
    const auto now = Clock::now();
    if (now >= until) {
      co_return WorkerError::config("replacement data gateway did not bind before the readiness deadline");
    }
    (void)co_await with_timeout(std::min<Clock::duration>(until - now, kBoundPortRecheck),
                                gateway::gateway_bound_signal().wait());
  }
  auto job = [] { return handover::advance_replacement_handover(handover::HandoverState::ReplacementReady); };
  auto ready = co_await blocking(std::move(job));
  if (!ready) co_return WorkerError::config(handover::handover_error_text(ready.error()));
  co_return std::nullopt;
}

awaitable<void> yield_to_replacement(TaskHandle& listener, std::function<TaskHandle()> restart) {
  signal_handover_yield();
  co_await abort_and_join(listener);
  co_await handover::wait_handover_inactive();
  listener = restart();
}

}  // namespace gpuz
