// The HTTP client's reading of an answer, as an engine, a peer node or the hub
// could send it: the input is every byte a server writes on a real loopback
// connection in answer to one GET, after which it closes. The client reads the
// head and then the whole body (redirects handed back, never followed): an answer
// of odd length with `read_all`, one of even length piece by piece into a buffer
// of the caller's of 1 + (length / 2) mod 4096 bytes. An answer of 160 KiB or more
// is sent in two parts around an urgent byte (out of the stream the client reads),
// so that its reads come short with more already waiting.
//
// What it reads is held against the bytes, read here by the rules of HTTP/1.1
// apart from the client's parser: an answer whose status line, headers and
// framing are plainly well formed gives its status, reason, headers (in order,
// values without the blanks around them) and exactly its body, by its length,
// its chunks or the end of the connection. Required refusals: no "HTTP/1.x" and
// a three-digit status in front, a length that is no number or is given twice
// with two values, and a body that ends before its length. Where the bytes are
// of a shape these rules leave open, the answer is not judged.
#include "base/runtime.hpp"
#include "net/client/http_client.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

namespace net = gpuz::net;
using gpuz::awaitable;

std::string lower(std::string_view s) { return gpuz::fuzz::ascii_lower(s); }
bool tchar(char c) { return gpuz::fuzz::http_tchar(c); }
bool blank(char c) { return c == ' ' || c == '\t'; }
bool text_char(char c) { return blank(c) || (c >= 0x20 && c < 0x7f); }
std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// What the client must make of the answer.
struct Expected {
  enum class Kind { Answer, Refused, Unjudged } kind = Kind::Unjudged;
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Expected unjudged() { return {}; }
Expected refused() {
  Expected e;
  e.kind = Expected::Kind::Refused;
  return e;
}

// A strict chunked body: its bytes, or why not (cut short: refused; any other
// shape: not judged).
Expected chunked(Expected e, std::string_view rest) {
  std::size_t at = 0;
  for (;;) {
    const auto eol = rest.find("\r\n", at);
    if (eol == std::string_view::npos) return rest.size() - at < 16 ? refused() : unjudged();
    const auto size_text = rest.substr(at, eol - at);
    if (size_text.empty() || size_text.size() > 6) return unjudged();
    std::size_t size = 0;
    for (const char c : size_text) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return unjudged();
      size = size * 16 + static_cast<std::size_t>(d);
    }
    at = eol + 2;
    if (size == 0) {
      if (rest.size() - at < 2) return refused();
      if (rest.substr(at, 2) != "\r\n") return unjudged();
      // What follows the answer on a connection that closes is dropped.
      return e;
    }
    if (rest.size() - at < size + 2) return refused();
    if (rest.substr(at + size, 2) != "\r\n") return unjudged();
    e.body.append(rest.substr(at, size));
    at += size + 2;
  }
}

Expected expected_answer(std::string_view bytes) {
  const auto head_end = bytes.find("\r\n\r\n");
  // The status line is judged alone when it is whole: what is no HTTP/1.x answer
  // is refused however the rest reads.
  const auto line_end = bytes.find("\r\n");
  const auto line = bytes.substr(0, line_end);
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // No "HTTP/d.d" in front: no HTTP answer at all.
  if (line.size() >= 8 && !(line.starts_with("HTTP/") && digit(line[5]) && line[6] == '.' && digit(line[7])))
    return refused();
  if (line_end == std::string_view::npos || line.size() < 13 || !line.starts_with("HTTP/1.") ||
      (line[7] != '0' && line[7] != '1') || line[8] != ' ' || !std::all_of(line.begin() + 9, line.begin() + 12, digit) ||
      line[12] != ' ' || line[9] == '0')
    return unjudged();
  if (head_end == std::string_view::npos || head_end + 4 > 8 * 1024) return unjudged();
  Expected e;
  e.kind = Expected::Kind::Answer;
  e.status = static_cast<unsigned>(std::stoul(std::string(line.substr(9, 3))));
  if (e.status < 200) return unjudged();  // interim answers: not judged here
  e.reason = std::string(line.substr(13));
  if (!std::all_of(e.reason.begin(), e.reason.end(), text_char)) return unjudged();
  std::string_view fields = bytes.substr(line_end + 2, head_end - line_end - 2 + 2);
  std::vector<std::string> lengths;
  bool coded = false;
  std::vector<std::string> codings;
  while (!fields.empty()) {
    const auto eol = fields.find("\r\n");
    const auto field = fields.substr(0, eol);
    fields = eol == std::string_view::npos ? std::string_view{} : fields.substr(eol + 2);
    if (field.empty()) continue;
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0 ||
        !std::all_of(field.begin(), field.begin() + static_cast<std::ptrdiff_t>(colon), tchar))
      return unjudged();
    const auto value = field.substr(colon + 1);
    if (!std::all_of(value.begin(), value.end(), text_char)) return unjudged();
    const std::string name(field.substr(0, colon));
    e.headers.emplace_back(name, std::string(trim(value)));
    if (lower(name) == "content-length") lengths.emplace_back(trim(value));
    if (lower(name) == "transfer-encoding") {
      coded = true;
      codings.emplace_back(lower(trim(value)));
    }
  }
  const std::string_view rest = bytes.substr(head_end + 4);
  if (e.status == 204 || e.status == 304) return rest.empty() ? e : unjudged();
  if (coded) {
    if (codings.size() != 1 || codings[0] != "chunked" || !lengths.empty()) return unjudged();
    return chunked(std::move(e), rest);
  }
  if (!lengths.empty()) {
    for (const auto& l : lengths) {
      if (l.empty() || l.size() > 15) return unjudged();
      if (!std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return l.find(',') == std::string::npos ? refused() : unjudged();
    }
    if (std::any_of(lengths.begin(), lengths.end(), [&](const auto& l) { return std::stoull(l) != std::stoull(lengths[0]); }))
      return refused();
    if (lengths.size() > 1) return unjudged();
    const auto length = std::stoull(lengths[0]);
    if (rest.size() < length) return refused();
    e.body = std::string(rest.substr(0, length));
    return e;
  }
  // Neither: the body runs to the end of the connection.
  e.body = std::string(rest);
  return e;
}

// Answers of at least this size are sent around an urgent mark at their middle,
// past what the client's head read takes in at once (64 KiB).
constexpr std::size_t kSentAroundAMark = 160 * 1024;

void send_all(int fd, std::string_view bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

// A server on loopback that answers one request with `bytes` and closes.
class OneAnswer {
 public:
  OneAnswer() {
    fd_ = gpuz::fuzz::listen_on_loopback(4, port_);
  }
  std::uint16_t port() const { return port_; }

  std::thread serve(std::string bytes) {
    return std::thread([this, bytes = std::move(bytes)] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // A large answer is sent in two parts around one urgent byte, which leaves
      // the stream the client reads as it is: its reads stop short at the urgent
      // mark with the rest already waiting behind it, as when an answer arrives
      // piece by piece, so that the bytes joined to a short piece are reached.
      const std::size_t mark = bytes.size() >= kSentAroundAMark ? bytes.size() / 2 : bytes.size();
      send_all(c, std::string_view(bytes).substr(0, mark));
      if (mark < bytes.size()) {
        (void)::send(c, "!", 1, MSG_OOB | MSG_NOSIGNAL);
        send_all(c, std::string_view(bytes).substr(mark));
      }
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct Read {
  bool head = false;
  bool body = false;
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
  std::string error;
};

// How the body is read: whole (`read_all`, 0), or piece by piece into a buffer
// of the caller's of exactly this many bytes, so that a byte written past it is
// an overflow the sanitizer stops.
Read client_reads(std::uint16_t port, std::size_t piece) {
  static const net::HttpClient client([] {
    net::HttpClientOptions o;
    o.max_idle_per_host = 0;
    o.user_agent = "fuzz";
    // Limits only a hang reaches: the server has written everything at once.
    o.connect_timeout = std::chrono::seconds(60);
    o.read_timeout = std::chrono::seconds(60);
    return o;
  }());
  Read out;
  gpuz::block_on([&]() -> awaitable<void> {
    net::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    req.max_redirects = 0;
    auto sent = co_await client.send(std::move(req));
    if (!sent) {
      out.error = sent.error().message;
      co_return;
    }
    out.head = true;
    out.status = sent->status();
    out.reason = sent->reason();
    for (const auto& h : sent->headers()) out.headers.emplace_back(h.name, h.value);
    if (piece == 0) {
      auto all = co_await sent->read_all(1 << 24);
      if (!all) {
        out.error = all.error().message;
        co_return;
      }
      out.bytes = std::move(*all);
    } else {
      const auto into = std::make_unique<char[]>(piece);
      for (;;) {
        auto n = co_await sent->next_chunk_into(into.get(), piece);
        if (!n) {
          out.error = n.error().message;
          co_return;
        }
        if (!*n) break;
        if (**n == 0 || **n > piece) {
          std::fprintf(stderr, "oracle failed: a piece of %zu bytes for a buffer of %zu\n", **n, piece);
          std::abort();
        }
        out.bytes.append(into.get(), **n);
      }
    }
    out.body = true;
  }());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = gpuz::fuzz::as_text(data, size);
  static OneAnswer server;
  auto serving = server.serve(std::string(bytes));
  // Odd lengths are read whole, even ones in pieces of 1 to 4 096 bytes.
  const Read got = client_reads(server.port(), size % 2 == 1 ? 0 : 1 + (size / 2) % 4096);
  serving.join();
  const Expected want = expected_answer(bytes);
  switch (want.kind) {
    case Expected::Kind::Unjudged: return 0;
    case Expected::Kind::Refused:
      if (got.body) {
        std::fprintf(stderr, "oracle failed: an answer that cannot be trusted was read whole (%u, %zu bytes)\n",
                     got.status, got.bytes.size());
        std::abort();
      }
      return 0;
    case Expected::Kind::Answer:
      if (!got.body) {
        std::fprintf(stderr, "oracle failed: a well-formed answer was refused: %s\n", got.error.c_str());
        std::abort();
      }
      GPUZ_FUZZ_CHECK(got.status == want.status);
      // An empty reason reads as the status's standard one.
      GPUZ_FUZZ_CHECK(got.reason == want.reason || want.reason.empty());
      GPUZ_FUZZ_CHECK(got.headers == want.headers);
      GPUZ_FUZZ_CHECK(got.bytes == want.body);
      return 0;
  }
  return 0;
}
