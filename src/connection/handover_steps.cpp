/*
 * Takes a worker through the handover of its node to a replacement process, from either side. The
 * replacement waits for its gateway to bind and then advances the handover record; the old
 * generation flags its yield, stops its listener and restarts it when the handover is over. An
 * aborted replacement follows the record until the abort is finalized, drains its gateway streams
 * and is then ready to exit. Waits on a wake-up signal are cut into short rechecks, since the
 * signal may go to another waiter.
 */
#include "connection/handover_steps.hpp"

#include "base/log.hpp"
#include "gateway/settings.hpp"
#include "handover/env.hpp"
#include "handover/prepare.hpp"
#include "handover/record.hpp"
#include "handover/systemd.hpp"
#include "module/outbound.hpp"
#include "traffic/drain.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace gpuz {

namespace {

// The gateway's bind signal wakes one waiter; a short poll covers a wake-up taken
// by another waiter.
constexpr auto kBoundPortRecheck = std::chrono::milliseconds(250);
// The drain wake-up goes to one waiter; a short recheck covers one taken elsewhere.
constexpr auto kDrainRecheck = std::chrono::milliseconds(250);

// One bounded wait until the record shows the old generation's finalization.
awaitable<handover::HandoverResult<void>> await_abort_finalized(const AbortFinalisationTimings& t) {
  using handover::HandoverError;
  using handover::HandoverState;
  // The environment gives the generation the record is compared with, so without it the wait fails
  // at once.
  auto env = handover::read_handover_env();
  if (!env) co_return handover::HandoverResult<void>{Err{HandoverError::state("this worker is not a handover replacement")}};
  const std::filesystem::path record_path = handover::handover_record_path(handover::handover_runtime_dir());
  const auto deadline = Clock::now() + t.wait;
  for (;;) {
    std::filesystem::path path = record_path;
    // Read afresh on each pass, since the awaited change shows only in the record. A read error
    // ends the wait and is not retried here.
    auto record = co_await handover::read_handover_record_async(std::move(path));
    if (!record) co_return handover::HandoverResult<void>{Err{std::move(record).error()}};
    if (record->generation != env->generation) {
      co_return handover::HandoverResult<void>{
          Err{HandoverError::state("handover record was replaced by another generation")}};
    }
    // Only the two states that can still lead to finalization keep the loop going. Any other is a
    // state error, which finish_replacement_abort treats as final, unlike a timeout.
    switch (record->state) {
      case HandoverState::AbortFinalized: co_return handover::HandoverResult<void>{};
      case HandoverState::AbortRequested:
      case HandoverState::OldResumed: break;
      default:
        co_return handover::HandoverResult<void>{Err{HandoverError::state(
            fmt::format("handover state {} cannot wait for abort finalization",
                        handover::handover_state_wire_name(record->state)))}};
    }
    // Checked after the state, so a record finalized right at the deadline still counts and even a
    // zero wait reads it once.
    if (Clock::now() >= deadline) {
      co_return handover::HandoverResult<void>{Err{HandoverError::timeout(
          {"the old generation to finalize the abort", env->generation, t.wait, record->state,
           "keep the replacement gateway active and retry finalization from the controller"})}};
    }
    co_await sleep_for(t.poll);
  }
}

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
    // One clock reading serves the check and the wait below, so the time left there is above zero:
    // with 100 ms left the wait is 100 ms, not 250.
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
  // The listener is joined before the wait, so its port is free while the replacement takes over.
  // Restarting before the handover ends would make both processes contend for it.
  co_await abort_and_join(listener);
  co_await handover::wait_handover_inactive();
  listener = restart();
}

awaitable<std::optional<WorkerError>> finish_replacement_abort(AbortFinalisationTimings timings) {
  for (;;) {
    auto finalized = co_await await_abort_finalized(timings);
    if (finalized) break;
    const std::string text = handover::handover_error_text(finalized.error());
    if (finalized.error().kind() != handover::HandoverError::Kind::Timeout) {
      co_return WorkerError::config(fmt::format("replacement cannot finish the handover abort: {}", text));
    }
    // The old generation or the controller has yet to act; meanwhile this process
    // keeps serving the streams the proxies still send it.
    log::error(kConnectionTarget, "replacement abort is not finalized; keeping its gateway active", {{"error", text}});
    // The line is built here and moved into the job, which therefore needs nothing from this
    // frame. The notification's result is ignored, as it must not stop the wait.
    auto status = [line = fmt::format("Worker handover abort still awaits controller finalization: {}", text)] {
      (void)handover::notify_systemd_status(line);
    };
    co_await blocking(std::move(status));
  }
  // Intake stops before the count is read; otherwise new streams could keep it from ever reaching
  // zero.
  traffic::stop_gateway_intake();
  while (traffic::active_gateway_streams() != 0) {
    auto drained = traffic::gateway_drain_state().wait_drained();
    (void)co_await with_timeout(kDrainRecheck, std::move(drained));
  }
  co_return std::nullopt;
}

void exit_aborted_replacement() {
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace gpuz
