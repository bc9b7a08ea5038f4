/*
 * Carries RPC calls over TCP: it connects, frames each call as one record, takes replies apart and
 * turns refusals into text. RpcConnection owns the socket and makes one call at a time;
 * RpcPipeline holds the connection's `busy_` flag for its lifetime, sends calls ahead and matches
 * replies to them by xid. A pipeline can take a reply in two steps, its head and then its rest,
 * and the rest must be finished before the next send or receive. `in_sync_` is cleared before a
 * step that could stop half-way and set again after it, so a broken stream is closed and not
 * reused. The `_now` methods do the same work with poll, a deadline and a stop descriptor in place
 * of coroutines.
 */
#include "cache/origin/nfs/rpc.hpp"

#include "cache/origin/nfs/xdr.hpp"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include <poll.h>

#include <sys/socket.h>
#include <sys/uio.h>

namespace gpuz::cache::nfs {

namespace {

constexpr std::uint32_t kAuthNone = 0;
constexpr std::uint32_t kAuthUnix = 1;
// Both ends are included, which gives 512 ports to try. Ports below 1024 normally need privilege
// to bind, and NFS servers are often set to accept only calls that come from them.
constexpr std::uint16_t kReservedLow = 512;
constexpr std::uint16_t kReservedHigh = 1023;
// Bounds empty fragments: a reply of n bytes needs no more fragments than this.
constexpr std::size_t kMaxFragments = 4096;
// The most a bulk read asks the socket to gather before it wakes the reader.
constexpr std::size_t kBulkWakeBytes = 262144;

// One generator per thread, seeded on first use, so threads need no lock between them.
std::uint32_t random_u32() {
  static thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint32_t>(gen());
}

// Expects the reader just past a reply status of "denied". A reply that ends too soon throws
// XdrError, which accepted_result catches. An authentication status of 1 reads "AUTH_ERROR
// AUTH_BADCRED", while 9 is outside the table and reads "AUTH_ERROR (9)".
std::string reject_text(XdrReader& r) {
  std::uint32_t stat = r.u32();
  if (stat == 0) {
    auto low = r.u32();
    auto high = r.u32();
    return fmt::format("RPC rejected: RPC_MISMATCH (versions {} to {})", low, high);
  }
  if (stat == 1) {
    static constexpr const char* names[] = {"AUTH_OK", "AUTH_BADCRED", "AUTH_REJECTEDCRED", "AUTH_BADVERF",
                                            "AUTH_REJECTEDVERF", "AUTH_TOOWEAK", "AUTH_INVALIDRESP", "AUTH_FAILED"};
    auto a = r.u32();
    return fmt::format("RPC rejected: AUTH_ERROR {}", a < 8 ? names[a] : fmt::format("({})", a));
  }
  return fmt::format("RPC rejected with unknown reject status {}", stat);
}

}  // namespace

std::string auth_unix_body(const RpcCredentials& cred) {
  XdrWriter w;
  w.u32(kAuthStamp);
  w.opaque(kAuthMachineName);
  w.u32(cred.uid);
  w.u32(cred.gid);
  // The count of supplementary groups: none are sent, so the call itself names just the one uid
  // and gid.
  w.u32(0);
  return w.take();
}

std::string accept_stat_name(std::uint32_t stat) {
  switch (stat) {
    case 0: return "SUCCESS";
    case 1: return "PROG_UNAVAIL";
    case 2: return "PROG_MISMATCH";
    case 3: return "PROC_UNAVAIL";
    case 4: return "GARBAGE_ARGS";
    case 5: return "SYSTEM_ERR";
    default: return fmt::format("accept status {}", stat);
  }
}

// Xids count up from a random start, so a new connection is unlikely to repeat those of an earlier
// one. The counter is unsigned and wraps to 0 after its largest value.
RpcConnection::RpcConnection(asio::ip::tcp::socket s) : socket_(std::move(s)), next_xid_(random_u32()) {}

RpcConnection::~RpcConnection() { close(); }

// May be called again on a closed connection, which does nothing. A linger time of zero makes the
// close a reset: unsent data is dropped and the local port does not stay in TIME_WAIT, which
// matters when only 512 reserved ports exist.
void RpcConnection::close() {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.set_option(asio::socket_base::linger(true, 0), ec);
  socket_.close(ec);
}

bool RpcConnection::is_open() const { return socket_.is_open(); }

std::uint16_t RpcConnection::local_port() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  // 0 stands for a socket that has no local address to report.
  return ec ? 0 : ep.port();
}

awaitable<Result<std::unique_ptr<RpcConnection>, std::string>> RpcConnection::connect(const asio::ip::address& address,
                                                                                     std::uint16_t port,
                                                                                     SourcePort source) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint remote(address, port);
  const auto where = fmt::format("{}:{}", address.to_string(), port);
  // Without a reserved port there is a single try and the system picks the source port; `first` is
  // then not used.
  const std::size_t tries = source == SourcePort::Reserved ? kReservedHigh - kReservedLow + 1 : 1;
  const std::uint16_t first = static_cast<std::uint16_t>(kReservedLow + random_u32() % tries);
  for (std::size_t i = 0; i < tries; ++i) {
    // Each try needs a fresh socket, as one that is already bound cannot be bound to another port.
    asio::ip::tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(remote.protocol(), ec);
    if (ec) co_return Err{fmt::format("connect {}: {}", where, ec.message())};
    // Set before connecting, so a socket given up on any later path also closes without holding on
    // to its port.
    s.set_option(asio::socket_base::linger(true, 0), ec);
    if (source == SourcePort::Reserved) {
      // Walks the whole range once, wrapping at its end: starting from 1022 the tries are 1022,
      // 1023, 512, 513 and so on. The random start keeps connections from all trying the same port
      // first.
      auto local_port = static_cast<std::uint16_t>(kReservedLow + (first - kReservedLow + i) % tries);
      s.bind(asio::ip::tcp::endpoint(remote.protocol(), local_port), ec);
      if (ec == asio::error::address_in_use) continue;
      // Any bind failure other than a port in use, such as missing privilege, would meet the next
      // port too, so the search ends here.
      if (ec) co_return Err{fmt::format("connect {}: bind a reserved source port: {}", where, ec.message())};
    }
    auto [cec] = co_await s.async_connect(remote, asio::as_tuple(use_awaitable));
    // The same reserved port may still be tied to this server by an earlier
    // connection; the next port does.
    if (source == SourcePort::Reserved &&
        (cec == asio::error::address_in_use || cec.value() == EADDRNOTAVAIL)) {
      continue;
    }
    if (cec) co_return Err{fmt::format("connect {}: {}", where, cec.message())};
    // Calls are small and sent ahead of their replies; without this the kernel could hold one back
    // until earlier data is acknowledged.
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::unique_ptr<RpcConnection>(new RpcConnection(std::move(s)));
  }
  co_return Err{fmt::format("connect {}: no reserved source port is free", where)};
}

namespace {

// The record mark and call header up to the procedure's arguments, for a message
// whose arguments take `body` bytes.
std::string call_head(std::uint32_t xid, std::uint32_t program, std::uint32_t version, std::uint32_t procedure,
                      const std::optional<RpcCredentials>& cred, std::size_t body) {
  XdrWriter w;
  w.u32(0);  // record mark, filled below
  w.u32(xid);
  w.u32(0);  // CALL
  w.u32(2);  // RPC version
  w.u32(program);
  w.u32(version);
  w.u32(procedure);
  if (cred) {
    w.u32(kAuthUnix);
    // Written as an opaque, so the credential's length goes in front of its body.
    w.opaque(auth_unix_body(*cred));
  } else {
    w.u32(kAuthNone);
    w.u32(0);
  }
  w.u32(kAuthNone);
  w.u32(0);
  std::string msg = w.take();
  // The top bit marks the last fragment, the other 31 bits give the length without the mark
  // itself. With no credentials the head is 44 bytes, so 16 bytes of arguments give 44 - 4 + 16 =
  // 56 and a mark of 0x80000038. `body` must match what is sent after the head, or the server
  // loses its place in the stream.
  const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(msg.size() - 4 + body);
  msg[0] = static_cast<char>(mark >> 24);
  msg[1] = static_cast<char>(mark >> 16);
  msg[2] = static_cast<char>(mark >> 8);
  msg[3] = static_cast<char>(mark);
  return msg;
}

// Throws XdrError on a reply shorter than four bytes; the callers turn that into a failure.
std::uint32_t reply_xid(std::string_view reply) {
  XdrReader r(reply);
  return r.u32();
}

// Zero bytes that bring a payload to a multiple of four; at most three of them go out with a call.
constexpr char kPadding[4] = {0, 0, 0, 0};

}  // namespace

// Steps over the reply header and gives back the procedure's result as a view into `reply`, which
// must outlive it. A refusal by the server and a malformed header both come back as text, so no
// XdrError leaves this function.
Result<std::string_view, std::string> accepted_result(std::string_view reply, std::size_t max_reply) {
  try {
    XdrReader r(reply);
    r.u32();  // xid, matched by the caller
    if (r.u32() != 1) throw XdrError("message is not a reply");
    std::uint32_t reply_stat = r.u32();
    // A denied call carries no verifier, so the reader already stands at the reason.
    if (reply_stat == 1) return Err{reject_text(r)};
    if (reply_stat != 0) throw XdrError(fmt::format("unknown reply status {}", reply_stat));
    r.u32();        // verifier flavour
    r.opaque(400);  // verifier body
    std::uint32_t stat = r.u32();
    // Handled apart from the other statuses because the versions the server does offer follow it.
    if (stat == 2) {
      auto low = r.u32();
      auto high = r.u32();
      return Err{fmt::format("RPC not accepted: PROG_MISMATCH (server offers versions {} to {})", low, high)};
    }
    if (stat != 0) return Err{fmt::format("RPC not accepted: {}", accept_stat_name(stat))};
    if (r.remaining() > max_reply) return Err{fmt::format("reply larger than {} bytes", max_reply)};
    // The result runs from the reader's place to the end: in a 1000-byte reply with 976 bytes
    // unread it starts at byte 24.
    return reply.substr(reply.size() - r.remaining());
  } catch (const XdrError& e) {
    return Err{fmt::format("reply cannot be decoded: {}", e.what())};
  }
}

namespace {

std::string receive_failure(const boost::system::error_code& ec) {
  return ec == asio::error::eof ? std::string("connection closed by the server")
                                : fmt::format("receive failed: {}", ec.message());
}

}  // namespace

// Reads four bytes, highest first. The callers split them into the last-fragment bit and the
// length.
awaitable<Result<std::uint32_t, std::string>> RpcConnection::read_mark() {
  unsigned char head[4];
  if (auto r = co_await read_exact(reinterpret_cast<char*>(head), sizeof head); !r) co_return Err{std::move(r).error()};
  co_return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
}

// Reads what has arrived without waiting and moves `dest` and `n` past it. An empty return means
// no failure, not that all is read: callers must look at `n`, which is above 0 when the socket has
// run dry.
std::optional<std::string> RpcConnection::take_ready(char*& dest, std::size_t& n) {
  while (n > 0) {
    const ssize_t got = ::recv(socket_.native_handle(), dest, n, MSG_DONTWAIT);
    if (got > 0) {
      dest += got;
      n -= static_cast<std::size_t>(got);
      continue;
    }
    // The server closed its side while bytes were still due.
    if (got == 0) return receive_failure(asio::error::eof);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return receive_failure(boost::system::error_code(errno, boost::system::system_category()));
  }
  return std::nullopt;
}

awaitable<Result<void, std::string>> RpcConnection::read_exact(char* dest, std::size_t n) {
  // What has arrived already is taken without a trip through the scheduler: a
  // reply is mostly there by the time it is read, and every completion posted
  // costs a hand-off between threads.
  if (auto failed = take_ready(dest, n)) co_return Err{std::move(*failed)};
  // Also the way out for a length of zero, which touches no socket.
  if (n == 0) co_return Result<void, std::string>{};
  // `dest` and `n` have already moved on, so this waits only for the part that was not there yet.
  auto [ec, got] = co_await asio::async_read(socket_, asio::buffer(dest, n), asio::as_tuple(use_awaitable));
  if (ec) co_return Err{receive_failure(ec)};
  co_return Result<void, std::string>{};
}

awaitable<Result<void, std::string>> RpcConnection::read_bulk(char* dest, std::size_t n) {
  // Woken for every few kilobytes that arrive, a large read costs a wakeup, a
  // thread hand-off and a receive call each time; asking the socket to wake this
  // side only once a large part of what is still due has arrived takes it in far
  // fewer, larger pieces. The mark never asks for more than the rest of this
  // reply, which the server sends whatever else it does, so the wait always ends.
  const int fd = socket_.native_handle();
  // What the socket is set to now, starting from the usual one byte; it saves a system call when
  // the wanted value has not changed.
  int mark = 1;
  // With 600000 bytes due the mark is 262144, and once fewer than that remain it drops to the
  // remainder. If the option cannot be set, `mark` keeps its old value and the read still works,
  // with more wakeups.
  auto set_mark = [&](int want) {
    if (want == mark) return;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) mark = want;
  };
  // The mark goes back to one byte however this ends: the reads after it wait
  // for replies of any size.
  struct MarkBack {
    // Holds references, so the destructor sees the mark last set, and it also runs when the
    // coroutine is cancelled during a wait.
    asio::ip::tcp::socket& socket;
    const int& mark;
    ~MarkBack() {
      const int one = 1;
      if (mark != 1 && socket.is_open()) {
        (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      }
    }
  } back{socket_, mark};
  while (n > 0) {
    if (auto failed = take_ready(dest, n)) co_return Err{std::move(*failed)};
    if (n == 0) break;
    // Nothing there yet: the socket's own receive waits (it tries once more first,
    // so data that came in meanwhile is not waited for).
    set_mark(static_cast<int>(std::min(n, kBulkWakeBytes)));
    auto [ec, read] = co_await socket_.async_read_some(asio::buffer(dest, n), asio::as_tuple(use_awaitable));
    if (ec) co_return Err{receive_failure(ec)};
    dest += read;
    n -= read;
  }
  co_return Result<void, std::string>{};
}

namespace {

Err<WaitFailure> wire_failure(std::string text) { return Err{WaitFailure{WaitFailure::Why::Failed, std::move(text)}}; }

}  // namespace

// Waits until the socket is ready for `events`, the deadline passes or `stop_fd` has something to
// report. Ready is a hint: callers try their non-blocking call again and come back here if it
// would still block. The deadline is a point in time, so repeated waits do not extend it.
Result<void, WaitFailure> RpcConnection::wait_now(short events, const WaitLimit& limit) {
  for (;;) {
    if (!socket_.is_open()) return wire_failure("connection is closed");
    const auto now = Clock::now();
    if (now >= limit.deadline) return Err{WaitFailure{WaitFailure::Why::Deadline, {}}};
    // Rounded up, so the wait never ends just short of the deadline; a far
    // deadline is waited for in turns of an hour.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit.deadline - now);
    // A wait of 1200.4 ms becomes 1201. One of two hours is cut to 3600000 ms, after which poll
    // returns 0, neither descriptor is ready and the loop works out the time left anew.
    const int timeout = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 3600000));
    // A negative `stop_fd` means there is nothing to stop the wait; poll is then given the socket
    // alone.
    std::array<::pollfd, 2> fds{::pollfd{socket_.native_handle(), events, 0}, ::pollfd{limit.stop_fd, POLLIN, 0}};
    const int n = ::poll(fds.data(), limit.stop_fd >= 0 ? 2 : 1, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wire_failure(fmt::format("wait failed: {}", std::strerror(errno)));
    }
    // Looked at before the socket, so a stop wins even when data is ready.
    if (limit.stop_fd >= 0 && fds[1].revents != 0) return Err{WaitFailure{WaitFailure::Why::Stopped, {}}};
    // An error or hang-up counts as ready: the socket call that follows says which.
    if (fds[0].revents != 0) return {};
  }
}

Result<void, WaitFailure> RpcConnection::read_exact_now(char* dest, std::size_t n, const WaitLimit& limit) {
  for (;;) {
    // Tries before it waits: data that has already arrived is taken even if the deadline has
    // passed, and a length of zero returns at once.
    if (auto failed = take_ready(dest, n)) return wire_failure(std::move(*failed));
    if (n == 0) return {};
    if (auto w = wait_now(POLLIN, limit); !w) return w;
  }
}

Result<std::uint32_t, WaitFailure> RpcConnection::read_mark_now(const WaitLimit& limit) {
  unsigned char head[4];
  if (auto r = read_exact_now(reinterpret_cast<char*>(head), sizeof head, limit); !r) return Err{std::move(r).error()};
  return (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) | (std::uint32_t{head[2]} << 8) | head[3];
}

Result<void, WaitFailure> RpcConnection::read_bulk_now(char* dest, std::size_t n, const WaitLimit& limit) {
  // As `read_bulk`: the socket wakes this side once a large part of what the reply
  // still owes has arrived, never for more than that.
  const int fd = socket_.native_handle();
  int mark = 1;
  // Puts the mark back to one byte on every way out, timeouts and stops included. Left high, it
  // could keep a later wait for a small reply from waking.
  struct MarkBack {
    RpcConnection& c;
    const int& mark;
    ~MarkBack() {
      const int one = 1;
      if (mark != 1 && c.is_open()) (void)::setsockopt(c.socket_.native_handle(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    }
  } back{*this, mark};
  for (;;) {
    if (auto failed = take_ready(dest, n)) return wire_failure(std::move(*failed));
    if (n == 0) return {};
    const int want = static_cast<int>(std::min(n, kBulkWakeBytes));
    if (want != mark && ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &want, sizeof want) == 0) mark = want;
    // On Linux poll honours the low-water mark, so this returns once `want` bytes are there, or on
    // an error or hang-up.
    if (auto w = wait_now(POLLIN, limit); !w) return w;
  }
}

// Joins the fragments of one record in `out` until a mark with its top bit set. `first` is for a
// caller that has already taken the first mark off the stream. On failure the stream stands
// part-way through a record, and closing it is left to the caller.
awaitable<Result<void, std::string>> RpcConnection::read_record(std::string& out, std::size_t limit,
                                                                std::optional<std::uint32_t> first) {
  out.clear();
  bool last = false;
  for (std::size_t fragments = 0; !last; ++fragments) {
    if (fragments >= kMaxFragments) co_return Err{std::string("reply split into too many fragments")};
    std::uint32_t h = 0;
    if (fragments == 0 && first) {
      h = *first;
    } else {
      auto mark = co_await read_mark();
      if (!mark) co_return Err{std::move(mark).error()};
      h = mark.value();
    }
    last = (h & 0x80000000u) != 0;
    const std::size_t len = h & 0x7fffffffu;
    // Checked before memory is taken for it. `out` does not grow past `limit`, so the subtraction
    // cannot wrap: with a limit of 600 and 500 bytes held, a fragment of 101 is refused and one of
    // 100 fits.
    if (len > limit - out.size()) co_return Err{fmt::format("reply larger than {} bytes", limit)};
    const std::size_t at = out.size();
    out.resize(at + len);
    if (auto r = co_await read_exact(out.data() + at, len); !r) co_return r;
  }
  co_return Result<void, std::string>{};
}

awaitable<Result<std::string, std::string>> RpcConnection::call(std::uint32_t program, std::uint32_t version,
                                                                std::uint32_t procedure, std::string_view args,
                                                                const std::optional<RpcCredentials>& cred,
                                                                std::size_t max_reply) {
  if (!socket_.is_open()) co_return Err{std::string("connection is closed")};
  // The same flag is held by a pipeline for its whole life, so a plain call cannot slip in between
  // its replies.
  if (busy_) co_return Err{std::string("another call is in flight on this connection")};
  busy_ = true;
  // Anything but a complete exchange (cancellation included) leaves the stream
  // at an unknown place: the connection is closed.
  struct Guard {
    RpcConnection* c;
    bool done = false;
    ~Guard() {
      c->busy_ = false;
      if (!done) c->close();
    }
  } guard{this};

  const std::uint32_t xid = next_xid_++;
  std::string msg = call_head(xid, program, version, procedure, cred, args.size());
  msg.append(args);
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(msg), asio::as_tuple(use_awaitable));
  if (wec) co_return Err{fmt::format("send failed: {}", wec.message())};

  // The reply's fixed part (xid to accept status) plus a verifier of up to 400 bytes.
  std::string reply;
  if (auto read = co_await read_record(reply, max_reply + 512); !read) co_return Err{std::move(read).error()};
  // The record has been read to its end, so a call the server refused still leaves the connection
  // fit for the next one.
  guard.done = true;

  std::uint32_t got = 0;
  try {
    got = reply_xid(reply);
  } catch (const XdrError& e) {
    co_return Err{fmt::format("reply cannot be decoded: {}", e.what())};
  }
  if (got != xid) {
    // A reply to some other call means that replies and calls no longer line up, so the guard
    // closes the connection.
    guard.done = false;
    co_return Err{fmt::format("reply xid {} does not match call xid {}", got, xid)};
  }
  auto result = accepted_result(reply, max_reply);
  if (!result) co_return Err{std::move(result).error()};
  // Copied, because the view points into `reply`, which ends with this call.
  co_return std::string(result.value());
}

// Takes the connection if it is free. If not, the pipeline exists but holds nothing: its sends
// fail, and its destructor leaves the other user's flag alone.
RpcPipeline::RpcPipeline(RpcConnection& conn) : conn_(conn) {
  if (!conn_.busy_) {
    conn_.busy_ = true;
    held_ = true;
  }
}

RpcPipeline::~RpcPipeline() {
  if (!held_) return;
  conn_.busy_ = false;
  // Replies still due would be read as answers to whatever call came next, so the connection is
  // kept only when the stream stands at the start of a record and no reply is due.
  if (!in_sync_ || !outstanding_.empty()) conn_.close();
}

// Sends head, arguments, payload and padding as one record without joining them in memory. `args`
// and `payload` are views and must stay valid until the send has finished, which may take a wait
// for room.
awaitable<Result<std::uint32_t, std::string>> RpcPipeline::send(std::uint32_t program, std::uint32_t version,
                                                                std::uint32_t procedure, std::string_view args,
                                                                std::string_view payload,
                                                                const std::optional<RpcCredentials>& cred) {
  if (!conn_.socket_.is_open()) co_return Err{std::string("connection is closed")};
  if (!held_) co_return Err{std::string("another call is in flight on this connection")};
  if (!in_sync_) co_return Err{std::string("connection is closed")};
  // A payload of 5 bytes gets 3 of padding, one of 8 gets none, and neither does an empty one.
  const std::size_t pad = (4 - payload.size() % 4) % 4;
  const std::uint32_t xid = conn_.next_xid_++;
  const std::string head = call_head(xid, program, version, procedure, cred, args.size() + payload.size() + pad);
  const std::array<asio::const_buffer, 4> pieces{asio::buffer(head), asio::buffer(args), asio::buffer(payload),
                                                 asio::buffer(kPadding, pad)};
  // A send cut short leaves a partial call on the stream.
  in_sync_ = false;
  // What the socket takes at once goes without a trip through the scheduler; the
  // rest, if any, waits for room as usual.
  std::array<::iovec, 4> iov{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // The iovec type has no const form; sendmsg only reads through the pointer.
    iov[i].iov_base = const_cast<void*>(pieces[i].data());
    iov[i].iov_len = pieces[i].size();
  }
  ::msghdr m{};
  m.msg_iov = iov.data();
  m.msg_iovlen = iov.size();
  ssize_t sent = -1;
  do {
    // MSG_NOSIGNAL turns a connection the peer has closed into an ordinary error; without it the
    // process would get SIGPIPE.
    sent = ::sendmsg(conn_.socket_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
    const boost::system::error_code ec(errno, boost::system::system_category());
    conn_.close();
    co_return Err{fmt::format("send failed: {}", ec.message())};
  }
  // Leaves out of each piece what the socket already took. If pieces of 84, 40, 0 and 0 bytes had
  // 100 taken, the first is dropped whole, the second loses 16, and 24 bytes are left to write.
  std::size_t skip = sent > 0 ? static_cast<std::size_t>(sent) : 0;
  std::array<asio::const_buffer, 4> rest;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::size_t drop = std::min(skip, pieces[i].size());
    rest[i] = pieces[i] + drop;
    skip -= drop;
  }
  if (asio::buffer_size(rest) > 0) {
    auto [wec, wn] = co_await asio::async_write(conn_.socket_, rest, asio::as_tuple(use_awaitable));
    if (wec) {
      conn_.close();
      co_return Err{fmt::format("send failed: {}", wec.message())};
    }
  }
  // Reached only with the whole call on the stream. The xid is listed now, so a call that failed
  // part-way is not waited for.
  in_sync_ = true;
  outstanding_.push_back(xid);
  co_return xid;
}

// Expects at least the start of a reply in `record_`. Replies may come in another order than the
// calls, so the whole list is searched. An xid that is not listed leaves the pipeline out of sync,
// which blocks further sends and closes the connection when the pipeline goes.
Result<std::uint32_t, std::string> RpcPipeline::match_reply() {
  std::uint32_t got = 0;
  try {
    got = reply_xid(record_);
  } catch (const XdrError& e) {
    in_sync_ = false;
    return Err{fmt::format("reply cannot be decoded: {}", e.what())};
  }
  auto it = std::find(outstanding_.begin(), outstanding_.end(), got);
  if (it == outstanding_.end()) {
    in_sync_ = false;
    return Err{fmt::format("reply xid {} matches no call outstanding", got)};
  }
  outstanding_.erase(it);
  return got;
}

awaitable<Result<RpcPipeline::Reply, std::string>> RpcPipeline::receive(std::size_t max_reply) {
  if (!conn_.socket_.is_open()) co_return Err{std::string("connection is closed")};
  if (outstanding_.empty()) co_return Err{std::string("no call is outstanding")};
  if (rest_ > 0) co_return Err{std::string("the previous reply is not taken in to its end")};
  // Stays false if the read below is cancelled, since part of the record may then be gone from the
  // stream.
  in_sync_ = false;
  if (auto read = co_await conn_.read_record(record_, max_reply + 512); !read) {
    conn_.close();
    co_return Err{std::move(read).error()};
  }
  in_sync_ = true;
  auto got = match_reply();
  if (!got) co_return Err{std::move(got).error()};
  // The call is already off the list, so a refusal fails just this call and the others can still
  // be received. The result points into `record_` and holds until the next reply is taken in.
  auto result = accepted_result(record_, max_reply);
  if (!result) co_return Err{std::move(result).error()};
  co_return Reply{got.value(), result.value()};
}

// Finds where the procedure's result starts when `record_` may hold only the beginning of a reply.
// With an empty verifier the header is six words, so the answer is 24. A refused call, or a header
// that runs past the bytes held, gives nothing.
std::optional<std::size_t> RpcPipeline::plain_result_at() const {
  try {
    XdrReader r(record_);
    r.u32();  // xid
    const bool plain = r.u32() == 1 && r.u32() == 0;
    if (plain) {
      r.u32();        // verifier flavour
      r.opaque(400);  // verifier body
      if (r.u32() == 0) return record_.size() - r.remaining();
    }
  } catch (const XdrError&) {
  }
  return std::nullopt;
}

// For a reply that `record_` holds to its end: the stream is at a record boundary again, and the
// head goes back with nothing left to take.
Result<RpcPipeline::Head, std::string> RpcPipeline::decode_whole(std::size_t max_reply) {
  in_sync_ = true;
  auto got = match_reply();
  if (!got) return Err{std::move(got).error()};
  auto result = accepted_result(record_, max_reply);
  if (!result) return Err{std::move(result).error()};
  return Head{got.value(), result.value(), 0};
}

// Returns the beginning of a large reply so that the rest can be read straight to its place. On
// success with bytes left, `in_sync_` stays false, so sends are refused until receive_rest_into or
// receive_rest has taken them. Short replies and those in several fragments come back whole.
awaitable<Result<RpcPipeline::Head, std::string>> RpcPipeline::receive_head(std::size_t max_reply, std::size_t peek) {
  if (!conn_.socket_.is_open()) co_return Err{std::string("connection is closed")};
  if (outstanding_.empty()) co_return Err{std::string("no call is outstanding")};
  if (rest_ > 0) co_return Err{std::string("the previous reply is not taken in to its end")};
  in_sync_ = false;
  const std::size_t limit = max_reply + 512;
  auto mark = co_await conn_.read_mark();
  if (!mark) {
    conn_.close();
    co_return Err{std::move(mark).error()};
  }
  const bool last = (mark.value() & 0x80000000u) != 0;
  const std::size_t len = mark.value() & 0x7fffffffu;
  // A reply held whole in the record: matched to its call and decoded as always.
  auto whole = [&]() -> awaitable<Result<Head, std::string>> {
    // The mark has already been read from the stream, so it is handed over; reading another here
    // would take four bytes of the reply for a mark.
    if (auto read = co_await conn_.read_record(record_, limit, mark.value()); !read) {
      conn_.close();
      co_return Err{std::move(read).error()};
    }
    co_return decode_whole(max_reply);
  };
  if (!last || len <= peek) co_return co_await whole();
  // Checked before anything is read or sized for it. The unread reply would leave the stream
  // unusable, so the connection goes as well.
  if (len > limit) {
    conn_.close();
    co_return Err{fmt::format("reply larger than {} bytes", limit)};
  }
  record_.resize(peek);
  if (auto r = co_await conn_.read_exact(record_.data(), peek); !r) {
    conn_.close();
    co_return Err{std::move(r).error()};
  }
  // Anything but a plain accepted SUCCESS whose header lies within the first
  // bytes is taken in whole, so its failure reads as it always does.
  const std::optional<std::size_t> at = plain_result_at();
  if (!at) {
    // Growing the record keeps its first `peek` bytes; only what follows them is read.
    record_.resize(len);
    if (auto r = co_await conn_.read_exact(record_.data() + peek, len - peek); !r) {
      conn_.close();
      co_return Err{std::move(r).error()};
    }
    co_return decode_whole(max_reply);
  }
  // A reply of 1000 bytes with a peek of 512 leaves 488 to take. Set before the checks below
  // because receive_rest reads this count.
  rest_ = len - peek;
  auto got = match_reply();
  if (!got) {
    // Clears the count but leaves the pipeline out of sync, so the bytes still on the stream are
    // not taken for a new reply.
    rest_ = 0;
    co_return Err{std::move(got).error()};
  }
  // Compares the result without its header: 1000 bytes with the result at 24 count as 976.
  if (len - *at > max_reply) {
    // Taken in to its end (it is within `limit`), so the connection carries on.
    if (auto r = co_await receive_rest(); !r) co_return Err{std::move(r).error()};
    co_return Err{fmt::format("reply larger than {} bytes", max_reply)};
  }
  co_return Head{got.value(), std::string_view(record_).substr(*at), rest_};
}

// May be called several times for one reply, each call taking the next `n` bytes. The pipeline can
// send again once the count reaches zero; bytes left after the data, such as padding, are for
// receive_rest.
awaitable<Result<void, std::string>> RpcPipeline::receive_rest_into(char* dest, std::size_t n) {
  if (n > rest_) co_return Err{std::string("the reply holds fewer bytes than asked for")};
  if (auto r = co_await conn_.read_bulk(dest, n); !r) {
    conn_.close();
    co_return r;
  }
  rest_ -= n;
  if (rest_ == 0) in_sync_ = true;
  co_return Result<void, std::string>{};
}

// Appends what is left to `record_` and returns just that part. Growing the record may move it, so
// the view from receive_head must be copied or used up first. With nothing left it returns an
// empty view and reads nothing.
awaitable<Result<std::string_view, std::string>> RpcPipeline::receive_rest() {
  const std::size_t at = record_.size();
  record_.resize(at + rest_);
  if (auto r = co_await conn_.read_exact(record_.data() + at, rest_); !r) {
    conn_.close();
    co_return Err{std::move(r).error()};
  }
  rest_ = 0;
  in_sync_ = true;
  co_return std::string_view(record_).substr(at);
}

Result<std::uint32_t, WaitFailure> RpcPipeline::send_now(std::uint32_t program, std::uint32_t version,
                                                         std::uint32_t procedure, std::string_view args,
                                                         std::string_view payload,
                                                         const std::optional<RpcCredentials>& cred,
                                                         const WaitLimit& limit) {
  if (!conn_.socket_.is_open()) return wire_failure("connection is closed");
  if (!held_) return wire_failure("another call is in flight on this connection");
  if (!in_sync_) return wire_failure("connection is closed");
  const std::size_t pad = (4 - payload.size() % 4) % 4;
  const std::uint32_t xid = conn_.next_xid_++;
  const std::string head = call_head(xid, program, version, procedure, cred, args.size() + payload.size() + pad);
  std::array<::iovec, 4> iov{::iovec{const_cast<char*>(head.data()), head.size()},
                             ::iovec{const_cast<char*>(args.data()), args.size()},
                             ::iovec{const_cast<char*>(payload.data()), payload.size()},
                             ::iovec{const_cast<char*>(kPadding), pad}};
  // A send cut short leaves a partial call on the stream.
  in_sync_ = false;
  // The index of the first piece not yet sent in full; the pieces before it are left out of later
  // tries.
  std::size_t first = 0;
  while (first < iov.size()) {
    ::msghdr m{};
    m.msg_iov = iov.data() + first;
    m.msg_iovlen = iov.size() - first;
    const ssize_t sent = ::sendmsg(conn_.socket_.native_handle(), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        const boost::system::error_code ec(errno, boost::system::system_category());
        conn_.close();
        return wire_failure(fmt::format("send failed: {}", ec.message()));
      }
      if (auto w = conn_.wait_now(POLLOUT, limit); !w) {
        // A deadline or stop during a send also closes the connection, since the server may
        // already hold part of the call.
        conn_.close();
        return Err{std::move(w).error()};
      }
      continue;
    }
    // Passes over the pieces sent in full, empty ones too, then shortens the one cut in the
    // middle. With pieces of 84 and 40 bytes and 100 sent, the second starts 16 bytes further on
    // and has 24 left.
    auto left = static_cast<std::size_t>(sent);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  in_sync_ = true;
  outstanding_.push_back(xid);
  return xid;
}

Result<RpcPipeline::Head, WaitFailure> RpcPipeline::receive_head_now(std::size_t max_reply, std::size_t peek,
                                                                     const WaitLimit& limit) {
  if (!conn_.socket_.is_open()) return wire_failure("connection is closed");
  if (outstanding_.empty()) return wire_failure("no call is outstanding");
  if (rest_ > 0) return wire_failure("the previous reply is not taken in to its end");
  in_sync_ = false;
  const std::size_t record_limit = max_reply + 512;
  // For failures that leave the stream at an unknown place. Those found after a whole reply was
  // read go through `decoded`, which leaves the connection open.
  auto failed = [&](WaitFailure f) -> Err<WaitFailure> {
    conn_.close();
    return Err{std::move(f)};
  };
  auto decoded = [&]() -> Result<Head, WaitFailure> {
    auto h = decode_whole(max_reply);
    if (!h) return wire_failure(std::move(h).error());
    return h.value();
  };
  auto mark = conn_.read_mark_now(limit);
  if (!mark) return failed(std::move(mark).error());
  bool last = (mark.value() & 0x80000000u) != 0;
  std::size_t len = mark.value() & 0x7fffffffu;
  if (!last || len <= peek) {
    // Taken in whole, every fragment, as `read_record` does.
    record_.clear();
    // The first mark is already in `last` and `len`, so each turn reads a body first and then the
    // mark of the next fragment.
    for (std::size_t fragments = 0;; ++fragments) {
      if (len > record_limit - record_.size()) {
        return failed(WaitFailure{WaitFailure::Why::Failed, fmt::format("reply larger than {} bytes", record_limit)});
      }
      const std::size_t at = record_.size();
      record_.resize(at + len);
      if (auto r = conn_.read_exact_now(record_.data() + at, len, limit); !r) return failed(std::move(r).error());
      if (last) break;
      // Allows 4096 fragments as read_record does: after the body of number 4095, counted from 0,
      // no further mark is read.
      if (fragments + 1 >= kMaxFragments) {
        return failed(WaitFailure{WaitFailure::Why::Failed, "reply split into too many fragments"});
      }
      auto next = conn_.read_mark_now(limit);
      if (!next) return failed(std::move(next).error());
      last = (next.value() & 0x80000000u) != 0;
      len = next.value() & 0x7fffffffu;
    }
    return decoded();
  }
  if (len > record_limit) {
    return failed(WaitFailure{WaitFailure::Why::Failed, fmt::format("reply larger than {} bytes", record_limit)});
  }
  record_.resize(peek);
  if (auto r = conn_.read_exact_now(record_.data(), peek, limit); !r) return failed(std::move(r).error());
  const std::optional<std::size_t> at = plain_result_at();
  if (!at) {
    record_.resize(len);
    if (auto r = conn_.read_exact_now(record_.data() + peek, len - peek, limit); !r) return failed(std::move(r).error());
    return decoded();
  }
  rest_ = len - peek;
  auto got = match_reply();
  if (!got) {
    // As in receive_head, the pipeline stays out of sync and is not used again.
    rest_ = 0;
    return wire_failure(std::move(got).error());
  }
  if (len - *at > max_reply) {
    // Takes in the rest under the same limit, so the connection stays in step and only this call
    // fails.
    if (auto r = receive_rest_now(limit); !r) return Err{std::move(r).error()};
    return wire_failure(fmt::format("reply larger than {} bytes", max_reply));
  }
  return Head{got.value(), std::string_view(record_).substr(*at), rest_};
}

// The same contract as receive_rest_into. A deadline or stop closes the connection, because part
// of the reply may already have been taken.
Result<void, WaitFailure> RpcPipeline::receive_rest_into_now(char* dest, std::size_t n, const WaitLimit& limit) {
  if (n > rest_) return wire_failure("the reply holds fewer bytes than asked for");
  if (auto r = conn_.read_bulk_now(dest, n, limit); !r) {
    conn_.close();
    return r;
  }
  rest_ -= n;
  if (rest_ == 0) in_sync_ = true;
  return {};
}

Result<std::string_view, WaitFailure> RpcPipeline::receive_rest_now(const WaitLimit& limit) {
  const std::size_t at = record_.size();
  // This may move the record, so views handed out by receive_head_now are no longer valid after
  // it.
  record_.resize(at + rest_);
  if (auto r = conn_.read_exact_now(record_.data() + at, rest_, limit); !r) {
    conn_.close();
    return Err{std::move(r).error()};
  }
  rest_ = 0;
  in_sync_ = true;
  return std::string_view(record_).substr(at);
}

// Asks the portmapper, version 2, for the TCP port of a program through its GETPORT procedure. A
// program that is not registered is answered with port 0, which is passed on as it is, so the
// caller must check for it.
awaitable<Result<std::uint16_t, std::string>> portmap_getport(RpcConnection& conn, std::uint32_t program,
                                                              std::uint32_t version) {
  XdrWriter w;
  w.u32(program);
  w.u32(version);
  w.u32(6);  // TCP
  // The question has the same shape as a registration; its port field plays no part in a lookup.
  w.u32(0);
  auto r = co_await conn.call(kPortmapProgram, 2, 3, w.bytes(), std::nullopt, 64);
  if (!r) co_return Err{std::move(r).error()};
  try {
    XdrReader rd(r.value());
    auto port = rd.u32();
    // The port comes as a 32-bit number; without this check the cast would turn 65537 into port 1.
    if (port > 65535) co_return Err{fmt::format("portmapper answered port {}", port)};
    co_return static_cast<std::uint16_t>(port);
  } catch (const XdrError& e) {
    co_return Err{fmt::format("reply cannot be decoded: {}", e.what())};
  }
}

}  // namespace gpuz::cache::nfs
