// What a served connection reads while its client waits for an answer: the start
// of a next request, kept for the next head read up to a bound, and anything
// beyond it read and dropped, so that a client that pipelines more than the socket
// buffers and then closes is still seen to end (its FIN would otherwise wait for
// ever behind bytes no one reads). A connection that dropped bytes cannot carry
// another request: it closes after its current answer.
#pragma once

#include "base/runtime.hpp"
#include "base/unless_gone.hpp"
#include "net/server/hangup_watch.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include <algorithm>
#include <array>
#include <functional>

#include <poll.h>

namespace gpuz::net {

// How reading ahead ended.
enum class AheadEnd {
  stopped,        // the wait it served is over
  sending_ended,  // the client closed its sending side (it may still read)
  gone,           // the connection is reset or failed
};

// Reads from `stream` until the client's sending ends, the connection fails, or
// the read is cancelled: up to `keep` bytes into `kept`, the rest dropped
// (`dropped` then set).
template <class Stream>
awaitable<AheadEnd> read_ahead(Stream& stream, boost::beast::flat_buffer& kept, std::size_t keep, bool& dropped) {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = 0;
    if (kept.size() < keep) {
      const std::size_t room = std::min<std::size_t>(keep - kept.size(), sink.size());
      n = co_await stream.async_read_some(kept.prepare(room), asio::redirect_error(use_awaitable, ec));
      kept.commit(n);
    } else {
      n = co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
      if (n > 0) dropped = true;
    }
    if (ec == asio::error::operation_aborted) co_return AheadEnd::stopped;
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return AheadEnd::sending_ended;
    if (ec) co_return AheadEnd::gone;
  }
}

// Reads ahead as `read_ahead` does until the client goes (true) or the wait is
// ended (false). A client whose sending ended (noted in `sending_ended`) may still
// read: what is left then is a wait on `watch` for the connection's end, which the
// watch's probe brings about for a client that closed its socket.
template <class Stream>
awaitable<bool> read_ahead_until_gone(Stream& stream, boost::beast::flat_buffer& kept, std::size_t keep,
                                      bool& dropped, bool& sending_ended, HangupWatch& watch) {
  // Awaited apart from the switch: g++ 12 miscompiles a co_await in its condition.
  const AheadEnd ahead = co_await read_ahead(stream, kept, keep, dropped);
  switch (ahead) {
    case AheadEnd::stopped: co_return false;  // the race was decided elsewhere
    case AheadEnd::gone: co_return true;
    case AheadEnd::sending_ended: break;
  }
  sending_ended = true;
  co_return co_await watch.until_gone();
}

// A bare wait for the client of `socket` to send something or to end: `gone` at
// once for a reset, a closer look (a read) otherwise.
template <class Socket>
void watch_socket(Socket& socket, asio::cancellation_slot stop, std::function<void(WatchSaw)> done) {
  const int fd = socket.native_handle();
  // Set when the wait is ended here because the client had sent something or
  // gone already.
  auto ready_before = std::make_shared<bool>(false);
  socket.async_wait(Socket::wait_read, asio::bind_cancellation_slot(stop, [fd, ready_before, done = std::move(done)](
                                                                              boost::system::error_code ec) {
                      if (ec && !*ready_before) return done(WatchSaw::stopped);
                      if (peer_end(fd) == PeerEnd::gone) return done(WatchSaw::gone);
                      done(WatchSaw::look_closer);
                    }));
  // The loop sees readiness as an edge: one that came before the wait above was
  // queued (a reset while the socket moved to this loop, say) is not seen again.
  // A look now, with the wait queued, misses nothing.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) == 1 && p.revents != 0) {
    *ready_before = true;
    boost::system::error_code ignored;
    socket.cancel(ignored);
  }
}

}  // namespace gpuz::net
