// A wait for the peer of a connection to go (to reset the connection, or to close
// a socket that no longer reads) that reads nothing from it. What the peer sends
// meanwhile stays in the socket for whoever reads next, and a socket full of
// unread bytes is still seen to end: the wait is on the end alone, not on
// readability.
//
// A peer that closes its sending side (a FIN) has not gone: a half-closed client
// still reads what it asked for. A FIN is no more than a reason to look closer:
// the watch then sends its probe, something the peer's protocol takes in its stride
// (a TLS key update, a byte of the body already promised), which a closed socket
// answers with a reset. A peer that reads the probe and closes its socket later
// leaves nothing to see (its FIN went before), so the probe goes again, a few
// times and further apart, while a wait goes on. Where there is no probe, only a
// reset ends the wait.
#pragma once

#include "base/runtime.hpp"
#include "base/unless_gone.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace gpuz::net {

// How the peer of a socket stands, looked at now without waiting and without reading.
enum class PeerEnd {
  open,
  sending_ended,  // it closed its sending side; it may still read
  gone,           // the connection is reset or failed
};
PeerEnd peer_end(int socket);

// Sends something harmless that a closed peer answers with a reset; whether it went.
using PeerProbe = std::function<bool()>;

// When a peer whose sending ended is probed while a wait goes on: once its FIN is
// seen, again `first_gap` later, and after twice the gap before each time, up to
// `at_most` probes in all on one connection (by default at 0, 2, 6, 14, 30 and
// 62 s). A client that reads on drops each one (an OpenSSL client takes up to 32
// empty records, or key updates, in a row). Past the last, TCP keepalive is what
// is left.
struct ProbeRepeat {
  std::chrono::steady_clock::duration first_gap = std::chrono::seconds(2);
  int at_most = 6;
};

class HangupWatch {
 public:
  // Watches `socket` (which must outlive the watch); its waits complete on `ex`,
  // the executor of the task that waits.
  HangupWatch(const asio::any_io_executor& ex, int socket, ProbeRepeat repeat = {});
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // The watch kept in `slot`, made there on first use for `socket` with waits on `ex`.
  static HangupWatch& lazily(std::unique_ptr<HangupWatch>& slot, const asio::any_io_executor& ex, int socket,
                             ProbeRepeat repeat = {});

  // The probe sent once the peer's sending ended, and again as `ProbeRepeat` says
  // while a wait goes on (none: no probe).
  void set_probe(PeerProbe probe) { probe_ = std::move(probe); }

  // Calls `done` once: `gone` when the peer went (also when it had gone before
  // the wait began), `stopped` when `stop` ended the wait first. One wait at a time.
  void start(asio::cancellation_slot stop, std::function<void(WatchSaw)> done);
  // True once the peer went; false when the awaiting task's cancellation ended it.
  awaitable<bool> until_gone();
  // Whether the peer has gone, looked at now without waiting (a FIN seen sends the probe).
  bool gone_now();
  // Whether the peer closed its sending side.
  bool sending_ended() const { return sending_ended_; }

 private:
  void arm(asio::cancellation_slot stop, std::shared_ptr<std::function<void(WatchSaw)>> done);
  // The peer's sending ended: from now on only a reset ends a wait, and the probe
  // goes out (once it could be sent).
  void note_sending_ended();
  // Sends the probe if the peer's sending ended and one is due.
  void probe_when_due();
  // Wakes the running wait when the next probe is due (a probe that could not go
  // out is tried again a moment later); nothing once the last has gone.
  void arm_next_probe();
  // The running wait is over: a probe due later waits for the next one.
  void end_wait();
  int socket_;
  ProbeRepeat repeat_;
  // An epoll set that holds the socket for its end only (a close of the peer's
  // side, a reset, an error); the set is readable while that holds. Without one
  // (no descriptor left for it) the socket is looked at every `kLookEvery`.
  std::optional<asio::posix::stream_descriptor> set_;
  asio::steady_timer timer_;
  // Wakes a wait on the set for the next probe.
  asio::steady_timer next_probe_timer_;
  PeerProbe probe_;
  bool sending_ended_ = false;
  int probes_sent_ = 0;
  std::chrono::steady_clock::time_point next_probe_at_{};  // due at once until the first went
  // Counts the waits that ended: a wake for the next probe of one that is over
  // (already queued when it ended) does nothing.
  std::uint64_t waits_ended_ = 0;
  // False once the watch is gone, for a wake queued before that.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Runs `op` unless the peer watched by `watch` goes first: nothing then, with `op`
// ended.
template <class T>
awaitable<std::optional<T>> unless_hung_up(HangupWatch& watch, awaitable<T> op) {
  co_return co_await unless_gone(
      std::move(op),
      [&watch](asio::cancellation_slot stop, std::function<void(WatchSaw)> done) {
        watch.start(stop, std::move(done));
      },
      // Never asked: this watch only ever sees the peer go.
      []() -> awaitable<bool> { co_return true; });
}

}  // namespace gpuz::net
