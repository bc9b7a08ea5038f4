#include "net/client/unix_http.hpp"

#include "base/text/ascii.hpp"
#include "net/client/exchange_loop.hpp"
#include "net/read_buffer.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include <mutex>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = beast::http;
using local = asio::local::stream_protocol;
using UnixStream = beast::basic_stream<local>;

std::string UnixHttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return {};
}

// A body buffer up to this size is kept for the next answer read into one; a
// larger one goes back to the allocator.
constexpr std::size_t kKeptBodyRoom = 1u << 20;

// One open connection with its read buffer, made on one of the one-thread loops;
// every exchange on it runs on that loop.
struct UnixConnection {
  explicit UnixConnection(asio::any_io_executor loop_ex) : loop(loop_ex), stream(std::move(loop_ex)) {}
  asio::any_io_executor loop;
  UnixStream stream;
  beast::flat_buffer buffer = parser_read_buffer();
};

// The idle connections of one socket path.
class UnixHttpPool {
 public:
  // An idle connection: one of the given loop's when there is one (its exchange
  // then needs no hand-over at all), else the newest.
  std::unique_ptr<UnixConnection> take(const asio::execution_context* loop) {
    std::lock_guard lk(m_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (loop && &asio::query((*it)->loop, asio::execution::context) == loop) {
        auto c = std::move(*it);
        idle_.erase(std::next(it).base());
        return c;
      }
    }
    if (idle_.empty()) return nullptr;
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  void put(std::unique_ptr<UnixConnection> c) {
    std::lock_guard lk(m_);
    // A few idle connections serve every burst this process makes.
    if (idle_.size() < kIdleLimit) idle_.push_back(std::move(c));
  }

  // A buffer for a body read whole (`request_read`): its size only ever grows,
  // so that an answer as large as the last is read without an allocation or a
  // pass that fills it with zeros first; empty when none is kept.
  std::string take_body() {
    std::lock_guard lk(m_);
    if (bodies_.empty()) return {};
    std::string b = std::move(bodies_.back());
    bodies_.pop_back();
    return b;
  }
  void put_body(std::string b) {
    if (b.capacity() > kKeptBodyRoom) return;
    std::lock_guard lk(m_);
    // One for each exchange that may run at once on the idle connections.
    if (bodies_.size() < kIdleLimit) bodies_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kIdleLimit = 4;
  std::mutex m_;
  std::vector<std::unique_ptr<UnixConnection>> idle_;
  std::vector<std::string> bodies_;
};

namespace {

std::string transport_error(const std::string& path, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return fmt::format("request to {} timed out", path);
  return fmt::format("connection to {} failed: {}", path, ec.message());
}

UnixHttpHead head_of(const http::response_header<>& h) {
  UnixHttpHead head;
  head.status = static_cast<std::uint16_t>(h.result_int());
  head.reason = std::string(h.reason());
  if (head.reason.empty()) head.reason = std::string(http::obsolete_reason(h.result()));
  for (const auto& f : h) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return head;
}

http::request<http::string_body> make_request(const std::string& method, const std::string& target,
                                              std::string body, const std::string& content_type) {
  http::request<http::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  // The engine ignores the host of a Unix-socket request; HTTP/1.1 needs one.
  req.set(http::field::host, "docker");
  if (!body.empty()) {
    req.set(http::field::content_type, content_type.empty() ? "application/json" : content_type);
    req.body() = std::move(body);
  }
  req.prepare_payload();
  return req;
}

awaitable<boost::system::error_code> connect(UnixConnection& c, const std::string& path) {
  boost::system::error_code ec;
  co_await c.stream.async_connect(local::endpoint(path), asio::redirect_error(use_awaitable, ec));
  // The exchange first takes what the socket can do at once without waiting (the
  // request's write, the rest of an answer already there), and waits, bounded by
  // its deadline, only when it would block: each wait costs a timer, a turn of the
  // loop and often a sleep.
  if (!ec) c.stream.socket().non_blocking(true, ec);
  co_return ec;
}

// Writes a request: at once where the socket takes it whole, else the rest when
// the socket takes more, bounded by the exchange's deadline.
awaitable<boost::system::error_code> write_request(UnixConnection& c, const http::request<http::string_body>& req) {
  boost::system::error_code ec;
  http::request_serializer<http::string_body> sr(req);
  http::write(c.stream.socket(), sr, ec);
  if (would_block(ec)) {
    ec = {};
    co_await http::async_write(c.stream, sr, asio::redirect_error(use_awaitable, ec));
  }
  co_return ec;
}

// Reads into `b` what the socket holds now, and waits for more, bounded by the
// exchange's deadline, only when it holds nothing.
awaitable<std::size_t> read_some_now(UnixConnection& c, asio::mutable_buffer b, boost::system::error_code& ec) {
  ec = {};
  const std::size_t n = c.stream.socket().read_some(b, ec);
  if (!would_block(ec)) co_return n;
  ec = {};
  co_return co_await c.stream.async_read_some(b, asio::redirect_error(use_awaitable, ec));
}

// Reads the rest of an answer whose head is known into the first `size` bytes of
// `out`, bounded in size. `out` keeps its bytes past the body: it is never made
// smaller for a body of announced length.
awaitable<boost::system::error_code> read_rest(UnixConnection& c, http::response_parser<http::buffer_body>& p,
                                               std::string& out, std::size_t& size) {
  boost::system::error_code ec;
  size = 0;
  if (auto length = p.content_length(); length && !p.chunked() && !p.is_done()) {
    // A body of announced length goes straight from the socket into its text, in
    // reads as large as the socket gives, with no pass through the parser.
    if (*length > kUnixHttpBodyLimit) co_return http::error::body_limit;
    size = static_cast<std::size_t>(*length);
    if (out.size() < size) out.resize(size);
    std::size_t filled = asio::buffer_copy(asio::buffer(out.data(), size), c.buffer.data());
    c.buffer.consume(filled);
    // Bounded by the body's length and the exchange's deadline.
    while (filled < size) {
      const std::size_t n = co_await read_some_now(c, asio::buffer(out.data() + filled, size - filled), ec);
      filled += n;
      if (ec == asio::error::eof) co_return http::error::partial_message;
      if (ec) co_return ec;
    }
    co_return ec;
  }
  out.clear();
  char buf[16384];
  while (!p.is_done()) {
    p.get().body().data = buf;
    p.get().body().size = sizeof buf;
    co_await http::async_read(c.stream, c.buffer, p, asio::redirect_error(use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
    out.append(buf, sizeof buf - p.get().body().size);
    size = out.size();
    if (out.size() > kUnixHttpBodyLimit) co_return http::error::body_limit;
  }
  co_return ec;
}

// The same into a text that holds exactly the body.
awaitable<boost::system::error_code> read_rest(UnixConnection& c, http::response_parser<http::buffer_body>& p,
                                               std::string& out) {
  std::size_t size = 0;
  auto ec = co_await read_rest(c, p, out, size);
  out.resize(size);
  co_return ec;
}

class StreamImpl final : public UnixHttpStream {
 public:
  StreamImpl(std::string path, std::unique_ptr<UnixConnection> c,
             std::unique_ptr<http::response_parser<http::buffer_body>> p, UnixHttpHead head)
      : path_(std::move(path)), c_(std::move(c)), p_(std::move(p)), head_(std::move(head)) {}

  const UnixHttpHead& head() const override { return head_; }

  awaitable<Result<std::optional<std::string>, std::string>> read_some() override {
    using R = Result<std::optional<std::string>, std::string>;
    char buf[16384];
    // Parsing a chunk header yields no body bytes; read on until some arrive.
    while (!p_->is_done()) {
      p_->get().body().data = buf;
      p_->get().body().size = sizeof buf;
      boost::system::error_code ec;
      co_await http::async_read_some(c_->stream, c_->buffer, *p_, asio::redirect_error(use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return R(std::nullopt);
      if (ec) co_return Err{transport_error(path_, ec)};
      const std::size_t n = sizeof buf - p_->get().body().size;
      if (n > 0) co_return R(std::string(buf, n));
    }
    co_return R(std::nullopt);
  }

 private:
  std::string path_;
  std::unique_ptr<UnixConnection> c_;
  std::unique_ptr<http::response_parser<http::buffer_body>> p_;
  UnixHttpHead head_;
};

// An answer as an exchange reads it: with a kept buffer, the body is its first
// `size` bytes; else the body is exactly the answer's.
struct UnixAnswer {
  UnixHttpResponse response;
  std::size_t size = 0;
};

// One request from its write to the end of its answer, on the loop it runs on:
// `first` is an idle connection of that loop or nothing. With `kept`, the body is
// read into that buffer, which the answer carries back whatever its size.
awaitable<Result<UnixAnswer, std::string>> unix_exchange(std::string path, std::shared_ptr<UnixHttpPool> pool,
                                                         std::unique_ptr<UnixConnection> first,
                                                         http::request<http::string_body> req,
                                                         Clock::time_point deadline,
                                                         std::optional<std::string> kept) {
  using R = Result<UnixAnswer, std::string>;
  auto loop = co_await asio::this_coro::executor;
  if (auto own = io_shard_of(loop)) loop = *own;
  const bool may_retry = req.method() == http::verb::get || req.method() == http::verb::head;
  // A kept-alive connection may have been closed by the engine meanwhile; a read
  // request that fails on one before any answer came is tried once more on a
  // fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = attempt == 0 ? std::move(first) : nullptr;
    const bool reused = c != nullptr;
    boost::system::error_code ec;
    if (!c) {
      c = std::make_unique<UnixConnection>(loop);
      c->stream.expires_at(deadline);
      ec = co_await connect(*c, path);
      if (ec) co_return Err{transport_error(path, ec)};
    }
    c->stream.expires_at(deadline);
    ec = co_await write_request(*c, req);
    http::response_parser<http::buffer_body> p;
    p.body_limit(boost::none);
    if (!ec) co_await http::async_read_header(c->stream, c->buffer, p, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      const bool retry = reused && ec != beast::error::timeout && may_retry;
      if (retry) continue;
      co_return Err{transport_error(path, ec)};
    }
    UnixAnswer out;
    out.response.head = head_of(p.get().base());
    if (kept) {
      out.response.body = std::move(*kept);
      ec = co_await read_rest(*c, p, out.response.body, out.size);
    } else {
      ec = co_await read_rest(*c, p, out.response.body);
      out.size = out.response.body.size();
    }
    if (ec == http::error::body_limit)
      co_return Err{fmt::format("answer from {} exceeds {} bytes", path, kUnixHttpBodyLimit)};
    if (ec) co_return Err{transport_error(path, ec)};
    if (p.get().keep_alive()) {
      c->stream.expires_never();
      pool->put(std::move(c));
    }
    co_return R(std::move(out));
  }
  co_return Err{fmt::format("connection to {} failed: closed before an answer", path)};
}

}  // namespace

UnixHttpClient::UnixHttpClient(std::string socket_path)
    : path_(std::move(socket_path)), pool_(std::make_shared<UnixHttpPool>()) {}

namespace {

// One exchange where its connection lives: the caller's own loop when the caller
// runs on one and that loop holds an idle connection, else the loop of any idle
// connection, else the caller's loop or the next one with a fresh connection.
awaitable<Result<UnixAnswer, std::string>> exchange_on_its_loop(const std::string& path,
                                                                const std::shared_ptr<UnixHttpPool>& pool,
                                                                http::request<http::string_body> req,
                                                                Clock::time_point deadline,
                                                                std::optional<std::string> kept) {
  const auto caller = co_await asio::this_coro::executor;
  const auto own = io_shard_of(caller);
  auto c = pool->take(own ? &asio::query(*own, asio::execution::context) : nullptr);
  const auto loop = c ? c->loop : exchange_loop(caller);
  auto exchange = unix_exchange(path, pool, std::move(c), std::move(req), deadline, std::move(kept));
  if (own && *own == loop) co_return co_await std::move(exchange);
  co_return co_await run_on_loop(loop, std::move(exchange));
}

}  // namespace

awaitable<Result<UnixHttpResponse, std::string>> UnixHttpClient::request(std::string method, std::string target,
                                                                         std::string body,
                                                                         std::string content_type,
                                                                         Clock::duration limit) const {
  const auto deadline = Clock::now() + limit;
  auto req = make_request(method, target, std::move(body), content_type);
  auto r = co_await exchange_on_its_loop(path_, pool_, std::move(req), deadline, std::nullopt);
  if (!r) co_return Err{std::move(r).error()};
  co_return Result<UnixHttpResponse, std::string>(std::move(r->response));
}

awaitable<Result<void, std::string>> UnixHttpClient::request_read(std::string method, std::string target,
                                                                  Clock::duration limit,
                                                                  UnixHttpAnswerReader read) const {
  const auto deadline = Clock::now() + limit;
  auto req = make_request(method, target, {}, {});
  auto r = co_await exchange_on_its_loop(path_, pool_, std::move(req), deadline, pool_->take_body());
  if (!r) co_return Err{std::move(r).error()};
  UnixHttpResponse& answer = r->response;
  read(answer.head, std::string_view(answer.body.data(), r->size));
  pool_->put_body(std::move(answer.body));
  co_return Result<void, std::string>{};
}

awaitable<Result<std::variant<std::unique_ptr<UnixHttpStream>, UnixHttpResponse>, std::string>>
UnixHttpClient::open_stream(std::string method, std::string target, Clock::duration head_limit,
                            std::vector<std::pair<std::string, std::string>> headers) const {
  using V = std::variant<std::unique_ptr<UnixHttpStream>, UnixHttpResponse>;
  using R = Result<V, std::string>;
  auto ex = co_await asio::this_coro::executor;
  auto c = std::make_unique<UnixConnection>(ex);
  c->stream.expires_after(head_limit);
  boost::system::error_code ec = co_await connect(*c, path_);
  if (ec) co_return Err{transport_error(path_, ec)};
  auto req = make_request(method, target, {}, {});
  for (const auto& [name, value] : headers) req.set(name, value);
  co_await http::async_write(c->stream, req, asio::redirect_error(use_awaitable, ec));
  auto p = std::make_unique<http::response_parser<http::buffer_body>>();
  p->body_limit(boost::none);
  if (!ec) co_await http::async_read_header(c->stream, c->buffer, *p, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Err{transport_error(path_, ec)};
  UnixHttpHead head = head_of(p->get().base());
  if (head.status >= 300) {
    UnixHttpResponse out;
    out.head = std::move(head);
    ec = co_await read_rest(*c, *p, out.body);
    if (ec) co_return Err{transport_error(path_, ec)};
    co_return R(V(std::move(out)));
  }
  c->stream.expires_never();
  std::unique_ptr<UnixHttpStream> s = std::make_unique<StreamImpl>(path_, std::move(c), std::move(p), std::move(head));
  co_return R(V(std::move(s)));
}

}  // namespace gpuz::net
