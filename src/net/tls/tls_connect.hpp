// The one way the worker opens a TLS connection as a client: the name looked up
// within the deadline, TCP to each address in turn, the server name, and the TLS
// handshake, all before one deadline. The HTTPS client and the WebSocket client
// build on it; each words the failure its own way.
#pragma once

#include "base/result.hpp"
#include "base/sync.hpp"
#include "net/address_check.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace gpuz::net {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Where an attempt stopped, and why.
struct ConnectFailure {
  // Refused: the address check refused an address the name resolved to (its text
  // in `detail`); nothing was connected to.
  enum class Step { Resolve, Refused, Connect, ServerName, Handshake };
  Step step = Step::Resolve;
  // The error; boost::beast::error::timeout when the deadline passed first.
  boost::system::error_code ec;
  // ServerName: OpenSSL's text. Handshake: the verifier's own reason when it
  // refused the peer's chain.
  std::optional<std::string> detail;
  // Resolve: the name had no address.
  bool no_address = false;

  bool timed_out() const;
};

// The addresses of `host`, looked up by the system resolver, or the address itself
// when `host` is an address literal (never looked up). A lookup still running at
// the deadline is abandoned: the call returns a timeout at the deadline and the late
// answer is dropped when it comes.
awaitable<Result<std::vector<asio::ip::tcp::endpoint>, ConnectFailure>> resolve_until(const std::string& host,
                                                                                     std::uint16_t port,
                                                                                     Clock::time_point deadline);

// Resolves `host` and connects `stream` to each address in order (the last error
// when all fail), before `deadline`. The stream's timer is left at the deadline.
// With a check, every resolved address is looked at first and one refusal fails
// the connection before any connect.
awaitable<Result<void, ConnectFailure>> connect_tcp(boost::beast::tcp_stream& stream, const std::string& host,
                                                    std::uint16_t port, Clock::time_point deadline,
                                                    const AddressCheck& check = {});

// Resolves `host`, connects `stream` to each address in order (the last error when
// all fail), sends `server_name` when given and completes the client handshake,
// all before `deadline`. On success the stream's own timer is still set to the
// deadline; the caller sets what it needs next.
awaitable<Result<void, ConnectFailure>> connect_tls(TlsStream& stream, const std::string& host, std::uint16_t port,
                                                    const std::optional<std::string>& server_name,
                                                    Clock::time_point deadline);

}  // namespace gpuz::net
