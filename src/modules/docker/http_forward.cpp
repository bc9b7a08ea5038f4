#include "modules/docker/http_forward.hpp"

#include "base/text/ascii.hpp"
#include "base/json_record.hpp"
#include "base/text/utf8.hpp"
#include "modules/docker/forward_target.hpp"
#include "net/client/exchange_loop.hpp"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace gpuz::modules::docker {

namespace {

using json::Need;
using json::Node;

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// A header value may hold any byte but the controls other than tab.
bool is_header_value(std::string_view s) {
  for (unsigned char c : s) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Visible ASCII, blanks and tabs: what a reply header value may be shown as.
bool is_visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  }
  return true;
}

// Two texts naming the same host: equal text, or the same IP address.
bool same_host(const std::string& a, const std::string& b) {
  if (a == b) return true;
  boost::system::error_code ea, eb;
  auto x = asio::ip::make_address(a, ea);
  auto y = asio::ip::make_address(b, eb);
  return !ea && !eb && x == y;
}

std::string cap_error() { return fmt::format("http_forward: response body exceeds the {}-byte cap", kForwardBodyCap); }

// Makes the pages of [from, to) ready for writing in one call: a body of megabytes
// is filled whole anyway, and taking its pages one fault at a time (each a trap
// into the kernel, dear on a virtual machine) costs more than its transfer. Whole
// 2 MiB stretches are asked for as large pages. Both are only advice: where the
// kernel declines, the pages come in as they are written.
void prepare_pages(char* from_ptr, char* to_ptr) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::uintptr_t kLargePage = 2u << 20;
  const auto from = reinterpret_cast<std::uintptr_t>(from_ptr);
  const auto to = reinterpret_cast<std::uintptr_t>(to_ptr);
  const std::uintptr_t large_from = (from + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t large_to = to & ~(kLargePage - 1);
  if (large_to > large_from) (void)::madvise(reinterpret_cast<void*>(large_from), large_to - large_from, MADV_HUGEPAGE);
  const std::uintptr_t pages_from = (from + page - 1) & ~(page - 1);
  const std::uintptr_t pages_to = to & ~(page - 1);
  if (pages_to > pages_from)
    (void)::madvise(reinterpret_cast<void*>(pages_from), pages_to - pages_from, MADV_POPULATE_WRITE);
}

// Sizes the body's text to `size` bytes (keeping what it holds), a large new part
// made ready for writing first.
void grow_body(std::string& body, std::size_t size) {
  constexpr std::size_t kPrepareFrom = 1u << 20;
  if (size <= body.size() || size - body.size() < kPrepareFrom) {
    body.resize(size);
    return;
  }
  if (body.capacity() >= size) {
    prepare_pages(body.data() + body.size(), body.data() + size);
    body.resize(size);
    return;
  }
  std::string larger;
  larger.reserve(size);
  prepare_pages(larger.data(), larger.data() + size);
  larger.append(body);
  larger.resize(size);
  body.swap(larger);
}

// What came back, before it is shaped into the reply.
struct ForwardAnswer {
  std::uint16_t status = 0;
  std::vector<net::HttpHeader> headers;
  std::string body;
};

// The request and the whole body read, on the thread it starts on: a forward is a
// connect, a write and many reads of one connection, each cheap beside a hand-over
// between threads.
awaitable<Result<ForwardAnswer, ModuleError>> forward_exchange(net::HttpClientOptions opts, net::HttpRequest req) {
  net::HttpClient client(std::move(opts));
  auto res = co_await client.send(std::move(req));
  if (!res && res.error().kind == net::HttpErrorKind::Refused) co_return Err{ModuleError::bad_payload(res.error().cause)};
  if (!res) co_return Err{ModuleError::failed("http_forward: " + res.error().message)};
  if (auto announced = res->content_length(); announced && *announced > kForwardBodyCap)
    co_return Err{ModuleError::failed(cap_error())};
  ForwardAnswer answer;
  answer.status = res->status();
  answer.headers = res->headers();
  // The body is received straight into the reply's text: sized once to the
  // announced length, or grown as it comes, never past one byte over the cap.
  std::string& body = answer.body;
  constexpr std::size_t kFirstRoom = 64 * 1024;
  constexpr auto kPastCap = static_cast<std::size_t>(kForwardBodyCap) + 1;
  const auto announced = res->content_length();
  grow_body(body, res->body_done() ? 0 : announced ? static_cast<std::size_t>(*announced) : kFirstRoom);
  std::size_t filled = 0;
  // Bounded by the cap and the request's deadline: each round fills bytes or ends.
  for (;;) {
    if (filled == body.size()) {
      if (res->body_done()) break;
      if (body.size() >= kPastCap) co_return Err{ModuleError::failed(cap_error())};
      grow_body(body, std::min(std::max(body.size() * 2, kFirstRoom), kPastCap));
    }
    auto n = co_await res->next_chunk_into(body.data() + filled, body.size() - filled);
    if (!n) co_return Err{ModuleError::failed("http_forward body: " + n.error().message)};
    if (!*n) break;
    filled += **n;
    if (filled > kForwardBodyCap) co_return Err{ModuleError::failed(cap_error())};
  }
  body.resize(filled);
  co_return answer;
}

// The body as the reply's text: the received bytes themselves when they are
// UTF-8 already (the usual case, and no second copy of up to the cap), else with
// each ill-formed sequence replaced.
std::string reply_text(std::string body) {
  const std::size_t n = body.size();
  const char* d = body.data();
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes at a time through a run of ASCII.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, d + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(d[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(body, i, cp);
    if (len == 0) return utf8_lossy(body);
    i += len;
  }
  return body;
}

}  // namespace

Result<HttpForwardPayload, std::string> read_http_forward_payload(const Json& payload) {
  static const json::RecordSpec spec{"struct HttpForwardPayload",
                                     {{"url", Need::Required},
                                      {"method", Need::Required},
                                      {"headers", Need::Default},
                                      {"body", Need::Default}},
                                     json::UnknownKeys::Skip};
  HttpForwardPayload p;
  auto r = json::read_record(Node(payload), spec, [&](std::size_t field, const Node& v) -> Result<void, json::ReadError> {
    switch (field) {
      case 0: return json::into(p.url, json::read_string(v));
      case 1: return json::into(p.method, json::read_string(v));
      case 2: return json::into(p.headers, json::read_map(v, json::read_string));
      default: return json::into(p.body, json::read_string(v));
    }
  });
  if (!r) return Err{std::move(r).error().message};
  return p;
}

Result<void, std::string> http_forward_redirect_policy(const net::RedirectStep& step,
                                                       const std::vector<ForwardAllowedHost>& allowed) {
  // `count` redirects mean count + 1 URLs visited once this one is followed.
  if (step.count > kForwardMaxRedirects)
    return Err{fmt::format("http_forward: more than {} redirects", kForwardMaxRedirects)};
  auto checked = check_http_forward_target(step.to->text, allowed);
  if (!checked) return Err{"redirect refused: " + checked.error()};
  if (!same_host(checked->host, step.to->host) || checked->port != step.to->port)
    return Err{fmt::format("redirect refused: http_forward: host {} is not the host {} that was checked",
                           step.to->host, checked->host)};
  return {};
}

awaitable<ModuleResult> run_http_forward(Json payload, std::vector<ForwardAllowedHost> allowed,
                                         Clock::duration request_limit) {
  auto p = read_http_forward_payload(payload);
  if (!p) co_return Err{ModuleError::bad_payload(std::move(p).error())};
  auto target = check_http_forward_target(p->url, allowed);
  if (!target) co_return Err{ModuleError::bad_payload(std::move(target).error())};
  if (!is_token(p->method)) co_return Err{ModuleError::bad_payload("method: invalid HTTP method")};

  std::vector<net::HttpHeader> headers;
  for (const auto& header : p->headers) {
    const std::string& name = header.first;
    const std::string& value = header.second;
    if (!is_token(name)) co_return Err{ModuleError::bad_payload(fmt::format("header name {}: invalid HTTP header name", name))};
    if (!is_header_value(value))
      co_return Err{ModuleError::bad_payload(fmt::format("header value {}: failed to parse header value", name))};
    // Names are case-insensitive: a second spelling of a name replaces the first.
    std::erase_if(headers, [&](const net::HttpHeader& h) { return ascii_iequals(h.name, name); });
    headers.push_back({name, value});
  }

  // The client must connect to exactly the host that was checked.
  auto sent = net::parse_http_url(target->url);
  if (!sent || !same_host(sent->host, target->host) || sent->port != target->port)
    co_return Err{ModuleError::bad_payload(fmt::format("http_forward: invalid URL {}: unusable host", p->url))};

  // One limit for the whole exchange: no separate connect or read limit below it,
  // and no connection kept after the command.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(request_limit);
  net::HttpClientOptions opts;
  opts.connect_timeout = limit;
  opts.read_timeout = limit;
  opts.max_idle_per_host = 0;
  // An allowed name, or the name of a redirect, may resolve to a link-local
  // address: the addresses are checked once resolved, and only those are used.
  opts.address_check = [](const asio::ip::address& a) { return forward_address_refusal(a); };

  net::HttpRequest req;
  req.method = p->method;
  req.url = target->url;
  req.headers = std::move(headers);
  if (p->method == "POST" || p->method == "PUT" || p->method == "PATCH") req.body = p->body;
  req.deadline = Clock::now() + request_limit;
  // The policy refuses the sixth redirect itself; the client's own bound lies beyond.
  req.max_redirects = kForwardMaxRedirects + 1;
  req.on_redirect = [allowed](const net::RedirectStep& step) { return http_forward_redirect_policy(step, allowed); };

  auto answer = co_await net::run_on_one_thread(forward_exchange(std::move(opts), std::move(req)));
  if (!answer) co_return Err{std::move(answer).error()};

  Json reply_headers = Json::object();
  for (const auto& h : answer->headers) {
    if (is_visible_ascii(h.value)) reply_headers[ascii_lower(h.name)] = h.value;
  }
  Json reply = Json::object();
  reply["status"] = answer->status;
  reply["headers"] = std::move(reply_headers);
  reply["body"] = reply_text(std::move(answer->body));
  co_return ModuleResult(std::move(reply));
}

}  // namespace gpuz::modules::docker
