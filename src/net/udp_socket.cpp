/*
 * Opens a UDP socket with a direct system call, hands the descriptor to Asio and binds it,
 * reporting failures as errno values. The local address lookup is built on the same opener with
 * port 0, for which the kernel picks a free port.
 */
#include "net/udp_socket.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::net {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code to_system_error(const boost::system::error_code& ec) {
  // Asio's system errors carry the errno value; keep it with the system category so
  // `message()` is the operating system's text.
  return {ec.value(), std::system_category()};
}

}  // namespace

Result<udp::socket, std::error_code> open_bound_udp(const asio::any_io_executor& ex, const udp::endpoint& bind,
                                                    bool allow_broadcast) {
  const udp protocol = bind.protocol();
  int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Err{last_error()};
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.assign(protocol, fd, ec);
  // Until assign succeeds the descriptor belongs to this function alone; after it, the returns
  // below leave closing to sock.
  if (ec) {
    ::close(fd);
    return Err{to_system_error(ec)};
  }
  if (allow_broadcast) {
    sock.set_option(asio::socket_base::broadcast(true), ec);
    if (ec) return Err{to_system_error(ec)};
  }
  sock.bind(bind, ec);
  if (ec) return Err{to_system_error(ec)};
  return sock;
}

Result<asio::ip::address, std::error_code> local_address_towards(const asio::any_io_executor& ex,
                                                                 const udp::endpoint& peer) {
  auto sock = open_bound_udp(ex, udp::endpoint(peer.protocol(), 0));
  if (!sock) return Err{sock.error()};
  boost::system::error_code ec;
  sock->connect(peer, ec);
  if (ec) return Err{to_system_error(ec)};
  // Connecting made the kernel choose a source address, which replaces the unspecified one of the
  // bind.
  auto local = sock->local_endpoint(ec);
  if (ec) return Err{to_system_error(ec)};
  return local.address();
}

}  // namespace gpuz::net
