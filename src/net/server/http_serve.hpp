// The server side of HTTP/1.1 for long-lived connections: a TCP listener on all
// IPv4 addresses, and a connection that reads one request head after another
// (keep-alive) within a deadline each, and writes a response head and then its
// body piece by piece, so a large file never sits whole in memory. What a request
// means and what is answered is the caller's; this file only moves bytes.
#pragma once

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/sync.hpp"
#include "net/server/hangup_watch.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace gpuz::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ServerRequest {
  std::string method;  // as sent ("GET", "HEAD", ...)
  std::string target;  // the request target as sent, query included
  HeaderList headers;  // in the order sent, names as sent
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  // Whether the client lets the connection stay open after the response (see
  // `keeps_connection_open`): on HTTP/1.0 only when it asked for it.
  bool keep_alive = true;

  // The value of the first header of that name (ASCII case ignored), or null.
  const std::string* header(std::string_view name) const;
};

// Why no request came.
enum class RequestEnd {
  Closed,        // the client closed between requests (or the socket failed)
  TimedOut,      // the head (or its small body) did not arrive in time
  Malformed,     // not HTTP/1.x (an HTTP/2 preface, say), or framing that cannot be trusted
  HeadTooLarge,  // a head past the limit
  BodyTooLarge,  // a body past the limit of a server that reads bodies with the head
  // A chunk-size line (with its extensions) or a trailer section that does not end
  // within the connection's read buffer.
  FramingTooLarge,
  // A Transfer-Encoding that does not end in "chunked" (or any on HTTP/1.0): where
  // the body ends cannot be known, and its bytes must never be read as a request.
  UnframedBody,
  // Codings before "chunked" (gzip, say), which no listener here decodes.
  UnsupportedCoding,
};

// Why a request that could not be read failed, from the parser's error: none for
// a connection that closed or failed.
std::optional<RequestEnd> request_end_of_parse_error(const boost::system::error_code& ec);

// Why a request head's Transfer-Encoding (all its fields, as one list) leaves its
// body unreadable here: none when there is none, or when it is "chunked" alone.
std::optional<RequestEnd> transfer_coding_fault(unsigned version, const HeaderList& headers);

// The elements of every field `name` (in any case) read as one comma-separated
// list, in the order sent, each without the blanks around it; empty elements are
// dropped. A field whose value `usable` refuses is passed over whole.
std::vector<std::string_view> header_list_elements(const HeaderList& headers, std::string_view name,
                                                   bool (*usable)(std::string_view value) = nullptr);

// Whether the sender of a message with these headers lets the connection stay
// open after it: every Connection field read as one list, "close" anywhere in it
// ends the connection; otherwise HTTP/1.1 stays open, and HTTP/1.0 only when
// "keep-alive" is listed.
bool keeps_connection_open(unsigned version, const HeaderList& headers);

class ServerConnection {
 public:
  ServerConnection(ServerConnection&&) noexcept;
  ServerConnection& operator=(ServerConnection&&) noexcept;
  ~ServerConnection();

  // The socket's descriptor, for socket options; the connection keeps owning it.
  int native_handle();

  // The next request. Its head and a body of at most 64 KiB must arrive within
  // `limit`; a larger body ends the connection as Malformed.
  awaitable<Result<ServerRequest, RequestEnd>> read_request(Clock::duration limit);

  // Writes all of `bytes`. Fails (timed_out) when the client takes no byte for
  // `stall_limit`: a peer that keeps reading, however slowly, is never cut off.
  awaitable<std::error_code> write(std::string_view bytes, Clock::duration stall_limit);

  // Sends the next `count` bytes of the open file `file` (from its offset, which
  // moves on) straight from the page cache to the socket, never through the
  // process's memory: as much as the socket takes at once, then a wait for room on
  // the connection's loop. The file's pages must already be in memory (a page that
  // is not is read from the disk by the send itself). The bytes sent: fewer than
  // `count` when the file ended first. Fails (timed_out) when the client takes no
  // byte for `stall_limit`, or with the system's error (a client that went is a
  // broken pipe, never a signal).
  awaitable<Result<std::uint64_t, std::error_code>> send_file(int file, std::uint64_t count,
                                                              Clock::duration stall_limit);

  // Runs `op` unless the client goes first: nothing then, with `op` ended. Meant
  // for a wait between pieces of an answer (a paced file body), where a client that
  // gave up should stop holding what it asked for. What the client sends meanwhile
  // (a next request, up to `keep` bytes) is kept for the next request; anything
  // beyond is read and dropped (`dropped_ahead`), so that the client's end is
  // still seen behind it. A client that closes its sending side has not gone: it
  // may still read. It is gone when the connection is reset, or when a closed
  // socket answers `probe`, sent once its sending ended (none: only a reset tells).
  template <class T>
  awaitable<std::optional<T>> unless_client_leaves(std::size_t keep, awaitable<T> op, PeerProbe probe = {});
  // Whether the client closed its sending side: it sends no further request.
  bool sending_ended() const;
  // Whether bytes the client sent ahead were dropped: the connection cannot carry
  // another request.
  bool dropped_ahead() const;

  // Sends up to `count` bytes of the open file `file` (from its offset, which
  // moves on) as far as the socket takes them now, without waiting: the bytes sent.
  std::uint64_t send_file_now(int file, std::uint64_t count);

  // Moves the socket onto the loop `ex` runs, so that its readiness is seen, and
  // the steps that follow run, where the task that serves it runs.
  void keep_to(const asio::any_io_executor& ex);

  // Ends the sending side, drops what the client still sends until it closes or
  // sends nothing for `idle` (at most `total`), and closes: an answer written just
  // before is not lost to a reset caused by unread bytes.
  awaitable<void> finish(Clock::duration idle, Clock::duration total);

  // Ends both directions and releases the socket.
  void close();

 private:
  friend class TcpServerListener;
  friend class TlsServerConnection;
  struct Impl;
  explicit ServerConnection(std::unique_ptr<Impl> impl);
  // The watch of the connection's end, opened on first use by the task `ex` runs.
  HangupWatch& hangup_watch(const asio::any_io_executor& ex);
  // A bare wait for the client to close its side or to send something.
  void watch_client(asio::cancellation_slot stop, std::function<void(WatchSaw)> done);
  // Reads ahead what the client sends until it goes (true) or the wait is ended
  // (false); once its sending ended, waits for its end alone.
  awaitable<bool> until_client_leaves(std::size_t keep);
  std::unique_ptr<Impl> impl_;
};

template <class T>
awaitable<std::optional<T>> ServerConnection::unless_client_leaves(std::size_t keep, awaitable<T> op,
                                                                   PeerProbe probe) {
  auto& watch = hangup_watch(co_await asio::this_coro::executor);
  // The probe is this wait's: it may send a piece of what this wait is for.
  struct ProbeOfThisWait {
    HangupWatch& watch;
    ~ProbeOfThisWait() { watch.set_probe({}); }
  } scoped{watch};
  watch.set_probe(std::move(probe));
  // Nothing more comes from a client whose sending ended: only its end is watched.
  if (sending_ended()) co_return co_await unless_hung_up(watch, std::move(op));
  // Named first: a lambda that copies a capture must not stand as a temporary in
  // the statement that awaits.
  auto watch_this_client = [this](asio::cancellation_slot stop, std::function<void(WatchSaw)> saw) {
    watch_client(stop, std::move(saw));
  };
  auto look_closer = [this, keep] { return until_client_leaves(keep); };
  co_return co_await unless_gone(std::move(op), std::move(watch_this_client), std::move(look_closer));
}

// The head of a response: the status line with the standard reason phrase, the
// headers in the order given, and the blank line.
std::string response_head(unsigned status, const HeaderList& headers);

class TcpServerListener {
 public:
  TcpServerListener(TcpServerListener&&) noexcept;
  TcpServerListener& operator=(TcpServerListener&&) noexcept;
  ~TcpServerListener();

  // Listens on 0.0.0.0 and `port` with address reuse and the given backlog. The
  // socket is close-on-exec, so no engine or helper inherits it.
  static Result<TcpServerListener, std::error_code> bind_any_v4(std::uint16_t port, int backlog);
  // The same on 127.0.0.1 alone: only a client on this host can connect.
  static Result<TcpServerListener, std::error_code> bind_loopback_v4(std::uint16_t port, int backlog);

  // The next connection (close-on-exec), or the accept error.
  awaitable<Result<ServerConnection, std::error_code>> accept();
  // Returns once a connection waits to be accepted (or accepting would fail), and
  // takes nothing: a caller that may not take it now leaves it in the backlog.
  awaitable<void> until_connection_waits();

  std::uint16_t port() const;
  // The port the socket holds, or why it cannot be read.
  Result<std::uint16_t, std::error_code> bound_port() const;
  void close();

 private:
  struct Impl;
  explicit TcpServerListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace gpuz::net
