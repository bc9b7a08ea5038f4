#include "net/tls/tls_connect.hpp"

#include "net/tls/tls_context.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace gpuz::net {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

ConnectFailure failure(ConnectFailure::Step step, error_code ec) {
  ConnectFailure f;
  f.step = step;
  f.ec = ec;
  return f;
}

struct Lookup {
  error_code ec;
  std::vector<tcp::endpoint> endpoints;
};

// One address. A handshake on the loopback or a LAN has mostly finished by the time
// connect(2) returns, so the socket is asked at once: a connection that is already
// up costs no change of the reactor's interest, no wake-up and no timer. Only a
// handshake still under way waits for the socket to become writable, until the
// deadline.
awaitable<error_code> connect_endpoint(tcp::socket& sock, const tcp::endpoint& ep, Clock::time_point deadline) {
  error_code ec;
  if (sock.is_open()) sock.close(ec);
  sock.open(ep.protocol(), ec);
  if (ec) co_return ec;
  // The reactor's own non-blocking mode: blocking calls on the socket keep working.
  sock.native_non_blocking(true, ec);
  if (ec) co_return ec;
  const int fd = sock.native_handle();
  // A connect interrupted by a signal goes on in the background, as one in progress.
  const int rc = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size()));
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) co_return error_code(errno, asio::error::get_system_category());
  if (rc != 0) {
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, 0) != 1) {
      if (Clock::now() >= deadline) co_return beast::error::timeout;
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
      auto first = co_await (sock.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable)) ||
                             limit.async_wait(asio::as_tuple(use_awaitable)));
      if (first.index() == 1) co_return beast::error::timeout;
      if (auto [waited] = std::get<0>(first); waited) co_return waited;
    }
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  co_return err == 0 ? error_code() : error_code(err, asio::error::get_system_category());
}

}  // namespace

bool ConnectFailure::timed_out() const { return ec == beast::error::timeout; }

awaitable<Result<std::vector<tcp::endpoint>, ConnectFailure>> resolve_until(const std::string& host,
                                                                           std::uint16_t port,
                                                                           Clock::time_point deadline) {
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};

  // The system resolver cannot be interrupted: its answer goes to a reply slot
  // that nobody reads once the deadline passed. The resolver lives in the handler
  // until the answer comes.
  auto resolver = std::make_shared<tcp::resolver>(co_await asio::this_coro::executor);
  auto [tx, rx] = ReplySlot<Lookup>::make();
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, tx = std::move(tx)](const error_code& e, tcp::resolver::results_type r) mutable {
                            Lookup l;
                            l.ec = e;
                            for (const auto& entry : r) l.endpoints.push_back(entry.endpoint());
                            tx.send(std::move(l));
                          });
  auto answer = co_await rx.receive_until(deadline);
  if (!answer) {
    resolver->cancel();
    co_return Err{failure(ConnectFailure::Step::Resolve, beast::error::timeout)};
  }
  if (answer->ec) co_return Err{failure(ConnectFailure::Step::Resolve, answer->ec)};
  if (answer->endpoints.empty()) {
    auto f = failure(ConnectFailure::Step::Resolve, error_code());
    f.no_address = true;
    co_return Err{std::move(f)};
  }
  co_return std::move(answer->endpoints);
}

awaitable<Result<void, ConnectFailure>> connect_tcp(beast::tcp_stream& stream, const std::string& host,
                                                    std::uint16_t port, Clock::time_point deadline,
                                                    const AddressCheck& check) {
  auto endpoints = co_await resolve_until(host, port, deadline);
  if (!endpoints) co_return Err{std::move(endpoints).error()};
  if (check) {
    for (const auto& ep : *endpoints) {
      if (auto refused = check(ep.address())) {
        auto f = failure(ConnectFailure::Step::Refused, error_code());
        f.detail = std::move(refused);
        co_return Err{std::move(f)};
      }
    }
  }
  // Each address in turn until one takes the connection; the last error otherwise.
  error_code ec;
  for (const auto& ep : *endpoints) {
    ec = co_await connect_endpoint(stream.socket(), ep, deadline);
    if (!ec) break;
    error_code ignored;
    stream.socket().close(ignored);
    if (ec == beast::error::timeout || ec == asio::error::operation_aborted) break;
  }
  if (ec) co_return Err{failure(ConnectFailure::Step::Connect, ec)};
  stream.expires_at(deadline);
  co_return Result<void, ConnectFailure>{};
}

awaitable<Result<void, ConnectFailure>> connect_tls(TlsStream& stream, const std::string& host, std::uint16_t port,
                                                    const std::optional<std::string>& server_name,
                                                    Clock::time_point deadline) {
  auto connected = co_await connect_tcp(beast::get_lowest_layer(stream), host, port, deadline);
  if (!connected) co_return connected;
  error_code ec;

  SSL* ssl = stream.native_handle();
  if (server_name && !SSL_set_tlsext_host_name(ssl, server_name->c_str())) {
    auto f = failure(ConnectFailure::Step::ServerName, error_code());
    f.detail = take_openssl_errors();
    co_return Err{std::move(f)};
  }
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    auto f = failure(ConnectFailure::Step::Handshake, ec);
    f.detail = recorded_verify_failure(ssl);
    co_return Err{std::move(f)};
  }
  co_return Result<void, ConnectFailure>{};
}

}  // namespace gpuz::net
