// What an accepted server connection holds, shared by the plain server and the TLS
// server that takes a connection over for its handshake.
#pragma once

#include "net/http_serve.hpp"
#include "net/read_buffer.hpp"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace gpuz::net {

struct ServerConnection::Impl {
  explicit Impl(asio::ip::tcp::socket s) : stream(std::move(s)) {}
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer = parser_read_buffer();
};

}  // namespace gpuz::net
