// A wait for the peer of a connection to go (to close its side, or to reset the
// connection) that reads nothing from it. What the peer sends meanwhile stays in
// the socket for whoever reads next, and a socket full of unread bytes is still
// seen to end: the wait is on the end alone, not on readability.
#pragma once

#include "base/runtime.hpp"
#include "base/unless_gone.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace gpuz::net {

// Whether the peer of `socket` has closed its side or the connection is reset or
// failed, looked at now without waiting and without reading.
bool peer_hung_up(int socket);

class HangupWatch {
 public:
  // Watches `socket` (which must outlive the watch); its waits complete on `ex`,
  // the executor of the task that waits.
  HangupWatch(const asio::any_io_executor& ex, int socket);
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // The watch kept in `slot`, made there on first use for `socket` with waits on `ex`.
  static HangupWatch& lazily(std::unique_ptr<HangupWatch>& slot, const asio::any_io_executor& ex, int socket);

  // Calls `done` once: `gone` when the peer went (also when it had gone before
  // the wait began), `stopped` when `stop` ended the wait first. One wait at a time.
  void start(asio::cancellation_slot stop, std::function<void(WatchSaw)> done);
  // True once the peer went; false when the awaiting task's cancellation ended it.
  awaitable<bool> until_gone();
  // Whether the peer has gone, looked at now without waiting.
  bool gone_now();

 private:
  void arm(asio::cancellation_slot stop, std::shared_ptr<std::function<void(WatchSaw)>> done);
  int socket_;
  // An epoll set that holds the socket for its end only (a close of the peer's
  // side, a reset, an error); the set is readable while that holds. Without one
  // (no descriptor left for it) the socket is looked at every `kLookEvery`.
  std::optional<asio::posix::stream_descriptor> set_;
  asio::steady_timer timer_;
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
