// Listening sockets and the connections they accept, both close-on-exec from the
// start: no engine or helper the worker starts may inherit either.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <system_error>

namespace gpuz::net {

// A non-blocking listening socket bound to `ep` with address reuse.
Result<asio::ip::tcp::acceptor, std::error_code> open_listening_socket(const asio::ip::tcp::endpoint& ep,
                                                                        int backlog);

// The next connection on `acceptor` (with TCP keepalive: a peer that vanished is
// found within two minutes), or the accept error (descriptor exhaustion and
// the like). A wait cancelled by closing the acceptor throws.
awaitable<Result<asio::ip::tcp::socket, std::error_code>> accept_cloexec(asio::ip::tcp::acceptor& acceptor);

}  // namespace gpuz::net
