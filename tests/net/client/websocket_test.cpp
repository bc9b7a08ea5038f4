#include "net/client/websocket.hpp"

#include "connection/session.hpp"
#include "support/eventually.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/controller/test_controller.hpp"
#include "support/standins/tls_test_server.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {


net::TlsContextPtr ws_server_ctx(const char* leaf = "leaf", const char* ca = "ca") {
  return test::loopback_server_context(leaf, ca);
}

// The group a test's connections run their loops in, closed at the end of the test.
struct Loops {
  TaskGroup group;
  ~Loops() { block_on(group.close()); }
};

WorkerResult<std::shared_ptr<net::ControlSocket>> connect(Loops& loops, std::string host, std::uint16_t port,
                                                        Clock::duration limit = 5s) {
  auto tls = build_pinned_client_config(test::loopback_pki().at("ca").pin, std::nullopt).value();
  std::string url = "wss://" + host + ":" + std::to_string(port) + "/ws/worker";
  auto r = block_on(net::connect_controller_websocket(url, host, port, tls, Clock::now() + limit, loops.group));
  if (!r) return Err{link_connect_error(r.error())};
  return std::move(r).value();
}

std::string header_value(const std::string& head, const std::string& name) {
  auto p = head.find("\r\n" + name + ": ");
  if (p == std::string::npos) return {};
  p += name.size() + 4;
  return head.substr(p, head.find("\r\n", p) - p);
}

std::string accept_for(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Answers the upgrade with 101 and the right accept key, plus `extra` headers, then
// holds the connection open for `hold` (or until the server stops).
test::ScriptedTlsServer::Handler upgrade(std::string* seen, std::string extra = {},
                                         std::chrono::milliseconds hold = 2s) {
  return [seen, extra, hold](test::TlsServerConn& c) {
    std::string head = c.read_request();
    if (seen) *seen = head;
    c.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
            accept_for(header_value(head, "Sec-WebSocket-Key")) + "\r\n" + extra + "\r\n");
    c.stall(hold);
  };
}

// A closing frame as a server sends it (unmasked): the code, then the reason.
std::string close_frame(std::uint16_t code, const std::string& reason) {
  std::string f;
  f += static_cast<char>(0x88);
  f += static_cast<char>(2 + reason.size());
  f += static_cast<char>(code >> 8);
  f += static_cast<char>(code & 0xff);
  return f + reason;
}

}  // namespace

TEST(ControllerWebSocket, SendsExactlyTheStandardUpgradeRequest) {
  Loops loops;
  std::string head;
  test::ScriptedTlsServer server(ws_server_ctx(), upgrade(&head));
  auto r = connect(loops, "127.0.0.1", server.port());
  ASSERT_TRUE(r.ok()) << r.error().message();
  (*r)->close();
  const std::string key = header_value(head, "Sec-WebSocket-Key");
  EXPECT_EQ(key.size(), 24u);  // 16 random bytes in base64
  EXPECT_EQ(head, "GET /ws/worker HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: " + key + "\r\n\r\n");
}

TEST(ControllerWebSocket, RefusesAnythingButTheStandardAnswer) {
  Loops loops;
  struct Case {
    const char* what;
    test::ScriptedTlsServer::Handler handler;
    std::string text;
  };
  const Case cases[] = {
      {"403 from a proxy", test::ScriptedTlsServer::reply("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), "403"},
      {"200 from a proxy", test::ScriptedTlsServer::reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), "200"},
      {"a subprotocol nobody asked for", upgrade(nullptr, "Sec-WebSocket-Protocol: chat\r\n"), "subprotocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedTlsServer server(ws_server_ctx(), c.handler);
    auto r = connect(loops, "127.0.0.1", server.port());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::WebSocket);
    EXPECT_THAT(r.error().message(), HasSubstr(c.text));
  }
}

TEST(ControllerWebSocket, LayersFailWithTheirOwnKind) {
  Loops loops;
  {
    SCOPED_TRACE("controller chain without the pinned key");
    test::ScriptedTlsServer server(ws_server_ctx("foreign", "other"), upgrade(nullptr));
    auto r = connect(loops, "127.0.0.1", server.port());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Tls);
    EXPECT_THAT(r.error().message(), HasSubstr("SPKI pin not found in server chain"));
  }
  {
    SCOPED_TRACE("a TLS handshake that never completes");
    test::ScriptedTlsServer server(nullptr, [](test::TlsServerConn& c) { c.stall(5s); });
    auto t0 = Clock::now();
    auto r = connect(loops, "127.0.0.1", server.port(), 300ms);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
    EXPECT_EQ(r.error().message(), "io: controller connection timed out");
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  {
    SCOPED_TRACE("nothing listens");
    // A bound socket that does not listen: its port refuses connections.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    auto r = connect(loops, "127.0.0.1", ntohs(a.sin_port));
    ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), WorkerError::Kind::Io);
    EXPECT_THAT(r.error().message(), HasSubstr("refused"));
  }
}

TEST(ControllerWebSocket, ServerNameFollowsTheHost) {
  EXPECT_EQ(net::tls_server_name("ctl.example"), "ctl.example");
  EXPECT_FALSE(net::tls_server_name("10.0.0.7").has_value());
  EXPECT_FALSE(net::tls_server_name("::1").has_value());
  EXPECT_EQ(net::tls_server_name("[::1]"), "localhost");
  EXPECT_EQ(net::tls_server_name("bad host"), "localhost");
}

// A controller that sends its closing frame and drops the connection at once, without
// waiting for the reply: the close reply, the TLS teardown or a keepalive write then
// fail in whichever order the connection ends, and the code must win over all of them.
TEST(ControllerWebSocket, CloseCodeSurvivesAControllerThatDropsTheConnectionAtOnce) {
  Loops loops;
  struct Case {
    const char* what;
    std::string reason;
    bool reset;
  };
  const Case cases[] = {
      {"empty reason, reset", "", true},
      {"empty reason, no close_notify", "", false},
      {"with a reason, reset", "token revoked", true},
      {"with a reason, no close_notify", "token revoked", false},
  };
  for (const auto& c : cases) {
    // Each round lets the reply, the teardown and the reset meet in another order.
    for (int round = 0; round < 25; ++round) {
      SCOPED_TRACE(std::string(c.what) + ", round " + std::to_string(round));
      std::promise<void> connected;
      auto connected_seen = connected.get_future().share();
      test::ScriptedTlsServer server(ws_server_ctx(), [&](test::TlsServerConn& conn) {
        std::string head = conn.read_request();
        conn.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Accept: " + accept_for(header_value(head, "Sec-WebSocket-Key")) + "\r\n\r\n");
        // The close goes out only once the client holds an open connection.
        if (connected_seen.wait_for(60s) != std::future_status::ready) return;
        conn.write(close_frame(4401, c.reason));
        // A reset destroys whatever the receiver has not read yet, so it may come
        // only once the frame's bytes can have been taken; what meets it then is the
        // close reply and the teardown, in an order that differs from round to round.
        if (c.reset) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        conn.drop(c.reset);
      });
      auto r = connect(loops, "127.0.0.1", server.port());
      connected.set_value();
      ASSERT_TRUE(r.ok()) << r.error().message();
      auto socket = *r;
      net::InboundFrame f;
      // Pings or pongs may come first; after a terminal frame nothing more does.
      for (int frames = 0; frames < 4; ++frames) {
        f = block_on(socket->read());
        if (f.kind != net::InboundFrame::Kind::Ping && f.kind != net::InboundFrame::Kind::Pong) break;
      }
      socket->close();
      ASSERT_EQ(f.kind, net::InboundFrame::Kind::Close) << "kind " << static_cast<int>(f.kind) << ": " << f.text;
      EXPECT_EQ(f.close_code, std::optional<std::uint16_t>(4401));
      EXPECT_EQ(f.close_reason, c.reason);
    }
  }
}

// The connection's loops belong to the group it was opened with: closing the group
// stops them even though nobody closed the socket, and then a read sees the end, a
// send fails and the connection is freed with its last holder. A group that is
// already closed gives a connection that is closed from the start.
TEST(ControllerWebSocket, TheOpeningGroupOwnsTheConnectionsLoops) {
  for (bool closed_before : {false, true}) {
    SCOPED_TRACE(closed_before ? "group closed before the connection" : "group closed while connected");
    test::ScriptedTlsServer server(ws_server_ctx(), upgrade(nullptr, {}, 60s));
    Loops loops;
    if (closed_before) block_on(loops.group.close());
    auto r = connect(loops, "127.0.0.1", server.port());
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::shared_ptr<net::ControlSocket> socket = *r;
    if (!closed_before) {
      EXPECT_EQ(loops.group.running(), 2u);
      block_on(loops.group.close());
    }
    EXPECT_EQ(loops.group.running(), 0u);

    auto frame = block_on(with_timeout(2s, socket->read()));
    ASSERT_TRUE(frame.has_value()) << "a read on a connection without loops never ends";
    EXPECT_EQ(frame->kind, net::InboundFrame::Kind::End);
    auto sent = block_on(with_timeout(2s, socket->send_text("late")));
    ASSERT_TRUE(sent.has_value()) << "a send on a connection without loops never ends";
    ASSERT_FALSE(sent->ok());
    EXPECT_EQ(sent->error(), "connection closed");

    std::weak_ptr<net::ControlSocket> weak = socket;
    socket.reset();
    r = Err{WorkerError::io("dropped")};
    test::eventually([&] { return weak.expired(); });
    EXPECT_TRUE(weak.expired()) << "the connection outlives its loops and its holders";
  }
}
