/*
 * Makes a single HTTP GET on a connection of its own: resolve, connect, send, read the whole
 * answer. The steps share one deadline, and a failure at one of them returns at once with an error
 * that names the URL.
 */
#include "net/plain_http.hpp"

#include "base/sync.hpp"
#include "net/read_buffer.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

awaitable<Result<PlainHttpResponse, PlainHttpError>> plain_http_get(std::string host, std::uint16_t port,
                                                                     std::string target,
                                                                     std::chrono::milliseconds limit,
                                                                     std::size_t body_cap) {
  using R = Result<PlainHttpResponse, PlainHttpError>;
  // Fixed once, so the steps use up a common budget: if resolving takes 2 s of a 5 s limit, 3 s
  // remain for the rest.
  const auto deadline = Clock::now() + limit;
  auto ex = co_await asio::this_coro::executor;
  const std::string url = fmt::format("http://{}:{}{}", host, port, target);
  auto fail = [&](PlainHttpErrorKind k, std::string why) -> R {
    return Err{PlainHttpError{k, fmt::format("error sending request for url ({}): {}", url, why)}};
  };

  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  auto resolve = resolver.async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
  // The resolver is outside the stream's deadline and needs its own timeout. An empty result means
  // time ran out, while a failed lookup is in `ec`, so both are checked.
  auto resolved = co_await with_timeout(deadline - Clock::now(), std::move(resolve));
  if (!resolved) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
  if (ec) co_return fail(PlainHttpErrorKind::Other, ec.message());

  beast::tcp_stream stream(ex);
  // An absolute time, set once: it holds for the connect, the write and the read below without
  // being renewed.
  stream.expires_at(deadline);
  co_await stream.async_connect(*resolved, asio::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
  if (ec) co_return fail(PlainHttpErrorKind::Other, ec.message());

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, fmt::format("{}:{}", host, port));
  // Asks the server to close after its answer, since the connection is not reused.
  req.set(http::field::connection, "close");
  co_await http::async_write(stream, req, asio::redirect_error(use_awaitable, ec));
  if (ec == beast::error::timeout) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
  if (ec) co_return fail(PlainHttpErrorKind::Other, ec.message());

  beast::flat_buffer buffer = parser_read_buffer();
  http::response_parser<http::string_body> parser;
  // A body over the cap fails the read, which is reported as TooLarge rather than returned cut
  // short.
  parser.body_limit(body_cap);
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
  if (ec == http::error::body_limit) co_return fail(PlainHttpErrorKind::TooLarge, "body exceeds the limit");
  if (ec == beast::error::timeout) co_return fail(PlainHttpErrorKind::Timeout, "operation timed out");
  if (ec) co_return fail(PlainHttpErrorKind::Other, ec.message());

  auto res = parser.release();
  PlainHttpResponse out;
  out.status = static_cast<std::uint16_t>(res.result_int());
  out.reason = std::string(res.reason());
  // A server may leave the reason phrase empty; the standard text for the status stands in then.
  if (out.reason.empty()) out.reason = std::string(http::obsolete_reason(res.result()));
  out.body = std::move(res.body());
  // The answer is already complete, so the result of the shutdown is not looked at.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  co_return R(std::move(out));
}

}  // namespace gpuz::net
