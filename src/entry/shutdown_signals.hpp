// The stop signals, SIGTERM, SIGINT and SIGHUP, for the whole life of the daemon:
// caught from its first step to its last, so that none ends it by the signal's
// default action halfway through its start-up or its stop. SIGHUP (a closed
// terminal, or an operator's `kill -HUP`) is a stop like the others, not a reload:
// the daemon reads its settings only when it starts.
#pragma once

#include "base/runtime.hpp"

#include <csignal>
#include <memory>

namespace gpuz {

// The signals that stop the daemon.
inline constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

class ShutdownSignals {
 public:
  // Catches the stop signals from now on. What a signal does waits for the daemon to
  // know what kind of node it is (`stop_on_signal` or `leave_to_default_action`);
  // one that comes before is kept until then.
  static std::shared_ptr<ShutdownSignals> catch_now(asio::any_io_executor ex);

  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;
  ~ShutdownSignals();

  // A signal stops the daemon: `stop_requested` completes on the first one (at
  // once when one was kept); later ones are logged while the daemon stops.
  void stop_on_signal();
  // A node that waits for enrollment ends by the signal's default action, as it
  // always has: the default action comes back, a signal kept so far takes effect
  // now, and so does one caught in the same instant that was still on its way.
  void leave_to_default_action();
  // Completes once a signal asked the daemon to stop.
  awaitable<void> stop_requested();
  // A node left to the default action that has nothing more to do than wait for
  // a signal to end it quietly (its tokenless enrollment was refused): the signals
  // are caught again, and the first one completes `end_requested`, not
  // `stop_requested`: there is nothing to stop.
  void end_on_signal();
  awaitable<void> end_requested();
  // The daemon has ended: nothing is caught any more, and the stop signals are
  // ignored for the moments the process needs to exit with its status.
  awaitable<void> close();

  struct State;

 private:
  explicit ShutdownSignals(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace gpuz
