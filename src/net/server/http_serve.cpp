#include "net/server/http_serve.hpp"

#include "base/text/ascii.hpp"
#include "net/server/parsed_read.hpp"
#include "net/server/read_ahead.hpp"
#include "net/server/server_connection_impl.hpp"
#include "net/server/tcp_accept.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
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

}  // namespace

const std::string* ServerRequest::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii_iequals(n, name)) return &v;
  }
  return nullptr;
}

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
ServerConnection::~ServerConnection() = default;

int ServerConnection::native_handle() { return impl_->stream.socket().native_handle(); }

awaitable<Result<ServerRequest, RequestEnd>> ServerConnection::read_request(Clock::duration limit) {
  // A client that closed its sending side sends no further request: what it sent
  // ahead is all there is.
  if (impl_->buffer.size() == 0 && sending_ended()) co_return Err{RequestEnd::Closed};
  http::request_parser<http::string_body> parser;
  parser.header_limit(kPlainRequestHeadLimit);
  parser.body_limit(kRequestBodyLimit);
  impl_->stream.expires_after(limit);
  // The head first: its framing decides whether what follows is a body at all.
  // Read step by step (see `read_parsed`): a connection closed to make room in
  // the middle of its head is closed at once.
  auto ec = co_await read_parsed(impl_->stream, impl_->buffer, parser, true, kPlainRequestHeadLimit);
  ServerRequest req;
  if (!ec) {
    const auto& msg = parser.get();
    if (msg.version() != 11 && msg.version() != 10) {
      impl_->stream.expires_never();
      co_return Err{RequestEnd::Malformed};
    }
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (auto fault = transfer_coding_fault(msg.version(), req.headers)) {
      impl_->stream.expires_never();
      co_return Err{*fault};
    }
    ec = co_await read_parsed(impl_->stream, impl_->buffer, parser, false, kPlainRequestHeadLimit);
  }
  impl_->stream.expires_never();
  if (ec) {
    if (ec == beast::error::timeout) co_return Err{RequestEnd::TimedOut};
    co_return Err{request_end_of_parse_error(ec).value_or(RequestEnd::Closed)};
  }
  const auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  req.keep_alive = keeps_connection_open(req.version, req.headers);
  co_return req;
}

std::vector<std::string_view> header_list_elements(const HeaderList& headers, std::string_view name,
                                                   bool (*usable)(std::string_view value)) {
  std::vector<std::string_view> elements;
  for (const auto& [field, value] : headers) {
    if (!ascii_iequals(field, name) || (usable && !usable(value))) continue;
    std::string_view rest = value;
    for (;;) {
      const auto comma = rest.find(',');
      const auto element = trim_blanks(rest.substr(0, comma));
      if (!element.empty()) elements.push_back(element);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return elements;
}

bool keeps_connection_open(unsigned version, const HeaderList& headers) {
  // A message's fields are read as one list: a "close" in a second Connection field
  // is as binding as in the first.
  bool keep_alive_listed = false;
  for (const auto option : header_list_elements(headers, "connection")) {
    if (ascii_iequals(option, "close")) return false;
    if (ascii_iequals(option, "keep-alive")) keep_alive_listed = true;
  }
  return version != 10 || keep_alive_listed;
}

std::optional<RequestEnd> transfer_coding_fault(unsigned version, const HeaderList& headers) {
  // A field with nothing in it still says the body is framed by codings: none
  // that this server could follow.
  const bool present = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& field) { return ascii_iequals(field.first, "transfer-encoding"); });
  if (!present) return std::nullopt;
  const auto codings = header_list_elements(headers, "transfer-encoding");
  // An HTTP/1.0 client cannot have meant chunked framing; a list that does not end
  // in "chunked" has no end the server could find; "chunked" twice is no framing.
  if (version != 11 || codings.empty() || !ascii_iequals(codings.back(), "chunked")) return RequestEnd::UnframedBody;
  for (std::size_t i = 0; i + 1 < codings.size(); ++i)
    if (ascii_iequals(codings[i], "chunked")) return RequestEnd::UnframedBody;
  if (codings.size() > 1) return RequestEnd::UnsupportedCoding;
  return std::nullopt;
}

std::optional<RequestEnd> request_end_of_parse_error(const boost::system::error_code& ec) {
  const auto& http_errors = boost::system::error_code(http::error::end_of_stream).category();
  if (ec == http::error::end_of_stream || ec.category() != http_errors) return std::nullopt;
  if (ec == http::error::header_limit) return RequestEnd::HeadTooLarge;
  if (ec == http::error::body_limit) return RequestEnd::BodyTooLarge;
  if (ec == http::error::buffer_overflow) return RequestEnd::FramingTooLarge;
  // A connection cut in the middle of a request is a client gone, not a bad request.
  if (ec == http::error::partial_message) return std::nullopt;
  return RequestEnd::Malformed;
}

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
      impl_->stream.expires_after(std::min<Clock::duration>(idle, left));
      auto [rec, n] = co_await impl_->stream.async_read_some(asio::buffer(sink), asio::as_tuple(use_awaitable));
      if (rec) break;
    }
    impl_->stream.expires_never();
  }
  close();
}

namespace {

// The most one sendfile call moves, as the system caps it.
constexpr std::uint64_t kLongestFileSendCall = 0x7ffff000;

// A file send has no flag that keeps a client that went from raising SIGPIPE,
// whose default ends the process (a socket write has one). The signal is held back
// on this thread while the sends run, taken back if one raised it, and the thread's
// mask restored. A loop thread holds it back for good already: two system calls
// fewer for every burst of a transfer.
class PipeSignalHeld {
 public:
  PipeSignalHeld() : already_(pipe_signal_held_here()) {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    if (!already_) ::pthread_sigmask(SIG_BLOCK, &pipe_, &kept_);
  }
  PipeSignalHeld(const PipeSignalHeld&) = delete;
  PipeSignalHeld& operator=(const PipeSignalHeld&) = delete;
  ~PipeSignalHeld() {
    if (!already_) ::pthread_sigmask(SIG_SETMASK, &kept_, nullptr);
  }
  // Drops the signal a broken pipe raised (pending on this thread, at most once).
  void take_raised() {
    const timespec now{};
    for (int i = 0; i < 2 && ::sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE; ++i) {
    }
  }

 private:
  bool already_;
  sigset_t pipe_;
  sigset_t kept_;
};

struct FileSendBurst {
  std::uint64_t sent = 0;
  int error = 0;       // errno of a failed send
  bool full = false;   // the socket took no more for now
};

// Sends up to `count` bytes of `file` to the non-blocking socket `sock` until the
// socket is full, the file ends or a send fails.
FileSendBurst send_file_burst(int sock, int file, std::uint64_t count) {
  PipeSignalHeld held;
  FileSendBurst burst;
  while (burst.sent < count) {
    const ssize_t n = ::sendfile(sock, file, nullptr, static_cast<std::size_t>(std::min(count - burst.sent, kLongestFileSendCall)));
    if (n > 0) {
      burst.sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) break;  // the file ended
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      burst.full = true;
      break;
    }
    burst.error = errno;
    break;
  }
  if (burst.error == EPIPE) held.take_raised();
  return burst;
}

// Lets a file send wait for room without a timer per wait: armed once, it cancels
// the wait only when no byte has left for the whole stall limit, and otherwise
// moves itself on to the limit counted from the last byte that left.
struct StallWatch {
  StallWatch(const asio::any_io_executor& ex, Clock::duration limit) : timer(ex), limit(limit) {}
  asio::steady_timer timer;
  Clock::duration limit;
  Clock::time_point last_progress = Clock::now();
  bool done = false;
  bool stalled = false;
};

void watch_for_stall(const std::shared_ptr<StallWatch>& watch, tcp::socket& socket) {
  watch->timer.expires_at(watch->last_progress + watch->limit);
  watch->timer.async_wait([watch, &socket](boost::system::error_code) {
    // Once the send is over the socket may be gone: nothing is touched.
    if (watch->done) return;
    if (Clock::now() - watch->last_progress >= watch->limit) {
      watch->stalled = true;
      boost::system::error_code ignored;
      socket.cancel(ignored);
      return;
    }
    watch_for_stall(watch, socket);
  });
}

// Ends a watch when the send that owns it ends, however it ends.
struct StallWatchEnd {
  std::shared_ptr<StallWatch>& watch;
  ~StallWatchEnd() {
    if (!watch) return;
    watch->done = true;
    watch->timer.cancel();
  }
};

}  // namespace

awaitable<Result<std::uint64_t, std::error_code>> ServerConnection::send_file(int file, std::uint64_t count,
                                                                             Clock::duration stall_limit) {
  auto& socket = impl_->stream.socket();
  boost::system::error_code ec;
  // A full socket must answer at once rather than hold the loop.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) co_return Err{std::error_code(ec)};
  const int sock = socket.native_handle();
  std::shared_ptr<StallWatch> watch;
  StallWatchEnd end_watch{watch};
  std::uint64_t sent = 0;
  for (;;) {
    const FileSendBurst burst = send_file_burst(sock, file, count - sent);
    sent += burst.sent;
    if (burst.error) co_return Err{std::error_code(burst.error, std::system_category())};
    if (!burst.full) co_return sent;  // all of it, or the file ended first
    if (!watch) {
      watch = std::make_shared<StallWatch>(co_await asio::this_coro::executor, stall_limit);
      watch_for_stall(watch, socket);
    } else if (burst.sent > 0) {
      watch->last_progress = Clock::now();
    }
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_write, asio::as_tuple(use_awaitable));
    if (wait_error) {
      if (watch->stalled) co_return Err{std::make_error_code(std::errc::timed_out)};
      co_return Err{std::error_code(wait_error)};
    }
  }
}

beast::tcp_stream on_own_loop(beast::tcp_stream accepted, const asio::any_io_executor& ex) {
  auto& from = asio::query(accepted.get_executor(), asio::execution::context);
  auto& to = asio::query(ex, asio::execution::context);
  if (&from == &to) return accepted;
  boost::system::error_code ec;
  auto& socket = accepted.socket();
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return accepted;
  const int fd = socket.release(ec);
  if (ec) return accepted;
  tcp::socket moved(ex);
  moved.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return beast::tcp_stream(tcp::socket(ex));
  }
  return beast::tcp_stream(std::move(moved));
}

HangupWatch& ServerConnection::hangup_watch(const asio::any_io_executor& ex) {
  return HangupWatch::lazily(impl_->hangup, ex, native_handle());
}

void ServerConnection::keep_to(const asio::any_io_executor& ex) {
  // A stream cannot be assigned: the connection's state is rebuilt around the moved
  // one, with the bytes already read.
  auto next = std::make_unique<Impl>(on_own_loop(std::move(impl_->stream), ex));
  next->buffer = std::move(impl_->buffer);
  next->sending_ended = impl_->sending_ended;
  next->dropped_ahead = impl_->dropped_ahead;
  impl_ = std::move(next);
}

bool ServerConnection::sending_ended() const {
  return impl_->sending_ended || (impl_->hangup && impl_->hangup->sending_ended());
}

bool ServerConnection::dropped_ahead() const { return impl_->dropped_ahead; }

void ServerConnection::watch_client(asio::cancellation_slot stop, std::function<void(WatchSaw)> done) {
  watch_socket(impl_->stream.socket(), stop, std::move(done));
}

awaitable<bool> ServerConnection::until_client_leaves(std::size_t keep) {
  // No limit of its own: the wait it is raced against has its own.
  impl_->stream.expires_never();
  auto& watch = hangup_watch(co_await asio::this_coro::executor);
  co_return co_await read_ahead_until_gone(impl_->stream, impl_->buffer, keep, impl_->dropped_ahead,
                                           impl_->sending_ended, watch);
}

std::uint64_t ServerConnection::send_file_now(int file, std::uint64_t count) {
  auto& socket = impl_->stream.socket();
  boost::system::error_code ec;
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return 0;
  return send_file_burst(socket.native_handle(), file, count).sent;
}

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

Result<TcpServerListener, std::error_code> TcpServerListener::bind_any_v4(std::uint16_t port, int backlog) {
  auto acceptor = open_listening_socket(tcp::endpoint(tcp::v4(), port), backlog);
  if (!acceptor) return Err{acceptor.error()};
  return TcpServerListener(std::make_unique<Impl>(std::move(acceptor).value()));
}

Result<TcpServerListener, std::error_code> TcpServerListener::bind_loopback_v4(std::uint16_t port, int backlog) {
  auto acceptor = open_listening_socket(tcp::endpoint(asio::ip::address_v4::loopback(), port), backlog);
  if (!acceptor) return Err{acceptor.error()};
  return TcpServerListener(std::make_unique<Impl>(std::move(acceptor).value()));
}

awaitable<Result<ServerConnection, std::error_code>> TcpServerListener::accept() {
  auto socket = co_await accept_cloexec(impl_->acceptor);
  if (!socket) co_return Err{socket.error()};
  co_return ServerConnection(std::make_unique<ServerConnection::Impl>(std::move(socket).value()));
}

awaitable<void> TcpServerListener::until_connection_waits() {
  auto [ec] = co_await impl_->acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(use_awaitable));
  // A wait ended by closing the listener ends the loop that waits, as an accept's would.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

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

void TcpServerListener::close() {
  boost::system::error_code ignored;
  impl_->acceptor.close(ignored);
}

}  // namespace gpuz::net
