/*
 * Performs one HTTPS request per call on a fresh TLS connection and returns either the response or
 * an error sorted into a kind. `HttpsClient::send` moves the request and callbacks into an
 * `Exchange`, whose `run` validates them, fixes two deadlines, connects, writes the request and
 * hands the stream to `read_response`. Errors made here pass through `make_error`, which adds the
 * URL, while errors from the body sink or head check are returned unchanged. The string helpers at
 * the end serve both the validation and the size accounting.
 */
#include "net/client/https_client.hpp"

#include "base/saturating.hpp"
#include "base/sync.hpp"
#include "net/read_buffer.hpp"
#include "net/tls/tls_connect.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <limits>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// Statuses Beast knows a phrase for although no registry lists one.
bool unregistered_status(unsigned status) {
  return http::int_to_status(status) == http::status::unknown || status == 444 || status == 499 || status == 599;
}

// Beast reports its own phrase when the answer carried none; for statuses without
// a registered phrase that must count as none.
std::string received_reason(unsigned status, std::string_view beast_reason) {
  // Beast substitutes its own phrase when the status line had none. For 499 without a phrase this
  // returns an empty string, so `response_head_size` adds nothing for it; for 200 without a phrase
  // the standard one is kept.
  if (unregistered_status(status) && beast_reason == http::obsolete_reason(http::int_to_status(status))) return {};
  return std::string(beast_reason);
}

bool is_category(const error_code& ec, const boost::system::error_category& cat) { return ec.category() == cat; }

HttpsErrorKind classify(const error_code& ec) {
  // Timeouts must be tested first: `asio::error::timed_out` belongs to the system category and
  // would otherwise be classed as Os.
  if (ec == beast::error::timeout || ec == asio::error::timed_out) return HttpsErrorKind::Timeout;
  if (ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow)
    return HttpsErrorKind::TooLarge;
  if (is_category(ec, asio::error::get_ssl_category()) || is_category(ec, asio::ssl::error::get_stream_category()))
    return HttpsErrorKind::Tls;
  // `asio::error::eof` is in none of these categories, so a connection closed too early falls
  // through to Protocol.
  if (is_category(ec, boost::system::system_category()) || is_category(ec, boost::system::generic_category()) ||
      is_category(ec, asio::error::get_netdb_category()) || is_category(ec, asio::error::get_addrinfo_category()))
    return HttpsErrorKind::Os;
  return HttpsErrorKind::Protocol;
}

// The whole request state of one exchange, so that the steps below stay small.
class Exchange {
 public:
  Exchange(const HttpsClientOptions& opts, HttpsRequest req, BodySink sink, HeadCheck check)
      : opts_(opts), req_(std::move(req)), sink_(std::move(sink)), check_(std::move(check)) {
    url_ = fmt::format("https://{}{}", host_port(req_.host, req_.port), req_.target);
  }

  awaitable<Result<HttpsResponse, HttpsError>> run() {
    // Has to precede the stream, which dereferences `opts_.tls`.
    if (auto bad = check_request()) co_return Err{*bad};
    auto ex = co_await asio::this_coro::executor;
    const auto start = Clock::now();
    request_deadline_ = start + opts_.request_timeout;
    // The connect deadline never lies after the request deadline. With limits of 10 s and 30 s
    // they differ; with a request limit of 5 s both fall at 5 s, and `fail` then blames the
    // request limit.
    connect_deadline_ = std::min(request_deadline_, start + opts_.connect_timeout);

    TlsStream stream(ex, *opts_.tls);
    // Every host that is not an address literal is named to the server.
    boost::system::error_code addr_ec;
    asio::ip::make_address(req_.host, addr_ec);
    const std::optional<std::string> server_name = addr_ec ? std::optional<std::string>(req_.host) : std::nullopt;
    auto connected = co_await connect_tls(stream, req_.host, req_.port, server_name, connect_deadline_);
    if (!connected) co_return Err{connect_error(connected.error())};

    auto& tcp_layer = beast::get_lowest_layer(stream);
    error_code ec;
    // Replaces the connect deadline. It is an absolute time that covers the write and every later
    // read, so a slow server cannot extend it by sending a little at a time.
    tcp_layer.expires_at(request_deadline_);
    http::request<http::string_body> msg;
    msg.version(11);
    msg.method_string(req_.method);
    msg.target(req_.target);
    msg.set(http::field::host, host_port(req_.host, req_.port));
    // `insert` adds a field where `set` would replace one, so repeated header names all go out.
    for (const auto& h : req_.headers) msg.insert(h.name, h.value);
    // An empty POST or PUT still announces "Content-Length: 0"; an empty GET carries no length at
    // all.
    if (!req_.body.empty() || req_.method == "POST" || req_.method == "PUT") {
      msg.body() = req_.body;
      msg.prepare_payload();
    }
    co_await http::async_write(stream, msg, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err{fail(ec, "writing request", Phase::Request)};

    auto resp = co_await read_response(stream);
    error_code ignored;
    // The result is already settled here, so errors while closing are dropped. The early returns
    // above leave closing to the stream's destructor.
    tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer.socket().close(ignored);
    co_return resp;
  }

 private:
  // Tells `fail` which of the two deadlines may have ended a step.
  enum class Phase { Connect, Request };

  std::optional<HttpsError> check_request() const {
    if (!opts_.tls) return make_error(HttpsErrorKind::InvalidRequest, "builder error: no TLS configuration");
    // These characters would move the point where the host ends in the URL, and a control
    // character could break the Host header line.
    if (req_.host.empty() || has_http_ctl(req_.host) || req_.host.find_first_of(" /?#@") != std::string::npos)
      return make_error(HttpsErrorKind::InvalidRequest, "builder error: unusable host");
    if (!is_http_token(req_.method)) return make_error(HttpsErrorKind::InvalidRequest, "builder error: unusable method");
    // A space would end the target early in the request line, and a line break would end the line
    // itself.
    if (req_.target.empty() || req_.target.front() != '/' || has_http_ctl(req_.target) ||
        req_.target.find(' ') != std::string::npos)
      return make_error(HttpsErrorKind::InvalidRequest, "builder error: unusable path");
    for (const auto& h : req_.headers) {
      if (!is_http_token(h.name) || has_http_ctl(h.value))
        return make_error(HttpsErrorKind::InvalidRequest, "builder error: unusable header " + h.name);
    }
    return std::nullopt;
  }

  HttpsError make_error(HttpsErrorKind kind, std::string cause, std::error_code os = {}) const {
    HttpsError e;
    e.kind = kind;
    e.message = fmt::format("error sending request for url ({}): {}", url_, cause);
    e.os_error = os;
    // Overrides `os`, so a Timeout carries the same code whichever library reported it.
    if (kind == HttpsErrorKind::Timeout) e.os_error = std::make_error_code(std::errc::timed_out);
    return e;
  }

  HttpsError fail(const error_code& ec, std::string_view step, Phase phase) const {
    auto kind = classify(ec);
    if (kind == HttpsErrorKind::Timeout) {
      // The connect limit is named only when it was the tighter one. With connect 10000 ms and
      // request 5000 ms the deadlines are equal, and the message reads "request timed out after
      // 5000 ms".
      bool connect = phase == Phase::Connect && connect_deadline_ < request_deadline_;
      return make_error(kind, fmt::format("{}: {} timed out after {} ms", step, connect ? "connect" : "request",
                                          connect ? opts_.connect_timeout.count() : opts_.request_timeout.count()));
    }
    std::string cause = fmt::format("{}: {}", step, ec.message());
    std::error_code os;
    if (kind == HttpsErrorKind::Os) {
      // Rebuilt on the std category so that callers can compare it with std error codes; other
      // categories go through Boost's conversion. Kinds other than Os and Timeout leave the code
      // empty.
      os = ec.category() == boost::system::system_category() ? std::error_code(ec.value(), std::system_category())
                                                             : static_cast<std::error_code>(ec);
    }
    return make_error(kind, std::move(cause), os);
  }

  HttpsError connect_error(const ConnectFailure& f) const {
    using Step = ConnectFailure::Step;
    switch (f.step) {
      case Step::Resolve:
        // There is no error code to classify in this case, so the kind is given directly and
        // `os_error` stays empty.
        if (f.no_address) return make_error(HttpsErrorKind::Os, "dns error: no addresses");
        return fail(f.ec, "dns error", Phase::Connect);
      case Step::Refused: return make_error(HttpsErrorKind::Os, f.detail.value_or("address refused"));
      case Step::Connect: return fail(f.ec, "error trying to connect", Phase::Connect);
      case Step::ServerName:
        return make_error(HttpsErrorKind::Tls, "error trying to connect: server name: " + f.detail.value_or(""));
      case Step::Handshake: break;
    }
    auto err = fail(f.ec, "tls handshake", Phase::Connect);
    // A detail decides the kind: the failure counts as Tls whatever the code alone suggested.
    // Without one, the result of `classify` stands, so a handshake that ran out of time remains a
    // Timeout.
    if (f.detail) {
      err.message += ": " + *f.detail;
      err.kind = HttpsErrorKind::Tls;
    }
    return err;
  }

  template <class Stream>
  awaitable<Result<HttpsResponse, HttpsError>> read_response(Stream& stream) {
    const std::uint64_t cap = opts_.response_cap;
    beast::flat_buffer buffer = parser_read_buffer();
    http::response_parser<http::buffer_body> parser;
    // The head stays small whatever the body may grow to: a multi-gigabyte download
    // cap must not let a server send a multi-gigabyte head.
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::uint64_t>(cap, kResponseHeadLimit)));
    // Beast's default body limit would stop large downloads below the configured cap; the loop
    // below counts the bytes itself.
    parser.body_limit(boost::none);
    error_code ec;
    co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return Err{fail(ec, "reading response head", Phase::Request)};

    HttpsResponse resp;
    auto& head = parser.get();
    resp.status = static_cast<std::uint16_t>(head.result_int());
    resp.reason = received_reason(resp.status, head.reason());
    for (const auto& f : head) resp.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    const std::uint64_t head_size = response_head_size(resp.status, resp.reason, resp.headers);
    if (head_size > cap) co_return Err{too_large()};
    // Cannot wrap, because a head larger than the cap has just been refused.
    const std::uint64_t room = cap - head_size;
    auto announced = parser.content_length();
    // Runs before the announced length is held against the cap, so an error from the check takes
    // precedence over TooLarge.
    if (check_) {
      std::optional<std::uint64_t> length;
      if (announced) length = *announced;
      if (auto r = check_(resp, length); !r) co_return Err{std::move(r).error()};
    }
    // Refuses an oversized body before reading it, and also bounds the `reserve` below by the cap.
    if (announced && *announced > room) co_return Err{too_large()};
    if (announced && !sink_) resp.body.reserve(static_cast<std::size_t>(*announced));

    std::uint64_t total = 0;
    // The extra byte makes an excess visible and keeps the buffer from being empty when `room` is
    // 0. With `room` 10 the chunk holds 11 bytes, and an eleventh body byte gives a total of 11
    // and TooLarge. The addition cannot wrap, since the head counts at least 17.
    std::vector<char> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(64 * 1024, room + 1)));
    while (!parser.is_done()) {
      // The parser advances both fields as it writes, so they are reset on each turn.
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      // Only means that the chunk is full; the next turn offers it again.
      if (ec == http::error::need_buffer) ec = {};
      // Holds only for a body with neither a length nor chunked framing, which ends with the
      // connection. A framed body cut short keeps the error and is reported as Tls.
      if (ec == asio::ssl::error::stream_truncated && parser.need_eof()) {
        // A server that ends an unframed body without a TLS close_notify.
        ec = {};
        parser.put_eof(ec);
      }
      // The parser leaves the unused space in `size`: 65536 offered and 65036 left means 500 bytes
      // arrived.
      const std::size_t n = chunk.size() - parser.get().body().size;
      total += n;
      // Tested before delivery, so the sink never receives the piece that crosses the cap, though
      // it may already hold earlier ones.
      if (total > room) co_return Err{too_large()};
      if (n > 0) {
        std::string_view piece(chunk.data(), n);
        if (sink_) {
          if (auto r = sink_(piece); !r) co_return Err{std::move(r).error()};
        } else {
          resp.body.append(piece);
        }
      }
      // Tested after delivery, so bytes that arrived along with an error still reach the sink. A
      // sink must therefore expect a partial body before a failure.
      if (ec) co_return Err{fail(ec, "reading response body", Phase::Request)};
    }
    co_return resp;
  }

  HttpsError too_large() const {
    return make_error(HttpsErrorKind::TooLarge,
                      fmt::format("response exceeds the limit of {} bytes", opts_.response_cap));
  }

  // Refers to the client's own options, so the `HttpsClient` must outlive every exchange it
  // started.
  const HttpsClientOptions& opts_;
  HttpsRequest req_;
  BodySink sink_;
  HeadCheck check_;
  std::string url_;
  Clock::time_point request_deadline_{};
  Clock::time_point connect_deadline_{};
};

}  // namespace

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (beast::iequals(h.name, name)) return h.value;
  // Nothing means the header is absent; a header present without a value yields an empty string.
  return std::nullopt;
}

std::string HttpsResponse::body_text() const { return utf8_lossy(body); }

awaitable<Result<HttpsResponse, HttpsError>> HttpsClient::send(HttpsRequest request, BodySink sink,
                                                               HeadCheck check) const {
  // Lives in this coroutine's frame, which keeps the request and callbacks alive while `run` is
  // suspended.
  Exchange x(opts_, std::move(request), std::move(sink), std::move(check));
  co_return co_await x.run();
}

std::uint64_t response_head_size(std::uint16_t status, std::string_view reason, const std::vector<HttpHeader>& headers) {
  // For status 200, reason "OK" and one header "Content-Length: 5" the sum is 17 + 2 + (14 + 1 +
  // 4) = 38.
  std::uint64_t size = 17;
  if (!reason.empty()) {
    size = saturating_add(size, reason.size());
  } else if (!unregistered_status(status)) {
    size = saturating_add(size, http::obsolete_reason(http::int_to_status(status)).size());
  }
  for (const auto& h : headers) size = saturating_add(size, saturating_add(h.name.size(), saturating_add(h.value.size(), 4)));
  return size;
}


bool is_http_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned value makes bytes from 0x80 up fail the upper bound. "X-Id" passes, "X Id"
    // fails here, and "X:Id" fails on the separator list.
    if (u <= 0x20 || u >= 0x7f) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

bool has_http_ctl(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Compared unsigned, since a negative `char` would make every byte from 0x80 up look like a
    // control character; such bytes are allowed.
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

std::string host_port(std::string_view host, std::uint16_t port) {
  // A colon is taken as the sign of an IPv6 literal, so the host must come without brackets or a
  // port: "::1" with 443 gives "[::1]:443".
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace gpuz::net
