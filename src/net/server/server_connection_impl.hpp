// What an accepted server connection holds, shared by the plain server and the TLS
// server that takes a connection over for its handshake.
#pragma once

#include "net/server/hangup_watch.hpp"
#include "net/server/http_serve.hpp"
#include "net/read_buffer.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace gpuz::net {

// The accepted socket moved onto the loop `ex` runs, so that its reads and writes
// are seen ready, and their steps run, where the task that serves it runs rather
// than on whichever loop accepted it. A socket that cannot be moved comes back
// closed: every read or write on it then fails as on a connection that went.
boost::beast::tcp_stream on_own_loop(boost::beast::tcp_stream accepted, const asio::any_io_executor& ex);

// The longest request head the plain server reads.
inline constexpr std::uint32_t kPlainRequestHeadLimit = 16 * 1024;

struct ServerConnection::Impl {
  explicit Impl(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  explicit Impl(boost::beast::tcp_stream s) : stream(std::move(s)) {}
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer = bounded_parser_buffer(kPlainRequestHeadLimit);
  std::unique_ptr<HangupWatch> hangup;
  bool sending_ended = false;
  bool dropped_ahead = false;
};

}  // namespace gpuz::net
