// The data gateway's router, as another node or an inference client meets it: a
// method, a target ("{engine}" stands for the port of a stand-in engine on
// loopback, the only port with a route), header lines and a body, NUL separated.
// Relayed requests really reach the stand-in, which records what it was sent: the
// method, the target the client named after the engine's prefix, query and all,
// and the body. A plain request with the data token for the engine's port is relayed.
#include "gateway/registry_v2.hpp"
#include "gateway/router.hpp"
#include "traffic/drain.hpp"
#include "traffic/gate.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using gpuz::awaitable;
namespace gw = gpuz::gateway;
namespace net = gpuz::net;

std::string lower(std::string_view s) { return gpuz::fuzz::ascii_lower(s); }

// What the stand-in engine was sent.
struct EngineSaw {
  std::string method;
  std::string target;
  std::vector<std::string> header_names;  // lower case
  std::string body;                       // with its framing taken off
};

// More bytes of `fd` onto `buf`; false once the peer closed or the socket failed.
bool read_more(int fd, std::string& buf) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// The line that starts `buf` at `at` (without its CRLF), moving `at` past it.
std::optional<std::string> take_line(int fd, std::string& buf, std::size_t& at) {
  for (;;) {
    const auto end = buf.find("\r\n", at);
    if (end != std::string::npos) {
      std::string line = buf.substr(at, end - at);
      at = end + 2;
      return line;
    }
    if (!read_more(fd, buf)) return std::nullopt;
  }
}

std::optional<std::string> take_bytes(int fd, std::string& buf, std::size_t& at, std::size_t n) {
  while (buf.size() - at < n) {
    if (!read_more(fd, buf)) return std::nullopt;
  }
  std::string bytes = buf.substr(at, n);
  at += n;
  return bytes;
}

// One request as it came over the wire: its head, then its body by its length or
// in chunks. The engine's own reading, apart from the worker's HTTP code, so that
// the body the relay sent is the body the engine got.
std::optional<EngineSaw> read_engine_request(int fd, std::string& buf) {
  std::size_t at = 0;
  const auto request_line = take_line(fd, buf, at);
  if (!request_line) return std::nullopt;
  EngineSaw saw;
  const auto sp1 = request_line->find(' ');
  const auto sp2 = request_line->find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  saw.method = request_line->substr(0, sp1);
  saw.target = request_line->substr(sp1 + 1, sp2 - sp1 - 1);
  std::optional<std::size_t> length;
  bool chunked = false;
  for (;;) {
    const auto line = take_line(fd, buf, at);
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const auto colon = line->find(':');
    const std::string name = lower(line->substr(0, colon));
    std::string value = colon == std::string::npos ? std::string() : line->substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    saw.header_names.push_back(name);
    if (name == "content-length") length = std::stoull("0" + value);
    if (name == "transfer-encoding" && lower(value).find("chunked") != std::string::npos) chunked = true;
  }
  if (chunked) {
    for (;;) {
      const auto size_line = take_line(fd, buf, at);
      if (!size_line) return std::nullopt;
      const std::size_t size = std::stoull("0" + size_line->substr(0, size_line->find(';')), nullptr, 16);
      if (size == 0) break;
      const auto data = take_bytes(fd, buf, at, size + 2);
      if (!data) return std::nullopt;
      saw.body += data->substr(0, size);
    }
    for (;;) {  // the trailer section, up to its empty line
      const auto line = take_line(fd, buf, at);
      if (!line) return std::nullopt;
      if (line->empty()) break;
    }
  } else if (length) {
    auto data = take_bytes(fd, buf, at, *length);
    if (!data) return std::nullopt;
    saw.body = std::move(*data);
  }
  buf.erase(0, at);
  return saw;
}

// Answers every request with headers the gateway must not pass on, and remembers
// the last request, body and all. Plain sockets, a thread per connection.
struct StandInEngine {
  std::mutex m;
  std::optional<EngineSaw> seen;
  std::uint16_t port = 0;
  int listen_fd = -1;

  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nConnection: X-Engine-Private\r\nX-Engine-Private: 1\r\nKeep-Alive: timeout=5\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok";

  void serve(int fd) {
    std::string buf;
    for (int i = 0; i < 100000; ++i) {
      auto request = read_engine_request(fd, buf);
      if (!request) break;
      const bool head = request->method == "HEAD";
      {
        std::lock_guard lk(m);
        seen = std::move(request);
      }
      const std::string_view answer = head ? kAnswer.substr(0, kAnswer.size() - 2) : kAnswer;
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) break;
    }
    ::close(fd);
  }

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::thread([this, fd] { serve(fd); }).detach();
    }
  }

  StandInEngine() {
    listen_fd = gpuz::fuzz::listen_on_loopback(64, port);
    gpuz::start_scheduler();
    std::thread([this] { accept_loop(); }).detach();
  }

  std::optional<EngineSaw> take() {
    std::lock_guard lk(m);
    auto out = std::move(seen);
    seen.reset();
    return out;
  }
};

StandInEngine& engine() {
  static StandInEngine* e = new StandInEngine();  // lives as long as the process
  return *e;
}

std::shared_ptr<gw::GatewayContext> context() {
  static const std::shared_ptr<gw::GatewayContext> ctx = [] {
    auto options = gw::relay_client_options();
    options.connect_timeout = std::chrono::seconds(10);
    // Nothing but loopback, whatever a target names.
    options.address_check = [](const boost::asio::ip::address& a) -> std::optional<std::string> {
      if (a.is_loopback()) return std::nullopt;
      return std::string("not loopback");
    };
    auto c = std::make_shared<gw::GatewayContext>(gw::GatewayContext{
        "/nonexistent/manifest.json", std::make_shared<gw::TextCell>("data-secret"),
        std::make_shared<gw::OptionalTextCell>(std::optional<std::string>("scrape-secret")),
        std::make_shared<gw::TextCell>("node-gw"), net::HttpClient(options), {}});
    const std::uint16_t port = engine().port;
    c->engine_route = [port](std::uint16_t p) -> std::optional<gpuz::EngineRoute> {
      if (p != port) return std::nullopt;
      return gpuz::EngineRoute{"w1", "127.0.0.1"};
    };
    // The LAN registry switched off: its own target covers it.
    auto store = std::make_shared<gw::RegistryStore>();
    store->enabled = [] { return false; };
    c->registry_store = store;
    c->allowance = []() -> awaitable<std::optional<std::uint64_t>> { co_return std::nullopt; };
    return c;
  }();
  return ctx;
}

std::string with_engine_port(std::string_view target) {
  std::string out(target);
  const std::string port = std::to_string(engine().port);
  for (std::size_t at = out.find("{engine}"); at != std::string::npos; at = out.find("{engine}", at + port.size()))
    out.replace(at, 8, port);
  return out;
}

// The target the engine must get for a relayed request: what follows
// "/engine/{port}" in the target's path (its origin form, or the absolute form
// without scheme and authority), the query with it; nothing for a target that
// names no engine path.
std::optional<std::string> engine_target_of(std::string_view target) {
  std::string_view path = target;
  if (!target.starts_with('/')) {
    const auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    path = target.substr(scheme + 3);
    const auto end = path.find_first_of("/?");
    if (end == std::string_view::npos || path[end] != '/') return std::nullopt;
    path.remove_prefix(end);
  }
  const std::string prefix = "/engine/" + std::to_string(engine().port);
  if (!path.starts_with(prefix + "/")) return std::nullopt;
  return std::string(path.substr(prefix.size()));
}

bool is_token(std::string_view s) {
  const auto tchar = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  return !s.empty() && std::all_of(s.begin(), s.end(), tchar);
}

// Whether the relay must take this request to the engine: an ordinary method, an
// origin-form target for the engine's port of URL characters only (percent
// escapes whole), and beside one "authorization" with the data token nothing but
// headers of the request's content that no hop consumes, each named by a token.
bool must_relay(const net::ServerRequest& request) {
  static const std::set<std::string, std::less<>> kMethods = {"GET",    "HEAD",  "POST",   "PUT",
                                                              "DELETE", "PATCH", "OPTIONS"};
  if (!kMethods.contains(request.method)) return false;
  const std::string prefix = "/engine/" + std::to_string(engine().port) + "/";
  if (!request.target.starts_with(prefix)) return false;
  const std::string_view t = request.target;
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    const bool url_char = std::isalnum(static_cast<unsigned char>(c)) ||
                          std::string_view("-._~!$&'()*+,;=:@/?").find(c) != std::string_view::npos;
    if (url_char) continue;
    if (c == '%' && i + 2 < t.size() && hex(t[i + 1]) && hex(t[i + 2])) continue;
    return false;
  }
  int tokens = 0;
  for (const auto& [name, value] : request.headers) {
    const auto n = lower(name);
    if (!is_token(n)) return false;
    if (n == "authorization") {
      if (value != "Bearer data-secret") return false;
      ++tokens;
    } else if (!(n.starts_with("x-") || n == "accept" || n == "user-agent" || n == "content-type")) {
      return false;
    }
  }
  return tokens == 1;
}

// What the server's request parser hands on: a method of token characters and a
// target of visible ASCII.
bool parsable(std::string_view method, std::string_view target) {
  return is_token(method) && !target.empty() &&
         std::all_of(target.begin(), target.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

bool visible_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); });
}

// The headers that stay on the caller's hop, in lower case: the standard
// hop-by-hop ones, and every name its "Connection" fields list (any case of the
// field's name; a field with a byte past visible ASCII in its value is passed
// over whole), the list elements split at commas, without the blanks around them.
std::set<std::string, std::less<>> hop_by_hop_names(const net::HeaderList& headers) {
  std::set<std::string, std::less<>> names = {"connection", "keep-alive", "proxy-authenticate",
                                              "proxy-authorization", "proxy-connection", "te",
                                              "trailers", "transfer-encoding", "upgrade"};
  for (const auto& [name, value] : headers) {
    if (lower(name) != "connection") continue;
    if (!std::all_of(value.begin(), value.end(),
                     [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); }))
      continue;
    std::size_t at = 0;
    while (at <= value.size()) {
      const auto comma = std::min(value.find(',', at), value.size());
      std::string element = value.substr(at, comma - at);
      element.erase(0, element.find_first_not_of(" \t"));
      element.erase(element.find_last_not_of(" \t") + 1);
      if (!element.empty()) names.insert(lower(element));
      at = comma + 1;
    }
  }
  return names;
}

// The request's body as the server read it, counting the reads.
gw::RequestBodyReader body_reader(const std::string& body, int& reads) {
  return [&body, &reads](std::uint64_t cap,
                         net::BodyHoldCheck may_hold) -> awaitable<gpuz::Result<std::string, net::BodyReadError>> {
    ++reads;
    if (body.size() > cap) co_return gpuz::Err{net::BodyReadError{.too_large = true, .message = "request body too large"}};
    if (may_hold && !may_hold(body.size())) {
      co_return gpuz::Err{net::BodyReadError{.over_budget = true, .message = "request body over the budget"}};
    }
    co_return body;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = gpuz::fuzz::split_parts(gpuz::fuzz::as_text(data, size), 4);
  if (!parsable(parts[0], parts[1])) return 0;
  net::ServerRequest request;
  request.method = std::string(parts[0]);
  request.target = with_engine_port(parts[1]);
  request.headers = gpuz::fuzz::header_lines(parts[2]);
  // The router itself never sees a header the server's parser would refuse.
  std::erase_if(request.headers, [](const auto& h) {
    return h.first.empty() || !visible_value(h.first) || h.first.find_first_of(" \t:") != std::string::npos ||
           !visible_value(h.second);
  });
  const std::string body(parts[3]);

  const auto drain_before = gpuz::traffic::gateway_drain_state().streams();
  const auto inference_before = gpuz::traffic::inference_traffic_gate().active_streams();
  auto ctx = context();
  const bool relay_due = must_relay(request);
  const auto engine_target = engine_target_of(request.target);
  engine().take();
  int body_reads = 0;
  const gw::RequestBodyReader read_body = body_reader(body, body_reads);
  {
    auto answer = gpuz::block_on(gw::route_gateway_request(request, read_body, ctx, std::nullopt));
    const auto sent = engine().take();
    if (relay_due) GPUZ_FUZZ_CHECK(answer.stream != nullptr);
    if (answer.stream) {
      // Only a routed request with the data token, or a metrics scrape, is relayed.
      if (!sent) std::abort();
      // The engine gets the method and the path and query the client named.
      GPUZ_FUZZ_CHECK(engine_target && sent->target == *engine_target);
      GPUZ_FUZZ_CHECK(sent->method == request.method);
      // and the client's body, every byte of it.
      GPUZ_FUZZ_CHECK(sent->body == body);
      const auto hop = hop_by_hop_names(request.headers);
      for (const auto& name : sent->header_names) {
        // The caller's credentials and its hop-by-hop headers stay on its hop.
        if (name == "authorization" || hop.contains(name)) {
          std::fprintf(stderr, "oracle failed: the caller's header %s reached the engine\n", name.c_str());
          std::abort();
        }
      }
      // and its own headers of the end-to-end kind go on.
      for (const auto& [name, value] : request.headers) {
        const auto n = lower(name);
        if (n.starts_with("x-") && !hop.contains(n))
          GPUZ_FUZZ_CHECK(std::find(sent->header_names.begin(), sent->header_names.end(), n) !=
                          sent->header_names.end());
      }
      // The engine's own hop-by-hop headers and length stay on the engine's hop.
      for (const auto& [name, value] : answer.headers) {
        const auto n = lower(name);
        if (n == "x-engine-private" || n == "keep-alive" || n == "connection" || n == "content-length") {
          std::fprintf(stderr, "oracle failed: the engine's header %s reached the caller\n", n.c_str());
          std::abort();
        }
      }
      std::string relayed;
      for (int i = 0; i < 1000; ++i) {
        auto piece = gpuz::block_on(answer.stream->next_chunk());
        if (!piece) break;
        relayed += *piece;
      }
      if (relayed != (request.method == "HEAD" ? "" : "ok")) std::abort();
    } else {
      if (sent) std::abort();
      if (answer.status < 400) std::abort();
    }
    if (body_reads > 1) std::abort();
  }
  // Every answer, relayed or refused, gives back the streams it took.
  if (gpuz::traffic::gateway_drain_state().streams() != drain_before ||
      gpuz::traffic::inference_traffic_gate().active_streams() != inference_before)
    std::abort();
  return 0;
}
