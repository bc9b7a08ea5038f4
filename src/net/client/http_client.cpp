#include "net/client/http_client.hpp"

#include "base/io_shards.hpp"
#include "base/text/ascii.hpp"
#include "net/read_buffer.hpp"
#include "net/tls/tls_connect.hpp"
#include "net/tls/tls_context.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// One open connection with its read buffer. Plain or TLS, never both.
class PooledConnection {
 public:
  std::string key;  // scheme://host:port
  std::optional<beast::tcp_stream> plain;
  std::unique_ptr<TlsStream> tls;
  // The engine's answer is read through a bounded buffer too: an endless chunk line
  // or trailer from an engine is a failed answer, not memory without end.
  beast::flat_buffer buffer = bounded_parser_buffer(kResponseHeadLimit);
  Clock::time_point idle_since{};
  bool reused = false;

  beast::tcp_stream& tcp_layer() { return tls ? beast::get_lowest_layer(*tls) : *plain; }

  // An idle connection the server has closed (or that holds unexpected bytes) is
  // readable; only a silent one is worth reusing.
  bool looks_idle() {
    if (buffer.size() > 0) return false;
    auto& sock = tcp_layer().socket();
    if (!sock.is_open()) return false;
    pollfd p{sock.native_handle(), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 0;
  }
};

// The idle connections and per-host TLS configurations shared by copies of a client.
class HttpConnectionPool {
 public:
  explicit HttpConnectionPool(HttpClientOptions o) : opts(std::move(o)) {}

  // The newest idle connection worth reusing. A caller on one of the one-thread
  // loops (`loop` set) gets only a connection made on that loop: one made elsewhere
  // would complete each of its steps on another thread and hand it over. Stale
  // connections met on the way are closed.
  std::unique_ptr<PooledConnection> take(const std::string& key, const asio::execution_context* loop) {
    std::vector<std::unique_ptr<PooledConnection>> stale;  // closed outside the lock
    std::unique_ptr<PooledConnection> found;
    {
      std::lock_guard lk(m_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return nullptr;
      auto& list = it->second;
      const auto now = Clock::now();
      for (std::size_t i = list.size(); i-- > 0;) {
        auto& c = list[i];
        const bool fresh = now - c->idle_since <= opts.idle_timeout;
        if (fresh && loop && &asio::query(c->tcp_layer().get_executor(), asio::execution::context) != loop) continue;
        auto taken = std::move(c);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
        if (fresh && taken->looks_idle()) {
          found = std::move(taken);
          break;
        }
        stale.push_back(std::move(taken));
      }
      if (list.empty()) idle_.erase(it);
    }
    if (found) found->reused = true;
    return found;
  }

  void put(std::unique_ptr<PooledConnection> c) {
    if (opts.max_idle_per_host == 0 || opts.idle_timeout.count() <= 0) return;
    c->tcp_layer().expires_never();
    c->idle_since = Clock::now();
    std::unique_ptr<PooledConnection> dropped;
    std::lock_guard lk(m_);
    auto& list = idle_[c->key];
    // The oldest idle connection makes room for the newest.
    if (list.size() >= opts.max_idle_per_host) {
      dropped = std::move(list.front());
      list.pop_front();
    }
    list.push_back(std::move(c));
  }

  std::size_t idle_count(const std::string& key) const {
    std::lock_guard lk(m_);
    auto it = idle_.find(key);
    return it == idle_.end() ? 0 : it->second.size();
  }

  Result<TlsContextPtr, std::string> tls_for(const std::string& host) {
    std::lock_guard lk(m_);
    if (auto it = tls_.find(host); it != tls_.end()) return it->second;
    auto made = make_tls_host_verifying_client_context(host, opts.extra_ca_der);
    if (made) tls_.emplace(host, made.value());
    return made;
  }

  const HttpClientOptions opts;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::deque<std::unique_ptr<PooledConnection>>> idle_;
  std::map<std::string, TlsContextPtr> tls_;
};

namespace {

std::string pool_key(const HttpUrl& u) { return fmt::format("{}://{}", u.scheme, host_port(u.host, u.port)); }

HttpError make_error(HttpErrorKind kind, std::string_view what, const std::string& url, std::string cause) {
  HttpError e;
  e.kind = kind;
  e.message = fmt::format("{} ({}): {}", what, url, cause);
  e.cause = std::move(cause);
  return e;
}

HttpError request_error(HttpErrorKind kind, const std::string& url, std::string cause) {
  return make_error(kind, "error sending request for url", url, std::move(cause));
}

bool is_tls_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
}

// The timer limit of one I/O step: the read limit, or the request's deadline when
// that comes first.
struct IoLimit {
  Clock::time_point at;
  bool is_deadline = false;
};

IoLimit io_limit(const HttpClientOptions& opts, const std::optional<Clock::time_point>& deadline) {
  IoLimit l{opts.read_timeout.count() == 0 ? Clock::time_point::max() : Clock::now() + opts.read_timeout, false};
  if (deadline && *deadline <= l.at) l = {*deadline, true};
  return l;
}

// Arms the stream's timer for the next step; a step without a limit arms none, so
// it costs no timer at all.
void arm(beast::tcp_stream& s, const IoLimit& l) {
  if (l.at == Clock::time_point::max()) {
    s.expires_never();
  } else {
    s.expires_at(l.at);
  }
}

std::string timeout_cause(const IoLimit& l, std::chrono::milliseconds limit) {
  if (l.is_deadline) return "request deadline passed";
  return fmt::format("operation timed out after {} ms", limit.count());
}

// A transport failure in the words of the step that failed.
std::pair<HttpErrorKind, std::string> io_failure(const error_code& ec, std::string_view step, const IoLimit& l,
                                                 std::chrono::milliseconds limit) {
  if (ec == beast::error::timeout) return {HttpErrorKind::Timeout, fmt::format("{}: {}", step, timeout_cause(l, limit))};
  if (is_tls_error(ec)) return {HttpErrorKind::Tls, fmt::format("{}: {}", step, ec.message())};
  return {HttpErrorKind::Transport, fmt::format("{}: {}", step, ec.message())};
}

void tune_socket(tcp::socket& sock, std::chrono::seconds keepalive) {
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  int idle = static_cast<int>(std::max<std::int64_t>(1, keepalive.count()));
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
}

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers the client writes itself from the request's framing and target.
bool framing_header(std::string_view name) {
  return ascii_iequals(name, "host") || ascii_iequals(name, "content-length") ||
         ascii_iequals(name, "transfer-encoding");
}

bool credential_header(std::string_view name) {
  return ascii_iequals(name, "authorization") || ascii_iequals(name, "cookie") ||
         ascii_iequals(name, "proxy-authorization");
}

bool body_header(std::string_view name) {
  return ascii_iequals(name, "content-type") || ascii_iequals(name, "content-encoding") ||
         ascii_iequals(name, "content-language") || ascii_iequals(name, "content-location");
}

std::string host_header(const HttpUrl& u) {
  const bool default_port = (u.scheme == "http" && u.port == 80) || (u.scheme == "https" && u.port == 443);
  if (!default_port) return host_port(u.host, u.port);
  if (u.host.find(':') != std::string::npos) return fmt::format("[{}]", u.host);
  return u.host;
}

using Parser = http::response_parser<http::buffer_body>;

// A parser for the next response head of a request with `method`.
std::unique_ptr<Parser> fresh_parser(std::string_view method) {
  auto parser = std::make_unique<Parser>();
  parser->header_limit(static_cast<std::uint32_t>(kResponseHeadLimit));
  parser->body_limit(boost::none);
  if (method == "HEAD") parser->skip(true);
  return parser;
}

// An answer that comes before the final one. A 101 is final only for a request
// that asked to switch protocols: to any other it is the server's mistake, passed
// over as any other 1xx nobody asked for (if the server did switch, what follows
// is no HTTP answer and the exchange fails on it).
bool is_interim(unsigned status, bool asked_to_switch) {
  return status >= 100 && status < 200 && !(status == 101 && asked_to_switch);
}

bool asks_to_switch_protocols(const std::vector<HttpHeader>& headers) {
  return std::any_of(headers.begin(), headers.end(),
                     [](const HttpHeader& h) { return ascii_iequals(h.name, "upgrade"); });
}

// Interim answers passed over before a server counts as not answering.
constexpr std::size_t kMostInterimAnswers = 32;

template <class Stream>
awaitable<error_code> write_message(Stream& s, http::request<http::string_body>& msg) {
  error_code ec;
  co_await http::async_write(s, msg, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

template <class Stream>
awaitable<error_code> read_head(Stream& s, beast::flat_buffer& b, Parser& p) {
  error_code ec;
  co_await http::async_read_header(s, b, p, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

template <class Stream>
awaitable<error_code> read_body_some(Stream& s, beast::flat_buffer& b, Parser& p) {
  error_code ec;
  co_await http::async_read_some(s, b, p, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

}  // namespace

// The body side of a response: the connection, its parser and the piece buffer.
class HttpBodyReader {
 public:
  HttpBodyReader(std::unique_ptr<PooledConnection> c, std::unique_ptr<Parser> p, std::shared_ptr<HttpConnectionPool> pool,
                 std::optional<Clock::time_point> deadline, std::string url)
      : conn_(std::move(c)),
        parser_(std::move(p)),
        pool_(std::move(pool)),
        opts_(pool_->opts),
        deadline_(deadline),
        url_(std::move(url)) {
    if (parser_->is_done()) {
      finish();
    } else if (auto len = parser_->content_length(); len && !parser_->chunked()) {
      raw_remaining_ = *len;
    }
  }

  bool done() const { return raw_remaining_ ? *raw_remaining_ == 0 : parser_->is_done(); }

  bool next_piece_ready() const {
    if (failed_) return false;
    if (done()) return true;
    return raw_remaining_ && conn_ && conn_->buffer.size() > 0;
  }

  awaitable<Result<std::optional<std::string_view>, HttpError>> next() {
    using R = Result<std::optional<std::string_view>, HttpError>;
    if (!buf_) {
      // No larger than the announced body, and left uninitialised: a small answer
      // must not pay for clearing (and faulting in) a whole bulk-sized buffer.
      buf_size_ = raw_remaining_ ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*raw_remaining_, 1, kPiece))
                                 : kPiece;
      buf_ = std::make_unique_for_overwrite<char[]>(buf_size_);
    }
    auto n = co_await next_into(buf_.get(), buf_size_);
    if (!n) co_return Err{std::move(n).error()};
    if (!*n) co_return R(std::nullopt);
    co_return R(std::string_view(buf_.get(), **n));
  }

  // The next piece of the body, received straight into [data, data + room); its
  // length, or nothing at the end.
  awaitable<Result<std::optional<std::size_t>, HttpError>> next_into(char* data, std::size_t room) {
    using R = Result<std::optional<std::size_t>, HttpError>;
    if (failed_) co_return Err{*failed_};
    if (raw_remaining_) co_return co_await next_raw(data, room);
    // A chunk header yields no body bytes; read on until some arrive.
    while (!parser_->is_done()) {
      parser_->get().body().data = data;
      parser_->get().body().size = room;
      const IoLimit limit = io_limit(opts_, deadline_);
      arm(conn_->tcp_layer(), limit);
      // (g++ 12 evaluates both arms of a conditional that holds co_await.)
      error_code ec;
      if (conn_->tls) {
        ec = co_await read_body_some(*conn_->tls, conn_->buffer, *parser_);
      } else {
        ec = co_await read_body_some(*conn_->plain, conn_->buffer, *parser_);
      }
      if (ec == http::error::need_buffer) ec = {};
      if (ec == asio::ssl::error::stream_truncated && parser_->need_eof()) {
        // A server that ends an unframed body without a TLS close_notify.
        ec = {};
        parser_->put_eof(ec);
      }
      const std::size_t n = room - parser_->get().body().size;
      if (ec) co_return fail(ec, limit, n);
      if (parser_->is_done()) finish();
      if (n > 0) co_return R(n);
    }
    co_return R(std::nullopt);
  }

 private:
  // A body of announced length is read straight from the connection into the
  // caller's buffer, in pieces as large as the socket gives.
  awaitable<Result<std::optional<std::size_t>, HttpError>> next_raw(char* data, std::size_t room_max) {
    using R = Result<std::optional<std::size_t>, HttpError>;
    std::uint64_t& left = *raw_remaining_;
    if (left == 0) co_return R(std::nullopt);
    const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, room_max));
    std::size_t n = 0;
    if (conn_->buffer.size() > 0) {
      // Body bytes that arrived with the head.
      n = asio::buffer_copy(asio::buffer(data, room), conn_->buffer.data());
      conn_->buffer.consume(n);
    } else {
      const IoLimit limit = io_limit(opts_, deadline_);
      arm(conn_->tcp_layer(), limit);
      error_code ec;
      auto into = asio::buffer(data, room);
      if (conn_->tls) {
        n = co_await conn_->tls->async_read_some(into, asio::redirect_error(use_awaitable, ec));
      } else {
        n = co_await conn_->plain->async_read_some(into, asio::redirect_error(use_awaitable, ec));
      }
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) ec = http::error::partial_message;
      if (ec) co_return fail(ec, limit, n);
      // What has already arrived joins this piece: fewer, larger pieces for the caller.
      if (conn_->plain) {
        auto& sock = conn_->plain->socket();
        while (n < room) {
          const std::size_t ready = sock.available(ec);
          if (ec || ready == 0) break;
          const std::size_t more = sock.read_some(asio::buffer(data + n, std::min(ready, room - n)), ec);
          if (ec) break;
          n += more;
        }
        ec = {};
      }
    }
    left -= n;
    if (left == 0) finish();
    co_return R(n);
  }

  // Remembers the failure and closes the connection; bytes that came with it still
  // count, and the failure follows on the next call.
  Result<std::optional<std::size_t>, HttpError> fail(const error_code& ec, const IoLimit& limit, std::size_t n) {
    auto [kind, cause] = io_failure(ec, "reading body", limit, opts_.read_timeout);
    failed_ = make_error(kind, "error reading response body for url", url_, std::move(cause));
    conn_.reset();
    if (n > 0) return std::optional<std::size_t>(n);
    return Err{*failed_};
  }

  static constexpr std::size_t kPiece = 256 * 1024;

  // The body was read to its end: the connection may serve another request.
  void finish() {
    if (!conn_) return;
    auto c = std::move(conn_);
    // A body that ended with the connection, or a server that asked to close, leaves
    // nothing to reuse.
    if (!parser_->get().keep_alive() || parser_->need_eof()) return;
    pool_->put(std::move(c));
  }

  std::unique_ptr<PooledConnection> conn_;
  std::unique_ptr<Parser> parser_;
  std::shared_ptr<HttpConnectionPool> pool_;
  const HttpClientOptions& opts_;
  std::optional<Clock::time_point> deadline_;
  std::string url_;
  std::unique_ptr<char[]> buf_;
  std::size_t buf_size_ = 0;
  std::optional<HttpError> failed_;
  // Bytes of an announced-length body still to come.
  std::optional<std::uint64_t> raw_remaining_;
};

bool HttpUrl::same_origin(const HttpUrl& o) const {
  return scheme == o.scheme && ascii_iequals(host, o.host) && port == o.port;
}

Result<HttpUrl, std::string> parse_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Err{fmt::format("invalid URL: {}", parsed.error().message())};
  const auto& u = *parsed;
  HttpUrl out;
  out.scheme = ascii_lower(u.scheme());
  if (out.scheme != "http" && out.scheme != "https") return Err{fmt::format("unsupported URL scheme \"{}\"", out.scheme)};
  if (!u.has_authority() || u.encoded_host().empty()) return Err{std::string("URL has no host")};
  switch (u.host_type()) {
    case boost::urls::host_type::ipv6: out.host = u.host_ipv6_address().to_string(); break;
    case boost::urls::host_type::ipv4: out.host = u.host_ipv4_address().to_string(); break;
    case boost::urls::host_type::name: out.host = ascii_lower(u.host_name()); break;
    default: return Err{std::string("URL host is not usable")};
  }
  if (has_http_ctl(out.host) || out.host.find_first_of(" /?#@") != std::string::npos)
    return Err{std::string("URL host is not usable")};
  if (u.has_port()) {
    if (u.port().empty()) {
      out.port = out.scheme == "https" ? 443 : 80;
    } else if (u.port_number() == 0 && u.port() != "0") {
      return Err{std::string("URL port is out of range")};
    } else {
      out.port = u.port_number();
    }
  } else {
    out.port = out.scheme == "https" ? 443 : 80;
  }
  out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  if (has_http_ctl(out.target) || out.target.find(' ') != std::string::npos)
    return Err{std::string("URL path is not usable")};
  std::string_view whole = u.buffer();
  if (auto hash = whole.find('#'); hash != std::string_view::npos) whole = whole.substr(0, hash);
  out.text = std::string(whole);
  return out;
}

HttpClientResponse::HttpClientResponse() = default;
HttpClientResponse::HttpClientResponse(HttpClientResponse&&) noexcept = default;
HttpClientResponse& HttpClientResponse::operator=(HttpClientResponse&&) noexcept = default;
HttpClientResponse::~HttpClientResponse() = default;

std::optional<std::string> HttpClientResponse::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (ascii_iequals(h.name, name)) return h.value;
  return std::nullopt;
}

awaitable<Result<std::optional<std::string_view>, HttpError>> HttpClientResponse::next_chunk() {
  co_return co_await body_->next();
}

awaitable<Result<std::optional<std::size_t>, HttpError>> HttpClientResponse::next_chunk_into(char* data,
                                                                                          std::size_t room) {
  co_return co_await body_->next_into(data, room);
}

awaitable<Result<std::string, HttpError>> HttpClientResponse::read_all(std::uint64_t cap) {
  std::string out;
  for (;;) {
    auto piece = co_await body_->next();
    if (!piece) co_return Err{std::move(piece).error()};
    if (!*piece) break;
    if ((*piece)->size() > cap - out.size()) {
      co_return Err{make_error(HttpErrorKind::TooLarge, "error reading response body for url", url_.text,
                               fmt::format("body exceeds the limit of {} bytes", cap))};
    }
    out.append(**piece);
  }
  co_return out;
}

bool HttpClientResponse::body_done() const { return body_->done(); }

bool HttpClientResponse::next_piece_ready() const { return body_->next_piece_ready(); }

HttpClient::HttpClient(HttpClientOptions options)
    : pool_(std::make_shared<HttpConnectionPool>(std::move(options))) {}

const HttpClientOptions& HttpClient::options() const { return pool_->opts; }

std::size_t HttpClient::idle_connections(const HttpUrl& url) const { return pool_->idle_count(pool_key(url)); }

namespace {

// A fresh connection to the URL's origin, TLS for https.
awaitable<Result<std::unique_ptr<PooledConnection>, HttpError>> open_connection(HttpConnectionPool& pool,
                                                                              const HttpUrl& url,
                                                                              std::optional<Clock::time_point> deadline) {
  const auto& opts = pool.opts;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<PooledConnection>();
  c->key = pool_key(url);
  const bool connect_limited = !deadline || Clock::now() + opts.connect_timeout < *deadline;
  const Clock::time_point until = connect_limited ? Clock::now() + opts.connect_timeout : *deadline;
  const std::string timed_out = connect_limited ? fmt::format("timed out after {} ms", opts.connect_timeout.count())
                                                : std::string("request deadline passed");

  auto fail = [&](const ConnectFailure& f) {
    using Step = ConnectFailure::Step;
    if (f.timed_out()) {
      const char* step = f.step == Step::Resolve ? "dns error" : f.step == Step::Handshake ? "tls handshake"
                                                                                           : "error trying to connect";
      return request_error(HttpErrorKind::Timeout, url.text, fmt::format("{}: {}", step, timed_out));
    }
    switch (f.step) {
      case Step::Resolve:
        return request_error(HttpErrorKind::Connect, url.text,
                             f.no_address ? std::string("dns error: no addresses")
                                          : fmt::format("dns error: {}", f.ec.message()));
      case Step::Refused:
        return request_error(HttpErrorKind::Refused, url.text, f.detail.value_or("address refused"));
      case Step::Connect:
        return request_error(HttpErrorKind::Connect, url.text, fmt::format("error trying to connect: {}", f.ec.message()));
      case Step::ServerName:
        return request_error(HttpErrorKind::Tls, url.text, "server name: " + f.detail.value_or(""));
      case Step::Handshake: break;
    }
    std::string cause = fmt::format("tls handshake: {}", f.ec.message());
    if (f.detail) cause += ": " + *f.detail;
    return request_error(HttpErrorKind::Tls, url.text, std::move(cause));
  };

  if (url.scheme == "https") {
    auto ctx = pool.tls_for(url.host);
    if (!ctx) co_return Err{request_error(HttpErrorKind::Tls, url.text, "tls configuration: " + ctx.error())};
    c->tls = std::make_unique<TlsStream>(ex, *ctx.value());
    error_code addr_ec;
    asio::ip::make_address(url.host, addr_ec);
    const std::optional<std::string> server_name = addr_ec ? std::optional<std::string>(url.host) : std::nullopt;
    auto& layer = beast::get_lowest_layer(*c->tls);
    // Keep-alive is set once TCP is up; the handshake follows on the same deadline.
    auto up = co_await connect_tcp(layer, url.host, url.port, until, opts.address_check);
    if (!up) co_return Err{fail(up.error())};
    tune_socket(layer.socket(), opts.tcp_keepalive);
    SSL* ssl = c->tls->native_handle();
    if (server_name && !SSL_set_tlsext_host_name(ssl, server_name->c_str())) {
      ConnectFailure f;
      f.step = ConnectFailure::Step::ServerName;
      f.detail = take_openssl_errors();
      co_return Err{fail(f)};
    }
    error_code ec;
    co_await c->tls->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      ConnectFailure f;
      f.step = ConnectFailure::Step::Handshake;
      f.ec = ec;
      f.detail = recorded_verify_failure(ssl);
      co_return Err{fail(f)};
    }
  } else {
    c->plain.emplace(ex);
    auto up = co_await connect_tcp(*c->plain, url.host, url.port, until, opts.address_check);
    if (!up) co_return Err{fail(up.error())};
    tune_socket(c->plain->socket(), opts.tcp_keepalive);
  }
  co_return std::move(c);
}

std::optional<HttpError> check_request(const HttpRequest& r, const std::string& url) {
  if (!is_http_token(r.method)) return request_error(HttpErrorKind::InvalidRequest, url, "unusable method");
  for (const auto& h : r.headers) {
    if (!is_http_token(h.name) || has_http_ctl(h.value))
      return request_error(HttpErrorKind::InvalidRequest, url, "unusable header " + h.name);
  }
  return std::nullopt;
}

}  // namespace

awaitable<Result<HttpClientResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  auto& pool = *pool_;
  const auto& opts = pool.opts;
  auto first = parse_http_url(request.url);
  if (!first) co_return Err{request_error(HttpErrorKind::InvalidRequest, request.url, first.error())};
  HttpUrl url = std::move(first).value();
  if (auto bad = check_request(request, url.text)) co_return Err{*bad};
  const auto own_loop = io_shard_of(co_await asio::this_coro::executor);
  const asio::execution_context* loop = own_loop ? &asio::query(*own_loop, asio::execution::context) : nullptr;

  for (std::size_t redirects = 0;;) {
    http::request<http::string_body> msg;
    msg.version(11);
    msg.method_string(request.method);
    msg.target(url.target);
    msg.set(http::field::host, host_header(url));
    bool has_agent = false;
    for (const auto& h : request.headers) {
      if (framing_header(h.name)) continue;
      if (ascii_iequals(h.name, "user-agent")) has_agent = true;
      msg.insert(h.name, h.value);
    }
    if (!has_agent && !opts.user_agent.empty()) msg.set(http::field::user_agent, opts.user_agent);
    if (request.body) {
      // A request that follows no redirect is never sent again: its body moves
      // (a relayed upload is held once, not twice).
      msg.body() = request.max_redirects == 0 ? std::move(*request.body) : *request.body;
      msg.content_length(msg.body().size());
    }

    std::unique_ptr<PooledConnection> conn;
    std::unique_ptr<Parser> parser;
    // A reused connection the server closed meanwhile fails before any answer;
    // the request then goes once more on a fresh connection.
    for (int attempt = 0;; ++attempt) {
      conn = attempt == 0 ? pool.take(pool_key(url), loop) : nullptr;
      if (!conn) {
        auto opened = co_await open_connection(pool, url, request.deadline);
        if (!opened) co_return Err{std::move(opened).error()};
        conn = std::move(opened).value();
      }
      parser = fresh_parser(request.method);

      IoLimit limit = io_limit(opts, request.deadline);
      arm(conn->tcp_layer(), limit);
      error_code ec;
      if (conn->tls) {
        ec = co_await write_message(*conn->tls, msg);
      } else {
        ec = co_await write_message(*conn->plain, msg);
      }
      std::string_view step = "writing request";
      // Each head read has its own limit.
      auto read_next_head = [&]() -> awaitable<error_code> {
        limit = io_limit(opts, request.deadline);
        arm(conn->tcp_layer(), limit);
        if (conn->tls) co_return co_await read_head(*conn->tls, conn->buffer, *parser);
        co_return co_await read_head(*conn->plain, conn->buffer, *parser);
      };
      if (!ec) {
        ec = co_await read_next_head();
        step = "reading response head";
      }
      // Interim answers (103 Early Hints, a 100 Continue the request did not ask
      // for) come before the final one and are passed over: the final answer is the
      // response. A 101 answering a request to switch protocols is final: it ends
      // HTTP on the connection.
      bool interim_seen = false;
      const bool asked_to_switch = asks_to_switch_protocols(request.headers);
      for (std::size_t interim = 0; !ec && is_interim(parser->get().result_int(), asked_to_switch); ++interim) {
        if (interim == kMostInterimAnswers) {
          co_return Err{request_error(HttpErrorKind::Transport, url.text,
                                      fmt::format("{}: more than {} interim answers", step, kMostInterimAnswers))};
        }
        interim_seen = true;
        parser = fresh_parser(request.method);
        ec = co_await read_next_head();
      }
      if (!ec) break;
      const bool retry =
          conn->reused && attempt == 0 && ec != beast::error::timeout && !interim_seen && !parser->got_some();
      if (retry) continue;
      auto [kind, cause] = io_failure(ec, step, limit, opts.read_timeout);
      if (ec == http::error::header_limit) cause = fmt::format("{}: head larger than {} bytes", step, kResponseHeadLimit);
      co_return Err{request_error(kind, url.text, std::move(cause))};
    }

    const auto& head = parser->get();
    const unsigned status = head.result_int();
    auto location = head.find(http::field::location);
    if (request.max_redirects > 0 && is_redirect(status) && location != head.end()) {
      ++redirects;
      auto ref = boost::urls::parse_uri_reference(location->value());
      if (!ref) co_return Err{request_error(HttpErrorKind::Redirect, url.text, "redirect with an unusable Location")};
      boost::urls::url dest;
      auto base = boost::urls::parse_uri(url.text);
      if (!base || !boost::urls::resolve(*base, *ref, dest))
        co_return Err{request_error(HttpErrorKind::Redirect, url.text, "redirect with an unusable Location")};
      dest.remove_fragment();
      auto next = parse_http_url(dest.buffer());
      if (!next) co_return Err{request_error(HttpErrorKind::Redirect, url.text, "redirect to " + next.error())};
      std::string method = request.method;
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) method = "GET";
      if (request.on_redirect) {
        RedirectStep step{static_cast<std::uint16_t>(status), &url, &next.value(), redirects, method};
        if (auto r = request.on_redirect(step); !r)
          co_return Err{request_error(HttpErrorKind::Redirect, url.text, std::move(r).error())};
      }
      if (redirects > request.max_redirects) {
        co_return Err{request_error(HttpErrorKind::Redirect, url.text,
                                    fmt::format("too many redirects (more than {})", request.max_redirects))};
      }
      if (method != request.method) {
        request.method = method;
        request.body.reset();
        std::erase_if(request.headers, [](const HttpHeader& h) { return body_header(h.name); });
      }
      if (!url.same_origin(*next)) {
        std::erase_if(request.headers, [](const HttpHeader& h) { return credential_header(h.name); });
      }
      // The redirect's own body is read off when it is small, so that the
      // connection can serve again; otherwise the connection is closed.
      HttpBodyReader drain(std::move(conn), std::move(parser), pool_, request.deadline, url.text);
      std::size_t drained = 0;
      while (!drain.done() && drained <= 64 * 1024) {
        auto piece = co_await drain.next();
        if (!piece || !*piece) break;
        drained += (*piece)->size();
      }
      url = std::move(next).value();
      continue;
    }

    HttpClientResponse resp;
    resp.status_ = static_cast<std::uint16_t>(status);
    resp.reason_ = std::string(head.reason());
    for (const auto& f : head) resp.headers_.push_back({std::string(f.name_string()), std::string(f.value())});
    if (auto len = parser->content_length()) resp.content_length_ = *len;
    resp.url_ = url;
    resp.body_ = std::make_unique<HttpBodyReader>(std::move(conn), std::move(parser), pool_, request.deadline,
                                                  url.text);
    co_return std::move(resp);
  }
}

}  // namespace gpuz::net
