/*
 * Sends prepared bytes over plain TCP and collects the reply up to the end of its head, without
 * parsing it. The public function hands its arguments to an inner coroutine that runs on one loop
 * thread, under one absolute deadline. A failed step becomes a record naming that step, while a
 * reply cut short by the peer's close or the size limit still counts as an answer.
 */
#include "net/client/head_exchange.hpp"

#include "net/client/exchange_loop.hpp"
#include "net/tls/tls_connect.hpp"

#include <boost/beast/core.hpp>

namespace gpuz::net {

namespace {

// The two timeouts differ in origin: Beast's own error means the stream's timer expired,
// `timed_out` means the operating system gave up on the connection.
HeadExchangeFailure exchange_failure(HeadExchangeFailure::Step step, const boost::system::error_code& ec) {
  HeadExchangeFailure f;
  f.step = step;
  f.deadline_passed = ec == boost::beast::error::timeout;
  f.refused = ec == asio::error::connection_refused;
  f.system_timeout = ec == asio::error::timed_out;
  f.ec = ec;
  f.text = ec.message();
  return f;
}

// The exchange itself, on the thread it starts on.
awaitable<Result<HeadExchangeAnswer, HeadExchangeFailure>> head_exchange_steps(std::string host, std::uint16_t port,
                                                                             std::string request,
                                                                             Clock::time_point deadline,
                                                                             std::size_t head_limit) {
  boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
  auto connected = co_await connect_tcp(stream, host, port, deadline);
  if (!connected) {
    const ConnectFailure& c = connected.error();
    // Whatever went wrong after resolving is reported as Connect.
    auto f = exchange_failure(c.step == ConnectFailure::Step::Resolve ? HeadExchangeFailure::Step::Resolve
                                                                      : HeadExchangeFailure::Step::Connect,
                              c.ec);
    f.no_address = c.no_address;
    co_return Err{std::move(f)};
  }
  stream.expires_at(deadline);
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(request), asio::redirect_error(use_awaitable, ec));
  if (ec) co_return Err{exchange_failure(HeadExchangeFailure::Step::Write, ec)};

  HeadExchangeAnswer answer;
  answer.bytes.reserve(256);
  std::string piece(4096, '\0');
  for (;;) {
    // Checked before a read, so the answer can overshoot: with a limit of 8192, 8191 bytes still
    // allow another read of up to 4096. A head completed by that read is not too large.
    if (answer.bytes.size() > head_limit - 1) {
      answer.head_too_large = true;
      break;
    }
    stream.expires_at(deadline);
    std::size_t n = co_await stream.async_read_some(asio::buffer(piece), asio::redirect_error(use_awaitable, ec));
    if (ec == asio::error::eof) break;
    if (ec) co_return Err{exchange_failure(HeadExchangeFailure::Step::Read, ec)};
    if (n == 0) break;
    answer.bytes.append(piece.data(), n);
    // The whole answer is searched, not just the new piece, because the blank line may be split
    // between two reads.
    if (answer.bytes.find("\r\n\r\n") != std::string::npos) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
  co_return answer;
}

}  // namespace

awaitable<Result<HeadExchangeAnswer, HeadExchangeFailure>> exchange_for_head(std::string host, std::uint16_t port,
                                                                           std::string request,
                                                                           Clock::time_point deadline,
                                                                           std::size_t head_limit) {
  co_return co_await run_on_one_thread(
      head_exchange_steps(std::move(host), port, std::move(request), deadline, head_limit));
}

}  // namespace gpuz::net
