/*
 * Opens a WebSocket over TLS step by step and hands back a socket object whose reads and writes
 * may come from different tasks. One expiry time on the TCP layer covers the steps after the
 * lookup, until arm() removes it. From then on a read() that finds no frame starts one Beast read
 * on the strand; its result, or a control frame met meanwhile, is queued under a mutex and wakes
 * the readers. Sends go through the strand too and answer through a reply slot.
 */
#include "net/websocket.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include <deque>
#include <fmt/format.h>

namespace gpuz::net {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

bool is_dns_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  if (h.back() == '.') h.remove_suffix(1);
  std::size_t start = 0;
  bool all_numeric_last = true;
  // The bound includes h.size() so that a name still ending in a dot after one was removed, such
  // as "a..", yields an empty last label and is refused.
  while (start <= h.size()) {
    std::size_t dot = h.find('.', start);
    std::string_view label = h.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    all_numeric_last = true;
    for (char c : label) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
      if (!std::isdigit(static_cast<unsigned char>(c))) all_numeric_last = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // A last label of digits alone marks a malformed address rather than a name: node.300 is
  // refused, node.lan2 is accepted.
  return !all_numeric_last;
}

using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// One connection, owned by its own strand: every stream operation is started there,
// and the session and the writer reach it only through the frame queue and one-shot
// replies, so the two can use it at the same time from their own tasks.
class BeastControlSocket final : public ControlSocket, public std::enable_shared_from_this<BeastControlSocket> {
 public:
  BeastControlSocket(asio::any_io_executor strand, ssl::context& tls) : strand_(strand), ws_(strand, tls) {}

  WsStream& stream() { return ws_; }

  // After the upgrade: no stream-level timeouts (the session keeps its own), the
  // inbound limit, and control frames surfaced as frames.
  void arm() {
    // The expiry set for connecting would otherwise still end reads and writes of the running
    // session.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kMaxInboundMessage);
    // One message, one frame.
    ws_.auto_fragment(false);
    // The callback is stored inside ws_, which this object owns; a shared pointer here would keep
    // the object alive for ever.
    std::weak_ptr<BeastControlSocket> weak = weak_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      // read_done is false because the Beast read that met this control frame is still pending.
      // Clearing reading_ here would let read() start a second one, and Beast allows one at a
      // time.
      if (kind == websocket::frame_type::ping) self->push(InboundFrame{InboundFrame::Kind::Ping}, false);
      if (kind == websocket::frame_type::pong) self->push(InboundFrame{InboundFrame::Kind::Pong}, false);
      // A close frame completes the pending read with its reason.
    });
  }

  awaitable<InboundFrame> read() override {
    std::unique_lock lk(m_);
    for (;;) {
      if (!frames_.empty()) {
        InboundFrame f = std::move(frames_.front());
        frames_.pop_front();
        co_return f;
      }
      // Checked after the queue, so a terminal frame is delivered first: when the peer closes, one
      // read() returns Close and the following ones return End.
      if (ended_) co_return InboundFrame{InboundFrame::Kind::End};
      // Set under the lock before the dispatch, so two readers cannot both start a read. No new
      // read is started while frames still wait in the queue.
      if (!reading_) {
        reading_ = true;
        asio::dispatch(strand_, [self = shared_from_this()] { self->start_read(); });
      }
      co_await gpuz::detail::wait_unlocked(lk, readers_);
    }
  }

  // Returns once Beast has written the message or failed, not when the peer has it. Beast allows
  // one write at a time and nothing here queues them, so a caller waits for one send_text before
  // the next; a ping may overlap it. The shared body keeps the bytes alive, since asio::buffer
  // only points at them.
  awaitable<Result<void, std::string>> send_text(std::string text) override {
    auto [tx, rx] = ReplySlot<Result<void, std::string>>::make();
    auto body = std::make_shared<std::string>(std::move(text));
    asio::dispatch(strand_, [self = shared_from_this(), body, tx = std::move(tx)]() mutable {
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*body), [self, body, tx = std::move(tx)](error_code ec, std::size_t) mutable {
        tx.send(ec ? Result<void, std::string>(Err{ec.message()}) : Result<void, std::string>());
      });
    });
    auto r = co_await rx.receive();
    if (!r) co_return Err{std::string("connection closed")};
    co_return std::move(*r);
  }

  awaitable<Result<void, std::string>> send_ping() override {
    auto [tx, rx] = ReplySlot<Result<void, std::string>>::make();
    asio::dispatch(strand_, [self = shared_from_this(), tx = std::move(tx)]() mutable {
      self->ws_.async_ping({}, [self, tx = std::move(tx)](error_code ec) mutable {
        tx.send(ec ? Result<void, std::string>(Err{ec.message()}) : Result<void, std::string>());
      });
    });
    auto r = co_await rx.receive();
    if (!r) co_return Err{std::string("connection closed")};
    co_return std::move(*r);
  }

  // Closes the TCP socket without a WebSocket close frame or a TLS shutdown. A pending read then
  // completes with an error, which on_read queues as the last frame.
  void close() override {
    asio::dispatch(strand_, [self = shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  void start_read() {
    ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(error_code ec) {
    InboundFrame f;
    bool terminal = false;
    if (!ec) {
      f.kind = ws_.got_text() ? InboundFrame::Kind::Text : InboundFrame::Kind::Binary;
      f.text = beast::buffers_to_string(buffer_.data());
      // async_read appends to the buffer, so bytes left here would become the start of the next
      // message.
      buffer_.consume(buffer_.size());
    } else if (ec == websocket::error::closed) {
      terminal = true;
      f.kind = InboundFrame::Kind::Close;
      const auto& reason = ws_.reason();
      if (reason.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(reason.code);
      f.close_reason = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      terminal = true;
      f.kind = InboundFrame::Kind::End;
    } else {
      terminal = true;
      f.kind = InboundFrame::Kind::Error;
      f.text = ec.message();
    }
    push(std::move(f), true, terminal);
  }

  // read_done says that the Beast read itself ended, terminal that no frame follows. The flags
  // change under the same lock as the queue, so a reader that finds the last frame taken also sees
  // ended_ and starts no further read.
  void push(InboundFrame f, bool read_done, bool terminal = false) {
    std::lock_guard lk(m_);
    if (ended_) return;
    frames_.push_back(std::move(f));
    if (read_done) reading_ = false;
    if (terminal) ended_ = true;
    readers_.wake_all();
  }

  asio::any_io_executor strand_;
  WsStream ws_;
  beast::flat_buffer buffer_;  // used on the strand only
  std::mutex m_;
  std::deque<InboundFrame> frames_;
  bool reading_ = false;
  bool ended_ = false;
  gpuz::detail::WaitList readers_;
};

WorkerError timed_out() { return WorkerError::io("controller connection timed out"); }

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

}  // namespace

// An address gets no server name, since SNI carries DNS names only. Text that is neither, such as
// node.300, is sent as localhost.
std::optional<std::string> tls_server_name(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::nullopt;
  if (is_dns_name(host)) return std::string(host);
  return std::string("localhost");
}

awaitable<WorkerResult<std::shared_ptr<ControlSocket>>> connect_controller_websocket(std::string url, std::string host,
                                                                                    std::uint16_t port,
                                                                                    TlsContextPtr tls,
                                                                                    Clock::time_point deadline) {
  if (!tls) co_return Err{WorkerError::tls("no TLS configuration")};
  auto ex = co_await asio::this_coro::executor;

  // 1. Name resolution (Asio runs the system resolver off the scheduler threads),
  // bounded by the deadline.
  std::vector<tcp::endpoint> endpoints;
  {
    error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec) {
      endpoints.emplace_back(addr, port);
    } else {
      auto resolver = std::make_shared<tcp::resolver>(ex);
      auto timer = std::make_shared<asio::steady_timer>(ex, deadline);
      auto expired = std::make_shared<bool>(false);
      // The handler shares the resolver and the flag because it may run after the coroutine has
      // moved on. A timer that was cancelled passes an error and leaves both alone.
      timer->async_wait([resolver, expired](const error_code& e) {
        if (!e) {
          *expired = true;
          resolver->cancel();
        }
      });
      auto results =
          co_await resolver->async_resolve(host, std::to_string(port), asio::redirect_error(use_awaitable, ec));
      timer->cancel();
      // Looked at before ec: a lookup cancelled by the timer reports an aborted operation, which
      // would hide that time ran out.
      if (*expired) co_return Err{timed_out()};
      if (ec) co_return Err{WorkerError::io(static_cast<std::error_code>(ec))};
      for (const auto& r : results) endpoints.push_back(r.endpoint());
      if (endpoints.empty()) co_return Err{WorkerError::io("could not resolve to any address")};
    }
  }

  // Until the function succeeds this is the only owner, so an early return below also destroys the
  // stream and closes its socket.
  auto sock = std::make_shared<BeastControlSocket>(asio::make_strand(scheduler()), *tls);
  auto& ws = sock->stream();
  auto& tcp_layer = beast::get_lowest_layer(ws);
  tcp_layer.expires_at(deadline);

  // 2. TCP: each address in order, the last error when all fail.
  {
    error_code ec;
    co_await tcp_layer.async_connect(endpoints, asio::redirect_error(use_awaitable, ec));
    if (is_timeout(ec)) co_return Err{timed_out()};
    if (ec) co_return Err{WorkerError::io(static_cast<std::error_code>(ec))};
  }

  // 3. TLS.
  {
    SSL* ssl = ws.next_layer().native_handle();
    if (auto name = tls_server_name(host); name && !SSL_set_tlsext_host_name(ssl, name->c_str())) {
      co_return Err{WorkerError::tls("server name: " + take_openssl_errors())};
    }
    error_code ec;
    co_await ws.next_layer().async_handshake(ssl::stream_base::client, asio::redirect_error(use_awaitable, ec));
    if (is_timeout(ec)) co_return Err{timed_out()};
    if (ec) {
      if (auto why = recorded_verify_failure(ssl)) co_return Err{WorkerError::tls("tls handshake: " + *why)};
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return Err{WorkerError::tls("tls handshake eof")};
      co_return Err{WorkerError::tls("tls handshake: " + ec.message())};
    }
  }

  // 4, 5. The upgrade: exactly the standard request, and only the standard answer.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "wss" && parsed->scheme() != "ws") || parsed->host().empty()) {
    co_return Err{WorkerError::websocket(fmt::format("URL error: not a WebSocket URL: {}", url))};
  }
  // Header and target come from the URL, while host and port decided where to connect. With host
  // example.com, port 8443, path /ws and query id=7 they become example.com:8443 and /ws?id=7; an
  // empty path becomes /.
  std::string host_header = parsed->host();
  if (parsed->has_port()) host_header += ":" + std::string(parsed->port());
  std::string target = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Beast also sends a User-Agent; the request carries the upgrade headers only.
    std::string hosth(req[http::field::host]);
    std::string key(req[http::field::sec_websocket_key]);
    // clear() drops every field, so Host and the key were copied as strings first. The key must go
    // back unchanged: Beast checks the server's Sec-WebSocket-Accept against it.
    req.clear();
    req.insert(http::field::host, hosth);
    req.insert(http::field::connection, "Upgrade");
    req.insert(http::field::upgrade, "websocket");
    req.insert(http::field::sec_websocket_version, "13");
    req.insert(http::field::sec_websocket_key, key);
  }));
  websocket::response_type res;
  error_code ec;
  co_await ws.async_handshake(res, host_header, target, asio::redirect_error(use_awaitable, ec));
  if (is_timeout(ec)) co_return Err{timed_out()};
  if (ec) {
    if (res.result_int() != 0 && res.result_int() != 101) {
      co_return Err{WorkerError::websocket(fmt::format("{} (HTTP {})", ec.message(), res.result_int()))};
    }
    co_return Err{WorkerError::websocket(ec.message())};
  }
  // Beast accepts a list of tokens here, this comparison only the single word in any letter case:
  // a Connection of "keep-alive, Upgrade" is refused.
  if (!beast::iequals(res[http::field::upgrade], "websocket") || !beast::iequals(res[http::field::connection], "upgrade")) {
    co_return Err{WorkerError::websocket("the upgrade answer is not the standard one")};
  }
  if (res.find(http::field::sec_websocket_protocol) != res.end()) {
    co_return Err{WorkerError::websocket("the server chose a subprotocol although none was offered")};
  }
  sock->arm();
  co_return std::shared_ptr<ControlSocket>(sock);
}

}  // namespace gpuz::net
