// The listeners' reading of raw requests, as any client that can reach the port
// meets it, with no credential: the input is every byte a client sends on one
// real loopback connection before it ends its sending, and the server reads one
// request after another from it until one does not come.
//
// What it reads is held against the bytes themselves, read here by the rules of
// HTTP/1.1 apart from the server's parser: a request whose head and framing are
// plainly well formed is read with its method, target, version, headers (in
// order, values without the blanks around them) and keep-alive as sent, and the
// next request starts right after its body. The refusals the listeners rely on
// are required: a version other than 1.0 and 1.1, a length that is no number or
// is given twice with two values, a body past the limit, and a Transfer-Encoding
// whose body's end cannot be known or whose coding no listener decodes. Where
// the bytes are of a shape those rules leave open (obsolete line folding, bytes
// past ASCII, a head near the limit), what follows is not judged.
#include "base/io_shards.hpp"
#include "base/runtime.hpp"
#include "net/server/http_serve.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"
#include "../../tests/support/loopback_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <sys/socket.h>

namespace {

namespace net = gpuz::net;
using gpuz::awaitable;

constexpr std::size_t kHeadLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;

std::string lower(std::string_view s) { return gpuz::fuzz::ascii_lower(s); }
bool tchar(char c) { return gpuz::fuzz::http_tchar(c); }
bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }
bool visible(char c) { return c > 0x20 && c < 0x7f; }
bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The comma-separated elements of every field `name`, trimmed, empty ones dropped.
std::vector<std::string> elements(const net::HeaderList& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers) {
    if (lower(n) != name) continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      const auto e = trim(rest.substr(0, comma));
      if (!e.empty()) out.emplace_back(e);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// What the server must make of the next request: the request, a refusal, the
// end of the connection, or nothing judged.
struct Unjudged {};
// A refusal where the parser itself may refuse first (a second Transfer-Encoding
// field after "chunked", or one beside a length): refused either way, never read.
struct RefusedAs {
  net::RequestEnd kind;
};
using Outcome = std::variant<net::ServerRequest, net::RequestEnd, Unjudged, RefusedAs>;

// A strict chunked body at the front of `rest`: its length on the wire, nothing
// when it is not plainly well formed (then it is not judged), or the end of the
// bytes before its end (`ended`).
std::optional<std::size_t> chunked_length(std::string_view rest, bool& ended) {
  std::size_t at = 0, total = 0;
  for (;;) {
    const auto eol = rest.find("\r\n", at);
    if (eol == std::string_view::npos) {
      ended = rest.size() - at < 32;  // a short tail: the body is cut
      return std::nullopt;
    }
    const auto size_text = rest.substr(at, eol - at);
    if (size_text.empty() || size_text.size() > 8) return std::nullopt;
    std::size_t size = 0;
    for (const char c : size_text) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      size = size * 16 + static_cast<std::size_t>(d);
    }
    at = eol + 2;
    if (size == 0) {
      // No trailer: the blank line ends the body.
      if (rest.size() - at < 2) {
        ended = true;
        return std::nullopt;
      }
      if (rest.substr(at, 2) != "\r\n") return std::nullopt;
      return at + 2;
    }
    total += size;
    if (total > kBodyLimit / 2) return std::nullopt;  // near the limit: left open
    if (rest.size() - at < size + 2) {
      ended = true;
      return std::nullopt;
    }
    if (rest.substr(at + size, 2) != "\r\n") return std::nullopt;
    at += size + 2;
  }
}

// The next request of `rest` and how many bytes it takes.
std::pair<Outcome, std::size_t> next_request(std::string_view rest) {
  if (rest.empty()) return {net::RequestEnd::Closed, 0};
  const auto head_end = rest.find("\r\n\r\n");
  // A head past the limit is refused, as too large or, where the parser meets a
  // malformed line on the way, as malformed.
  if (head_end == std::string_view::npos) {
    if (rest.size() > kHeadLimit + 1024) return {RefusedAs{net::RequestEnd::HeadTooLarge}, 0};
    return {Unjudged{}, 0};
  }
  const std::size_t head_size = head_end + 4;
  if (head_size > kHeadLimit - 1024) {
    if (head_size > kHeadLimit + 1024) return {RefusedAs{net::RequestEnd::HeadTooLarge}, 0};
    return {Unjudged{}, 0};
  }
  // The request line: method SP target SP HTTP/d.d
  const std::string_view head = rest.substr(0, head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return {Unjudged{}, 0};
  const auto method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1), version = line.substr(sp2 + 1);
  if (!token(method) || target.empty() || !std::all_of(target.begin(), target.end(), visible)) return {Unjudged{}, 0};
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return {Unjudged{}, 0};
  net::ServerRequest req;
  req.method = std::string(method);
  req.target = std::string(target);
  // The headers: a token, a colon, a value of visible ASCII and blanks.
  std::string_view fields = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!fields.empty()) {
    const auto eol = fields.find("\r\n");
    const auto field = fields.substr(0, eol);
    fields = eol == std::string_view::npos ? std::string_view{} : fields.substr(eol + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !token(field.substr(0, colon))) return {Unjudged{}, 0};
    const auto value = field.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return blank(c) || (c >= 0x20 && c < 0x7f); }))
      return {Unjudged{}, 0};
    req.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(value)));
  }
  if (version != "HTTP/1.0" && version != "HTTP/1.1") return {net::RequestEnd::Malformed, 0};
  req.version = version == "HTTP/1.0" ? 10 : 11;

  // The framing.
  const bool has_coding = std::any_of(req.headers.begin(), req.headers.end(),
                                      [](const auto& h) { return lower(h.first) == "transfer-encoding"; });
  std::vector<std::string> lengths;
  for (const auto& [n, v] : req.headers)
    if (lower(n) == "content-length") lengths.push_back(v);
  const std::string_view after = rest.substr(head_size);
  std::size_t body = 0;
  if (has_coding) {
    const auto codings = elements(req.headers, "transfer-encoding");
    // The parser refuses a field after one that ends in "chunked", and a length
    // beside "chunked": the request is refused whichever sees it first.
    bool chunked_before = false, field_after_chunked = false;
    for (const auto& [n, v] : req.headers) {
      if (lower(n) != "transfer-encoding") continue;
      field_after_chunked = field_after_chunked || chunked_before;
      const auto mine = elements({{n, v}}, "transfer-encoding");
      chunked_before = !mine.empty() && lower(mine.back()) == "chunked";
    }
    const bool any_chunked = std::any_of(codings.begin(), codings.end(), [](const auto& c) { return lower(c) == "chunked"; });
    if (field_after_chunked || (!lengths.empty() && any_chunked)) {
      if (req.version == 10 || codings.empty() || lower(codings.back()) != "chunked" ||
          std::count_if(codings.begin(), codings.end(), [](const auto& c) { return lower(c) == "chunked"; }) > 1)
        return {RefusedAs{net::RequestEnd::UnframedBody}, 0};
      if (codings.size() > 1) return {RefusedAs{net::RequestEnd::UnsupportedCoding}, 0};
      return {RefusedAs{net::RequestEnd::Malformed}, 0};
    }
    if (req.version == 10 || codings.empty() || lower(codings.back()) != "chunked")
      return {net::RequestEnd::UnframedBody, 0};
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
      if (lower(codings[i]) == "chunked") return {net::RequestEnd::UnframedBody, 0};
    if (codings.size() > 1) return {net::RequestEnd::UnsupportedCoding, 0};
    if (!lengths.empty()) return {Unjudged{}, 0};
    bool ended = false;
    const auto n = chunked_length(after, ended);
    if (!n) return {ended ? Outcome{net::RequestEnd::Closed} : Outcome{Unjudged{}}, 0};
    body = *n;
  } else if (!lengths.empty()) {
    for (const auto& l : lengths) {
      if (l.empty() || l.size() > 18 || !std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {l.find(',') == std::string::npos ? Outcome{net::RequestEnd::Malformed} : Outcome{Unjudged{}}, 0};
    }
    if (std::any_of(lengths.begin(), lengths.end(), [&](const auto& l) { return std::stoull(l) != std::stoull(lengths[0]); }))
      return {net::RequestEnd::Malformed, 0};
    if (lengths.size() > 1) return {Unjudged{}, 0};
    body = std::stoull(lengths[0]);
    if (body > kBodyLimit) return {net::RequestEnd::BodyTooLarge, 0};
    if (after.size() < body) return {net::RequestEnd::Closed, 0};
  }
  // Keep-alive: an HTTP/1.1 connection stays unless "close" is listed, an
  // HTTP/1.0 one only when "keep-alive" is.
  const auto conn = elements(req.headers, "connection");
  const auto listed = [&](std::string_view t) {
    return std::any_of(conn.begin(), conn.end(), [&](const auto& e) { return lower(e) == t; });
  };
  req.keep_alive = req.version == 11 ? !listed("close") : listed("keep-alive");
  return {std::move(req), head_size + body};
}

const char* end_name(net::RequestEnd e) {
  switch (e) {
    case net::RequestEnd::Closed: return "Closed";
    case net::RequestEnd::TimedOut: return "TimedOut";
    case net::RequestEnd::Malformed: return "Malformed";
    case net::RequestEnd::HeadTooLarge: return "HeadTooLarge";
    case net::RequestEnd::BodyTooLarge: return "BodyTooLarge";
    case net::RequestEnd::FramingTooLarge: return "FramingTooLarge";
    case net::RequestEnd::UnframedBody: return "UnframedBody";
    case net::RequestEnd::UnsupportedCoding: return "UnsupportedCoding";
  }
  return "?";
}

// Everything the server read from a connection that carried `bytes`.
std::vector<gpuz::Result<net::ServerRequest, net::RequestEnd>> served(std::string_view bytes) {
  static auto listener = net::TcpServerListener::bind_any_v4(0, 4);
  if (!listener) std::abort();
  const std::uint16_t port = listener->port();
  // The client sends everything, ends its sending, and reads until the server closes.
  std::thread client([port, bytes] {
    const int fd = gpuz::test::connect_loopback(port);
    if (fd < 0) return;
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    (void)gpuz::test::read_to_end(fd);
    ::close(fd);
  });
  std::vector<gpuz::Result<net::ServerRequest, net::RequestEnd>> got;
  const auto loop = gpuz::next_io_shard();
  gpuz::block_on(gpuz::run_on_loop(loop, [&]() -> awaitable<void> {
    auto conn = co_await listener->accept();
    if (!conn) co_return;
    conn->keep_to(loop);
    // A limit only a hang reaches: every byte is sent before the reads begin to matter.
    for (int i = 0; i < 1000; ++i) {
      auto r = co_await conn->read_request(std::chrono::seconds(60));
      const bool more = r.ok();
      got.push_back(std::move(r));
      if (!more) break;
    }
    conn->close();
  }()));
  client.join();
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = gpuz::fuzz::as_text(data, size);
  const auto got = served(bytes);
  GPUZ_FUZZ_CHECK(!got.empty() && !got.back().ok());
  std::string_view rest = bytes;
  for (std::size_t i = 0; i < got.size(); ++i) {
    auto [expected, taken] = next_request(rest);
    if (std::holds_alternative<Unjudged>(expected)) return 0;
    if (const auto* refused = std::get_if<RefusedAs>(&expected)) {
      if (got[i].ok() || (got[i].error() != refused->kind && got[i].error() != net::RequestEnd::Malformed)) {
        std::fprintf(stderr, "oracle failed: request %zu must be refused as %s, the server %s %s\n", i,
                     end_name(refused->kind), got[i].ok() ? "read" : "ended it as",
                     got[i].ok() ? got[i]->target.c_str() : end_name(got[i].error()));
        std::abort();
      }
      return 0;
    }
    if (const auto* end = std::get_if<net::RequestEnd>(&expected)) {
      if (got[i].ok() || got[i].error() != *end) {
        std::fprintf(stderr, "oracle failed: request %zu must end the connection as %s, the server %s %s\n", i,
                     end_name(*end), got[i].ok() ? "read" : "ended it as",
                     got[i].ok() ? got[i]->target.c_str() : end_name(got[i].error()));
        std::abort();
      }
      return 0;
    }
    const auto& want = std::get<net::ServerRequest>(expected);
    if (!got[i].ok()) {
      std::fprintf(stderr, "oracle failed: request %zu (%s %s) was refused as %s\n", i, want.method.c_str(),
                   want.target.c_str(), end_name(got[i].error()));
      std::abort();
    }
    const auto& r = *got[i];
    GPUZ_FUZZ_CHECK(r.method == want.method && r.target == want.target && r.version == want.version);
    GPUZ_FUZZ_CHECK(r.headers == want.headers);
    GPUZ_FUZZ_CHECK(r.keep_alive == want.keep_alive);
    rest.remove_prefix(taken);
  }
  return 0;
}
