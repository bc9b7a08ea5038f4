#include "entry/shutdown_signals.hpp"

#include "base/sync.hpp"

#include <atomic>
#include <csignal>
#include <mutex>

namespace gpuz {

namespace {

struct CaughtSignals {
  std::once_flag armed;
  std::atomic<bool> caught{false};
  std::atomic<bool> came{false};
  Notify notify;
  // Never destroyed, as the scheduler it runs on: the registration lasts as long
  // as the process.
  asio::signal_set* set = nullptr;
};

CaughtSignals& caught_signals() {
  static auto* s = new CaughtSignals();
  return *s;
}

}  // namespace

void catch_shutdown_signals() {
  auto& s = caught_signals();
  std::call_once(s.armed, [&s] {
    s.set = new asio::signal_set(scheduler());
    boost::system::error_code ec;
    s.set->add(SIGTERM, ec);
    s.set->add(SIGINT, ec);
    // One delivery is all the daemon acts on; later ones are still caught (and
    // ignored) while it stops.
    s.set->async_wait([&s](const boost::system::error_code& error, int) {
      if (error == asio::error::operation_aborted) return;
      s.came = true;
      s.notify.notify_all();
    });
    s.caught = true;
  });
}

bool shutdown_signals_caught() { return caught_signals().caught; }

awaitable<void> wait_caught_shutdown_signal() {
  auto& s = caught_signals();
  for (;;) {
    auto ticket = s.notify.ticket();
    if (s.came) co_return;
    co_await s.notify.wait(ticket);
  }
}

}  // namespace gpuz
