// The floor of an HTTP exchange on a socket: a blocking GET written by hand and its
// answer read whole (the body sized by Content-Length, or up to the close), with
// no parsing beyond the status and the body's length. A benchmark's own client is
// measured against it: what the client costs over the socket's round trip.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "../tests/support/loopback_client.hpp"

namespace gpuz::bench {

// A connected stream socket to a Unix socket path, or -1.
inline int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), std::min(path.size() + 1, sizeof a.sun_path));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connected TCP socket to 127.0.0.1:port without Nagle's delay, or -1.
inline int connect_loopback(std::uint16_t port) {
  const int fd = test::connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One GET on `fd`; the body's length, or -1 when the answer was not a whole 200.
// With `keep_alive` false the request asks the server to close, and the body runs
// to the close when the answer gives no length.
inline long raw_get(int fd, std::string_view host, std::string_view target, bool keep_alive) {
  std::string req = "GET ";
  req.append(target).append(" HTTP/1.1\r\nHost: ").append(host);
  req.append(keep_alive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
  for (std::size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    off += static_cast<std::size_t>(n);
  }
  std::string in;
  char buf[65536];
  std::size_t head_end = std::string::npos;
  long length = -1;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        if (in.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
        const std::string_view head(in.data(), head_end);
        for (std::string_view key : {"Content-Length: ", "content-length: "}) {
          auto at = head.find(key);
          if (at != std::string_view::npos) length = std::strtol(head.data() + at + key.size(), nullptr, 10);
        }
        head_end += 4;
      }
    }
    if (head_end != std::string::npos && length >= 0 && in.size() - head_end >= static_cast<std::size_t>(length)) {
      return length;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return -1;
    if (n == 0) {
      if (head_end == std::string::npos || length >= 0) return -1;
      return static_cast<long>(in.size() - head_end);
    }
    in.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace gpuz::bench
