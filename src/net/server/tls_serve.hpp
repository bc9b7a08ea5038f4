// The server side of HTTP/1.1 over TLS for long-lived connections: the handshake
// under a time limit on an accepted TCP connection, the client's certificate, one
// request head after another (keep-alive), a request body of any framing read
// whole under a cap (announced or chunked, with "100 Continue" sent when the
// client waits for it), and response bytes written as the caller produces them.
// What a request means is the caller's; this file only moves bytes.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "base/unless_gone.hpp"
#include "net/server/hangup_watch.hpp"
#include "net/server/http_serve.hpp"
#include "net/tls/tls_context.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace gpuz::net {

// Makes a server context offer "http/1.1" and "http/1.0" as its only application
// protocols: a client that offers protocols without either is refused in the
// handshake.
void offer_http1_only(ssl::context& server_ctx);

struct HandshakeFailure {
  bool timed_out = false;
  std::string error;  // OpenSSL's (or the verifier's) text; empty on a time-out
  // The client's certificate was refused (expired, of another CA, not for client
  // use, ...); `error` says why.
  bool certificate_refused = false;
};

struct BodyReadError {
  bool too_large = false;    // more than the cap was announced or sent
  bool over_budget = false;  // the caller would not hold that much now
  std::string message;       // what went wrong otherwise
  // A chunk-size line or the trailer section did not end within the read buffer.
  bool framing_too_large = false;
  // The client framed the body wrongly (a chunk size that is no number, a chunk
  // not followed by its line end, ...).
  bool malformed = false;
  // The body fell behind the floor rate (after its grace).
  bool too_slow = false;
};

// Asked, as a body grows, whether the caller may hold that many bytes of it.
using BodyHoldCheck = std::function<bool(std::uint64_t bytes)>;

// How slowly a request body may come: once `grace` has passed since its read
// began, its bytes must keep up with `bytes_per_second` on average. A client that
// trickles a large body (a byte now and then, each within the stall limit) would
// otherwise hold what its request holds (an engine stream, memory for its body)
// for as long as it likes.
struct BodyRateFloor {
  Clock::duration grace = std::chrono::seconds(30);
  std::uint64_t bytes_per_second = 64 * 1024;
};

// What a body may hold of its caller's memory before its first byte is read: room
// for a first piece, not the length it announces (which costs nothing to claim).
inline constexpr std::uint64_t kBodyFirstHold = 64 * 1024;

// Writes the chunked framing of one piece of a body of unknown length; an empty
// piece writes nothing (the end is `kLastChunk`).
std::string chunk_frame(std::string_view piece);
// The same framing appended to `out`, so that several pieces go out in one write.
void append_chunk_frame(std::string& out, std::string_view piece);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

class TlsServerConnection {
 public:
  TlsServerConnection(TlsServerConnection&&) noexcept;
  TlsServerConnection& operator=(TlsServerConnection&&) noexcept;
  ~TlsServerConnection();

  // Runs the server handshake on an accepted connection, all of it within `limit`.
  static awaitable<Result<TlsServerConnection, HandshakeFailure>> accept(ServerConnection plain, TlsContextPtr ctx,
                                                                         Clock::duration limit);

  int native_handle();
  // The DER of the certificate the client presented, if it presented one.
  std::optional<std::string> peer_certificate_der() const;
  // The application protocol agreed in the handshake; empty when none was.
  std::string alpn_protocol() const;

  // The next request's head within `limit`; its body stays unread until
  // `read_body`. A body the caller left unread ends the connection instead.
  awaitable<Result<ServerRequest, RequestEnd>> read_request_head(Clock::duration limit);

  // The whole body of the request whose head was read last, at most `cap` bytes.
  // A client that sends nothing for `stall_limit`, or sends slower than `floor`
  // allows, fails the read.
  // A `may_hold` that refuses a size fails the read (over_budget); it is asked
  // for a first piece (`kBodyFirstHold`, or the announced length when smaller)
  // before any byte is read, and then for all received so far as the body grows.
  awaitable<Result<std::string, BodyReadError>> read_body(std::uint64_t cap, Clock::duration stall_limit,
                                                          BodyHoldCheck may_hold = {}, BodyRateFloor floor = {});

  // Runs `op` unless the client goes first: nothing then, with `op` ended, and
  // `client_left` says so. Meant for a wait for the answer, between a read and
  // the next: a client that gave up then stops holding what it asked for. What
  // the client sends meanwhile (a pipelined request, up to `keep` bytes) is kept
  // for the next head; anything beyond is read and dropped (`dropped_ahead`), so
  // that the client's end is still seen behind it. A client that closes its
  // sending side has not gone: it may still read its answer. It is gone when the
  // connection is reset, or when a closed socket answers the probe sent then (a
  // TLS 1.3 key update, which a client that still reads takes in its stride).
  template <class T>
  awaitable<std::optional<T>> unless_client_leaves(std::size_t keep, awaitable<T> op);
  // The same without reading anything: a watch of the connection's end alone, so
  // that it may run beside a write (a wait for the next piece of an answer).
  template <class T>
  awaitable<std::optional<T>> unless_client_hangs_up(awaitable<T> op);
  // Whether a wait saw the client go.
  bool client_left() const;
  // Whether the client closed its sending side: it sends no further request.
  bool sending_ended() const;
  // Whether bytes the client sent ahead were dropped: the connection cannot carry
  // another request.
  bool dropped_ahead() const;
  // When a client whose sending ended is probed again while a wait goes on; set
  // before the first wait.
  void set_probe_repeat(ProbeRepeat repeat);

  // Whether the last request's body was read to its end (a request without one
  // counts as read). Only then can the connection carry another request.
  bool body_consumed() const;

  // Writes all of `bytes`. Fails (timed_out) when the client takes no byte for
  // `stall_limit`: a client that keeps reading, however slowly, is never cut off.
  awaitable<std::error_code> write(std::string_view bytes, Clock::duration stall_limit);

  // Sends a close_notify (unless the answer was cut; a client that takes none of
  // it within `idle` goes without), ends the sending side, drops what the client
  // still sends until it closes, sends nothing for `idle` or `total` passes
  // (closing with unread bytes would reset the connection and can cost the client
  // the response it has not read yet: a client refused early may still be
  // sending a large body), and closes.
  awaitable<void> finish(Clock::duration idle, Clock::duration total);

  // Closes the connection, with a close_notify first if the socket takes it at
  // once (and the answer was not cut).
  void close();

  // The answer under way was cut short (its source failed mid-body): the
  // connection ends without a close_notify, so that a client whose body is
  // delimited by the close sees it cut rather than whole.
  void mark_answer_cut();

 private:
  struct Impl;
  explicit TlsServerConnection(std::unique_ptr<Impl> impl);
  // The close_notify alert sealed for the socket, when one may go now.
  std::string close_notify();
  // Writes bytes already sealed as TLS records straight to the socket, under the
  // same stall limit as `write`.
  awaitable<std::error_code> write_plain(std::string_view bytes, Clock::duration stall_limit);
  // The watch of the connection's end, opened on first use by the task `ex` runs.
  HangupWatch& hangup_watch(const asio::any_io_executor& ex);
  void note_client_left();
  // A bare wait for the client to close its side or to send something.
  void watch_client(asio::cancellation_slot stop, std::function<void(WatchSaw)> done);
  // Reads ahead what the client sends until it goes (true) or the wait is ended
  // (false); once its sending ended, waits for its end alone.
  awaitable<bool> until_client_leaves(std::size_t keep);
  // Sends straight to the socket what the client's TLS layer takes in its stride
  // and a closed socket answers with a reset: a key update (TLS 1.3), an empty
  // application-data record (TLS 1.2). False when it could not go out now (a write
  // under way, no room in the socket).
  friend bool probe_tls_client(Impl& impl);
  std::unique_ptr<Impl> impl_;
};

template <class T>
awaitable<std::optional<T>> TlsServerConnection::unless_client_hangs_up(awaitable<T> op) {
  auto& watch = hangup_watch(co_await asio::this_coro::executor);
  auto done = co_await unless_hung_up(watch, std::move(op));
  if (!done) note_client_left();
  co_return done;
}

template <class T>
awaitable<std::optional<T>> TlsServerConnection::unless_client_leaves(std::size_t keep, awaitable<T> op) {
  // Nothing more comes from a client whose sending ended: only its end is watched.
  if (sending_ended()) co_return co_await unless_client_hangs_up(std::move(op));
  // Named first: a lambda that copies a capture must not stand as a temporary in
  // the statement that awaits.
  auto watch_this_client = [this](asio::cancellation_slot stop, std::function<void(WatchSaw)> saw) {
    watch_client(stop, std::move(saw));
  };
  auto look_closer = [this, keep] { return until_client_leaves(keep); };
  auto done = co_await unless_gone(std::move(op), std::move(watch_this_client), std::move(look_closer));
  if (!done) note_client_left();
  co_return done;
}

}  // namespace gpuz::net
