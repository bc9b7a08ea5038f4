/*
 * Serves one response per connection: a listener takes the first resolved address it can listen
 * on, and each accepted socket becomes a connection that hands out raw request bytes and writes
 * one serialized answer. Parsing those bytes is left to the caller. Reading comes first, because
 * responding closes the socket whether or not the write succeeded. Reads and writes run under a
 * time limit from the caller, while an accept has none.
 */
#include "net/server/http_server.hpp"

#include "net/server/tcp_accept.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <sstream>

#include <sys/socket.h>

namespace gpuz::net {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::error_code to_std(const boost::system::error_code& ec) { return ec; }

}  // namespace

std::string serialize_response(const HttpResponse& r) {
  // Length and connection fields are set after the caller's headers, so they override them: the
  // length is that of the body, and "close" is announced because the socket is closed after the
  // answer. `set` replaces a field of the same name, so of two equal names the later value stays.
  http::response<http::string_body> res{static_cast<http::status>(r.status), 11};
  for (const auto& [name, value] : r.headers) res.set(name, value);
  res.body() = r.body;
  res.content_length(r.body.size());
  res.keep_alive(false);
  std::ostringstream out;
  out << res;
  return out.str();
}

// ---- connection -----------------------------------------------------------------

struct HttpConnection::Impl {
  explicit Impl(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

HttpConnection::HttpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpConnection::HttpConnection(HttpConnection&&) noexcept = default;
HttpConnection& HttpConnection::operator=(HttpConnection&&) noexcept = default;
HttpConnection::~HttpConnection() = default;

// A single read, which may return only part of a request. Nothing means the limit passed; an empty
// string means the read failed or the client closed.
awaitable<std::optional<std::string>> HttpConnection::read_once(std::size_t max_bytes, Clock::duration limit) {
  std::string buf(max_bytes, '\0');
  auto r = co_await with_timeout(limit, impl_->socket.async_read_some(asio::buffer(buf), asio::as_tuple(use_awaitable)));
  if (!r) co_return std::nullopt;
  auto [ec, n] = *r;
  buf.resize(ec ? 0 : n);
  co_return buf;
}

awaitable<std::error_code> HttpConnection::respond(const HttpResponse& response, Clock::duration limit,
                                                   Clock::duration drain) {
  std::string bytes = serialize_response(response);
  // The limit covers the whole write, not each piece of it. `bytes` is a local of the coroutine so
  // that it outlives the write.
  auto w = co_await with_timeout(limit, asio::async_write(impl_->socket, asio::buffer(bytes),
                                                          asio::as_tuple(use_awaitable)));
  std::error_code result;
  if (!w) {
    result = std::make_error_code(std::errc::timed_out);
  } else {
    result = to_std(std::get<0>(*w));
  }
  boost::system::error_code ignored;
  if (!result) {
    // Closing with request bytes still unread makes the kernel answer with a reset,
    // and the client may lose the response it was sent. So: end our side, then
    // read and drop what the client still sends until it closes or `drain` passes.
    impl_->socket.shutdown(tcp::socket::shutdown_send, ignored);
    // Checked before each read, so the total can pass 16 MiB by at most one 64 KiB sink.
    constexpr std::uint64_t kDrainByteLimit = 16u << 20;
    // Fixed once, so a client that trickles bytes cannot extend it: with a `drain` of 2 s, a read
    // that ends after 1.5 s leaves 0.5 s for the next.
    const auto deadline = Clock::now() + drain;
    std::uint64_t drained = 0;
    std::vector<char> sink(64 * 1024);
    while (drained <= kDrainByteLimit) {
      const auto left = deadline - Clock::now();
      if (left <= Clock::duration::zero()) break;
      auto r = co_await with_timeout(left, impl_->socket.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable)));
      if (!r) break;
      auto [ec, n] = *r;
      if (ec) break;
      drained += n;
    }
  }
  // Reached after a failed write too. Errors here and in the drain leave `result` as the write set
  // it.
  impl_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  impl_->socket.close(ignored);
  co_return result;
}

// Ask before responding: once the socket is closed this gives "unknown".
std::string HttpConnection::peer() const {
  boost::system::error_code ec;
  auto ep = impl_->socket.remote_endpoint(ec);
  if (ec) return "unknown";
  std::ostringstream out;
  out << ep;
  return out.str();
}

// ---- listener -------------------------------------------------------------------

struct HttpListener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

awaitable<Result<HttpListener, std::string>> HttpListener::bind(std::string host, std::uint16_t port) {
  auto& io = scheduler();
  tcp::resolver resolver(io);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                        tcp::resolver::numeric_service,
                                                        asio::as_tuple(use_awaitable));
  if (rec) co_return Err{rec.message()};
  std::string last_error = "could not resolve to any address";
  // The first address that listens wins and earlier failures are forgotten. If all fail, the last
  // one's message is returned; the initial text remains only for an empty list.
  for (const auto& entry : results) {
    auto acceptor = open_listening_socket(entry.endpoint(), tcp::acceptor::max_listen_connections);
    if (!acceptor) {
      last_error = acceptor.error().message();
      continue;
    }
    co_return HttpListener(std::make_unique<Impl>(std::move(acceptor).value()));
  }
  co_return Err{last_error};
}

awaitable<Result<HttpConnection, std::error_code>> HttpListener::accept() {
  auto socket = co_await accept_cloexec(impl_->acceptor);
  if (!socket) co_return Err{socket.error()};
  co_return HttpConnection(std::make_unique<HttpConnection::Impl>(std::move(socket).value()));
}

// With a bind to port 0 this tells which port the system picked. A result of 0 means the address
// could not be read, as after `close`.
std::uint16_t HttpListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpListener::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace gpuz::net
