/*
 * Serves canned replies from one background thread, one connection at a time. The constructor has
 * the socket listening before the thread starts, so clients can connect as soon as it returns. The
 * destructor writes to stop_pipe_ to wake the thread, and requests_ is shared under m_.
 */
#include "support/standins/canned_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace gpuz::test {

CannedHttpServer::CannedHttpServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  // The address was bound with port 0, so the kernel chose a free port, which is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  thread_ = std::thread([this] { run(); });
}

CannedHttpServer::~CannedHttpServer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // Joined before the descriptors are closed, as run() still polls them; a connection in progress
  // is finished first.
  thread_.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::vector<std::string> CannedHttpServer::requests() const {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

void CannedHttpServer::run() {
  for (std::size_t n = 0; n < 10000; ++n) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Ends the thread on the stop byte, on a poll error or after 30 seconds without a connection.
    if (::poll(fds, 2, 30000) <= 0 || (fds[1].revents & POLLIN)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buf[1024];
    // Reads the head (bounded by a short wait), then answers.
    for (int i = 0; i < 100 && request.find("\r\n\r\n") == std::string::npos; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got <= 0) break;
      request.append(buf, static_cast<std::size_t>(got));
    }
    {
      std::lock_guard<std::mutex> g(m_);
      // Stored before the reply is sent, so a client that has its reply finds its request in
      // requests().
      requests_.push_back(request);
    }
    // With two replies, connections 0, 1 and 2 get the first, second and second.
    const std::string& reply = replies_.empty() ? std::string() : replies_[std::min(n, replies_.size() - 1)];
    // MSG_NOSIGNAL turns a client that hung up into a send error instead of a SIGPIPE that would
    // end the test program.
    if (!reply.empty()) (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

}  // namespace gpuz::test
