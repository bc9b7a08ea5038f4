// The client side of a real loopback connection, for the tests (and fuzz targets)
// that serve to one: what reaches a client is what the socket carried.
#pragma once

#include <cstdint>
#include <future>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::test {

// A socket connected to 127.0.0.1:port, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything `fd` carries until the other side closes it or an error ends it.
inline std::string read_to_end(int fd) {
  std::string got;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// A client on a thread of its own that connects to the port and reads to the end.
inline std::future<std::string> receive_from_loopback(std::uint16_t port) {
  return std::async(std::launch::async, [port] {
    const int fd = connect_loopback(port);
    if (fd < 0) return std::string();
    std::string got = read_to_end(fd);
    ::close(fd);
    return got;
  });
}

}  // namespace gpuz::test
