/*
 * Decides whether a started container may be kept, by polling it until something settles the
 * question or the deadline passes. Each pass asks Docker first and sends an HTTP request only when
 * Docker's answer is not final and an address is known. That request is one bounded attempt over a
 * fresh socket, on the port derived from the manifest. A failed attempt does not end the watch;
 * its text is kept as the detail of the closing verdict. No state outlives a call.
 */
#include "workloads/hostapp/health_gate.hpp"

#include "base/io_error.hpp"
#include "base/text/utf8.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

namespace gpuz::workloads::appcontainer {

namespace {

// Owns one descriptor, so each early return of the probe closes it. Copying is deleted because two
// owners would close the same number twice.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Splits into whole seconds and the remainder in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval to_timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Connects with a limit: a non-blocking connect waited on with poll.
int connect_within(int fd, const sockaddr_in& addr, std::chrono::milliseconds limit) {
  // The flags are saved so that blocking mode can be put back after the connect; the later send
  // and recv rely on it, since their time limits apply to blocking calls.
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int n;
    do n = ::poll(&p, 1, static_cast<int>(limit.count()));
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno;
    if (n == 0) return ETIMEDOUT;
    // POLLOUT only says that the connect has ended, not that it worked. A refused connection also
    // wakes poll, and SO_ERROR holds the actual result.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return err;
  }
  ::fcntl(fd, F_SETFL, flags);
  return 0;
}

}  // namespace

// Parses into a wider unsigned first, so "70000" is read whole and then refused by the range check
// instead of wrapping. The end pointer must reach the end of the text, which refuses "8080 " and
// "80a". Zero is accepted.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// A key whose value does not parse is passed over like a missing one: GPUZ_PORT "abc" with PORT
// "9000" gives 9000.
std::uint16_t health_port(const Manifest& m) {
  const bool worker = m.mode == "worker";
  const std::vector<std::string> keys =
      worker ? std::vector<std::string>{"GPUZ_WORKER_HEALTH_PORT"} : std::vector<std::string>{"GPUZ_PORT", "PORT"};
  for (const auto& key : keys) {
    auto it = m.env.find(key);
    if (it == m.env.end()) continue;
    if (auto port = parse_port(it->second)) return *port;
  }
  return worker ? 8001 : 8080;
}

HealthVerdict probe_http_health(const std::string& host, std::uint16_t port, const HealthGateTiming& timing) {
  const std::string address = fmt::format("{}:{}", host, port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Only a numeric IPv4 address is accepted here; no host name is looked up.
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return {true, fmt::format("bad address {}: invalid socket address syntax", address)};
  }
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return {true, fmt::format("connect {}: {}", address, errno_text(errno))};
  if (int e = connect_within(sock.fd(), addr, timing.connect_timeout); e != 0) {
    return {true, fmt::format("connect {}: {}", address, errno_text(e))};
  }
  // The limits hold for each send or recv call, not for the exchange as a whole.
  const timeval tv = to_timeval(timing.io_timeout);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", "/health", host);
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE
    // could end the process. A short send advances the offset and the loop sends the rest.
    const ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {true, fmt::format("write: {}", errno_text(errno))};
    }
    sent += static_cast<std::size_t>(n);
  }
  char buf[256];
  ssize_t got;
  do got = ::recv(sock.fd(), buf, sizeof buf, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return {true, fmt::format("read: {}", errno_text(errno))};
  const std::string reply = utf8_lossy(std::string_view(buf, static_cast<std::size_t>(got)));
  // The views below point into reply, which therefore has to stay alive and unchanged until the
  // status is parsed.
  std::string_view first = reply;
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  // The second word of the status line.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < first.size() && words.size() < 2) {
    while (i < first.size() && std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    const std::size_t start = i;
    while (i < first.size() && !std::isspace(static_cast<unsigned char>(first[i]))) ++i;
    if (i > start) words.push_back(first.substr(start, i - start));
  }
  // The port parser serves for the status too, as both are plain decimals: "HTTP/1.0 200 OK" gives
  // the words "HTTP/1.0" and "200". A peer that closes without sending leaves no words and ends in
  // the parse failure below.
  std::optional<std::uint16_t> status = words.size() == 2 ? parse_port(words[1]) : std::nullopt;
  if (!status) return {true, "could not parse HTTP status line"};
  if (*status == 200) return {false, fmt::format("HTTP 200 on {}:{}/health", host, port)};
  return {true, fmt::format("HTTP {} on {}:{}/health", *status, host, port)};
}

// Docker's final states and its healthcheck outrank the HTTP probe. While a healthcheck is neither
// healthy nor unhealthy, an HTTP 200 is enough to pass.
HealthVerdict probe_worker_container_health(const DockerCli& cli, const Manifest& m, const std::string& name,
                                            const HealthGateTiming& timing) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint16_t port = health_port(m);
  std::string detail;
  bool last_running = false;
  bool saw_restarting = false;
  // A restart between two passes counts as seen restarting: the engine's restart
  // count grew. A pass may miss the moment a container is "restarting" (a short
  // back-off on a busy node), not the count its restarts leave.
  std::optional<std::uint64_t> first_restart_count;
  // Each pass is bounded (inspection, connect and I/O limits), and the deadline
  // ends the loop; the pass count bound only guards against a clock that stalls.
  for (std::uint64_t pass = 0;; ++pass) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (elapsed >= timing.deadline || pass > 100'000) {
      // At the deadline a container that was running on the last pass and was not seen restarting
      // is accepted, even though no probe succeeded. last_running is overwritten by each pass,
      // while saw_restarting stays set once raised.
      if (last_running && !saw_restarting) {
        return {false, fmt::format("running but health probe inconclusive ({}); accepted as up", detail)};
      }
      return {true, fmt::format("timed out after {}s ({})", timing.deadline.count(), detail)};
    }
    const ContainerInspection c = docker_cli_inspect(cli, name);
    last_running = c.running;
    if (c.status == "exited" || c.status == "dead") return {true, fmt::format("container exited (status: {})", c.status)};
    if (c.status == "restarting") saw_restarting = true;
    if (c.restart_count) {
      if (!first_restart_count) first_restart_count = c.restart_count;
      // Compared with the first count seen, not with zero: a container first seen at 2 is
      // unaffected until it reaches 3.
      if (*c.restart_count > *first_restart_count) saw_restarting = true;
    }
    if (c.health == "healthy") return {false, "docker healthcheck: healthy"};
    if (c.health == "unhealthy") return {true, "docker healthcheck reports unhealthy"};
    // Without an address, as when the container has no IP yet, the pass skips HTTP and leaves the
    // earlier detail in place.
    std::optional<std::string> host;
    if (m.networkMode == "host") {
      host = "127.0.0.1";
    } else if (c.ip_address && !c.ip_address->empty()) {
      host = c.ip_address;
    }
    if (host) {
      HealthVerdict v = probe_http_health(*host, port, timing);
      if (!v.failed) return v;
      detail = std::move(v.text);
    }
    std::this_thread::sleep_for(timing.pass_pause);
  }
}

}  // namespace gpuz::workloads::appcontainer
