// The HTTP client's following of redirects, as a server that redirects its caller
// elsewhere meets it: two servers on loopback (two origins: the same host, two
// ports) answer each request with the next step of the input, and the client
// follows. What each server receives is what the client sent on a real connection.
//
// The input: byte 0 picks the method (GET, POST and PUT with a body, HEAD) and the
// case each credential header's name is sent in; byte 1 the redirects allowed (1 to
// 8); then steps of three bytes and a path: the status (200 ends; 301, 302, 303,
// 307, 308), the form of the Location (absolute, absolute-path, scheme-relative,
// absolute with the scheme in capitals) and which server it names, and the path's
// length; the path's bytes are mapped onto letters, digits and single slashes.
//
// Every request is held against the input's own reading of the steps: it reaches
// the server and path the Location named; Authorization, Cookie and
// Proxy-Authorization (in whatever case they were given) reach it only while every
// redirect so far stayed with scheme, host and port; every other header reaches
// it; a 303 (but of a HEAD), and a 301 or 302 of a POST, continue as GET without
// the body and the headers that describe it, and every other redirect keeps the
// method and the body. More redirects than allowed fail the request, with no
// further request sent.
#include "base/runtime.hpp"
#include "net/client/http_client.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace net = gpuz::net;
using gpuz::awaitable;

std::string lower(std::string_view s) { return gpuz::fuzz::ascii_lower(s); }

constexpr std::array<unsigned, 6> kStatus = {200, 301, 302, 303, 307, 308};
constexpr std::string_view kPathChars = "abcdefghijklmnopqrstuvwxyz0123456789-_~";

// A request as a server received it.
struct Received {
  int server = -1;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers)
      if (lower(n) == lower(name)) return v;
    return std::nullopt;
  }
  std::size_t count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == lower(name); }));
  }
};

// Reads one request (head, and a body by its Content-Length) from `fd`.
std::optional<Received> read_request(int fd) {
  std::string in;
  char buf[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    in.append(buf, static_cast<std::size_t>(n));
  }
  Received r;
  std::string_view head = std::string_view(in).substr(0, head_end);
  auto eol = head.find("\r\n");
  const auto line = head.substr(0, eol);
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return std::nullopt;
  r.method = std::string(line.substr(0, sp1));
  r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
  for (const auto& h : gpuz::fuzz::header_lines(head)) r.headers.push_back(h);
  std::size_t length = 0;
  if (auto l = r.header("content-length")) length = std::stoul(*l);
  r.body = in.substr(head_end + 4);
  while (r.body.size() < length) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

// Two servers on loopback; the i-th request either receives is answered with
// `answers[i]` (a 500 past them), and the connection is closed.
class Servers {
 public:
  Servers() {
    for (int i = 0; i < 2; ++i) fd_[i] = gpuz::fuzz::listen_on_loopback(8, port_[i]);
  }
  std::uint16_t port(int i) const { return port_[i]; }

  // Serves until `stop` turns readable.
  std::thread serve(std::vector<std::string> answers, std::vector<Received>& got, int stop) {
    return std::thread([this, answers = std::move(answers), &got, stop] {
      for (;;) {
        std::array<::pollfd, 3> fds{::pollfd{fd_[0], POLLIN, 0}, ::pollfd{fd_[1], POLLIN, 0}, ::pollfd{stop, POLLIN, 0}};
        // A limit only a hang reaches: the client is on the same machine.
        if (::poll(fds.data(), fds.size(), 60000) <= 0 || fds[2].revents != 0) return;
        for (int s = 0; s < 2; ++s) {
          if (fds[static_cast<std::size_t>(s)].revents == 0) continue;
          const int c = ::accept4(fd_[s], nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) continue;
          if (auto r = read_request(c)) {
            r->server = s;
            const std::string answer = got.size() < answers.size()
                                           ? answers[got.size()]
                                           : "HTTP/1.1 500 Too Many\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            got.push_back(std::move(*r));
            for (std::size_t sent = 0; sent < answer.size();) {
              const ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
              if (n <= 0) break;
              sent += static_cast<std::size_t>(n);
            }
          }
          ::shutdown(c, SHUT_WR);
          ::close(c);
        }
      }
    });
  }

 private:
  int fd_[2] = {-1, -1};
  std::uint16_t port_[2] = {0, 0};
};

// The input's reading: each request expected, and the answers that lead to them.
struct Expected {
  int server = 0;
  std::string method;
  std::string path;
  bool credentials = true;
  bool body = true;
};

struct Plan {
  std::string method;
  bool with_body = false;
  std::size_t max_redirects = 1;
  std::array<std::string, 3> credential_names;
  std::vector<Expected> requests;
  std::vector<std::string> answers;
  bool too_many = false;
};

Plan plan_of(std::string_view in, const Servers& servers) {
  Plan p;
  const unsigned char b0 = static_cast<unsigned char>(in[0]);
  static constexpr std::array<std::string_view, 4> methods = {"GET", "POST", "PUT", "HEAD"};
  p.method = std::string(methods[b0 % 4]);
  p.with_body = p.method == "POST" || p.method == "PUT";
  const std::array<std::string, 3> names = {"Authorization", "Cookie", "Proxy-Authorization"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Bits 2 to 7: as written, in lower case, in capitals.
    const unsigned form = (b0 >> (2 + 2 * i)) % 3;
    p.credential_names[i] = form == 0 ? names[i] : form == 1 ? lower(names[i]) : [&] {
      std::string s = names[i];
      for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      return s;
    }();
  }
  p.max_redirects = 1 + static_cast<unsigned char>(in[1]) % 8;
  in.remove_prefix(2);
  Expected now{0, p.method, "/start", true, p.with_body};
  p.requests.push_back(now);
  std::size_t redirects = 0;
  while (in.size() >= 3) {
    const unsigned status = kStatus[static_cast<unsigned char>(in[0]) % kStatus.size()];
    const unsigned form = static_cast<unsigned char>(in[1]) % 4;
    const int server = (static_cast<unsigned char>(in[1]) >> 2) % 2;
    const std::size_t len = std::min<std::size_t>(static_cast<unsigned char>(in[2]) % 32, in.size() - 3);
    std::string path = "/";
    for (const char c : in.substr(3, len)) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 200) {
        if (path.back() != '/') path += '/';
      } else {
        path += kPathChars[u % kPathChars.size()];
      }
    }
    in.remove_prefix(3 + len);
    if (status == 200) break;
    // Where the Location leads: a path alone stays with the server that answered.
    const int to = form == 1 ? now.server : server;
    const std::string authority = "127.0.0.1:" + std::to_string(servers.port(to));
    const std::string location = form == 0   ? "http://" + authority + path
                                 : form == 1 ? path
                                 : form == 2 ? "//" + authority + path
                                             : "HTTP://" + authority + path;
    p.answers.push_back("HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    if (++redirects > p.max_redirects) {
      p.too_many = true;
      return p;
    }
    Expected next = now;
    next.server = to;
    next.path = path;
    next.credentials = now.credentials && to == now.server;
    if ((status == 303 && now.method != "HEAD") || ((status == 301 || status == 302) && now.method == "POST")) {
      next.method = "GET";
      next.body = false;
    }
    p.requests.push_back(next);
    now = next;
  }
  p.answers.push_back("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\ndone");
  return p;
}

Servers& servers() {
  static Servers s;
  return s;
}

// What the client made of the request: the final answer, or its error.
struct Followed {
  bool answered = false;
  unsigned status = 0;
  std::string body;
  std::string error;
};

Followed follow(const Plan& plan) {
  static const net::HttpClient client([] {
    net::HttpClientOptions o;
    o.max_idle_per_host = 0;
    o.user_agent = "fuzz";
    o.connect_timeout = std::chrono::seconds(60);
    o.read_timeout = std::chrono::seconds(60);
    // Only the two servers of this target are ever reached.
    o.address_check = [](const boost::asio::ip::address& a) -> std::optional<std::string> {
      if (a != boost::asio::ip::make_address("127.0.0.1")) return std::string("not this target's server");
      return std::nullopt;
    };
    return o;
  }());
  Followed out;
  gpuz::block_on([&]() -> awaitable<void> {
    net::HttpRequest req;
    req.method = plan.method;
    req.url = "http://127.0.0.1:" + std::to_string(servers().port(0)) + "/start";
    req.max_redirects = plan.max_redirects;
    req.headers.push_back({plan.credential_names[0], "Bearer secret"});
    req.headers.push_back({plan.credential_names[1], "session=secret"});
    req.headers.push_back({plan.credential_names[2], "Basic c2VjcmV0"});
    req.headers.push_back({"X-Kept", "kept"});
    req.headers.push_back({"Range", "bytes=0-"});
    if (plan.with_body) {
      req.headers.push_back({"Content-Type", "text/plain"});
      req.body = "the body";
    }
    auto sent = co_await client.send(std::move(req));
    if (!sent) {
      out.error = sent.error().message;
      co_return;
    }
    out.answered = true;
    out.status = sent->status();
    auto all = co_await sent->read_all(1024);
    if (all) out.body = std::move(*all);
  }());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Plan plan = plan_of(gpuz::fuzz::as_text(data, size), servers());

  int stop[2];
  if (::pipe2(stop, O_CLOEXEC) != 0) std::abort();
  std::vector<Received> got;
  auto serving = servers().serve(plan.answers, got, stop[0]);

  const Followed f = follow(plan);
  const bool answered = f.answered;
  const std::string& error = f.error;
  const std::string& final_body = f.body;
  const unsigned final_status = f.status;
  (void)::write(stop[1], "x", 1);
  serving.join();
  ::close(stop[0]);
  ::close(stop[1]);

  if (got.size() != plan.requests.size()) {
    std::fprintf(stderr, "oracle failed: %zu requests reached the servers, %zu expected (%s)\n", got.size(),
                 plan.requests.size(), error.c_str());
    std::abort();
  }
  if (plan.too_many) {
    GPUZ_FUZZ_CHECK(!answered && error.find("too many redirects") != std::string::npos);
  } else {
    GPUZ_FUZZ_CHECK(answered && final_status == 200);
    GPUZ_FUZZ_CHECK(final_body == (plan.requests.back().method == "HEAD" ? "" : "done"));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Received& r = got[i];
    const Expected& e = plan.requests[i];
    GPUZ_FUZZ_CHECK(r.server == e.server);
    GPUZ_FUZZ_CHECK(r.method == e.method);
    GPUZ_FUZZ_CHECK(r.target == e.path);
    GPUZ_FUZZ_CHECK(r.header("host") == "127.0.0.1:" + std::to_string(servers().port(e.server)));
    for (const char* name : {"authorization", "cookie", "proxy-authorization"}) {
      if (e.credentials ? r.count(name) != 1 : r.count(name) != 0) {
        std::fprintf(stderr, "oracle failed: request %zu to server %d %s %s\n", i, e.server,
                     e.credentials ? "lacks" : "still carries", name);
        std::abort();
      }
    }
    if (e.credentials) {
      GPUZ_FUZZ_CHECK(r.header("authorization") == "Bearer secret");
      GPUZ_FUZZ_CHECK(r.header("cookie") == "session=secret");
      GPUZ_FUZZ_CHECK(r.header("proxy-authorization") == "Basic c2VjcmV0");
    }
    GPUZ_FUZZ_CHECK(r.header("x-kept") == "kept" && r.header("range") == "bytes=0-");
    if (e.body) {
      GPUZ_FUZZ_CHECK(r.body == "the body" && r.header("content-type") == "text/plain");
    } else {
      GPUZ_FUZZ_CHECK(r.body.empty() && !r.header("content-type") && !r.header("content-length"));
    }
  }
  return 0;
}
