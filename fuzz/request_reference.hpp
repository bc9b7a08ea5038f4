// The reference reading of requests that the listeners' request readers are held
// against (plain and TLS alike): HTTP/1.1 read from the bytes themselves, apart
// from the servers' parser, with the refusals the listeners rely on and the
// shapes the rules leave open told apart.
#pragma once

#include "net/server/http_serve.hpp"

#include "wire_reference.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gpuz::fuzz::request {

namespace net = gpuz::net;

inline std::string lower(std::string_view s) { return gpuz::fuzz::ascii_lower(s); }
inline bool tchar(char c) { return gpuz::fuzz::http_tchar(c); }
inline bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), tchar); }
inline bool visible(char c) { return c > 0x20 && c < 0x7f; }
inline bool blank(char c) { return c == ' ' || c == '\t'; }

inline std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The comma-separated elements of every field `name`, trimmed, empty ones dropped.
inline std::vector<std::string> elements(const net::HeaderList& headers, std::string_view name) {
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
// A length past the body limit beside a coding may be refused as too large by a
// parser that holds the body limit at the head (`also`).
struct RefusedAs {
  net::RequestEnd kind;
  net::RequestEnd also = net::RequestEnd::Malformed;
  bool admits(net::RequestEnd got) const { return got == kind || got == also || got == net::RequestEnd::Malformed; }
};
using Outcome = std::variant<net::ServerRequest, net::RequestEnd, Unjudged, RefusedAs>;

// The headers as a request keeps them: in the order sent, except that a field
// whose name (in any case) came before joins the last field of that name, so the
// fields of one name stay together, in their order.
inline net::HeaderList kept_by_name(net::HeaderList sent) {
  net::HeaderList kept;
  for (auto& h : sent) {
    auto at = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (lower(it->first) == lower(h.first)) at = it + 1;
    kept.insert(at, std::move(h));
  }
  return kept;
}

// A strict chunked body at the front of `rest`: its length on the wire, nothing
// when it is not plainly well formed (then it is not judged), or the end of the
// bytes before its end (`ended`).
inline std::optional<std::size_t> chunked_length(std::string_view rest, std::size_t body_limit, bool& ended,
                                                std::string& data) {
  std::size_t at = 0, total = 0;
  for (;;) {
    const auto eol = rest.find("\r\n", at);
    if (eol == std::string_view::npos) {
      // A short tail: the body is cut, unless a CR in it stands without its LF
      // (a malformed line, which the parser refuses as soon as it sees it).
      const auto tail = rest.substr(at);
      const auto cr = tail.find('\r');
      ended = tail.size() < 32 && (cr == std::string_view::npos || cr + 1 == tail.size());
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
    if (total > body_limit / 2) return std::nullopt;  // near the limit: left open
    if (rest.size() - at < size + 2) {
      ended = true;
      return std::nullopt;
    }
    if (rest.substr(at + size, 2) != "\r\n") return std::nullopt;
    data.append(rest.substr(at, size));
    at += size + 2;
  }
}

// The next request of `rest`, read by a server whose head limit is `head_limit`
// and whose body limit is `body_limit`.
struct Next {
  Outcome outcome;
  std::size_t taken = 0;  // the bytes the request takes, body included
  std::string body;       // the body's bytes (chunks joined)
  // The outcome is met while the body is read: its head was read whole.
  bool in_body = false;
};
inline Next next_request(std::string_view rest, std::size_t head_limit, std::size_t body_limit) {
  if (rest.empty()) return {net::RequestEnd::Closed, 0};
  const auto head_end = rest.find("\r\n\r\n");
  // A head past the limit is refused, as too large or, where the parser meets a
  // malformed line on the way, as malformed.
  if (head_end == std::string_view::npos) {
    if (rest.size() > head_limit + 1024) return {RefusedAs{net::RequestEnd::HeadTooLarge}, 0};
    return {Unjudged{}, 0};
  }
  const std::size_t head_size = head_end + 4;
  if (head_size > head_limit - 1024) {
    if (head_size > head_limit + 1024) return {RefusedAs{net::RequestEnd::HeadTooLarge}, 0};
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
  // Connection (and Proxy-Connection) is a list of tokens, elements between commas
  // with blanks around them, empty ones allowed: any other element is a malformed
  // head, refused before its framing is looked at.
  for (const auto& [n, v] : req.headers) {
    if (lower(n) != "connection" && lower(n) != "proxy-connection") continue;
    std::string_view rest = v;
    for (;;) {
      const auto comma = rest.find(',');
      const auto e = trim(rest.substr(0, comma));
      if (!e.empty() && !token(e)) return {net::RequestEnd::Malformed, 0};
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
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
  std::string body_bytes;
  if (has_coding) {
    const auto codings = elements(req.headers, "transfer-encoding");
    // The parser refuses a field after one that ends in "chunked", a length beside
    // "chunked", and a coding after a length: the request is refused whichever
    // sees it first.
    bool chunked_before = false, field_after_chunked = false, length_before = false, coding_after_length = false;
    for (const auto& [n, v] : req.headers) {
      if (lower(n) == "content-length") length_before = true;
      if (lower(n) != "transfer-encoding") continue;
      coding_after_length = coding_after_length || length_before;
      field_after_chunked = field_after_chunked || chunked_before;
      const auto mine = elements({{n, v}}, "transfer-encoding");
      chunked_before = !mine.empty() && lower(mine.back()) == "chunked";
    }
    const bool any_chunked = std::any_of(codings.begin(), codings.end(), [](const auto& c) { return lower(c) == "chunked"; });
    if (field_after_chunked || coding_after_length || (!lengths.empty() && any_chunked)) {
      if (req.version == 10 || codings.empty() || lower(codings.back()) != "chunked" ||
          std::count_if(codings.begin(), codings.end(), [](const auto& c) { return lower(c) == "chunked"; }) > 1)
        return {RefusedAs{net::RequestEnd::UnframedBody}, 0};
      if (codings.size() > 1) return {RefusedAs{net::RequestEnd::UnsupportedCoding}, 0};
      return {RefusedAs{net::RequestEnd::Malformed}, 0};
    }
    // A coding that is no token, or a length that is no number, is a malformed
    // head the parser may refuse first: refused either way.
    const bool malformed_too =
        std::any_of(codings.begin(), codings.end(), [](const auto& c) { return !token(c); }) ||
        std::any_of(lengths.begin(), lengths.end(), [](const auto& l) {
          return l.empty() || !std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; });
        });
    const bool too_large_too = std::any_of(lengths.begin(), lengths.end(), [&](const auto& l) {
      return !l.empty() && l.size() <= 18 && std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
             std::stoull(l) > body_limit;
    });
    const auto refused = [&](net::RequestEnd kind) -> Next {
      if (too_large_too) return {RefusedAs{kind, net::RequestEnd::BodyTooLarge}, 0};
      return malformed_too ? Next{RefusedAs{kind}, 0} : Next{kind, 0};
    };
    if (req.version == 10 || codings.empty() || lower(codings.back()) != "chunked")
      return refused(net::RequestEnd::UnframedBody);
    for (std::size_t i = 0; i + 1 < codings.size(); ++i)
      if (lower(codings[i]) == "chunked") return refused(net::RequestEnd::UnframedBody);
    if (codings.size() > 1) return refused(net::RequestEnd::UnsupportedCoding);
    if (!lengths.empty()) return {Unjudged{}, 0};
    bool ended = false;
    std::string data;
    const auto n = chunked_length(after, body_limit, ended, data);
    if (!n) return {ended ? Outcome{net::RequestEnd::Closed} : Outcome{Unjudged{}}, 0, {}, true};
    body = *n;
    body_bytes = std::move(data);
  } else if (!lengths.empty()) {
    for (const auto& l : lengths) {
      if (l.empty() || l.size() > 18 || !std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return {l.find(',') == std::string::npos ? Outcome{net::RequestEnd::Malformed} : Outcome{Unjudged{}}, 0};
    }
    if (std::any_of(lengths.begin(), lengths.end(), [&](const auto& l) { return std::stoull(l) != std::stoull(lengths[0]); }))
      return {net::RequestEnd::Malformed, 0};
    if (lengths.size() > 1) return {Unjudged{}, 0};
    body = std::stoull(lengths[0]);
    if (body > body_limit) return {net::RequestEnd::BodyTooLarge, 0, {}, true};
    if (after.size() < body) return {net::RequestEnd::Closed, 0, {}, true};
    body_bytes = std::string(after.substr(0, body));
  }
  // Keep-alive, every Connection field read as one list: "close" anywhere ends the
  // connection; else an HTTP/1.1 one stays, an HTTP/1.0 one only when "keep-alive"
  // is listed.
  const auto conn = elements(req.headers, "connection");
  const auto listed = [&](std::string_view t) {
    return std::any_of(conn.begin(), conn.end(), [&](const auto& e) { return lower(e) == t; });
  };
  req.keep_alive = !listed("close") && (req.version == 11 || listed("keep-alive"));
  req.headers = kept_by_name(std::move(req.headers));
  return {std::move(req), head_size + body, std::move(body_bytes)};
}

inline const char* end_name(net::RequestEnd e) {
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

}  // namespace gpuz::fuzz::request
