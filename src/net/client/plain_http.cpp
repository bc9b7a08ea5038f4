/*
 * Fetches one resource with a plain HTTP GET on a fresh TCP connection, under one deadline and a
 * body cap. `plain_http_get` turns the time limit into an absolute deadline and has
 * `run_on_one_thread` run `plain_get_exchange`, which connects, writes, reads and copies the
 * answer out. Its failures leave as a kind plus a message quoting the URL. No state is kept
 * between calls.
 */
#include "net/client/plain_http.hpp"

#include "base/sync.hpp"
#include "net/client/exchange_loop.hpp"
#include "net/read_buffer.hpp"
#include "net/tls/tls_connect.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The whole exchange, from the connect to the last byte of the answer, on the
// thread it starts on.
awaitable<Result<PlainHttpResponse, PlainHttpError>> plain_get_exchange(std::string host, std::uint16_t port,
                                                                         std::string target,
                                                                         Clock::time_point deadline,
                                                                         std::size_t body_cap) {
  using R = Result<PlainHttpResponse, PlainHttpError>;
  auto ex = co_await asio::this_coro::executor;
  const std::string url = fmt::format("http://{}:{}{}", host, port, target);
  // Returns the full result type so that each failing step can `co_return` it directly. It
  // captures `url` by reference, which holds because both live in the same coroutine frame.
  auto fail = [&](PlainHttpErrorKind k, std::string why) -> R {
    return Err{PlainHttpError{k, fmt::format("error sending request for url ({}): {}", url, why)}};
  };

  // An address literal (the usual target) is used as it is, without a hand-over to
  // the system resolver's thread and back.
  boost::system::error_code ec;
  beast::tcp_stream stream(ex);
  auto connected = co_await connect_tcp(stream, host, port, deadline);
  if (!connected) {
    const auto& f = connected.error();
    if (f.timed_out()) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
    co_return fail(PlainHttpErrorKind::Other, f.no_address ? std::string("no addresses") : f.ec.message());
  }
  // The same absolute deadline as the connect, not a new allowance: with a limit of 2000 ms and
  // 500 ms spent connecting, the write and the read share the remaining 1500 ms.
  stream.expires_at(deadline);

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("{}:{}", host, port));
  // Asks the server not to keep the connection open, as it is never reused.
  req.set(http::field::connection, "close");
  co_await http::async_write(stream, req, asio::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
  if (ec) co_return fail(PlainHttpErrorKind::Other, ec.message());

  beast::flat_buffer buffer = parser_read_buffer();
  http::response_parser<http::string_body> parser;
  // Replaces Beast's default limit, so the caller's cap alone decides.
  parser.body_limit(body_cap);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  // Has to come before the general test below, which would report an oversized body as Other.
  if (ec == http::error::body_limit) co_return fail(PlainHttpErrorKind::TooLarge, "body exceeds the limit");
  if (ec == beast::error::timeout) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
  if (ec) co_return fail(PlainHttpErrorKind::Other, ec.message());

  // Moves the message out of the parser, which must not be used afterwards.
  auto res = parser.release();
  PlainHttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.reason = std::string(res.reason());
  if (out.reason.empty()) out.reason = std::string(http::obsolete_reason(res.result()));
  out.body = std::move(res.body());
  // The answer is already complete, so the outcome in `ec` is not looked at; the stream's
  // destructor closes the socket.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return R(std::move(out));
}

}  // namespace

awaitable<Result<PlainHttpResponse, PlainHttpError>> plain_http_get(std::string host, std::uint16_t port,
                                                                     std::string target,
                                                                     std::chrono::milliseconds limit,
                                                                     std::size_t body_cap) {
  // Taken before the exchange is handed over, so any wait for its thread counts against the limit.
  const auto deadline = Clock::now() + limit;
  // The strings are moved into by-value parameters, so the exchange owns them wherever it runs.
  co_return co_await run_on_one_thread(
      plain_get_exchange(std::move(host), port, std::move(target), deadline, body_cap));
}

}  // namespace gpuz::net
