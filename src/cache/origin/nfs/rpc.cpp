#include "cache/origin/nfs/rpc.hpp"

#include "cache/origin/nfs/xdr.hpp"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>

#include <random>

namespace gpuz::cache::nfs {

namespace {

constexpr std::uint32_t kAuthNone = 0;
constexpr std::uint32_t kAuthUnix = 1;
constexpr std::uint16_t kReservedLow = 512;
constexpr std::uint16_t kReservedHigh = 1023;
// Bounds empty fragments: a reply of n bytes needs no more fragments than this.
constexpr std::size_t kMaxFragments = 4096;

std::uint32_t random_u32() {
  static thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint32_t>(gen());
}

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

RpcConnection::RpcConnection(asio::ip::tcp::socket s) : socket_(std::move(s)), next_xid_(random_u32()) {}

RpcConnection::~RpcConnection() { close(); }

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
  return ec ? 0 : ep.port();
}

awaitable<Result<std::unique_ptr<RpcConnection>, std::string>> RpcConnection::connect(const asio::ip::address& address,
                                                                                     std::uint16_t port,
                                                                                     SourcePort source) {
  auto ex = co_await asio::this_coro::executor;
  const asio::ip::tcp::endpoint remote(address, port);
  const auto where = fmt::format("{}:{}", address.to_string(), port);
  const std::size_t tries = source == SourcePort::Reserved ? kReservedHigh - kReservedLow + 1 : 1;
  const std::uint16_t first = static_cast<std::uint16_t>(kReservedLow + random_u32() % tries);
  for (std::size_t i = 0; i < tries; ++i) {
    asio::ip::tcp::socket s(ex);
    boost::system::error_code ec;
    s.open(remote.protocol(), ec);
    if (ec) co_return Err{fmt::format("connect {}: {}", where, ec.message())};
    s.set_option(asio::socket_base::linger(true, 0), ec);
    if (source == SourcePort::Reserved) {
      auto local_port = static_cast<std::uint16_t>(kReservedLow + (first - kReservedLow + i) % tries);
      s.bind(asio::ip::tcp::endpoint(remote.protocol(), local_port), ec);
      if (ec == asio::error::address_in_use) continue;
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
    s.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return std::unique_ptr<RpcConnection>(new RpcConnection(std::move(s)));
  }
  co_return Err{fmt::format("connect {}: no reserved source port is free", where)};
}

awaitable<Result<std::string, std::string>> RpcConnection::call(std::uint32_t program, std::uint32_t version,
                                                                std::uint32_t procedure, std::string_view args,
                                                                const std::optional<RpcCredentials>& cred,
                                                                std::size_t max_reply) {
  if (!socket_.is_open()) co_return Err{std::string("connection is closed")};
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
    w.opaque(auth_unix_body(*cred));
  } else {
    w.u32(kAuthNone);
    w.u32(0);
  }
  w.u32(kAuthNone);
  w.u32(0);
  w.fixed(args);
  std::string msg = w.take();
  const std::uint32_t mark = 0x80000000u | static_cast<std::uint32_t>(msg.size() - 4);
  msg[0] = static_cast<char>(mark >> 24);
  msg[1] = static_cast<char>(mark >> 16);
  msg[2] = static_cast<char>(mark >> 8);
  msg[3] = static_cast<char>(mark);
  auto [wec, wn] = co_await asio::async_write(socket_, asio::buffer(msg), asio::as_tuple(use_awaitable));
  if (wec) co_return Err{fmt::format("send failed: {}", wec.message())};

  // The reply's fixed part (xid to accept status) plus a verifier of up to 400 bytes.
  const std::size_t limit = max_reply + 512;
  std::string reply;
  bool last = false;
  for (std::size_t fragments = 0; !last; ++fragments) {
    if (fragments >= kMaxFragments) co_return Err{std::string("reply split into too many fragments")};
    unsigned char head[4];
    auto [hec, hn] = co_await asio::async_read(socket_, asio::buffer(head), asio::as_tuple(use_awaitable));
    if (hec) {
      co_return Err{hec == asio::error::eof ? std::string("connection closed by the server")
                                            : fmt::format("receive failed: {}", hec.message())};
    }
    const std::uint32_t h = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                            (std::uint32_t{head[2]} << 8) | head[3];
    last = (h & 0x80000000u) != 0;
    const std::size_t len = h & 0x7fffffffu;
    if (len > limit - reply.size()) co_return Err{fmt::format("reply larger than {} bytes", limit)};
    const std::size_t at = reply.size();
    reply.resize(at + len);
    auto [rec, rn] = co_await asio::async_read(socket_, asio::buffer(reply.data() + at, len),
                                               asio::as_tuple(use_awaitable));
    if (rec) {
      co_return Err{rec == asio::error::eof ? std::string("connection closed by the server")
                                            : fmt::format("receive failed: {}", rec.message())};
    }
  }
  guard.done = true;

  try {
    XdrReader r(reply);
    if (auto got = r.u32(); got != xid) {
      guard.done = false;
      co_return Err{fmt::format("reply xid {} does not match call xid {}", got, xid)};
    }
    if (r.u32() != 1) throw XdrError("message is not a reply");
    std::uint32_t reply_stat = r.u32();
    if (reply_stat == 1) co_return Err{reject_text(r)};
    if (reply_stat != 0) throw XdrError(fmt::format("unknown reply status {}", reply_stat));
    r.u32();         // verifier flavour
    r.opaque(400);   // verifier body
    std::uint32_t stat = r.u32();
    if (stat == 2) {
      auto low = r.u32();
      auto high = r.u32();
      co_return Err{fmt::format("RPC not accepted: PROG_MISMATCH (server offers versions {} to {})", low, high)};
    }
    if (stat != 0) co_return Err{fmt::format("RPC not accepted: {}", accept_stat_name(stat))};
    if (r.remaining() > max_reply) co_return Err{fmt::format("reply larger than {} bytes", max_reply)};
    co_return std::string(reply.substr(reply.size() - r.remaining()));
  } catch (const XdrError& e) {
    co_return Err{fmt::format("reply cannot be decoded: {}", e.what())};
  }
}

awaitable<Result<std::uint16_t, std::string>> portmap_getport(RpcConnection& conn, std::uint32_t program,
                                                              std::uint32_t version) {
  XdrWriter w;
  w.u32(program);
  w.u32(version);
  w.u32(6);  // TCP
  w.u32(0);
  auto r = co_await conn.call(kPortmapProgram, 2, 3, w.bytes(), std::nullopt, 64);
  if (!r) co_return Err{std::move(r).error()};
  try {
    XdrReader rd(r.value());
    auto port = rd.u32();
    if (port > 65535) co_return Err{fmt::format("portmapper answered port {}", port)};
    co_return static_cast<std::uint16_t>(port);
  } catch (const XdrError& e) {
    co_return Err{fmt::format("reply cannot be decoded: {}", e.what())};
  }
}

}  // namespace gpuz::cache::nfs
