/*
 * Drives the HTTPS client over real TLS connections to a scripted server on loopback and checks
 * both what goes out and how each answer or failure is reported. The send helper builds a client
 * and a fixed POST, blocks until the exchange ends and returns the result with the time it took,
 * so a test can tell an early failure from a late one. Tests that need another host, target or
 * header build the client and request themselves. Several failures are also passed through
 * describe_error_chain to pin which WorkerError kind they become. The last two tests cover the
 * enrollment exchange's size limit and the lossy UTF-8 conversion.
 */
#include "net/client/https_client.hpp"

#include "base/runtime.hpp"
#include "enroll.hpp"
#include "support/controller/loopback_pki.hpp"
#include "support/controller/test_controller.hpp"
#include "support/standins/tls_test_server.hpp"
#include "tls.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace gpuz;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

const test::TestPki& pki() { return test::loopback_pki(); }

net::TlsContextPtr server_ctx() { return test::loopback_server_context(); }

// Trust rests on the pin of the test CA. The value() call means a config that cannot be built ends
// the test here instead of showing up later as a connection error.
net::TlsContextPtr pinned() { return build_pinned_client_config(pki().at("ca").pin, std::nullopt).value(); }

struct Outcome {
  Result<net::HttpsResponse, net::HttpsError> result;
  std::chrono::milliseconds elapsed;
};

// Options without a TLS config get the pinned one, so a test sets only the limits it cares about.
// Without a sink the body is collected in the result. The clock starts after the client is built,
// so elapsed covers the exchange alone.
Outcome send(std::uint16_t port, net::HttpsClientOptions opts, net::BodySink sink = {}) {
  if (!opts.tls) opts.tls = pinned();
  net::HttpsClient client(opts);
  net::HttpsRequest req;
  req.method = "POST";
  req.host = "127.0.0.1";
  req.port = port;
  req.target = "/enroll";
  req.body = "{}";
  auto start = std::chrono::steady_clock::now();
  auto r = block_on(client.send(req, std::move(sink)));
  return {std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
}

// Each size is written in hex, as chunked coding requires: 300 bytes are announced as "12c". No
// element may be empty, since a zero size is the end marker and would cut the body off early.
std::string chunked(const std::vector<std::string>& chunks) {
  std::string out;
  for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
  return out + "0\r\n\r\n";
}

}  // namespace

// The cap counts the head as HTTP/1.1 writes it (17 bytes, the reason phrase, each
// header's name, value and 4) plus the body, with a content length or chunked.
TEST(HttpsClient, ResponseCapCountsHeadAndBodyToTheByte) {
  // "Content-Length: 1000": head 17 + 2 ("OK") + 14 + 4 + 4 = 41 bytes.
  // "Transfer-Encoding: chunked": head 17 + 2 + 17 + 7 + 4 = 47 bytes.
  struct Case {
    const char* what;
    std::string response;
    std::uint64_t cap;
    bool fits;
  };
  const std::string body(1000, 'x');
  const std::string fixed = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + body;
  // The chunks of 300 and 700 bytes take 1019 bytes on the wire with their sizes and line ends,
  // yet the cap counts only the 1000 decoded ones: 47 + 1000 = 1047.
  const std::string chunk_resp =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked({body.substr(0, 300), body.substr(300)});
  // Limits sit on either side of the exact total. An empty reason on 200 still costs the 2 bytes
  // of "OK", so 1041 exceeds 1040. Status 599 has no standard phrase, so its head is 17 + 22 = 39
  // bytes and 1039 is enough.
  std::vector<Case> cases = {
      {"exact length fits", fixed, 1041, true},
      {"one byte over with a length", fixed, 1040, false},
      {"chunked fits", chunk_resp, 1047, true},
      {"chunked one byte over", chunk_resp, 1046, false},
      {"empty reason counts the standard phrase", "HTTP/1.1 200 \r\nContent-Length: 1000\r\n\r\n" + body, 1040,
       false},
      {"unknown status without a reason counts none", "HTTP/1.1 599 \r\nContent-Length: 1000\r\n\r\n" + body, 1039,
       true},
      {"a head alone over the cap", "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(300, 'p') + "\r\nContent-Length: 0\r\n\r\n",
       200, false},
      // A download may be allowed gigabytes of body; its head stays small.
      {"a head past the head limit under a huge cap",
       "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(100 * 1024, 'p') + "\r\nContent-Length: 1000\r\n\r\n" + body,
       std::uint64_t{4} << 30, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedTlsServer server(server_ctx(), test::ScriptedTlsServer::reply(c.response));
    net::HttpsClientOptions opts;
    opts.response_cap = c.cap;
    auto out = send(server.port(), opts);
    if (c.fits) {
      ASSERT_TRUE(out.result) << out.result.error().message;
      EXPECT_EQ(out.result->body, body);
    } else {
      ASSERT_FALSE(out.result);
      EXPECT_EQ(out.result.error().kind, net::HttpsErrorKind::TooLarge) << out.result.error().message;
    }
  }
}

// The server sends 3 of 5000 announced bytes and then stalls, so only the header can show that the
// 4096-byte cap is broken. A client that waited for the body would end as a Timeout after 8 s,
// which both the kind and the 3 s bound rule out.
TEST(HttpsClient, AnnouncedLengthOverTheCapFailsBeforeReadingTheBody) {
  test::ScriptedTlsServer server(server_ctx(), [](test::TlsServerConn& c) {
    c.read_request();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nabc");
    c.stall(10s);
  });
  net::HttpsClientOptions opts;
  opts.response_cap = 4096;
  opts.request_timeout = 8s;
  auto out = send(server.port(), opts);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().kind, net::HttpsErrorKind::TooLarge);
  EXPECT_LT(out.elapsed, 3s);
}

TEST(HttpsClient, ChunkedBodiesReachTheSinkPieceByPiece) {
  const std::vector<std::string> pieces = {"first,", std::string(200000, 'm'), "last"};
  test::ScriptedTlsServer server(server_ctx(), test::ScriptedTlsServer::reply(
                                                   "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n"
                                                   "X-Answer: yes\r\n\r\n" +
                                                   chunked(pieces)));
  std::string collected;
  int calls = 0;
  auto out = send(server.port(), {}, [&](std::string_view piece) -> Result<void, net::HttpsError> {
    collected.append(piece);
    ++calls;
    return {};
  });
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.result->status, 201);
  EXPECT_EQ(out.result->reason, "Created");
  EXPECT_EQ(out.result->header("x-answer"), "yes");
  // A body handed to the sink is not also kept in the response.
  EXPECT_EQ(out.result->body, "");
  EXPECT_EQ(collected, pieces[0] + pieces[1] + pieces[2]);
  // Pieces need not match the chunks sent, so only their joined content is compared exactly; two
  // calls or more show that the body was not gathered first.
  EXPECT_GE(calls, 2);

  // A sink that fails ends the exchange with its error.
  test::ScriptedTlsServer server2(server_ctx(), test::ScriptedTlsServer::reply(
                                                    "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"));
  auto failed = send(server2.port(), {}, [](std::string_view) -> Result<void, net::HttpsError> {
    return Err{net::HttpsError{net::HttpsErrorKind::Os, "disk full", std::make_error_code(std::errc::no_space_on_device)}};
  });
  ASSERT_FALSE(failed.result);
  EXPECT_EQ(failed.result.error().message, "disk full");
}

TEST(HttpsClient, DeadlinesEndStalledExchangesAsTimeouts) {
  struct Case {
    const char* what;
    bool tls;  // false: TCP is accepted but TLS never answers
    std::chrono::milliseconds connect, request;
    const char* text;
  };
  // In each case one limit is short and the other long, and the message names the limit that
  // fired. The 3 s bound lies below the longer limit and the 20 s stall, so neither of those can
  // have ended the exchange.
  std::vector<Case> cases = {
      {"server never answers the request", true, 5000ms, 400ms, "request timed out after 400 ms"},
      {"TLS handshake never completes", false, 400ms, 8000ms, "connect timed out after 400 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedTlsServer server(c.tls ? server_ctx() : nullptr, [](test::TlsServerConn& conn) {
      conn.read_request();
      conn.stall(20s);
    });
    net::HttpsClientOptions opts;
    opts.connect_timeout = c.connect;
    opts.request_timeout = c.request;
    auto out = send(server.port(), opts);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().kind, net::HttpsErrorKind::Timeout);
    EXPECT_THAT(out.result.error().message, HasSubstr(c.text));
    EXPECT_LT(out.elapsed, 3s);
    auto mapped = describe_error_chain(out.result.error());
    EXPECT_EQ(mapped.kind(), WorkerError::Kind::Io);
    EXPECT_EQ(mapped.os_error(), std::errc::timed_out);
  }
}

TEST(HttpsClient, ClassifiesRefusedConnectionsAndMalformedAnswers) {
  // A port nobody listens on: bound, then closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reads back. As listen is
  // never called, connecting there is refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto refused = send(ntohs(addr.sin_port), {});
  ASSERT_FALSE(refused.result);
  EXPECT_EQ(refused.result.error().kind, net::HttpsErrorKind::Os);
  EXPECT_EQ(refused.result.error().os_error, std::errc::connection_refused);
  EXPECT_EQ(describe_error_chain(refused.result.error()).kind(), WorkerError::Kind::Io);

  test::ScriptedTlsServer garbage(server_ctx(), test::ScriptedTlsServer::reply("SPEAK FRIEND\r\n\r\n"));
  auto bad = send(garbage.port(), {});
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().kind, net::HttpsErrorKind::Protocol);
  EXPECT_EQ(describe_error_chain(bad.result.error()).kind(), WorkerError::Kind::WebSocket);

  net::HttpsClientOptions opts;
  opts.tls = pinned();
  net::HttpsClient client(opts);
  net::HttpsRequest req;
  // The space makes the host unusable. The request is built here because send always uses
  // 127.0.0.1.
  req.host = "bad host";
  auto unusable = block_on(client.send(req));
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().kind, net::HttpsErrorKind::InvalidRequest);
  EXPECT_EQ(describe_error_chain(unusable.error()).kind(), WorkerError::Kind::Tls);
}

TEST(HttpsClient, SendsTheRequestAsGiven) {
  std::string seen;
  test::ScriptedTlsServer server(server_ctx(), [&](test::TlsServerConn& c) {
    // Stored before the answer is written, so it is complete once the client has its response.
    seen = c.read_request();
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  net::HttpsClientOptions opts;
  opts.tls = pinned();
  net::HttpsClient client(opts);
  net::HttpsRequest req;
  req.method = "POST";
  req.host = "127.0.0.1";
  req.port = server.port();
  req.target = "/enroll?x=1";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = R"({"a":1})";
  auto r = block_on(client.send(req));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_THAT(seen, HasSubstr("POST /enroll?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, HasSubstr(fmt::format("Host: 127.0.0.1:{}\r\n", server.port())));
  EXPECT_THAT(seen, HasSubstr("Content-Type: application/json\r\n"));
  EXPECT_THAT(seen, HasSubstr("Content-Length: 7\r\n"));
  EXPECT_THAT(seen, ::testing::EndsWith("\r\n\r\n{\"a\":1}"));
}

TEST(EnrollmentExchange, AcceptsAnAnswerOfExactlyOneMebibyte) {
  // Head: 17 + "OK" + "Content-Length: 1048535" (14 + 7 + 4) = 44 bytes.
  const std::size_t body_size = (1u << 20) - 44;
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    std::string body(body_size + extra, 'b');
    test::ScriptedTlsServer server(
        server_ctx(), test::ScriptedTlsServer::reply(
                          fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body)));
    auto r = block_on(post_enrollment_json(pinned(), "127.0.0.1", server.port(), "/enroll", "{}"));
    if (extra == 0) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), body.size());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "io: enrollment HTTPS response exceeds 1 MiB");
    }
  }
}

TEST(Utf8Lossy, ReplacesEachInvalidSequence) {
  EXPECT_EQ(net::utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
  // The literal is split because a hex escape takes every hex digit after it, and "b" is one.
  EXPECT_EQ(net::utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(net::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");          // truncated sequence: one replacement
  // After ED a second byte may only be 80 to 9F, so A0 does not continue it and each of the three
  // bytes is replaced on its own, unlike the valid prefix E2 82 above.
  EXPECT_EQ(net::utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}
