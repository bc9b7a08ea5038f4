// Stands in for systemd's notification socket:
//   notify_listener ADDRESS MODE [HOLD_SECONDS]
// ADDRESS is a filesystem path or "@name" (an abstract socket). Every datagram
// becomes one JSON line on standard output: {"pid": sender, "data": text,
// "fds": descriptors attached}. A descriptor that comes along (a barrier's pipe) is
// answered as MODE says: "close" closes it at once (the acknowledgement), "hold"
// keeps it HOLD_SECONDS (default 6) before closing, "hold-first" holds only the
// first descriptor so and closes every later one at once, "until:PATH" holds the
// first descriptor until PATH exists (HOLD_SECONDS at most) and closes every later
// one at once, "byte" writes one byte into it first. "listening" goes to standard
// error once the socket is bound.
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using SteadyClock = std::chrono::steady_clock;

int fail(const char* what) {
  std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: notify_listener ADDRESS close|hold|hold-first|until:PATH|byte [HOLD_SECONDS]\n");
    return 2;
  }
  const std::string address = argv[1];
  const std::string mode = argv[2];
  const int hold_seconds = argc > 3 ? std::atoi(argv[3]) : 6;

  int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return fail("socket");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  socklen_t len;
  if (address.front() == '@') {
    std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  } else {
    ::unlink(address.c_str());
    std::memcpy(addr.sun_path, address.data(), address.size());
    len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + 1);
  }
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind");
  int on = 1;
  if (::setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return fail("SO_PASSCRED");
  std::fprintf(stderr, "listening\n");
  std::fflush(stderr);

  const std::string until = mode.rfind("until:", 0) == 0 ? mode.substr(6) : std::string();
  std::vector<std::pair<int, SteadyClock::time_point>> held;
  bool first_barrier = true;
  for (;;) {
    int timeout = -1;
    auto now = SteadyClock::now();
    struct stat st {};
    const bool released = !until.empty() && ::stat(until.c_str(), &st) == 0;
    for (auto it = held.begin(); it != held.end();) {
      if (it->second <= now || released) {
        ::close(it->first);
        it = held.erase(it);
      } else {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second - now).count() + 1;
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        ++it;
      }
    }
    // The release file is looked for every 10 ms while a descriptor waits for it.
    if (!until.empty() && !held.empty() && (timeout < 0 || timeout > 10)) timeout = 10;
    pollfd p{sock, POLLIN, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return fail("poll");
    if (r <= 0) continue;

    char data[4096];
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("recvmsg");
    }
    long pid = -1;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET) continue;
      if (c->cmsg_type == SCM_CREDENTIALS) {
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        pid = cred.pid;
      } else if (c->cmsg_type == SCM_RIGHTS) {
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          fds.push_back(fd);
        }
      }
    }
    nlohmann::json line{{"pid", pid}, {"data", std::string(data, static_cast<std::size_t>(n))}, {"fds", fds.size()}};
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
    for (int fd : fds) {
      const bool hold = mode == "hold" || ((mode == "hold-first" || !until.empty()) && first_barrier);
      first_barrier = false;
      if (hold) {
        held.emplace_back(fd, SteadyClock::now() + std::chrono::seconds(hold_seconds));
        continue;
      }
      if (mode == "byte") (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  }
}
