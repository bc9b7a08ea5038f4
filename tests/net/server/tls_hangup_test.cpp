// The watch of a TLS client whose sending ended, on every protocol version and
// cipher the listeners accept: the probe reaches a client that reads on without
// disturbing what follows, and a client that went is seen to go.
#include "net/server/tls_serve.hpp"

#include "base/io_shards.hpp"
#include "support/co_test.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/loopback_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;

namespace {

// A wait that ends once `seen` holds, or after about 20 s: far longer than the
// event takes even on a loaded machine, and well before TCP keepalive (a minute
// of silence) could find a vanished client instead of the probe.
awaitable<int> answers_when(std::function<bool()> seen) {
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (int i = 0; i < 2000 && !seen(); ++i) {
    tick.expires_after(10ms);
    co_await tick.async_wait(use_awaitable);
  }
  co_return 7;
}

enum class TlsLeaving {
  HalfCloses,             // ends its sending side and reads on
  LeavesWithNotice,       // a close_notify, a FIN, and its socket closed
  LeavesSilently,         // a FIN and its socket closed
  ReadsAProbeThenLeaves,  // a FIN, reads until the first probe, then its socket closed
};

// Probes come 20 ms apart, then further: all of them within a second.
constexpr net::ProbeRepeat kQuickProbes{20ms};

// What reached the client besides application data: empty application-data records
// (TLS 1.2) and key updates (TLS 1.3).
struct ProbesSeen {
  std::atomic<int> empty_records{0};
  std::atomic<int> key_updates{0};
  int version = 0;
  int count() const { return empty_records.load() + key_updates.load(); }
  bool seen() const { return count() > 0; }
};

void note_probe_seen(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* ssl, void* arg) {
  if (write_p) return;
  auto& probes = *static_cast<ProbesSeen*>(arg);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  if (content_type == SSL3_RT_HANDSHAKE && len > 0 && bytes[0] == SSL3_MT_KEY_UPDATE) ++probes.key_updates;
  // A TLS 1.2 record header of application data whose body is no more than its
  // nonce and tag: AES-GCM carries 8 + 16 bytes, ChaCha20-Poly1305 16.
  if (content_type == SSL3_RT_HEADER && len == 5 && SSL_version(ssl) == TLS1_2_VERSION &&
      bytes[0] == SSL3_RT_APPLICATION_DATA) {
    const std::size_t body = std::size_t{bytes[3]} << 8 | bytes[4];
    const bool gcm = SSL_CIPHER_get_cipher_nid(SSL_get_current_cipher(ssl)) != NID_chacha20_poly1305;
    if (body == (gcm ? 24u : 16u)) ++probes.empty_records;
  }
}

// A TLS client of `port` that sends one request and then acts as `how`; for a
// client that reads on, everything it read up to the server's close.
std::string run_tls_client(std::uint16_t port, int version, const char* ciphers, TlsLeaving how, ProbesSeen& probes) {
  std::string got;
  const int fd = test::connect_loopback(port);
  if (fd < 0) return got;
  timeval patience{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  if (version == TLS1_2_VERSION) SSL_CTX_set_cipher_list(ctx, ciphers);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_msg_callback(ssl, note_probe_seen);
  SSL_set_msg_callback_arg(ssl, &probes);
  const std::string request = "GET /held HTTP/1.1\r\nHost: a\r\n\r\n";
  if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    probes.version = SSL_version(ssl);
    if (how == TlsLeaving::LeavesWithNotice) SSL_shutdown(ssl);
    ::shutdown(fd, SHUT_WR);
    if (how == TlsLeaving::HalfCloses) {
      char buf[4096];
      for (;;) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    if (how == TlsLeaving::ReadsAProbeThenLeaves) {
      // Without blocking in a read, so that the probe is seen to go by.
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      char buf[4096];
      while (!probes.seen()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1) break;
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) break;
      }
    }
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  ::close(fd);
  return got;
}

constexpr std::string_view kHeldAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

}  // namespace

// A client whose sending ended while its answer waits is probed: a key update on
// TLS 1.3, an empty application-data record on TLS 1.2 (sealed here with the
// connection's own keys, for each cipher offered), again and again while the
// answer waits, up to a bound. A client that reads on drops every probe and reads
// the answer written after them whole; a client that went (with or without a
// close_notify, at once or after it read the first probe) answers one with a
// reset, and the wait ends then rather than when TCP keepalive finds the socket
// gone.
CO_TEST(TlsServerConnectionHangup, AProbeTellsAHalfCloseFromAClientGoneOnEveryVersion) {
  struct Version {
    const char* name;
    int version;
    const char* ciphers;  // TLS 1.2: the one cipher offered
  };
  const std::vector<Version> versions = {
      {"TLS 1.3", TLS1_3_VERSION, ""},
      {"TLS 1.2, AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256"},
      {"TLS 1.2, AES-256-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384"},
      {"TLS 1.2, ChaCha20-Poly1305", TLS1_2_VERSION,
       "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305"},
  };
  struct Behaviour {
    const char* name;
    TlsLeaving client;
  };
  const std::vector<Behaviour> behaviours = {
      {"half-closes and reads on", TlsLeaving::HalfCloses},
      {"leaves after a close_notify", TlsLeaving::LeavesWithNotice},
      {"leaves without a word", TlsLeaving::LeavesSilently},
      {"reads the first probe, then leaves", TlsLeaving::ReadsAProbeThenLeaves},
  };
  const auto server_ctx = test::loopback_server_context();
  for (const auto& v : versions) {
    for (const auto& b : behaviours) {
      const std::string name = std::string(v.name) + ", a client that " + b.name;
      auto listener = net::TcpServerListener::bind_any_v4(0, 4);
      CO_ASSERT_TRUE(listener.ok());
      ProbesSeen probes;
      auto client = std::async(std::launch::async, [port = listener->port(), &v, how = b.client, &probes] {
        return run_tls_client(port, v.version, v.ciphers, how, probes);
      });
      auto plain = co_await listener->accept();
      CO_ASSERT_TRUE(plain.ok());
      // Served as the gateway serves: on one loop.
      const auto loop = next_io_shard();
      struct Outcome {
        bool handshake = false;
        bool head = false;
        bool gone = false;
        bool sending_ended = false;
        bool answered = false;
      };
      auto serve = [](net::ServerConnection plain, net::TlsContextPtr ctx, ProbesSeen& probes,
                      bool reads_on) -> awaitable<Outcome> {
        Outcome out;
        auto conn = co_await net::TlsServerConnection::accept(std::move(plain), std::move(ctx), 30s);
        if (!conn) co_return out;
        out.handshake = true;
        conn->set_probe_repeat(kQuickProbes);
        auto head = co_await conn->read_request_head(30s);
        if (!head) co_return out;
        out.head = true;
        // The answer waits: for every probe to reach a client that reads on, and
        // otherwise for the client's end.
        auto wait = answers_when([&probes, reads_on] { return reads_on && probes.count() == kQuickProbes.at_most; });
        auto raced = co_await conn->unless_client_leaves(64 * 1024, std::move(wait));
        out.gone = !raced.has_value();
        out.sending_ended = conn->sending_ended();
        if (raced) out.answered = !co_await conn->write(kHeldAnswer, 30s);
        conn->close();
        co_return out;
      };
      const bool reads_on = b.client == TlsLeaving::HalfCloses;
      const Outcome out =
          co_await run_on_loop(loop, serve(std::move(*plain), server_ctx, probes, reads_on));
      const std::string got = client.get();
      EXPECT_TRUE(out.handshake && out.head) << name;
      EXPECT_EQ(probes.version, v.version) << name;
      // Every client closed its sending side with a FIN, not a reset.
      EXPECT_TRUE(out.sending_ended) << name;
      EXPECT_EQ(out.gone, !reads_on) << name;
      if (reads_on) {
        EXPECT_TRUE(out.answered) << name;
        EXPECT_EQ(got, kHeldAnswer) << name;
        const int all = kQuickProbes.at_most;
        EXPECT_EQ(probes.key_updates.load(), v.version == TLS1_3_VERSION ? all : 0) << name;
        EXPECT_EQ(probes.empty_records.load(), v.version == TLS1_2_VERSION ? all : 0) << name;
      }
      listener->close();
    }
  }
}

