/*
 * Opens a non-blocking listening TCP socket and takes connections from it. Raw system calls create
 * both kinds of descriptor, so that close-on-exec is set in the same step and a process started at
 * that moment cannot inherit one.
 */
#include "net/tcp_accept.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::net {

using tcp = asio::ip::tcp;

Result<tcp::acceptor, std::error_code> open_listening_socket(const tcp::endpoint& ep, int backlog) {
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{std::error_code(errno, std::system_category())};
  tcp::acceptor acceptor(scheduler());
  boost::system::error_code ec;
  acceptor.assign(ep.protocol(), fd, ec);
  // Until assign succeeds the descriptor is still this function's to close; afterwards the
  // acceptor owns it and closes it on the later error return.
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
    // An empty queue falls through to the wait. Readiness is only a hint, so the loop calls
    // accept4 again and may wait again.
    if (err != EAGAIN && err != EWOULDBLOCK) co_return Err{std::error_code(err, std::system_category())};
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return Err{std::error_code(ec)};
  }
}

}  // namespace gpuz::net
