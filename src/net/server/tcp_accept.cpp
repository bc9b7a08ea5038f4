#include "net/server/tcp_accept.hpp"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::net {

using tcp = asio::ip::tcp;

namespace {

// A peer that loses power or its link sends no FIN and no reset: without probes
// its connection, the permit it holds and whatever its answer holds would wait
// for traffic that never comes (the system's default waits two hours before the
// first probe). Probes after a minute of silence, every 10 s, six unanswered:
// a dead peer is found within two minutes, at the cost of one small packet a
// minute on an idle connection.
constexpr int kKeepAliveIdleSeconds = 60;
constexpr int kKeepAliveIntervalSeconds = 10;
constexpr int kKeepAliveProbes = 6;

// Failures are ignored: a socket without keepalive is still served.
void keep_alive(int fd) {
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds, sizeof kKeepAliveIntervalSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepAliveProbes, sizeof kKeepAliveProbes);
}

}  // namespace

Result<tcp::acceptor, std::error_code> open_listening_socket(const tcp::endpoint& ep, int backlog) {
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{std::error_code(errno, std::system_category())};
  tcp::acceptor acceptor(scheduler());
  boost::system::error_code ec;
  acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Err{std::error_code(ec)};
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(backlog, ec);
  if (ec) return Err{std::error_code(ec)};
  return acceptor;
}

awaitable<Result<tcp::socket, std::error_code>> accept_cloexec(tcp::acceptor& acceptor) {
  for (;;) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      keep_alive(fd);
      tcp::socket socket(scheduler());
      boost::system::error_code ec;
      socket.assign(acceptor.local_endpoint(ec).protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        co_return Err{std::error_code(ec)};
      }
      co_return socket;
    }
    int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Err{std::error_code(err, std::system_category())};
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Err{std::error_code(ec)};
  }
}

}  // namespace gpuz::net
