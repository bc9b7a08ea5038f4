#include "entry/shutdown_signals.hpp"

#include "base/log.hpp"
#include "base/sync.hpp"

#include <csignal>
#include <iterator>
#include <mutex>
#include <utility>

#include <signal.h>
#include <unistd.h>

namespace gpuz {

namespace {

constexpr std::string_view kSignalsLog = "gpu_zorvane_worker";

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "SIGTERM";
  }
}

}  // namespace

struct ShutdownSignals::State : std::enable_shared_from_this<State> {
  enum class Mode { Kept, Stop, Default, End, Closed };

  explicit State(asio::any_io_executor ex) : set(std::move(ex)) {}

  std::mutex m;
  asio::signal_set set;         // under `m`
  Mode mode = Mode::Kept;       // under `m`
  int kept = 0;                 // the first signal caught before the daemon knew what it does; under `m`
  bool stop = false;            // a signal asked the stop; under `m`
  bool ended = false;           // a signal asked the quiet end; under `m`
  // The actions the set installed, kept while the signals have their default
  // action (`handed_back`); under `m`.
  struct sigaction taken[std::size(kStopSignals)] {};
  bool handed_back = false;
  bool waiting = false;         // a wait of `set` is pending; under `m`
  Notify changed;

  // Without a registration the signal keeps its default action; nothing better
  // can be done about it, and the rest still works.
  void add_stop_signals() {
    boost::system::error_code ec;
    for (int sig : kStopSignals) set.add(sig, ec);
  }

  // The default action back while the set stays registered: a signal caught
  // before this is still on its way to the set, and `delivered` raises it again
  // (a set cleared now would drop it); one that comes after takes its default
  // action at once.
  void hand_back() {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) (void)::sigaction(kStopSignals[i], &fallback, &taken[i]);
    handed_back = true;
  }

  // The set's own actions again, where `hand_back` took them.
  void take_again() {
    if (!std::exchange(handed_back, false)) return;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) (void)::sigaction(kStopSignals[i], &taken[i], nullptr);
  }

  void arm() {
    waiting = true;
    set.async_wait(
        [self = shared_from_this()](const boost::system::error_code& ec, int sig) { self->delivered(ec, sig); });
  }

  void delivered(const boost::system::error_code& ec, int sig) {
    std::lock_guard lk(m);
    waiting = false;
    if (ec || mode == Mode::Closed) {
      changed.notify_all();
      return;
    }
    switch (mode) {
      case Mode::Kept:
        if (kept == 0) kept = sig;
        break;
      case Mode::Stop:
        if (!stop) {
          stop = true;
          changed.notify_all();
        } else {
          // The stop already under way ends the engines and names the runs it
          // could not report; cutting it short would leave both undone.
          log::warn(kSignalsLog, "stop signal received again; the worker is still stopping",
                    {{"signal", signal_name(sig)}});
        }
        break;
      case Mode::Default:
        // Caught just before the default action came back: it does now what it
        // would have done then.
        ::kill(::getpid(), sig);
        break;
      case Mode::End:
        if (!ended) {
          ended = true;
          changed.notify_all();
        }
        break;
      case Mode::Closed:
        break;
    }
    arm();
  }
};

std::shared_ptr<ShutdownSignals> ShutdownSignals::catch_now(asio::any_io_executor ex) {
  auto s = std::make_shared<State>(std::move(ex));
  {
    std::lock_guard lk(s->m);
    s->add_stop_signals();
    s->arm();
  }
  return std::shared_ptr<ShutdownSignals>(new ShutdownSignals(std::move(s)));
}

ShutdownSignals::~ShutdownSignals() {
  // Normally closed by now; otherwise the pending wait ends with the cancel and
  // lets go of the state.
  std::lock_guard lk(s_->m);
  if (s_->mode == State::Mode::Closed) return;
  s_->mode = State::Mode::Closed;
  boost::system::error_code ec;
  s_->set.cancel(ec);
  s_->set.clear(ec);
}

void ShutdownSignals::stop_on_signal() {
  std::lock_guard lk(s_->m);
  if (s_->mode == State::Mode::Closed) return;
  s_->take_again();
  s_->mode = State::Mode::Stop;
  if (s_->kept != 0 && !s_->stop) {
    s_->stop = true;
    s_->changed.notify_all();
  }
  if (!s_->waiting) s_->arm();
}

void ShutdownSignals::leave_to_default_action() {
  int kept = 0;
  {
    std::lock_guard lk(s_->m);
    if (s_->mode == State::Mode::Closed || s_->mode == State::Mode::Default) return;
    s_->mode = State::Mode::Default;
    s_->hand_back();
    kept = std::exchange(s_->kept, 0);
    if (!s_->waiting) s_->arm();
  }
  // The signal that came meanwhile does now what it would have done then.
  if (kept != 0) ::kill(::getpid(), kept);
}

awaitable<void> ShutdownSignals::stop_requested() {
  for (;;) {
    const auto ticket = s_->changed.ticket();
    bool stop = false;
    {
      std::lock_guard lk(s_->m);
      stop = s_->stop;
    }
    if (stop) co_return;
    co_await s_->changed.wait(ticket);
  }
}

void ShutdownSignals::end_on_signal() {
  std::lock_guard lk(s_->m);
  if (s_->mode == State::Mode::Closed) return;
  s_->take_again();
  s_->mode = State::Mode::End;
  if (std::exchange(s_->kept, 0) != 0 && !s_->ended) {
    s_->ended = true;
    s_->changed.notify_all();
  }
  if (!s_->waiting) s_->arm();
}

awaitable<void> ShutdownSignals::end_requested() {
  for (;;) {
    const auto ticket = s_->changed.ticket();
    bool ended = false;
    {
      std::lock_guard lk(s_->m);
      ended = s_->ended;
    }
    if (ended) co_return;
    co_await s_->changed.wait(ticket);
  }
}

awaitable<void> ShutdownSignals::close() {
  {
    std::lock_guard lk(s_->m);
    s_->mode = State::Mode::Closed;
    boost::system::error_code ec;
    s_->set.cancel(ec);
  }
  // The cancelled wait runs its handler on the scheduler: waited for here, while
  // the scheduler still runs, so that nothing of the set is left pending at exit.
  for (;;) {
    const auto ticket = s_->changed.ticket();
    bool pending = false;
    {
      std::lock_guard lk(s_->m);
      pending = s_->waiting;
    }
    if (!pending) break;
    co_await s_->changed.wait(ticket);
  }
  std::lock_guard lk(s_->m);
  boost::system::error_code ec;
  s_->set.clear(ec);
  // The exit status is settled: a signal from here on changes nothing of it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : kStopSignals) (void)::sigaction(sig, &ignore, nullptr);
}

}  // namespace gpuz
