// The origin's RPC record layer, as a hostile or broken NFS server meets it: the
// replies come on a real loopback connection from a server this target runs,
// after it has read the calls. The input's first four bytes choose how the replies
// are taken, the rest is every byte the server sends before it closes:
//   byte 0: 0 one call (`call`), 1 a pipeline (`receive`), 2 a pipeline whose
//           replies are taken head first and their rest placed in a buffer of the
//           caller's (`receive_head`, `receive_rest_into`, `receive_rest`), 3 the
//           same by the blocking pool's calls (`..._now`);
//   byte 1: the largest result asked for, in words (`max_reply`);
//   byte 2: how many calls are sent ahead (1 to 4);
//   byte 3: how many bytes a head takes in first (`peek`).
// A reply's first word on the wire is the server's own count from the first call's
// xid: the server adds that xid to it, so 0 answers the first call, 1 the second.
//
// Every reply is held against the bytes, read here fragment by fragment apart from
// the client: a record is taken whole with exactly its fragments' bytes, or refused
// as larger than the call's bound (the result asked for and a header of 512) at the
// first mark that takes it past the bound, whether or not the fragment's bytes
// follow; one split into more than 4 096 fragments is refused as such, one cut
// short fails as a closed connection. A reply to no call outstanding ends the
// pipeline; a plain accepted SUCCESS gives exactly its result bytes (placed in a
// buffer of exactly the rest's size, so that a byte past it is an overflow the
// sanitizer stops), or is refused when the result is larger than asked for; every
// other reply fails and the pipeline goes on.
#include "base/runtime.hpp"
#include "cache/origin/nfs/rpc.hpp"

#include "../fuzz_input.hpp"
#include "../wire_reference.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

namespace nfs = gpuz::cache::nfs;
using gpuz::awaitable;

namespace {

constexpr std::size_t kMaxFragments = 4096;
constexpr std::uint32_t kProgram = nfs::kNfsProgram;

std::uint32_t word_at(std::string_view b, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The wire with the first word of every record (wherever its fragments put its
// bytes) raised by `base`, as the server sends it.
std::string with_xids(std::string_view wire, std::uint32_t base) {
  std::string out(wire);
  std::size_t at = 0;
  for (std::size_t fragments = 0; fragments < 2 * kMaxFragments;) {
    // One record: the stream positions of its first four bytes.
    std::vector<std::size_t> first;
    bool last = false;
    while (!last && fragments < 2 * kMaxFragments) {
      if (out.size() - at < 4) return out;
      const std::uint32_t mark = word_at(out, at);
      at += 4;
      ++fragments;
      last = (mark & 0x80000000u) != 0;
      const std::size_t len = mark & 0x7fffffffu;
      for (std::size_t i = 0; i < len && first.size() < 4 && at + i < out.size(); ++i) first.push_back(at + i);
      if (out.size() - at < len) return out;
      at += len;
    }
    if (first.size() == 4) {
      std::uint32_t w = 0;
      for (const auto p : first) w = (w << 8) | static_cast<unsigned char>(out[p]);
      w += base;
      for (int i = 3; i >= 0; --i) {
        out[first[static_cast<std::size_t>(i)]] = static_cast<char>(w & 0xff);
        w >>= 8;
      }
    }
  }
  return out;
}

// What the client must make of the next reply on the wire.
struct Expected {
  enum class Kind { Record, TooLarge, TooManyFragments, Cut } kind = Kind::Cut;
  std::string record;  // the record's bytes (as the input has them: xid word unraised)
};

// The next record at `at` in `wire`, read as `read_record` must: every fragment,
// the bound held across them.
Expected whole_record(std::string_view wire, std::size_t& at, std::size_t limit) {
  Expected e;
  for (std::size_t fragments = 0;; ++fragments) {
    if (fragments >= kMaxFragments) return {Expected::Kind::TooManyFragments, {}};
    if (wire.size() - at < 4) return {Expected::Kind::Cut, {}};
    const std::uint32_t mark = word_at(wire, at);
    at += 4;
    const std::size_t len = mark & 0x7fffffffu;
    if (e.record.size() + len > limit) return {Expected::Kind::TooLarge, {}};
    if (wire.size() - at < len) return {Expected::Kind::Cut, {}};
    e.record.append(wire.substr(at, len));
    at += len;
    if (mark & 0x80000000u) break;
  }
  e.kind = Expected::Kind::Record;
  return e;
}

// The same for a reply taken head first: a single fragment past `peek` is held
// to the bound by its own mark before any of it is read.
Expected head_record(std::string_view wire, std::size_t& at, std::size_t limit, std::size_t peek) {
  if (wire.size() - at < 4) return {Expected::Kind::Cut, {}};
  const std::uint32_t mark = word_at(wire, at);
  const std::size_t len = mark & 0x7fffffffu;
  if (!(mark & 0x80000000u) || len <= peek) return whole_record(wire, at, limit);
  if (len > limit) return {Expected::Kind::TooLarge, {}};
  if (wire.size() - at - 4 < len) return {Expected::Kind::Cut, {}};
  Expected e{Expected::Kind::Record, std::string(wire.substr(at + 4, len))};
  at += 4 + len;
  return e;
}

// The result of a plain accepted SUCCESS (RFC 5531: xid, REPLY, MSG_ACCEPTED, a
// verifier of at most 400 bytes, SUCCESS), or nothing for any other reply.
std::optional<std::string_view> plain_success(std::string_view r) {
  std::size_t at = 4;
  const auto word = [&](std::uint32_t& w) {
    if (r.size() - at < 4 || at > r.size()) return false;
    w = word_at(r, at);
    at += 4;
    return true;
  };
  std::uint32_t w = 0;
  if (r.size() < 4 || !word(w) || w != 1 || !word(w) || w != 0 || !word(w) || !word(w) || w > 400) return std::nullopt;
  const std::size_t padded = w + (4 - w % 4) % 4;
  if (r.size() - at < padded) return std::nullopt;
  at += padded;
  if (!word(w) || w != 0) return std::nullopt;
  return r.substr(at);
}

// A server on loopback: reads `calls` call records, then sends the wire with the
// first call's xid added to every reply's first word, ends its sending and waits
// for the client to close.
class ReplyServer {
 public:
  ReplyServer() { fd_ = gpuz::fuzz::listen_on_loopback(4, port_); }
  std::uint16_t port() const { return port_; }

  std::thread serve(std::string wire, std::size_t calls) {
    return std::thread([this, wire = std::move(wire), calls] {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string in;
      char buf[4096];
      std::optional<std::uint32_t> base;
      std::size_t at = 0, seen = 0;
      while (seen < calls) {
        // A call record whole in `in` at `at`: its fragments, the last one marked.
        std::size_t p = at;
        bool whole = false;
        while (in.size() - p >= 4) {
          const std::uint32_t mark = word_at(in, p);
          if (in.size() - p - 4 < (mark & 0x7fffffffu)) break;
          if (!base && p == at && (mark & 0x7fffffffu) >= 4) base = word_at(in, p + 4);
          p += 4 + (mark & 0x7fffffffu);
          if (mark & 0x80000000u) {
            whole = true;
            break;
          }
        }
        if (whole) {
          at = p;
          ++seen;
          continue;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<std::size_t>(n));
      }
      if (seen == calls && base) {
        const std::string sent = with_xids(wire, *base);
        for (std::size_t done = 0; done < sent.size();) {
          const ssize_t n = ::send(c, sent.data() + done, sent.size() - done, MSG_NOSIGNAL);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      ::shutdown(c, SHUT_WR);
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    });
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// What the client gave for one reply: the result bytes, or the failure text.
struct Got {
  bool ok = false;
  std::string result;
  std::string error;
  std::uint32_t xid = 0;
};

[[noreturn]] void failed(std::size_t i, const char* what, const Got& g) {
  std::fprintf(stderr, "oracle failed: reply %zu: %s; the client %s: %s\n", i, what, g.ok ? "took it" : "refused it",
               g.ok ? std::to_string(g.result.size()).append(" result bytes").c_str() : g.error.c_str());
  std::abort();
}

struct Mode {
  int kind = 0;
  std::size_t max_reply = 0;
  std::size_t calls = 1;
  std::size_t peek = 0;
};

// The client's readings of the replies, one per reply it took or refused, until
// one ends the connection or the pipeline.
std::vector<Got> client_reads(std::uint16_t port, const Mode& m, std::vector<std::uint32_t>& xids) {
  std::vector<Got> got;
  std::unique_ptr<nfs::RpcConnection> conn;
  gpuz::block_on([&]() -> awaitable<void> {
    auto c = co_await nfs::RpcConnection::connect(boost::asio::ip::make_address("127.0.0.1"), port, nfs::SourcePort::Ordinary);
    if (c) conn = std::move(c).value();
  }());
  if (!conn) std::abort();
  const std::string args(8, '\x01');
  if (m.kind == 0) {
    gpuz::block_on([&]() -> awaitable<void> {
      auto r = co_await conn->call(kProgram, 3, 6, args, std::nullopt, m.max_reply);
      Got g;
      g.ok = r.ok();
      if (r) g.result = std::move(r).value();
      else g.error = std::move(r).error();
      got.push_back(std::move(g));
    }());
    return got;
  }
  nfs::RpcPipeline pipe(*conn);
  if (m.kind == 3) {
    const nfs::WaitLimit limit{gpuz::Clock::now() + std::chrono::seconds(60), -1};
    for (std::size_t i = 0; i < m.calls; ++i) {
      auto x = pipe.send_now(kProgram, 3, 6, args, "", std::nullopt, limit);
      if (!x) std::abort();
      xids.push_back(x.value());
    }
    while (pipe.outstanding() > 0 && conn->is_open()) {
      Got g;
      auto h = pipe.receive_head_now(m.max_reply, m.peek, limit);
      if (!h) {
        g.error = h.error().text;
        got.push_back(std::move(g));
        continue;
      }
      g.xid = h->xid;
      g.result = std::string(h->result);
      const std::size_t rest = h->rest;
      if (rest > 0) {
        // Odd replies are placed where the caller wants them, even ones taken in.
        if (got.size() % 2 == 1) {
          auto into = std::make_unique<char[]>(rest);
          auto r = pipe.receive_rest_into_now(into.get(), rest, limit);
          if (!r) g.error = r.error().text;
          else g.result.append(into.get(), rest);
        } else {
          auto r = pipe.receive_rest_now(limit);
          if (!r) g.error = r.error().text;
          else g.result.append(*r);
        }
      }
      g.ok = g.error.empty();
      got.push_back(std::move(g));
    }
    return got;
  }
  gpuz::block_on([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < m.calls; ++i) {
      auto x = co_await pipe.send(kProgram, 3, 6, args, "", std::nullopt);
      if (!x) std::abort();
      xids.push_back(x.value());
    }
    while (pipe.outstanding() > 0 && conn->is_open()) {
      Got g;
      if (m.kind == 1) {
        auto r = co_await pipe.receive(m.max_reply);
        g.ok = r.ok();
        if (r) {
          g.xid = r->xid;
          g.result = std::string(r->result);
        } else {
          g.error = std::move(r).error();
        }
        got.push_back(std::move(g));
        continue;
      }
      auto h = co_await pipe.receive_head(m.max_reply, m.peek);
      if (!h) {
        g.error = std::move(h).error();
        got.push_back(std::move(g));
        continue;
      }
      g.xid = h->xid;
      g.result = std::string(h->result);
      const std::size_t rest = h->rest;
      if (rest > 0) {
        if (got.size() % 2 == 1) {
          auto into = std::make_unique<char[]>(rest);
          auto r = co_await pipe.receive_rest_into(into.get(), rest);
          if (!r) g.error = std::move(r).error();
          else g.result.append(into.get(), rest);
        } else {
          auto r = co_await pipe.receive_rest();
          if (!r) g.error = std::move(r).error();
          else g.result.append(*r);
        }
      }
      g.ok = g.error.empty();
      got.push_back(std::move(g));
    }
  }());
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  Mode m;
  m.kind = data[0] % 4;
  m.max_reply = 4 * std::size_t{data[1]};
  m.calls = m.kind == 0 ? 1 : 1 + data[2] % 4;
  m.peek = data[3];
  const std::string_view wire = gpuz::fuzz::as_text(data + 4, size - 4);
  const std::size_t limit = m.max_reply + 512;

  static ReplyServer server;
  auto serving = server.serve(std::string(wire), m.calls);
  std::vector<std::uint32_t> xids;
  const auto got = client_reads(server.port(), m, xids);
  serving.join();

  // The calls' xids follow one another, as the server's count assumes.
  for (std::size_t i = 1; i < xids.size(); ++i) GPUZ_FUZZ_CHECK(xids[i] == xids[0] + static_cast<std::uint32_t>(i));
  std::set<std::uint32_t> outstanding;
  for (std::uint32_t i = 0; i < m.calls; ++i) outstanding.insert(i);
  std::size_t at = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Got& g = got[i];
    const Expected e = m.kind >= 2 ? head_record(wire, at, limit, m.peek) : whole_record(wire, at, limit);
    switch (e.kind) {
      case Expected::Kind::TooLarge:
        if (g.ok || g.error != "reply larger than " + std::to_string(limit) + " bytes")
          failed(i, "a record past the call's bound must be refused at the mark that takes it past", g);
        return 0;
      case Expected::Kind::TooManyFragments:
        if (g.ok || g.error != "reply split into too many fragments")
          failed(i, "a record of more than 4096 fragments must be refused as such", g);
        return 0;
      case Expected::Kind::Cut:
        // Taken head first, a reply is matched to its call once its first bytes are
        // in: one to no call outstanding may be refused as such before its cut.
        if (g.ok || (g.error != "connection closed by the server" &&
                     !(m.kind >= 2 && g.error.starts_with("reply xid ") && g.error.ends_with(" matches no call outstanding"))))
          failed(i, "a record cut short must fail as a closed connection", g);
        return 0;
      case Expected::Kind::Record: break;
    }
    if (e.record.size() < 4) {
      if (g.ok) failed(i, "a record without an xid must be refused", g);
      return 0;
    }
    const std::uint32_t call = word_at(e.record, 0);
    if (!outstanding.count(call)) {
      if (g.ok) failed(i, "a reply to no call outstanding must be refused", g);
      return 0;
    }
    outstanding.erase(call);
    const auto result = plain_success(e.record);
    if (!result) {
      if (g.ok) failed(i, "a reply that is no plain accepted SUCCESS must fail", g);
      continue;
    }
    if (result->size() > m.max_reply) {
      if (g.ok || g.error != "reply larger than " + std::to_string(m.max_reply) + " bytes")
        failed(i, "a result larger than asked for must be refused as such", g);
      continue;
    }
    if (!g.ok) failed(i, "a plain accepted SUCCESS within the bound must be taken", g);
    GPUZ_FUZZ_CHECK(g.result == *result);
    if (m.kind != 0) GPUZ_FUZZ_CHECK(g.xid == xids[0] + call);
  }
  // A pipeline goes on after a reply that fails to decode: it stops only at a
  // reply that ends it (judged above) or once every call is answered.
  if (m.kind != 0 && !outstanding.empty()) {
    std::fprintf(stderr, "oracle failed: the client stopped after %zu replies with calls outstanding\n", got.size());
    std::abort();
  }
  return 0;
}
