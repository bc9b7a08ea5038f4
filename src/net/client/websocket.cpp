#include "net/client/websocket.hpp"

#include "base/task_group.hpp"
#include "net/tls/tls_connect.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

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
  return !all_numeric_last;
}

using WsStream = websocket::stream<TlsStream>;

// Capacity of the frames read but not yet taken by the session, and of the frames
// queued for writing.
constexpr std::size_t kInboundFrames = 1024;
constexpr std::size_t kOutboundFrames = 16;

// One frame for the write loop, with the slot its result goes to.
struct Outgoing {
  enum class Kind { Text, Ping };
  Kind kind = Kind::Text;
  std::string text;
  ReplySlot<Result<void, std::string>>::Sender reply;
};

// One connection. Its stream is used only by two coroutines on the connection's
// strand: the read loop, which hands every frame to the inbound channel, and the
// write loop, which takes frames from the outbound channel. The session and its
// writer reach the connection only through the two channels, so they can use it at
// the same time from their own tasks, and a cancelled wait loses no frame. The
// loops belong to the task group the connection was opened with; each closes its
// channel however it ends, so nobody waits on a connection whose loops are gone.
class BeastControlSocket final : public ControlSocket, public std::enable_shared_from_this<BeastControlSocket> {
 public:
  BeastControlSocket(asio::any_io_executor strand, ssl::context& tls)
      : strand_(strand), ws_(strand, tls), inbound_(make_channel<InboundFrame>(kInboundFrames)),
        outbound_(make_channel<Outgoing>(kOutboundFrames)) {}

  WsStream& stream() { return ws_; }

  // After the upgrade: no stream-level timeouts (the session keeps its own), the
  // inbound limit, control frames surfaced as frames, and the two loops started in
  // `loops`.
  void arm(TaskGroup& loops) {
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = websocket::stream_base::none();
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.read_message_max(kMaxInboundMessage);
    // One message, one frame.
    ws_.auto_fragment(false);
    std::weak_ptr<BeastControlSocket> weak = weak_from_this();
    // Runs on the strand, inside the read loop's read.
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view) {
      auto self = weak.lock();
      if (!self) return;
      // A full inbound channel already holds frames enough to show the peer alive.
      if (kind == websocket::frame_type::ping) {
        (void)self->inbound_.first.try_send(InboundFrame{InboundFrame::Kind::Ping});
      } else if (kind == websocket::frame_type::pong) {
        (void)self->inbound_.first.try_send(InboundFrame{InboundFrame::Kind::Pong});
      }
      // A close frame completes the pending read with its reason.
    });
    // The loops keep the connection alive until they end; both end once it is
    // closed or their group is. A group that is already closed starts neither: the
    // connection is closed at once.
    bool reading = loops.spawn_on(strand_, "websocket-read", read_loop(shared_from_this())).valid();
    bool writing = loops.spawn_on(strand_, "websocket-write", write_loop(shared_from_this())).valid();
    if (!reading || !writing) close();
  }

  awaitable<InboundFrame> read() override {
    auto f = co_await inbound_.second.receive();
    if (!f) co_return InboundFrame{InboundFrame::Kind::End};
    co_return std::move(*f);
  }

  awaitable<Result<void, std::string>> send_text(std::string text) override {
    return send(Outgoing::Kind::Text, std::move(text));
  }

  awaitable<Result<void, std::string>> send_ping() override { return send(Outgoing::Kind::Ping, std::string()); }

  void close() override {
    // Frames still queued fail at once on the closed stream; then the write loop
    // ends. A read waiting for the session to take frames gives up; the session
    // reads what was queued, then the end.
    outbound_.second.close();
    inbound_.second.close();
    asio::dispatch(strand_, [self = shared_from_this()] {
      error_code ignored;
      beast::get_lowest_layer(self->ws_).socket().close(ignored);
    });
  }

 private:
  awaitable<Result<void, std::string>> send(Outgoing::Kind kind, std::string text) {
    auto [tx, rx] = ReplySlot<Result<void, std::string>>::make();
    Outgoing frame{kind, std::move(text), std::move(tx)};
    if (co_await outbound_.first.send_until(frame, Clock::time_point::max())) {
      co_return Err{std::string("connection closed")};
    }
    auto r = co_await rx.receive();
    if (!r) co_return Err{std::string("connection closed")};
    co_return std::move(*r);
  }

  static awaitable<void> read_loop(std::shared_ptr<BeastControlSocket> self) {
    // After the last frame, or once the loop is stopped, the session reads the end.
    struct EndOfFrames {
      BeastControlSocket& s;
      ~EndOfFrames() { s.inbound_.first = Sender<InboundFrame>(); }
    } end_of_frames{*self};
    for (;;) {
      auto [ec, n] = co_await self->ws_.async_read(self->buffer_, asio::as_tuple(use_awaitable));
      (void)n;
      bool terminal = false;
      InboundFrame f = self->frame_for(ec, terminal);
      // Waits while the session has not taken earlier frames; fails once nobody reads.
      if (co_await self->inbound_.first.send_until(f, Clock::time_point::max())) break;
      if (terminal) break;
    }
  }

  static awaitable<void> write_loop(std::shared_ptr<BeastControlSocket> self) {
    // Once the loop ends, however, further sends fail and the frames still queued
    // are dropped, which tells their senders the connection is closed.
    struct NoMoreWrites {
      BeastControlSocket& s;
      ~NoMoreWrites() {
        s.outbound_.second.close();
        while (s.outbound_.second.try_receive()) {
        }
      }
    } no_more_writes{*self};
    for (;;) {
      auto frame = co_await self->outbound_.second.receive();
      if (!frame) co_return;
      error_code ec;
      if (frame->kind == Outgoing::Kind::Text) {
        self->ws_.text(true);
        co_await self->ws_.async_write(asio::buffer(frame->text), asio::redirect_error(use_awaitable, ec));
      } else {
        co_await self->ws_.async_ping({}, asio::redirect_error(use_awaitable, ec));
      }
      frame->reply.send(ec ? Result<void, std::string>(Err{ec.message()}) : Result<void, std::string>());
    }
  }

  InboundFrame frame_for(const error_code& ec, bool& terminal) {
    InboundFrame f;
    if (!ec) {
      f.kind = ws_.got_text() ? InboundFrame::Kind::Text : InboundFrame::Kind::Binary;
      f.text = beast::buffers_to_string(buffer_.data());
      buffer_.consume(buffer_.size());
      return f;
    }
    terminal = true;
    // Once the controller's closing frame has arrived, its code is what the session
    // must act on, whatever failed after it: the close reply or the keepalive write
    // on a connection the controller already dropped, or the TLS teardown cut short.
    // The stream records a reason only when that frame was received.
    if (ec == websocket::error::closed || ws_.reason().code != websocket::close_code::none) {
      f.kind = InboundFrame::Kind::Close;
      const auto& reason = ws_.reason();
      if (reason.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(reason.code);
      f.close_reason = std::string(reason.reason.data(), reason.reason.size());
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      f.kind = InboundFrame::Kind::End;
    } else {
      f.kind = InboundFrame::Kind::Error;
      f.text = ec.message();
    }
    return f;
  }

  asio::any_io_executor strand_;
  WsStream ws_;
  beast::flat_buffer buffer_;  // the read loop's
  std::pair<Sender<InboundFrame>, Receiver<InboundFrame>> inbound_;
  std::pair<Sender<Outgoing>, Receiver<Outgoing>> outbound_;
};

WsConnectError io_error(std::string text) { return WsConnectError{WsConnectError::Kind::Io, std::move(text), {}}; }
WsConnectError io_error(const error_code& ec) {
  const std::error_code os(ec);
  return WsConnectError{WsConnectError::Kind::Io, os.message(), os};
}
WsConnectError tls_error(std::string text) { return WsConnectError{WsConnectError::Kind::Tls, std::move(text), {}}; }
WsConnectError upgrade_error(std::string text) {
  return WsConnectError{WsConnectError::Kind::WebSocket, std::move(text), {}};
}
WsConnectError timed_out() { return io_error("controller connection timed out"); }

bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

}  // namespace

std::optional<std::string> tls_server_name(std::string_view host) {
  error_code ec;
  asio::ip::make_address(std::string(host), ec);
  if (!ec) return std::nullopt;
  if (is_dns_name(host)) return std::string(host);
  return std::string("localhost");
}

awaitable<Result<std::shared_ptr<ControlSocket>, WsConnectError>> connect_controller_websocket(
    std::string url, std::string host, std::uint16_t port, TlsContextPtr tls, Clock::time_point deadline,
    TaskGroup& loops) {
  if (!tls) co_return Err{tls_error("no TLS configuration")};
  auto sock = std::make_shared<BeastControlSocket>(asio::make_strand(scheduler()), *tls);
  auto& ws = sock->stream();
  auto connected = co_await connect_tls(ws.next_layer(), host, port, tls_server_name(host), deadline);
  if (!connected) {
    const ConnectFailure& f = connected.error();
    if (f.timed_out()) co_return Err{timed_out()};
    switch (f.step) {
      case ConnectFailure::Step::Resolve:
        if (f.no_address) co_return Err{io_error("could not resolve to any address")};
        co_return Err{io_error(f.ec)};
      case ConnectFailure::Step::Refused: co_return Err{io_error(f.detail.value_or("address refused"))};
      case ConnectFailure::Step::Connect: co_return Err{io_error(f.ec)};
      case ConnectFailure::Step::ServerName:
        co_return Err{tls_error("server name: " + f.detail.value_or(""))};
      case ConnectFailure::Step::Handshake: break;
    }
    if (f.detail) co_return Err{tls_error("tls handshake: " + *f.detail)};
    if (f.ec == asio::error::eof || f.ec == asio::ssl::error::stream_truncated)
      co_return Err{tls_error("tls handshake eof")};
    co_return Err{tls_error("tls handshake: " + f.ec.message())};
  }

  // The upgrade: exactly the standard request, and only the standard answer.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || (parsed->scheme() != "wss" && parsed->scheme() != "ws") || parsed->host().empty()) {
    co_return Err{upgrade_error(fmt::format("URL error: not a WebSocket URL: {}", url))};
  }
  std::string host_header = parsed->host();
  if (parsed->has_port()) host_header += ":" + std::string(parsed->port());
  std::string target = parsed->encoded_path().empty() ? std::string("/") : std::string(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    // Beast also sends a User-Agent; the request carries the upgrade headers only.
    std::string hosth(req[http::field::host]);
    std::string key(req[http::field::sec_websocket_key]);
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
      co_return Err{upgrade_error(fmt::format("{} (HTTP {})", ec.message(), res.result_int()))};
    }
    co_return Err{upgrade_error(ec.message())};
  }
  if (!beast::iequals(res[http::field::upgrade], "websocket") || !beast::iequals(res[http::field::connection], "upgrade")) {
    co_return Err{upgrade_error("the upgrade answer is not the standard one")};
  }
  if (res.find(http::field::sec_websocket_protocol) != res.end()) {
    co_return Err{upgrade_error("the server chose a subprotocol although none was offered")};
  }
  sock->arm(loops);
  co_return std::shared_ptr<ControlSocket>(sock);
}

}  // namespace gpuz::net
