/*
 * Turns accepted TCP connections into parsed HTTP/1.x requests, sends response bytes back, and
 * closes so that the tail of a response is not lost. The listener makes the connections;
 * read_request and write then work on one, and finish or close ends it. Stream and read buffer
 * live in Impl, so bytes read past one request wait there for the next read_request. Reads and
 * writes set a deadline on the stream and clear it afterwards, so an old limit cannot hit a later
 * operation.
 */
#include "net/http_serve.hpp"

#include "net/server_connection_impl.hpp"
#include "net/tcp_accept.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests on these connections carry no body worth keeping; a client that sends
// more is cut off rather than buffered.
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024;
// Covers the request line and the header fields together; going over it ends read_request with
// HeadTooLarge.
constexpr std::uint32_t kRequestHeadLimit = 16 * 1024;

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Gives the first match when a name is repeated, or null when there is none. The pointer is into
// `headers`, so it holds only while that list is unchanged.
const std::string* ServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequal(n, name)) return &v;
  }
  return nullptr;
}

// Status 404 gives "HTTP/1.1 404 Not Found", the given headers in order, and the empty line that
// ends a head. No header is added, so the body's framing (Content-Length or the like) has to be in
// the list.
std::string response_head(unsigned status, const HeaderList& headers) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// ---- connection -----------------------------------------------------------------

ServerConnection::ServerConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerConnection::ServerConnection(ServerConnection&&) noexcept = default;
ServerConnection& ServerConnection::operator=(ServerConnection&&) noexcept = default;
// Defaulted here, where Impl is a complete type, because destroying the owned Impl needs its
// definition.
ServerConnection::~ServerConnection() = default;

int ServerConnection::native_handle() { return impl_->stream.socket().native_handle(); }

awaitable<Result<ServerRequest, RequestEnd>> ServerConnection::read_request(Clock::duration limit) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kRequestHeadLimit);
  parser.body_limit(kRequestBodyLimit);
  // One deadline for the whole request, head and body: a client that trickles bytes does not
  // extend it.
  impl_->stream.expires_after(limit);
  auto [ec, n] = co_await http::async_read(impl_->stream, impl_->buffer, parser, asio::as_tuple(use_awaitable));
  impl_->stream.expires_never();
  if (ec) {
    if (ec == beast::error::timeout) co_return Err{RequestEnd::TimedOut};
    // Errors that are not the request's own fault, such as a reset or an orderly end between
    // requests, come back empty and count as Closed.
    co_return Err{request_end_of_parse_error(ec).value_or(RequestEnd::Closed)};
  }
  const auto& msg = parser.get();
  // The version is major times ten plus minor, so 11 is HTTP/1.1. The parser's own checks let
  // other numbers through, hence this one.
  if (msg.version() != 11 && msg.version() != 10) co_return Err{RequestEnd::Malformed};
  ServerRequest req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  // Copied because the message belongs to the local parser. A repeated field keeps an entry for
  // each occurrence.
  for (const auto& field : msg) req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  req.keep_alive = msg.keep_alive();
  co_return req;
}

std::optional<RequestEnd> request_end_of_parse_error(const boost::system::error_code& ec) {
  const auto& http_errors = boost::system::error_code(http::error::end_of_stream).category();
  // Only the HTTP parser's own error category can blame the request; a socket error has another
  // category and gives nothing.
  if (ec == http::error::end_of_stream || ec.category() != http_errors) return std::nullopt;
  if (ec == http::error::header_limit) return RequestEnd::HeadTooLarge;
  if (ec == http::error::body_limit) return RequestEnd::BodyTooLarge;
  // A connection cut in the middle of a request is a client gone, not a bad request.
  if (ec == http::error::partial_message) return std::nullopt;
  return RequestEnd::Malformed;
}

// Closing a socket that still holds unread input can make TCP send a reset, which may destroy
// response bytes the client has not read yet. So the sending side is shut first and input is
// thrown away until the client closes, goes quiet for `idle`, or `total` is used up.
awaitable<void> ServerConnection::finish(Clock::duration idle, Clock::duration total) {
  boost::system::error_code ec;
  auto& socket = impl_->stream.socket();
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (!ec) {
    std::vector<char> sink(64 * 1024);
    const auto end = Clock::now() + total;
    for (;;) {
      const auto left = end - Clock::now();
      if (left <= Clock::duration::zero()) break;
      // With `idle` 2 s and 1 s left of `total`, this read gets 1 s, so steady input cannot hold
      // the connection past the total.
      impl_->stream.expires_after(std::min<Clock::duration>(idle, left));
      auto [rec, n] = co_await impl_->stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (rec) break;
    }
    impl_->stream.expires_never();
  }
  close();
}

// The limit is on a stall, not on the whole write: it starts anew after each partial write. If 400
// of 1000 bytes go out, the other 600 get a fresh limit. The caller's bytes must stay alive until
// this completes.
awaitable<std::error_code> ServerConnection::write(std::string_view bytes, Clock::duration stall_limit) {
  while (!bytes.empty()) {
    impl_->stream.expires_after(stall_limit);
    auto [ec, n] = co_await impl_->stream.async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                           asio::as_tuple(use_awaitable));
    if (ec) {
      impl_->stream.expires_never();
      if (ec == beast::error::timeout) co_return std::make_error_code(std::errc::timed_out);
      co_return std::error_code(ec);
    }
    bytes.remove_prefix(n);
  }
  impl_->stream.expires_never();
  co_return std::error_code{};
}

// Errors are ignored because the peer may have gone, or the socket may be closed already, as after
// a timeout in finish.
void ServerConnection::close() {
  boost::system::error_code ignored;
  impl_->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  impl_->stream.socket().close(ignored);
}

// ---- listener -------------------------------------------------------------------

struct TcpServerListener::Impl {
  explicit Impl(tcp::acceptor a) : acceptor(std::move(a)) {}
  tcp::acceptor acceptor;
};

TcpServerListener::TcpServerListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TcpServerListener::TcpServerListener(TcpServerListener&&) noexcept = default;
TcpServerListener& TcpServerListener::operator=(TcpServerListener&&) noexcept = default;
TcpServerListener::~TcpServerListener() = default;

// With port 0 the system picks a free port, which port() and bound_port() then report.
Result<TcpServerListener, std::error_code> TcpServerListener::bind_any_v4(std::uint16_t port, int backlog) {
  auto acceptor = open_listening_socket(tcp::endpoint(tcp::v4(), port), backlog);
  if (!acceptor) return Err{acceptor.error()};
  return TcpServerListener(std::make_unique<Impl>(std::move(acceptor).value()));
}

awaitable<Result<ServerConnection, std::error_code>> TcpServerListener::accept() {
  auto socket = co_await accept_cloexec(impl_->acceptor);
  if (!socket) co_return Err{socket.error()};
  co_return ServerConnection(std::make_unique<ServerConnection::Impl>(std::move(socket).value()));
}

// Gives 0 when the address cannot be read, for instance after close(); bound_port() gives the
// error instead.
std::uint16_t TcpServerListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

Result<std::uint16_t, std::error_code> TcpServerListener::bound_port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return Err{std::error_code(ec)};
  return ep.port();
}

// Cancels asynchronous operations still outstanding on the acceptor.
void TcpServerListener::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace gpuz::net
