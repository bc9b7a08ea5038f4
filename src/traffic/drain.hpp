// The gateway's drain state: whether new inference streams are admitted, how many
// admitted streams are still open, and the wake-up the handover waits on before the
// old generation exits.
#pragma once

#include "base/poison.hpp"
#include "base/sync.hpp"

#include <cstdint>
#include <optional>

namespace gpuz::traffic {

class GatewayDrainState {
 public:
  // Admits one stream when intake is open; false otherwise, and when a holder of
  // the state failed while holding it.
  bool begin_stream();
  // Ends one admitted stream; with intake closed, the end of the last one wakes the
  // drain waiter (or leaves the wake-up pending for the next one).
  void release_stream();

  // Stops admitting streams; when none is open the drain is complete at once.
  void close_intake();
  // Admits streams again (after a failed handover).
  void reopen_intake();

  std::uint64_t streams();
  // The count; nothing when a holder of the state failed while holding it.
  std::optional<std::uint64_t> sound_streams();
  bool accepting();

  // Completes on the next drain wake-up, at once when one is pending.
  awaitable<void> wait_drained() { return drained_.wait(); }

  // Runs `fn` on the state under its lock (the handover reads and changes it this way).
  template <class F>
  auto with_lock(F&& fn) {
    auto g = state_.lock();
    return fn(*g);
  }

  struct State {
    std::uint64_t streams = 0;
    bool accepting = true;
  };

 private:
  PoisonMutex<State> state_;
  Signal drained_;  // wake-one with one pending wake-up
};

// The drain state of the process, created on first use.
GatewayDrainState& gateway_drain_state();

// The handover's hold on the gateway's intake of inference requests: closed, new
// engine requests are refused while the running ones finish; reopened, they are
// relayed again. The count is the largest value when the state is unusable.
void stop_gateway_intake();
void resume_gateway_intake();
std::uint64_t active_gateway_streams();

bool begin_drain_stream();
void release_drain_stream();
// Ends one admitted inference stream on the gate and on the drain state; the second
// happens even if the first fails.
void end_inference_stream();

}  // namespace gpuz::traffic
