#include "gateway/tls_connection.hpp"

#include "base/log.hpp"
#include "base/text/ascii.hpp"
#include "gateway/error.hpp"
#include "gateway/peer_node.hpp"
#include "gateway/router.hpp"
#include "net/server/tls_serve.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <mutex>
#include <stdexcept>

namespace gpuz::gateway {

namespace {

constexpr std::string_view kTlsConnectionTarget = "gpu_zorvane_worker::gateway";
// A closing connection drops what the client still sends: as long as bytes keep
// coming (a refused upload of a large body), up to a bound for the permit it holds.
constexpr auto kCloseDrainIdle = std::chrono::seconds(2);
constexpr auto kCloseDrainTotal = std::chrono::seconds(30);
// What a client may send ahead (a pipelined request) while its answer is awaited;
// it is kept for the next head read, and anything beyond it dropped.
constexpr std::size_t kKeptAhead = 64 * 1024;

// Refused client certificates are an operator's matter (a peer with an expired or
// foreign certificate cannot fetch anything), so they are warned of; a host that
// keeps trying gets one line per window, with the count of those left out.
constexpr auto kRefusedCertificateWindow = std::chrono::seconds(60);

void warn_refused_certificate(const std::string& address, const std::string& reason) {
  static std::mutex m;
  static std::optional<Clock::time_point> last;
  static std::uint64_t left_out = 0;
  std::uint64_t suppressed = 0;
  {
    std::lock_guard lk(m);
    const auto now = Clock::now();
    if (last && now - *last < kRefusedCertificateWindow) {
      ++left_out;
      return;
    }
    last = now;
    suppressed = std::exchange(left_out, 0);
  }
  log::warn(kTlsConnectionTarget, "data-gateway client certificate refused",
            {{"address", address.empty() ? std::string("unknown") : address},
             {"reason", reason},
             {"suppressed", suppressed}});
}

// A request body cut for falling behind the floor rate is answered 408; the cut is
// logged once, with the client's address, so that an operator can tell a slow
// link from a client that holds connections open on purpose.
awaitable<Result<std::string, net::BodyReadError>> read_body_noting_cut(net::TlsServerConnection& conn,
                                                                        const std::string& address,
                                                                        std::uint64_t cap, net::BodyHoldCheck may_hold,
                                                                        Clock::duration stall_limit,
                                                                        net::BodyRateFloor floor) {
  auto body = co_await conn.read_body(cap, stall_limit, std::move(may_hold), floor);
  if (!body && body.error().too_slow) {
    log::warn(kTlsConnectionTarget, "data-gateway request body cut: slower than the floor rate",
              {{"address", address.empty() ? std::string("unknown") : address},
               {"floor_bytes_per_second", floor.bytes_per_second}});
  }
  co_return body;
}

bool status_without_body(unsigned status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

bool states_its_length(const net::HeaderList& headers) {
  for (const auto& [name, value] : headers)
    if (ascii_iequals(name, "content-length")) return true;
  return false;
}

// Writes a body of announced length as it comes; false when it failed or its
// length differs from the announced one. The caller then closes the connection
// without finishing the answer, so the client sees it cut short rather than a
// short body followed by bytes it would read as the next answer.
//
// The next piece is asked for while the current one goes out: a source that
// reads from another process (the image store) would otherwise sit idle during
// every write, and the client idle during every read.
awaitable<bool> write_sized_body(net::TlsServerConnection& conn, SizedBodySource body, std::uint64_t length,
                                 Clock::duration stall_limit) {
  using namespace asio::experimental::awaitable_operators;
  // A failed write stops the read beside it (a wait for pacing or for the end of a
  // pause included) rather than waiting for it: the client is gone.
  bool write_failed = false;
  auto write_piece = [&conn, &write_failed, stall_limit](std::string_view bytes) -> awaitable<void> {
    if (co_await conn.write(bytes, stall_limit)) {
      write_failed = true;
      throw std::runtime_error("body write failed");
    }
  };
  // The next piece may be long in coming (bulk transfers paused while inference
  // runs): a client that gives up meanwhile ends the answer at once, and with it
  // what it holds, rather than when the piece is there to be written.
  bool client_went = false;
  auto next_piece = [&conn, &body, &client_went]() -> awaitable<Result<std::optional<std::string>, std::string>> {
    auto next = body();
    auto piece = co_await conn.unless_client_hangs_up(std::move(next));
    if (!piece) {
      client_went = true;
      throw std::runtime_error("the client went away");
    }
    co_return std::move(*piece);
  };
  std::uint64_t sent = 0;
  // The first piece has no write beside it to cancel: a client gone is an answer
  // ended, not an exception.
  auto first_read = body();
  auto first = co_await conn.unless_client_hangs_up(std::move(first_read));
  if (!first) co_return false;
  Result<std::optional<std::string>, std::string> piece = std::move(*first);
  for (;;) {
    if (!piece) co_return false;
    if (!*piece) break;
    const std::string current = std::move(**piece);
    if (current.size() > length - sent) co_return false;
    try {
      auto write_and_read = write_piece(current) && next_piece();
      piece = co_await std::move(write_and_read);
    } catch (...) {
      if (write_failed || client_went) co_return false;
      throw;
    }
    sent += current.size();
  }
  co_return sent == length;
}

bool answer_without_body(const net::ServerRequest& request, const GatewayResponse& r) {
  return request.method == "HEAD" || status_without_body(r.status);
}

// An HTTP/1.0 client knows no chunked framing: a streamed body of unknown length
// reaches it delimited by the connection's close.
bool ends_by_close(const net::ServerRequest& request, const GatewayResponse& r) {
  return request.version == 10 && r.stream && !r.stream_length && !answer_without_body(request, r);
}

// How an answer ended: whole, with the connection ready for the next request or
// to be closed after it, or cut short (its source failed or the client went).
enum class AnswerEnd { Next, Close, Cut };

// Writes one answer.
awaitable<AnswerEnd> write_answer(net::TlsServerConnection& conn, const net::ServerRequest& request, GatewayResponse r,
                             bool close_after, Clock::duration stall_limit) {
  net::HeaderList headers = std::move(r.headers);
  const bool no_body = answer_without_body(request, r);
  const bool chunked = request.version != 10;
  if (r.stream) {
    if (!no_body) {
      if (chunked) {
        headers.emplace_back("transfer-encoding", "chunked");
      } else if (r.stream_length) {
        headers.emplace_back("content-length", std::to_string(*r.stream_length));
      }
    }
  } else if (!status_without_body(r.status) && !states_its_length(headers)) {
    headers.emplace_back("content-length", std::to_string(r.body.size()));
  }
  if (close_after) {
    headers.emplace_back("connection", "close");
  } else if (request.version == 10) {
    // An HTTP/1.0 client that asked to keep the connection learns that it may.
    headers.emplace_back("connection", "keep-alive");
  }
  auto head = net::response_head(r.status, headers);
  if (r.sized_body && !no_body) {
    if (co_await conn.write(head, stall_limit)) co_return AnswerEnd::Cut;
    if (!co_await write_sized_body(conn, std::move(r.sized_body), r.sized_length, stall_limit))
      co_return AnswerEnd::Cut;
    co_return close_after ? AnswerEnd::Close : AnswerEnd::Next;
  }
  if (!r.stream || no_body) {
    if (!r.stream && !r.sized_body && !no_body) head += r.body;
    if (co_await conn.write(head, stall_limit)) co_return AnswerEnd::Cut;
    co_return close_after ? AnswerEnd::Close : AnswerEnd::Next;
  }
  // The engine's body as it comes; the stream guard lets go of the request's
  // streams however this ends. What is ready goes out together: each write is a
  // TLS record and a system call of its own, so an answer that came whole (a
  // short reply with its length) leaves as one write, head and last chunk
  // included, while a piece still to come never holds back what was received.
  auto stream = std::move(r.stream);
  auto ready = std::move(r.next_piece_ready);
  const auto length = r.stream_length;
  std::uint64_t sent = 0;
  std::string out = std::move(head);
  for (;;) {
    if (!out.empty() && !(ready && ready())) {
      if (co_await conn.write(out, stall_limit)) co_return AnswerEnd::Cut;
      out.clear();
    }
    std::optional<std::string> piece;
    try {
      if (ready && ready()) {
        piece = co_await stream->next_chunk();
      } else {
        // Waiting on the engine: a client that goes meanwhile ends the relay at
        // once, rather than when the engine next sends something (maybe never).
        auto raced = co_await conn.unless_client_leaves(kKeptAhead, stream->next_chunk());
        if (!raced) co_return AnswerEnd::Cut;
        piece = std::move(*raced);
      }
    } catch (const std::exception&) {
      co_return AnswerEnd::Cut;  // the client sees the connection end without the last chunk
    }
    if (!piece) break;
    if (chunked) {
      net::append_chunk_frame(out, *piece);
    } else {
      // A body that runs past the length it stated ends the connection unfinished.
      sent += piece->size();
      if (length && sent > *length) co_return AnswerEnd::Cut;
      out += *piece;
    }
  }
  stream.reset();
  ready = nullptr;
  if (chunked) out += net::kLastChunk;
  if (co_await conn.write(out, stall_limit)) co_return AnswerEnd::Cut;
  if (!chunked && length && sent != *length) co_return AnswerEnd::Cut;
  co_return close_after ? AnswerEnd::Close : AnswerEnd::Next;
}

}  // namespace

awaitable<void> serve_tls_connection(net::ServerConnection stream, TlsServeLimits limits, ConnectionPermit permit,
                                     net::TlsContextPtr tls, std::shared_ptr<const GatewayContext> ctx) {
  auto held_permit = std::move(permit);
  const std::string address = peer_address(stream.native_handle());
  auto accepted = co_await net::TlsServerConnection::accept(std::move(stream), std::move(tls),
                                                            limits.tls_handshake_timeout);
  if (!accepted) {
    if (accepted.error().timed_out) {
      log::debug(kTlsConnectionTarget, "data-gateway TLS handshake timed out");
    } else {
      log::debug(kTlsConnectionTarget, "data-gateway TLS handshake failed", {{"error", accepted.error().error}});
      if (accepted.error().certificate_refused) warn_refused_certificate(address, accepted.error().error);
    }
    co_return;
  }
  auto conn = std::move(accepted).value();
  std::optional<std::string> peer;
  const auto certificate = conn.peer_certificate_der();
  if (certificate) peer = peer_node_id_from_certificate(*certificate);
  // A client certificate of the node's CA (the handshake takes no other) proves
  // who sends the connection before any request: a peer of the fleet is not ended
  // to make room for a newcomer that has proved nothing, however many of its
  // network's addresses that newcomer's flood holds. One ended to make room
  // during its handshake serves nothing.
  if (certificate && !held_permit.request_came(true)) {
    conn.close();
    co_return;
  }
  if (auto e = set_socket_traffic_class(conn.native_handle(), peer.has_value()))
    log::debug(kTlsConnectionTarget, "could not apply data-gateway socket priority", {{"error", e->message()}});

  for (;;) {
    auto request = co_await conn.read_request_head(limits.header_read_timeout);
    if (!request) {
      // A client told why, where the connection can still carry it.
      if (auto answer = unreadable_request_answer(request.error(), kRelayBodyCap)) {
        if (!co_await conn.write(*answer, limits.stall_limit)) co_await conn.finish(kCloseDrainIdle, kCloseDrainTotal);
      }
      break;
    }
    // Until a request proves who sends it, the connection is among those a full
    // listener ends to make room; one ended so serves nothing more.
    if (!held_permit.proved() &&
        !held_permit.request_came(gateway_request_proves_caller(*request, *ctx, peer)))
      break;
    auto reader = [&conn, &address, stall = limits.stall_limit, rate_floor = limits.body_floor](
                      std::uint64_t cap, net::BodyHoldCheck may_hold) {
      return read_body_noting_cut(conn, address, cap, std::move(may_hold), stall, rate_floor);
    };
    auto leaves = [&conn](EngineExchange exchange) { return conn.unless_client_leaves(kKeptAhead, std::move(exchange)); };
    auto answer = co_await route_gateway_request(*request, reader, ctx, peer, leaves);
    if (conn.client_left()) break;
    // A body left unread (a refused request, one past the cap) cannot be told from
    // the next request: the connection ends after this answer.
    const bool close_after = !request->keep_alive || !conn.body_consumed() || ends_by_close(*request, answer);
    const AnswerEnd end =
        co_await write_answer(conn, *request, std::move(answer), close_after, limits.stall_limit);
    // A client reading a body that the close delimits must see it cut: the
    // connection then ends without a close_notify.
    if (end == AnswerEnd::Cut) conn.mark_answer_cut();
    if (end != AnswerEnd::Next) {
      if (close_after) co_await conn.finish(kCloseDrainIdle, kCloseDrainTotal);
      break;
    }
    // What the client sent ahead was dropped: its next request cannot be read.
    if (conn.dropped_ahead()) {
      co_await conn.finish(kCloseDrainIdle, kCloseDrainTotal);
      break;
    }
  }
  conn.close();
}

}  // namespace gpuz::gateway
